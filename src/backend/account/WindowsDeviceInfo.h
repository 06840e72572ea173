#pragma once

#include <memory>
#include <optional>

#include <QLibrary>
#include <QString>

#include "backend/account/DeviceInfoSource.h"

// The Windows device information: product name and build number from the registry's CurrentVersion key,
// the machine identifier from the Cryptography key (RegGetValueW, advapi32) and the computer name
// (GetComputerNameExW, kernel32), bound by name at run time. Where the libraries do not exist bind() fails
// and read() answers none, so callers fall back to the portable service.
class WindowsDeviceInfo : public DeviceInfoSource {
public:
    WindowsDeviceInfo();
    ~WindowsDeviceInfo() override;

    bool bind();
    bool isBound() const { return m_regGetValue && m_getComputerName; }
    std::optional<DeviceInfo> read() override;

    // Tests point the binding at other library names.
    void setLibraryNames(const QString& advapi32, const QString& kernel32);

private:
#if defined(_WIN32) && !defined(_WIN64)
#define VABRIX_WINAPI __stdcall
#else
#define VABRIX_WINAPI
#endif
    using RegGetValueFn = long(VABRIX_WINAPI*)(void* key, const char16_t* subKey, const char16_t* value,
                                              unsigned long flags, unsigned long* type, void* data,
                                              unsigned long* size);
    using GetComputerNameExFn = int(VABRIX_WINAPI*)(int format, char16_t* buffer, unsigned long* size);
#undef VABRIX_WINAPI

    std::optional<QString> registryText(const QString& subKey, const QString& value);

    std::unique_ptr<QLibrary> m_advapi32;
    std::unique_ptr<QLibrary> m_kernel32;
    QString m_advapi32Name = QStringLiteral("advapi32");
    QString m_kernel32Name = QStringLiteral("kernel32");
    RegGetValueFn m_regGetValue = nullptr;
    GetComputerNameExFn m_getComputerName = nullptr;
};
