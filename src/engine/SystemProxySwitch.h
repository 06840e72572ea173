#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "engine/RegistryValueRecord.h"
#include "foundation/Json.h"

class CommandRunner;
class WinInetBinding;

// Points the operating system's per-user proxy at the client's local HTTP listener and takes it back:
// the Windows Internet Settings values through `reg`, the same settings pushed into WinInet (natively,
// or by a PowerShell script where the system functions cannot be bound), the notification of running
// programs, the read-back checks, and putting back recorded macOS SOCKS settings with `networksetup`.
// Every command runs through the command-runner seam under a limit and is killed at it. Owns the two
// ports the proxy is pointed at; logs as "[RustCore]", the connection service it works for.
class SystemProxySwitch {
public:
    static constexpr const char* kInternetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr std::chrono::milliseconds kCommandLimit{10'000};
    static constexpr int kDefaultHttpPort = 21081;
    static constexpr int kDefaultSocksPort = 21080;
    static constexpr const char* kOwnedHostPrefix = "127.0.0.1:";

    // What one finished command printed, decoded and trimmed.
    struct CommandOutput {
        int exitCode = 0;
        QString standardOutput;
        QString standardError;
    };

    SystemProxySwitch() = default;
    static SystemProxySwitch& instance();

    // The five Internet Settings values the client records and puts back, in record order.
    static const QStringList& proxyValueNames();

    int httpPort() const { return m_httpPort; }
    int socksPort() const { return m_socksPort; }
    void setPorts(int httpPort, int socksPort)
    {
        m_httpPort = httpPort;
        m_socksPort = socksPort;
    }
    // "127.0.0.1:<httpPort>".
    QString ownedProxyServer() const;
    // Whether a ProxyServer text is this client's: equal to 127.0.0.1:<port>, or with no port any 127.0.0.1: server.
    static bool isOwnedProxyServer(const QString& server, std::optional<int> port);

    // The backend base URLs whose hosts join the bypass list: builtInApiBaseUrls() unless replaced.
    void setApiBaseUrlsSource(std::function<QStringList()> source) { m_apiBaseUrls = std::move(source); }
    QStringList apiBaseUrls() const;

    // Seams: nullptr means the process-wide CommandRunner / WinInetBinding.
    void setRunner(CommandRunner* runner) { m_runner = runner; }
    void setWinInet(WinInetBinding* binding) { m_winInet = binding; }

    // enable: the manual proxy to ownedProxyServer() with the merged bypass list, checked by reading back;
    // a failed write rolls every value back first. disable: clearOwnedWindowsProxy(httpPort()).
    QCoro::Task<void> applyWindowsProxy(bool enable);
    // Manual proxy off; ProxyServer removed only when it is this client's (see isOwnedProxyServer).
    // When ProxyServer cannot be read first, a proxy this session switched on is still turned off
    // (disableProxySetThisSession) before the read failure is raised.
    QCoro::Task<void> clearOwnedWindowsProxy(std::optional<int> port);
    // Whether this process has pointed the system proxy at itself and not yet taken it back.
    bool setThisSession() const { return m_setThisSession; }
    // ProxyEnable 0 when this session set the proxy (answers true), nothing otherwise; a failed write throws.
    QCoro::Task<bool> disableProxySetThisSession();
    // A missing value is a record with exists false; a read that fails any other way throws ProcessError,
    // so a failure is never mistaken for "the user had no such setting". Absence is decided from the
    // key's listing, never from reg's (localised) messages.
    QCoro::Task<RegistryValueRecord> queryRegistryValue(QString name);
    // Writes the value when the record exists, deletes it when it exists now and the record says it did not.
    QCoro::Task<void> writeRegistryValue(QString name, RegistryValueRecord record);
    QCoro::Task<void> setWinInetProxy(bool enable, QString bypass, QString server);
    // Never fails for a failed PowerShell fallback (logged: the registry already holds the settings).
    QCoro::Task<void> refreshInternetSettings();
    // Runs one command under kCommandLimit; answers its output when it exited with 0, else throws ProcessError
    // (a command past its limit is killed and reads as exit 1, "<executable> timed out after 10s").
    QCoro::Task<CommandOutput> runProxyCommand(QString executable, QStringList arguments, QString description);
    // Puts back recorded macOS SOCKS proxy settings: [{"service", "server", "port", "enabled"}, ...].
    QCoro::Task<void> restoreMacSocksProxies(Json services);

    // The value line for name in what `reg query` printed for the Internet Settings key (with or
    // without /v), or nullopt when the listing has none.
    static std::optional<RegistryValueRecord> valueInListing(const QString& listing, const QString& name);

    // Bytes a command printed as text: the system code page, or UTF-8 with replacements where that fails.
    static QString decodeOutput(const QByteArray& bytes);
    static QString powershellQuoted(const QString& text);
    static QString winInetApplyScript(bool enable, const QString& server, const QString& bypass);
    static QString winInetRefreshScript();

private:
    CommandRunner& runner() const;
    WinInetBinding& winInet() const;
    QCoro::Task<CommandOutput> runLimited(QString executable, QStringList arguments, QString description);
    static QString failureMessage(const QString& description, const CommandOutput& output);
    QCoro::Task<void> checkAfterApply(QString server, QString bypass);
    QCoro::Task<void> checkAfterDisable(std::optional<int> port);

    int m_httpPort = kDefaultHttpPort;
    int m_socksPort = kDefaultSocksPort;
    std::function<QStringList()> m_apiBaseUrls;
    CommandRunner* m_runner = nullptr;
    WinInetBinding* m_winInet = nullptr;
    bool m_setThisSession = false;
};
