#pragma once

#include <optional>

#include <QString>

#include <QCoroTask>

class SecureStorage;

// User name and password that the core's LAN listeners ask for.
struct LanProxyCredentials {
    QString user;
    QString pass;
    bool isComplete() const { return !user.isEmpty() && !pass.isEmpty(); }
};

// Owns the LAN proxy credentials: makes them, keeps them encrypted in the secure store
// ("lan_proxy_user", "lan_proxy_pass") and hands them to the configuration builder and the LAN dialog.
// The password never reaches a log line, only its length.
class LanProxyCreds {
public:
    LanProxyCreds();                                  // the process-wide secure store
    explicit LanProxyCreds(SecureStorage* storage);   // tests (not owned)

    static LanProxyCreds& instance();

    static constexpr const char* kUser = "korvalen";
    static constexpr const char* kUserKey = "lan_proxy_user";
    static constexpr const char* kPassKey = "lan_proxy_pass";

    // The stored credentials, or none (absent, empty, unreadable); never throws.
    QCoro::Task<std::optional<LanProxyCredentials>> read();
    // read(), else regenerate().
    QCoro::Task<LanProxyCredentials> getOrCreate();
    // A new password stored with the fixed user name; write errors propagate.
    QCoro::Task<LanProxyCredentials> regenerate();

    // 26 characters of unpadded RFC 4648 base32 over 16 secure random bytes.
    static QString generatePassword();
    static QString base32NoPad(const QByteArray& bytes);

private:
    SecureStorage& storage();
    SecureStorage* m_storage = nullptr;
};
