#pragma once

#include <memory>
#include <optional>

#include <QString>

// What the operating system says about this machine, as the device registration needs it.
struct DeviceInfo {
    QString productName;   // e.g. "Windows 10 Pro"
    QString buildNumber;   // decimal text
    QString computerName;
    QString machineId;     // the system's stable machine identifier
};

// The platform's device-information service. read() answers none when the service gives no answer at all.
class DeviceInfoSource {
public:
    virtual ~DeviceInfoSource() = default;
    virtual std::optional<DeviceInfo> read() = 0;

    // This platform's service: the Windows calls bound by name where they exist, else the portable one
    // (QSysInfo and /etc/machine-id). Process-wide; tests install their own.
    static DeviceInfoSource& current();
    static void setCurrent(DeviceInfoSource* source);  // not owned; nullptr restores the platform's
};

// The portable service: product name, kernel version and host name from QSysInfo, the identifier from the
// machine-id file.
class PortableDeviceInfo : public DeviceInfoSource {
public:
    explicit PortableDeviceInfo(QString machineIdPath = QStringLiteral("/etc/machine-id"));
    std::optional<DeviceInfo> read() override;

private:
    QString m_machineIdPath;
};
