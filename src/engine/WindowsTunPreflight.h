#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "engine/WindowsApi.h"
#include "foundation/Enums.h"

// The shell's check before a connect in TUN mode on Windows: administrator rights (refused without
// them) and the Wintun driver service (its bundled pre-installer runs when the service is missing),
// plus the elevated restart the administrator-required dialog offers. Owns the shell32 and service
// manager bindings, made on first use through the WindowsApi seam and kept; a failed binding is tried
// again on the next use.
class WindowsTunPreflight {
public:
    static constexpr const char* kInstallerFileName = "wintun_installer.exe";
    static constexpr const char* kServiceName = "Wintun";
    static constexpr std::chrono::milliseconds kInstallerLimit{60'000};
    static constexpr unsigned kScManagerConnect = 1;
    static constexpr unsigned kServiceQueryStatus = 4;
    static constexpr int kShowNormal = 1;

    static WindowsTunPreflight& instance();

    // Completes when TUN mode may go on; throws WindowsTunRequiresAdminException when not elevated.
    // Never fails because of the driver.
    QCoro::Task<void> ensureWintun();
    // Starts an elevated copy and, when it was spawned, tears the session down and ends this process
    // (answers spawned then, after the exit was asked for); otherwise answers cancelled or failed and
    // this process keeps running with its single-instance claim taken back.
    QCoro::Task<ShellExecuteRunAsResult> restartElevated();
    // One elevated start; throws the binding's error when shell32 cannot be bound.
    ShellExecuteRunAsResult shellExecuteRunAs(const QString& parameters, const QString& file);
    // One argument in Windows command-line quoting.
    static QString quoteArgument(const QString& argument);

    bool isElevated();
    bool isWintunRegistered();
    // The pre-installer's exit code; -1 when it is missing, -2 when it could not start or timed out.
    QCoro::Task<int> runPreInstaller();
    void bindShell32();       // throws std::runtime_error
    void bindServiceProbe();  // throws std::runtime_error

    // Tests: the executable and its start arguments (defaults: the running process's own).
    void setExecutablePath(const QString& path) { m_executablePath = path; }
    void setArguments(std::optional<QStringList> arguments) { m_arguments = std::move(arguments); }
    // What runs between a spawned elevated copy and the exit (default: the connection service's disconnect).
    void setTeardown(std::function<QCoro::Task<void>()> teardown) { m_teardown = std::move(teardown); }

private:
    QString executablePath() const;
    QStringList arguments() const;

    using IsUserAnAdminFn = int(VABRIX_WINAPI*)();
    using ShellExecuteWFn = std::intptr_t(VABRIX_WINAPI*)(void* window, const char16_t* verb, const char16_t* file,
                                                          const char16_t* parameters, const char16_t* directory, int show);
    using OpenSCManagerWFn = void*(VABRIX_WINAPI*)(const char16_t* machine, const char16_t* database, unsigned access);
    using OpenServiceWFn = void*(VABRIX_WINAPI*)(void* manager, const char16_t* name, unsigned access);
    using CloseServiceHandleFn = int(VABRIX_WINAPI*)(void* handle);
    using GetLastErrorFn = unsigned(VABRIX_WINAPI*)();

    IsUserAnAdminFn m_isUserAnAdmin = nullptr;
    ShellExecuteWFn m_shellExecute = nullptr;
    OpenSCManagerWFn m_openScManager = nullptr;
    OpenServiceWFn m_openService = nullptr;
    CloseServiceHandleFn m_closeServiceHandle = nullptr;
    GetLastErrorFn m_getLastError = nullptr;
    QString m_executablePath;
    std::optional<QStringList> m_arguments;
    std::function<QCoro::Task<void>()> m_teardown;
};
