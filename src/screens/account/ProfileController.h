/*
 * Gives QML the profile page's figures and switches as properties computed from the members below.
 * All of them but shell share the changed signal, so one emission refreshes every binding, and a
 * member altered without it leaves the page out of date. Only shell can be assigned; the switches
 * change through the invokable setters, whose Task counterparts let C++ callers await the end of
 * the save. Construction reads the settings but requests nothing from the backend, so load() has
 * to be called for the account figures.
 */
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/account/AccountScreensServices.h"

#include "shell/window/RootShellNewState.h"

// Owns the profile tab's state: the account card's figures (from the shell's inputs, the in-memory cache,
// then the backend), the device count, and the connection section's settings with their writes. Loads
// may overlap (retry, pull to refresh); only the newest one applies its results. A settings write that
// fails puts the control back to the stored value and says why.
class ProfileController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(RootShellNewState* shell READ shell WRITE setShell NOTIFY shellChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(bool hasPlanBadge READ hasPlanBadge NOTIFY changed)
    Q_PROPERTY(bool subscriptionActive READ subscriptionActive NOTIFY changed)
    Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
    Q_PROPERTY(QString usedText READ usedText NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    Q_PROPERTY(bool hasExpiry READ hasExpiry NOTIFY changed)
    Q_PROPERTY(double usagePercent READ usagePercent NOTIFY changed)
    Q_PROPERTY(QString usagePercentText READ usagePercentText NOTIFY changed)
    Q_PROPERTY(double usageFraction READ usageFraction NOTIFY changed)
    Q_PROPERTY(QString devicesText READ devicesText NOTIFY changed)
    Q_PROPERTY(QString appVersionText READ appVersionText NOTIFY changed)
    Q_PROPERTY(QString coreVersionText READ coreVersionText NOTIFY changed)
    // Connection section.
    Q_PROPERTY(bool tunMode READ tunMode NOTIFY changed)
    Q_PROPERTY(bool tunSupported READ tunSupported NOTIFY changed)
    Q_PROPERTY(bool allowIntranetDns READ allowIntranetDns NOTIFY changed)
    Q_PROPERTY(bool hardCutover READ hardCutover NOTIFY changed)
    Q_PROPERTY(bool hardCutSupported READ hardCutSupported NOTIFY changed)
    Q_PROPERTY(bool localProxyEnabled READ localProxyEnabled NOTIFY changed)
    Q_PROPERTY(bool lanProxyEnabled READ lanProxyEnabled NOTIFY changed)
    Q_PROPERTY(QString socksPortText READ socksPortText NOTIFY changed)
    Q_PROPERTY(QString httpPortText READ httpPortText NOTIFY changed)
    Q_PROPERTY(QString settingsError READ settingsError NOTIFY changed)
    Q_PROPERTY(QString tunSubtitle READ tunSubtitle NOTIFY changed)
    Q_PROPERTY(QString tunNote READ tunNote NOTIFY changed)
    Q_PROPERTY(QString hardCutTitle READ hardCutTitle NOTIFY changed)
    Q_PROPERTY(QString hardCutSubtitle READ hardCutSubtitle NOTIFY changed)

public:
    static constexpr int kStaleAfterSeconds = 300;
    // Shown until a device list brings a limit of its own, so a fresh page reads "0 / 10".
    static constexpr int kDefaultDeviceLimit = 10;

    explicit ProfileController(QObject* parent = nullptr);
    // The backend requests and the settings setters are called without a test for an empty
    // callback, so a caller that uses load() or the switches has to supply them. The other
    // callbacks may be left out.
    explicit ProfileController(AccountScreensServices services, QObject* parent = nullptr);
    ~ProfileController() override;

    RootShellNewState* shell() const { return m_shell; }
    // Null detaches the page from the shell but keeps the figures already taken; the same pointer
    // again does nothing.
    void setShell(RootShellNewState* shell);
    // The shell's figures as the page's inputs; a later non-empty plan name or expiry replaces the page's.
    void applyInputs(const QString& email, const QString& planName, double balance, const QString& expiryText);

    bool loading() const { return m_loading; }
    QString errorText() const { return m_errorText.value_or(QString()); }
    QString email() const;
    QString planName() const { return m_planName.value_or(QString()); }
    // A name made only of spaces counts as none.
    bool hasPlanBadge() const { return !planName().trimmed().isEmpty(); }
    bool subscriptionActive() const { return m_subscriptionActive; }
    QString balanceText() const;
    QString usedText() const { return formatTrafficGb(m_usedGb); }
    QString totalText() const { return formatTrafficGb(m_totalGb); }
    QString expiryText() const { return m_expiryText.value_or(QString()); }
    bool hasExpiry() const { return m_expiryText.has_value() && !m_expiryText->isEmpty(); }
    // A total of zero gives 0 and avoids the division. The result may pass 100: 15 used of 10
    // gives 150.
    double usagePercent() const { return m_totalGb > 0 ? m_usedGb / m_totalGb * 100.0 : 0.0; }
    QString usagePercentText() const { return QString::number(usagePercent(), 'f', 1) + QLatin1Char('%'); }
    // Held between 0 and 1, so the 150% case fills the bar exactly.
    double usageFraction() const { return qBound(0.0, usagePercent() / 100.0, 1.0); }
    QString devicesText() const;
    QString appVersionText() const;
    QString coreVersionText() const;
    double usedGb() const { return m_usedGb; }
    double totalGb() const { return m_totalGb; }
    int onlineDevices() const { return m_onlineDevices; }
    int deviceLimit() const { return m_deviceLimit; }
    bool devicesUnlimited() const { return m_devicesUnlimited; }

    bool tunMode() const { return m_settings.tunnelMode == TunnelMode::tun; }
    bool tunSupported() const;
    bool allowIntranetDns() const { return m_settings.allowIntranetDns; }
    bool hardCutover() const { return m_settings.hardCutoverOnSwitch; }
    bool hardCutSupported() const;
    bool localProxyEnabled() const { return m_settings.localProxyEnabled; }
    bool lanProxyEnabled() const { return m_settings.lanProxyEnabled; }
    QString socksPortText() const;
    QString httpPortText() const;
    QString settingsError() const { return m_settingsError; }
    // The section's inline help, in the interface language (the TUN texts are the platform's own).
    QString tunSubtitle() const;
    QString tunNote() const;
    QString hardCutTitle() const;
    QString hardCutSubtitle() const;

    Q_INVOKABLE void load();
    // A failed request does not reach the awaiting caller as an exception; it ends in errorText,
    // or only in the log when cached data is shown.
    QCoro::Task<void> loadTask();
    Q_INVOKABLE void setTunMode(bool tun);
    Q_INVOKABLE void setAllowIntranetDns(bool value);
    Q_INVOKABLE void setHardCutover(bool value);
    Q_INVOKABLE void setLocalProxyEnabled(bool value);
    // Completes without a write when the mode is already set or the tunnel is asked for but not
    // supported.
    QCoro::Task<void> setTunModeTask(bool tun);
    QCoro::Task<void> setAllowIntranetDnsTask(bool value);
    QCoro::Task<void> setHardCutoverTask(bool value);
    QCoro::Task<void> setLocalProxyEnabledTask(bool value);
    // Re-reads the settings and the connection's ports (settings notifications and connection changes).
    Q_INVOKABLE void refreshSettings();

    // 2^30-byte units as text: "1.5 TB", "12.3 GB", "512 MB".
    static QString formatTrafficGb(double gb);
    // The local date of an epoch-seconds instant as yyyy-MM-dd.
    static QString expiryDateText(qint64 expiredAt);
    // A device list's limit rule: the reply's flag, else 999 and more or exactly 0 mean unlimited.
    static bool isUnlimited(int maxDevices, std::optional<bool> flag);

signals:
    // Also sent when a refresh finds the same values, so a handler cannot take it as proof of a
    // difference.
    void changed();
    void shellChanged();

private:
    void applySubscription(const SubscriptionInfo& info);
    void applyDevices(const QList<DeviceEntry>& devices, int maxDevices, std::optional<bool> unlimited, bool withFlag);
    // Called by write() once the setter has thrown and the controller is known to exist.
    void failWrite(std::exception_ptr error);
    template <typename Setter>
    QCoro::Task<void> write(Setter setter);

    AccountScreensServices m_services;
    // Turns null by itself when the shell is destroyed, as this class does not own it.
    QPointer<RootShellNewState> m_shell;
    // Both handles are kept so that setShell can cut exactly these two links when the shell
    // changes.
    QMetaObject::Connection m_accountConnection;
    QMetaObject::Connection m_connectionConnection;
    // Number of the newest load. If load 1 is waiting when load 2 starts, this is 2, and load 1
    // ends without applying its answers or clearing m_loading.
    quint64 m_loadGeneration = 0;
    // True from the start, so the page shows as loading even before load() is called.
    bool m_loading = true;
    // Unset means no error; each load clears it at its start.
    std::optional<QString> m_errorText;
    // Unset until the shell or the backend gives an email, which also decides whether the user is
    // requested.
    std::optional<QString> m_email;
    std::optional<QString> m_planName;
    // The last name the shell gave, kept apart from m_planName because that one may come from a
    // subscription.
    QString m_inputPlanName;
    // Not empty once the shell has given an expiry; from then on subscriptions leave m_expiryText
    // alone.
    QString m_inputExpiry;
    // In whole currency units, after the backend's hundredths have been divided by 100.
    double m_balance = 0.0;
    // This and m_totalGb are in units of 2^30 bytes, as formatTrafficGb expects.
    double m_usedGb = 0.0;
    double m_totalGb = 0.0;
    std::optional<QString> m_expiryText;
    // Counts as active until a subscription says otherwise, so the page does not open on an
    // expired state.
    bool m_subscriptionActive = true;
    int m_onlineDevices = 0;
    int m_deviceLimit = kDefaultDeviceLimit;
    bool m_devicesUnlimited = false;
    ConnectionSettingsSnapshot m_settings;
    // SOCKS port, then HTTP port; unset when the service reports no live ports.
    std::optional<std::pair<int, int>> m_livePorts;
    // Stays until a later write succeeds; a plain refresh of the settings does not clear it.
    QString m_settingsError;
};
