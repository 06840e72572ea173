#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/account/AccountScreensServices.h"

// Owns the LAN sharing dialog: the exposure switch (written only on apply), the credentials (read,
// generated or regenerated in the secure store), the detected LAN address and the share URLs. While the
// password row is masked the URLs are masked too; the copy actions always copy the real values.
class LanSharingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString user READ user NOTIFY changed)
    Q_PROPERTY(QString shownPassword READ shownPassword NOTIFY changed)
    Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY changed)
    Q_PROPERTY(bool regenerating READ regenerating NOTIFY changed)
    Q_PROPERTY(bool hasAddress READ hasAddress NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed)
    Q_PROPERTY(QString socksUrl READ socksUrl NOTIFY changed)
    Q_PROPERTY(QString httpUrl READ httpUrl NOTIFY changed)

public:
    static constexpr const char* kAddressPlaceholder = "<LAN_IP>";
    static constexpr int kMinBullets = 8;
    static constexpr int kMaxBullets = 26;

    explicit LanSharingController(QObject* parent = nullptr);
    explicit LanSharingController(AccountScreensServices services, QObject* parent = nullptr);

    // Whether an interface name is a virtual adapter (container, VM, VPN, bridge, tunnel).
    static bool isVirtualAdapter(const QString& name);
    // The first usable address of a physical interface, else of a virtual one, else none.
    static std::optional<QString> chooseLanIpv4(const QList<NetworkInterfaceEntry>& interfaces);
    // The machine's preferred LAN IPv4 address: the interfaces listed through the services, then chosen as
    // above; none when the listing fails.
    static QCoro::Task<std::optional<QString>> detectLanIpv4(AccountScreensServices services);
    static QString maskFor(const QString& password);
    static QString shareUrl(const QString& scheme, const QString& user, const QString& password,
                            const QString& address, int port);

    bool ready() const { return m_ready; }
    bool enabled() const { return m_enabled; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    QString shownPassword() const { return m_showPassword ? m_password : maskFor(m_password); }
    bool showPassword() const { return m_showPassword; }
    void setShowPassword(bool value);
    bool regenerating() const { return m_regenerating; }
    bool hasAddress() const { return m_address.has_value(); }
    QString address() const { return m_address.value_or(QString()); }
    QString socksUrl() const;
    QString httpUrl() const;
    QString realSocksUrl() const;
    QString realHttpUrl() const;

    // Prepares the state (credentials, ports) and starts the address detection once.
    Q_INVOKABLE void open();
    QCoro::Task<void> openTask();
    Q_INVOKABLE void toggle(bool value);
    QCoro::Task<void> toggleTask(bool value);
    Q_INVOKABLE void regenerate();
    QCoro::Task<void> regenerateTask();
    QCoro::Task<void> detectAddressTask();
    // what: "address", "user", "password", "socks", "http".
    Q_INVOKABLE void copy(const QString& what);
    Q_INVOKABLE void apply();
    QCoro::Task<void> applyTask();

signals:
    void changed();
    void finished();  // applied; the dialog closes

private:
    void takeCredentials(const LanProxyCredentials& c);
    ConnectionSettingsSnapshot settingsNow() const;
    void report(std::exception_ptr error);

    AccountScreensServices m_services;
    bool m_ready = false;
    bool m_enabled = false;
    QString m_user = QString::fromLatin1(LanProxyCreds::kUser);
    QString m_password;
    bool m_showPassword = false;
    bool m_regenerating = false;
    bool m_detectionStarted = false;
    std::optional<QString> m_address;
    int m_socksPort = 21080;
    int m_httpPort = 21081;
    quint64 m_opening = 0;
};
