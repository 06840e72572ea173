/*
 * Connects the account screens to the running application through a set of replaceable functions.
 * defaults() fills the set; its functions look up the settings, caches, core and backend services
 * when they are called, not when the set is built, so each call sees the present state. One
 * process-wide set is kept in slot(): current() hands it out by reference and setCurrent()
 * overwrites it in place. Work that waits, such as backend requests and the listing of network
 * interfaces, is returned as a task to be awaited.
 */
#include "screens/account/AccountScreensServices.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QtConcurrent/QtConcurrentRun>

#include <QTimer>
#include <QCoroTimer>

#include "backend/account/DeviceManager.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/PanelApi.h"
#include "engine/OzmCore.h"
#include "engine/RustCore.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/AppRuntimeInfo.h"
#include "foundation/SettingsService.h"
#include "foundation/Worker.h"
#include "screens/account/AccountErrorText.h"
#include "shell/kit/ToastCenter.h"
#include "subscription/KorvalV2CoreApi.h"

namespace {
AccountScreensServices& slot()
{
    // Built by the first call, from current() or setCurrent(); a set installed later is moved into
    // this same object, so references from current() stay valid and see the new functions.
    static AccountScreensServices s = AccountScreensServices::defaults();
    return s;
}

QString brandingUrl(int which)
{
    const auto& config = AirportService::instance().current();
    if (!config)
        return {};
    // 0 is the help page, 1 the terms, and every other number the privacy page. Without a
    // configuration, or without that address in it, the result is the empty text.
    const std::optional<QString>& url = which == 0 ? config->branding.helpUrl
        : which == 1                               ? config->branding.termsUrl
                                                   : config->branding.privacyUrl;
    return url.value_or(QString());
}

// Lists the addresses at which another device could reach this one. It runs on a worker thread, so
// it uses nothing but its own locals and Qt's network calls.
QList<NetworkInterfaceEntry> interfacesNow()
{
    QList<NetworkInterfaceEntry> out;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp))
            continue;
        NetworkInterfaceEntry e;
        // The readable name can be empty, and then the system's own name stands in.
        e.name = i.humanReadableName().isEmpty() ? i.name() : i.humanReadableName();
        for (const QNetworkAddressEntry& a : i.addressEntries()) {
            const QHostAddress ip = a.ip();
            // Link-local addresses (169.254.x.x) are left out: an interface usually gives itself
            // one when it was assigned no other.
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLinkLocal())
                e.ipv4 << ip.toString();
        }
        // An interface left with no address, such as one with IPv6 only, is not listed.
        if (!e.ipv4.isEmpty())
            out << e;
    }
    return out;
}

constexpr int kInterfaceListLimitMs = 2'000;

QCoro::Task<QList<NetworkInterfaceEntry>> listInterfacesWithLimit()
{
    // The listing can stall on some platforms; the detection gives up after two seconds.
    auto future = QtConcurrent::run(&workerPool(), interfacesNow);
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(kInterfaceListLimitMs);
    // Looks at the future every 20 ms instead of awaiting it, because awaiting would last as long
    // as a stalled listing does. Each tick gives the thread back to the event loop, so the
    // interface keeps running and both timers can fire.
    while (!future.isFinished() && limit.isActive()) {
        QTimer tick;
        tick.start(20);
        co_await tick;
    }
    // Asks the future, not the timer, so a listing that finished just as the limit ran out is
    // still used. After the throw the worker is not stopped: it runs on in the pool and its result
    // is dropped.
    if (!future.isFinished())
        throw std::runtime_error("interface listing timed out");
    co_return future.result();
}
}  // namespace

AccountScreensServices AccountScreensServices::defaults()
{
    AccountScreensServices s;
    s.readSettings = [] {
        SettingsService& settings = SettingsService::instance();
        ConnectionSettingsSnapshot snap;
        snap.tunnelMode = settings.tunnelMode();
        snap.allowIntranetDns = settings.intranetDnsAllowed();
        snap.hardCutoverOnSwitch = settings.hardCutoverOnSwitch();
        snap.localProxyEnabled = settings.localProxyEnabled();
        snap.lanProxyEnabled = settings.lanProxyEnabled();
        snap.socksPort = settings.readLocalProxyPort(QString::fromLatin1(SettingsService::kLocalSocksPortKey),
                                                     SettingsService::kDefaultSocksPort, true);
        snap.httpPort = settings.readLocalProxyPort(QString::fromLatin1(SettingsService::kLocalHttpPortKey),
                                                    SettingsService::kDefaultHttpPort, false);
        return snap;
    };
    s.watchSettings = [](QObject* context, std::function<void()> onChange) {
        // The connection is returned so that the caller can end it early; otherwise it ends when
        // context is destroyed, and onChange is not called after that.
        return QObject::connect(&SettingsService::instance(), &SettingsService::changed, context, std::move(onChange));
    };
    s.setTunnelMode = [](TunnelMode m) { return SettingsService::instance().setTunnelMode(m); };
    s.setAllowIntranetDns = [](bool v) { return SettingsService::instance().setAllowIntranetDns(v); };
    s.setHardCutoverOnSwitch = [](bool v) { return SettingsService::instance().setHardCutoverOnSwitch(v); };
    s.setLocalProxyEnabled = [](bool v) { return SettingsService::instance().setLocalProxyEnabled(v); };
    s.setLanProxyEnabled = [](bool v) { return SettingsService::instance().setLanProxyEnabled(v); };
    s.setLocalProxyPorts = [](int a, int b) { return SettingsService::instance().setLocalProxyPorts(a, b); };
    s.resetLocalProxyPorts = [] { return SettingsService::instance().resetLocalProxyPorts(); };

    s.tunSupported = [] {
#if defined(Q_OS_WIN)
        return OzmCore::instance().hasNativeTun();
#elif defined(Q_OS_MACOS)
        return true;  // the helper daemon runs the tunnel
#else
        // No native tunnel here, but a development build runs the stand-in core, which simulates one: it is
        // offered when that core says it has it, so the TUN path can be walked end to end.
        return ProviderBuildSettings::isDevelopmentBuild() && OzmCore::instance().hasNativeTun();
#endif
    };
    s.hardCutSupported = [] { return OzmCore::instance().hasSessionTermination(); };
    s.livePorts = []() -> std::optional<std::pair<int, int>> {
        const RustCore& core = RustCore::instance();
        // Ports are given only while the core is connected, SOCKS first and HTTP second; callers
        // must handle the empty answer.
        if (!core.connected())
            return std::nullopt;
        return std::make_pair(core.socksPort(), core.httpPort());
    };
    s.appVersion = [] { return AppRuntimeInfo::instance().current().appVersion; };
    s.coreVersion = [] { return AppRuntimeInfo::instance().current().coreVersion.value_or(QString()); };

    s.cachedSubscription = []() -> std::optional<SubscriptionInfo> {
        if (const auto* info = ApiMemoryCache::instance().subscriptionInfoAs<SubscriptionInfo>())
            return *info;
        return std::nullopt;
    };
    s.subscriptionStale = [] { return ApiMemoryCache::instance().isSubscriptionInfoStale(); };
    // The ticket comes from the caller and is not taken here: a reply may arrive after the session
    // changed, and the ticket tells the cache which session it was fetched for.
    s.storeSubscription = [](SessionScope::Ticket session, const SubscriptionInfo& info) {
        ApiMemoryCache::instance().setSubscriptionInfo(session, info);
    };
    s.fetchSubscription = []() -> QCoro::Task<SubscriptionInfo> {
        KorvalV2CoreApi api;
        // Awaited here rather than returned as a task: api is a local, and a plain return would
        // destroy it before the request ends. As a coroutine, this function keeps it alive until
        // the reply is in.
        co_return co_await api.fetchSubscriptionInfo();
    };
    s.fetchUser = []() -> QCoro::Task<UserInfo> { co_return co_await UserInfo::fetch(PanelApi::instance()); };
    s.cachedDevices = []() -> std::optional<std::pair<QList<DeviceEntry>, int>> {
        ApiMemoryCache& cache = ApiMemoryCache::instance();
        auto list = cache.deviceList<QList<DeviceEntry>>();
        auto max = cache.maxDevices();
        // The list and the device limit count only together; with either one absent the answer is
        // that nothing is cached.
        if (!list || !max)
            return std::nullopt;
        return std::make_pair(*list, *max);
    };
    s.storeDevices = [](SessionScope::Ticket session, const QList<DeviceEntry>& devices, int max) {
        ApiMemoryCache::instance().setDeviceList(session, devices, max);
    };
    s.sessionTicket = [] { return ApiMemoryCache::instance().ticket(); };
    s.loadDeviceList = [] { return DeviceManager::instance().loadDeviceList(); };
    s.removeDevice = [](QString id) { return DeviceManager::instance().removeDevice(std::move(id)); };
    // Both texts are taken by value, so they live in the coroutine until the request is done, even
    // if the caller's strings are gone by then.
    s.changePassword = [](QString current, QString next) -> QCoro::Task<void> {
        co_await PanelApi::instance().changePassword(current, next);
    };

    s.readLanCredentials = [] { return LanProxyCreds::instance().read(); };
    s.lanCredentials = [] { return LanProxyCreds::instance().getOrCreate(); };
    s.regenerateLanCredentials = [] { return LanProxyCreds::instance().regenerate(); };
    s.listInterfaces = listInterfacesWithLimit;

    s.helpUrl = [] { return brandingUrl(0); };
    s.termsUrl = [] { return brandingUrl(1); };
    s.privacyUrl = [] { return brandingUrl(2); };

    s.copyToClipboard = [](const QString& text) {
        // The clipboard needs a GUI application. Under a plain QCoreApplication, or with none at
        // all, the cast gives null and the copy does nothing.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            app->clipboard()->setText(text);
    };
    s.showSuccess = [](const QString& text) { ToastCenter::instance().showSuccessToast(text); };
    s.showError = [](const QString& text) { ToastCenter::instance().showErrorToast(text); };
    s.explainError = [](std::exception_ptr e) { return AccountErrorText::explain(e); };
    // Local time, read at each call; being replaceable, it lets a caller's time-dependent
    // behaviour run against a fixed clock.
    s.now = [] { return QDateTime::currentDateTime(); };
    return s;
}

AccountScreensServices& AccountScreensServices::current() { return slot(); }
// Replaces the whole set, not single functions. To change one, assign to that member of current()
// instead.
void AccountScreensServices::setCurrent(AccountScreensServices services) { slot() = std::move(services); }
