#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "backend/account/DeviceRecords.h"
#include "backend/account/UserInfo.h"
#include "foundation/Enums.h"
#include "foundation/LanProxyCreds.h"
#include "foundation/SessionScope.h"
#include "subscription/SubscriptionInfo.h"

// One network interface as the LAN address detection sees it.
struct NetworkInterfaceEntry {
    QString name;
    QStringList ipv4;  // in the platform's order
};

// The connection settings the profile and its dialogs show, read in one go.
struct ConnectionSettingsSnapshot {
    TunnelMode tunnelMode = TunnelMode::systemProxy;
    bool allowIntranetDns = false;
    bool hardCutoverOnSwitch = false;
    bool localProxyEnabled = true;
    bool lanProxyEnabled = false;
    int socksPort = 21080;  // the effective ports (stored, else the defaults)
    int httpPort = 21081;
};

// What the profile, settings, device and password screens need of the rest of the client, as one seam:
// the defaults reach the process-wide services, a test or the picture renderer replaces any of them.
struct AccountScreensServices {
    // Settings.
    std::function<ConnectionSettingsSnapshot()> readSettings;
    // Calls back on every settings change until `context` is destroyed.
    std::function<QMetaObject::Connection(QObject* context, std::function<void()> onChange)> watchSettings;
    std::function<QCoro::Task<void>(TunnelMode)> setTunnelMode;
    std::function<QCoro::Task<void>(bool)> setAllowIntranetDns;
    std::function<QCoro::Task<void>(bool)> setHardCutoverOnSwitch;
    std::function<QCoro::Task<void>(bool)> setLocalProxyEnabled;
    std::function<QCoro::Task<void>(bool)> setLanProxyEnabled;
    std::function<QCoro::Task<void>(int socks, int http)> setLocalProxyPorts;
    std::function<QCoro::Task<void>()> resetLocalProxyPorts;

    // What this platform and the loaded core can do.
    std::function<bool()> tunSupported;          // platform TUN and the core's native TUN
    std::function<bool()> hardCutSupported;      // the core can terminate open sessions
    // The ports of the running connection, none while disconnected.
    std::function<std::optional<std::pair<int, int>>()> livePorts;
    std::function<QString()> appVersion;
    std::function<QString()> coreVersion;        // empty when unknown

    // Account data.
    std::function<std::optional<SubscriptionInfo>()> cachedSubscription;
    std::function<bool()> subscriptionStale;
    // The stores take the session ticket read before the request was sent (sessionTicket); a write of a
    // session that has ended (a sign-out meanwhile) lands nowhere.
    std::function<void(SessionScope::Ticket, const SubscriptionInfo&)> storeSubscription;
    std::function<QCoro::Task<SubscriptionInfo>()> fetchSubscription;
    std::function<QCoro::Task<UserInfo>()> fetchUser;
    std::function<std::optional<std::pair<QList<DeviceEntry>, int>>()> cachedDevices;
    std::function<void(SessionScope::Ticket, const QList<DeviceEntry>&, int)> storeDevices;
    std::function<QCoro::Task<DeviceListResult>()> loadDeviceList;
    std::function<QCoro::Task<bool>(QString deviceId)> removeDevice;
    // The current session's ticket, taken when a request starts and handed to the stores.
    std::function<SessionScope::Ticket()> sessionTicket;
    std::function<QCoro::Task<void>(QString current, QString next)> changePassword;

    // LAN sharing.
    std::function<QCoro::Task<std::optional<LanProxyCredentials>>()> readLanCredentials;
    std::function<QCoro::Task<LanProxyCredentials>()> lanCredentials;        // stored, else new ones
    std::function<QCoro::Task<LanProxyCredentials>()> regenerateLanCredentials;
    // The interfaces with their IPv4 addresses (loopback and link-local interfaces left out); may fail.
    std::function<QCoro::Task<QList<NetworkInterfaceEntry>>()> listInterfaces;

    // Provider links (empty when not configured).
    std::function<QString()> helpUrl;
    std::function<QString()> termsUrl;
    std::function<QString()> privacyUrl;

    // Interface.
    std::function<void(const QString&)> copyToClipboard;
    std::function<void(const QString&)> showSuccess;
    std::function<void(const QString&)> showError;
    // A failure as the user may read it: localised, no backend address.
    std::function<QString(std::exception_ptr)> explainError;
    std::function<QDateTime()> now;

    static AccountScreensServices defaults();
    static AccountScreensServices& current();
    static void setCurrent(AccountScreensServices services);
};
