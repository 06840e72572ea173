/*
 * Builds an AccountScreensServices whose functions read and write the fields of one struct, so a
 * test steers a screen by setting fields and checks it by reading them back. Setting changes go
 * through store(), which records the attempt, may fail, applies the change and then tells the
 * listener. Replies for the subscription, user, devices and password come from functions the test
 * supplies. The returned services point back into the struct, which therefore has to outlive them
 * and stay where it is.
 */
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <QStringList>

#include "foundation/Errors.h"
#include "screens/account/AccountScreensServices.h"

// In-memory stand-ins for what the account screens reach: settings with a switch to fail the next
// write, a backend whose replies a test sets, credentials and interfaces. Records what the screens did.
struct AccountFakes {
    ConnectionSettingsSnapshot stored;
    bool failWrites = false;
    bool tun = true;
    bool hardCut = true;
    std::optional<std::pair<int, int>> live;
    QStringList calls;
    QStringList successes;
    QStringList errors;
    QStringList copied;
    std::function<void()> notify;  // what the settings service's listeners get

    std::optional<SubscriptionInfo> cachedSub;
    bool stale = true;
    // This and the four functions below start empty and are called unchecked, so a test sets the
    // ones its screen will reach. Calling an empty one throws std::bad_function_call.
    std::function<QCoro::Task<SubscriptionInfo>()> subscription;
    std::function<QCoro::Task<UserInfo>()> user;
    std::function<QCoro::Task<DeviceListResult>()> devices;
    std::function<QCoro::Task<bool>(QString)> remove;
    std::function<QCoro::Task<void>(QString, QString)> changePassword;

    std::optional<LanProxyCredentials> lanStored;
    int generated = 0;
    QList<NetworkInterfaceEntry> interfaces;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);

    static LanProxyCredentials creds(const QString& pass) { return LanProxyCredentials{"korvalen", pass}; }

    // Both parameters are taken by value so that the coroutine frame owns them. Nothing is awaited
    // inside, so the write is finished by the time the caller holds the task.
    QCoro::Task<void> store(QString what, std::function<void()> apply)
    {
        calls << what;
        // The attempt is already in calls, but stored is untouched: a failed write leaves the old
        // value to be read back.
        if (failWrites)
            throw GeneralError(QStringLiteral("preferences file could not be written"));
        apply();
        // Comes after apply(), so a listener that reads the settings again sees the new value. It
        // is empty while nobody watches.
        if (notify)
            notify();
        co_return;
    }

    AccountScreensServices services()
    {
        AccountScreensServices s;
        s.readSettings = [this] { return stored; };
        // There is one slot, so a later watcher replaces the earlier one. The returned connection
        // is an empty one.
        s.watchSettings = [this](QObject*, std::function<void()> f) {
            notify = std::move(f);
            return QMetaObject::Connection();
        };
        s.setTunnelMode = [this](TunnelMode m) {
            return store("tunnel:" + valueName(m), [this, m] { stored.tunnelMode = m; });
        };
        s.setAllowIntranetDns = [this](bool v) {
            // A bool is formatted as a number, so switching this on is recorded as "dns:1" and off
            // as "dns:0".
            return store(QStringLiteral("dns:%1").arg(v), [this, v] { stored.allowIntranetDns = v; });
        };
        s.setHardCutoverOnSwitch = [this](bool v) {
            return store(QStringLiteral("hardcut:%1").arg(v), [this, v] { stored.hardCutoverOnSwitch = v; });
        };
        s.setLocalProxyEnabled = [this](bool v) {
            return store(QStringLiteral("local:%1").arg(v), [this, v] { stored.localProxyEnabled = v; });
        };
        s.setLanProxyEnabled = [this](bool v) {
            return store(QStringLiteral("lan:%1").arg(v), [this, v] { stored.lanProxyEnabled = v; });
        };
        s.setLocalProxyPorts = [this](int a, int b) {
            // Both ports change in one apply, so the listener never sees a new SOCKS port beside
            // an old HTTP port.
            return store(QStringLiteral("ports:%1:%2").arg(a).arg(b), [this, a, b] {
                stored.socksPort = a;
                stored.httpPort = b;
            });
        };
        s.resetLocalProxyPorts = [this] {
            return store(QStringLiteral("ports:reset"), [this] {
                stored.socksPort = 21080;
                stored.httpPort = 21081;
            });
        };
        s.tunSupported = [this] { return tun; };
        s.hardCutSupported = [this] { return hardCut; };
        s.livePorts = [this] { return live; };
        s.appVersion = [] { return QStringLiteral("2.6.1"); };
        s.coreVersion = [] { return QString(); };
        s.cachedSubscription = [this] { return cachedSub; };
        s.subscriptionStale = [this] { return stale; };
        // The ticket is ignored: whatever arrives is cached, whichever session it was fetched for.
        s.storeSubscription = [this](SessionScope::Ticket, const SubscriptionInfo& i) { cachedSub = i; };
        s.fetchSubscription = [this] { return subscription(); };
        s.fetchUser = [this] { return user(); };
        // Devices are never cached here, so each list a page shows has to come from
        // loadDeviceList.
        s.cachedDevices = [] { return std::optional<std::pair<QList<DeviceEntry>, int>>(); };
        s.storeDevices = [](SessionScope::Ticket, const QList<DeviceEntry>&, int) {};
        s.loadDeviceList = [this] { return devices(); };
        s.removeDevice = [this](QString id) { return remove(std::move(id)); };
        s.changePassword = [this](QString a, QString b) { return changePassword(std::move(a), std::move(b)); };
        // Only reads: without stored credentials it answers none and creates nothing, unlike
        // lanCredentials below.
        s.readLanCredentials = [this]() -> QCoro::Task<std::optional<LanProxyCredentials>> { co_return lanStored; };
        s.lanCredentials = [this]() -> QCoro::Task<LanProxyCredentials> {
            // Generated once and then reused, so generated stays at 1 however often the
            // credentials are asked for.
            if (!lanStored) {
                ++generated;
                lanStored = creds("GENERATEDPASSWORD234567ABCD");
            }
            co_return *lanStored;
        };
        s.regenerateLanCredentials = [this]() -> QCoro::Task<LanProxyCredentials> {
            ++generated;
            // The counter makes each password different. After a first lanCredentials() the next
            // one is REGENERATED2; with lanStored preset by the test it is REGENERATED1.
            lanStored = creds(QStringLiteral("REGENERATED%1").arg(generated));
            co_return *lanStored;
        };
        s.listInterfaces = [this]() -> QCoro::Task<QList<NetworkInterfaceEntry>> { co_return interfaces; };
        s.helpUrl = [] { return QString(); };
        s.termsUrl = [] { return QString(); };
        s.privacyUrl = [] { return QString(); };
        s.copyToClipboard = [this](const QString& t) { copied << t; };
        s.showSuccess = [this](const QString& t) { successes << t; };
        s.showError = [this](const QString& t) { errors << t; };
        // The prefix lets a test tell a message that went through the explanation from raw error
        // text.
        s.explainError = [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                return QStringLiteral("explained: ") + errorText(x);
            }
        };
        // Time moves only when a test assigns the now field.
        s.now = [this] { return now; };
        return s;
    }
};
