#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QHash>
#include <QList>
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

    // The five proxy values as one read of the key shows them, by name; a value the listing lacks is absent.
    struct ProxyValues {
        QHash<QString, RegistryValueRecord> byName;
        RegistryValueRecord value(const QString& name) const { return byName.value(name); }
    };
    // One value to make equal to its record, and the list of them in the order they take effect.
    using ValueWrite = std::pair<QString, RegistryValueRecord>;
    using ValueWrites = QList<ValueWrite>;

    // enable: readProxyValues() then applyManualProxy() with them. disable: clearOwnedWindowsProxy(httpPort()).
    QCoro::Task<void> applyWindowsProxy(bool enable);
    // The manual proxy to ownedProxyServer() with the bypass list merged from current's ProxyOverride, checked
    // by reading back; a failed write puts current back first. current: the values as they are now.
    QCoro::Task<void> applyManualProxy(ProxyValues current);
    // Manual proxy off and ProxyServer removed, only when ProxyServer is this client's (see isOwnedProxyServer);
    // a proxy that is not the client's is left exactly as it is. A failed read throws before anything is written.
    QCoro::Task<void> clearOwnedWindowsProxy(std::optional<int> port);
    // One `reg query` of the key. A value the listing lacks is absent; a listing that cannot be read throws
    // ProcessError, so a failure is never mistaken for "the user had no such setting". Absence is decided
    // from the key's listing, never from reg's (localised) messages.
    QCoro::Task<ProxyValues> readProxyValues();
    QCoro::Task<RegistryValueRecord> queryRegistryValue(QString name);
    // Makes each value equal to its record, in the list's order, with one `reg import` where the records
    // allow it (REG_SZ and REG_DWORD values and deletions), else one `reg add`/`reg delete` per value.
    // A value is deleted only when current shows it. Throws ProcessError when the registry refuses.
    QCoro::Task<void> writeProxyValues(ValueWrites writes, ProxyValues current);
    // Writes the value when the record exists, deletes it when it exists now and the record says it did not.
    QCoro::Task<void> writeRegistryValue(QString name, RegistryValueRecord record);
    // The registration-entries text that makes writes take effect in their order, as UTF-16 with its byte
    // order mark (the form reg import reads); nullopt when a record cannot be written that way.
    static std::optional<QByteArray> registrationEntries(const ValueWrites& writes, const ProxyValues& current);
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
    QCoro::Task<void> importValues(QByteArray entries, QString description);

    int m_httpPort = kDefaultHttpPort;
    int m_socksPort = kDefaultSocksPort;
    std::function<QStringList()> m_apiBaseUrls;
    CommandRunner* m_runner = nullptr;
    WinInetBinding* m_winInet = nullptr;
};
