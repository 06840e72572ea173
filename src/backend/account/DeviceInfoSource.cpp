/*
 * Answers what machine this is through one process-wide slot: an installed source wins, otherwise
 * a lazily built one tries the Windows calls on each read and falls back to QSysInfo and the
 * machine-id file.
 */
#include "backend/account/DeviceInfoSource.h"

#include <QFile>
#include <QSysInfo>

#include "backend/account/WindowsDeviceInfo.h"

namespace {

DeviceInfoSource*& installed()
{
    static DeviceInfoSource* source = nullptr;
    return source;
}

// Windows where its calls can be bound, the portable answer elsewhere.
class PlatformDeviceInfo : public DeviceInfoSource {
public:
    std::optional<DeviceInfo> read() override
    {
        if (auto info = m_windows.read())
            return info;
        return m_portable.read();
    }

private:
    WindowsDeviceInfo m_windows;
    PortableDeviceInfo m_portable;
};

}  // namespace

DeviceInfoSource& DeviceInfoSource::current()
{
    if (installed())
        return *installed();
    static PlatformDeviceInfo platform;
    return platform;
}

void DeviceInfoSource::setCurrent(DeviceInfoSource* source) { installed() = source; }

PortableDeviceInfo::PortableDeviceInfo(QString machineIdPath) : m_machineIdPath(std::move(machineIdPath)) {}

std::optional<DeviceInfo> PortableDeviceInfo::read()
{
    DeviceInfo info;
    info.productName = QSysInfo::prettyProductName();
    info.buildNumber = QSysInfo::kernelVersion();
    info.computerName = QSysInfo::machineHostName();
    QFile file(m_machineIdPath);
    // A file that cannot be opened leaves machineId empty; the other fields are still answered, so
    // this source never returns none.
    if (file.open(QIODevice::ReadOnly))
        info.machineId = QString::fromLatin1(file.readAll()).trimmed();
    return info;
}
