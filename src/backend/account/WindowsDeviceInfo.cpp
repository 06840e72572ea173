/*
 * Collects the device facts through two Win32 functions looked up at run time. read() binds first
 * and then queries the registry and the computer name; registryText calls through the bound
 * pointer without testing it, so it must not run before a successful bind(). Only a failed binding
 * makes read() answer none: a single value that cannot be read is left empty.
 */
#include "backend/account/WindowsDeviceInfo.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/Log.h"

namespace {

constexpr const char* kTag = "WindowsDeviceInfo";

// HKEY_LOCAL_MACHINE is a predefined handle value.
void* const kHkeyLocalMachine = reinterpret_cast<void*>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000002)));
constexpr unsigned long kRrfRtRegSz = 0x00000002;
constexpr unsigned long kRrfRtRegDword = 0x00000010;
// Selects the 64-bit registry view, so a 32-bit process is not redirected to its own copy of the
// SOFTWARE keys.
constexpr unsigned long kRrfSubkeyWow6464Key = 0x00010000;
constexpr int kComputerNamePhysicalDnsHostname = 5;

}  // namespace

WindowsDeviceInfo::WindowsDeviceInfo() = default;
WindowsDeviceInfo::~WindowsDeviceInfo() = default;

void WindowsDeviceInfo::setLibraryNames(const QString& advapi32, const QString& kernel32)
{
    m_advapi32Name = advapi32;
    m_kernel32Name = kernel32;
    m_advapi32.reset();
    m_kernel32.reset();
    // The pointers must go together with the libraries: while both are set, isBound() holds and
    // bind() would return early with the old functions.
    m_regGetValue = nullptr;
    m_getComputerName = nullptr;
}

bool WindowsDeviceInfo::bind()
{
    if (isBound())
        return true;
    if (!m_advapi32)
        m_advapi32 = std::make_unique<QLibrary>(m_advapi32Name);
    if (!m_kernel32)
        m_kernel32 = std::make_unique<QLibrary>(m_kernel32Name);
    // A failed load keeps the QLibrary object, so the next bind() simply tries to load it again.
    if (!m_advapi32->isLoaded() && !m_advapi32->load())
        return false;
    if (!m_kernel32->isLoaded() && !m_kernel32->load())
        return false;
    m_regGetValue = reinterpret_cast<RegGetValueFn>(m_advapi32->resolve("RegGetValueW"));
    m_getComputerName = reinterpret_cast<GetComputerNameExFn>(m_kernel32->resolve("GetComputerNameExW"));
    // resolve() gives null for an unknown name, so loaded libraries alone do not count as bound.
    return isBound();
}

std::optional<QString> WindowsDeviceInfo::registryText(const QString& subKey, const QString& value)
{
    const std::u16string key = subKey.toStdU16String();
    const std::u16string name = value.toStdU16String();
    unsigned long type = 0;
    unsigned long size = 0;
    const unsigned long flags = kRrfRtRegSz | kRrfRtRegDword | kRrfSubkeyWow6464Key;
    // Called without a buffer, the function only reports the size needed, in bytes.
    if (m_regGetValue(kHkeyLocalMachine, key.c_str(), name.c_str(), flags, &type, nullptr, &size) != 0 || size == 0)
        return std::nullopt;
    // The two extra zero bytes form one UTF-16 terminator, which fromUtf16 needs because it gets
    // no length: a size of 10 gives a buffer of 12.
    std::vector<char> buffer(size + 2, 0);
    if (m_regGetValue(kHkeyLocalMachine, key.c_str(), name.c_str(), flags, &type, buffer.data(), &size) != 0)
        return std::nullopt;
    if (type == 4 && size >= 4) {  // REG_DWORD
        std::uint32_t number = 0;
        memcpy(&number, buffer.data(), 4);
        return QString::number(number);
    }
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer.data()));
}

std::optional<DeviceInfo> WindowsDeviceInfo::read()
{
    if (!bind())
        return std::nullopt;
    static const QString currentVersion = QStringLiteral("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    DeviceInfo info;
    info.productName = registryText(currentVersion, QStringLiteral("ProductName")).value_or(QString());
    info.buildNumber = registryText(currentVersion, QStringLiteral("CurrentBuildNumber")).value_or(QString());
    info.machineId = registryText(QStringLiteral("SOFTWARE\\Microsoft\\Cryptography"), QStringLiteral("MachineGuid"))
                         .value_or(QString());
    char16_t name[256] = {};
    unsigned long size = 256;
    // size goes in as the buffer's capacity in characters and comes back as the name's length
    // without the terminator, so "PC-01" gives 5.
    if (m_getComputerName(kComputerNamePhysicalDnsHostname, name, &size))
        info.computerName = QString::fromUtf16(name, qsizetype(size));
    else
        Log::info(kTag, "GetComputerNameExW failed");
    return info;
}
