#include "app/SignedInShell.h"

#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include "backend/account/DeviceManager.h"
#include "backend/provider/AirportService.h"
#include "engine/RustCore.h"
#include "engine/TunnelService.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/AppRuntimeInfo.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/DetachedTasks.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SettingsService.h"
#include "shell/l10n/AppLanguage.h"
#include "screens/account/AccountErrorText.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/ExternalLinks.h"
#include "shell/window/NodeListController.h"
#include "shell/kit/ToastCenter.h"
#include "shell/window/NoticeService.h"
#include "subscription/RoutingRulesService.h"
#include "backend/query/PanelApi.h"
#include "foundation/Clock.h"
#include "foundation/UpdateService.h"
#include "shell/window/UpdatePrompt.h"
#include "subscription/CompactOutbound.h"

namespace {

EngineConnectionBackend::Hooks connectionHooks(const SignedInShell::Hooks& hooks)
{
    EngineConnectionBackend::Hooks h;
    h.confirm = hooks.confirm;
    h.windowVisible = hooks.windowVisible;
    h.notifyUnexpectedDisconnect = hooks.notifyUnexpectedDisconnect;
    return h;
}

QCoro::Task<void> warmRules()
{
    try {
        co_await RoutingRulesService::instance().ensureLoaded();
        co_await RoutingRulesService::instance().refresh();
    } catch (const std::exception& e) {
        Log::info("RootShell", "Routing rules warm-up failed: " + errorText(e));
    }
}

constexpr const char* kUpdateSkipKey = "update_last_skip_time";
constexpr std::chrono::milliseconds kUpdateCheckDelay{2000};

std::optional<qint64> lastUpdateSkip()
{
    const std::optional<double> value = PreferencesStore::instance().getDouble(QString::fromLatin1(kUpdateSkipKey));
    if (!value)
        return std::nullopt;
    return qint64(*value);
}

// Saved on a worker, as every synced write: the quit waits for it.
void markSkipped()
{
    std::optional<Json> value = Json(Clock::nowMs());
    DetachedTasks::start(changePreferenceInWorker(PreferencesStore::instance(), QString::fromLatin1(kUpdateSkipKey), std::move(value)),
                         "SignedInShell");
}

QCoro::Task<void> automaticUpdateCheck(QPointer<SignedInShell> self)
{
    if (!self || !self->shell())
        co_return;
    const std::optional<UpdateInfo> answer = co_await UpdateService::instance().check();
    if (!self || !self->shell())
        co_return;
    const bool expired = UpdatePrompt::isSkipExpired(Clock::nowMs(), lastUpdateSkip());
    co_await self->shell()->dialogs()->offerAutomaticUpdate(answer, expired, markSkipped);
}

QCoro::Task<void> manualUpdateCheck(QPointer<SignedInShell> self)
{
    const std::optional<UpdateInfo> answer = co_await UpdateService::instance().check();
    if (!self || !self->shell())
        co_return;
    co_await self->shell()->dialogs()->offerManualUpdate(answer, markSkipped);
}

}  // namespace

SignedInShell::SignedInShell(Hooks hooks, QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks)), m_connectionBackend(connectionHooks(m_hooks))
{
    m_connection = std::make_unique<ConnectionMixin>(m_connectionBackend);
    m_connection->setLabels(ConnectionLabels::current());
    // The shell routes the node list's choices through its own node selection.
    // What the node list tells belongs to this session: a failure that comes back after the session ended
    // (the refusal that ended it, among them) is not shown over the next screen.
    QPointer<SignedInShell> guard(this);
    NodeListController::Toast toast = [guard](NodeListController::ToastKind kind, const QString& text) {
        if (guard && !guard->m_inputStopped)
            ToastCenter::instance().showToast(text, int(kind));
    };
    m_nodeList = std::make_unique<NodeListController>(m_nodeBackend, NodeListController::Select{}, std::move(toast));
    m_nodeList->setLabels(NodeListLabels::current());
    m_nodeList->setExplainer([](std::exception_ptr error) { return AccountErrorText::explain(error); });
    m_account = std::make_unique<AccountDataController>(m_accountSource);
    // The texts the controllers build their messages from follow a language switch during the session.
    connect(&AppLanguage::instance(), &AppLanguage::changed, this, [this] {
        m_connection->setLabels(ConnectionLabels::current());
        m_nodeList->setLabels(NodeListLabels::current());
    });
    UpdateService::instance().setCheckUpdateCall([](Json params) { return PanelApi::instance().checkUpdate(std::move(params)); });

    RootShellNewState::Hooks shellHooks;
    shellHooks.logout = m_hooks.logout;
    shellHooks.toggleMaximize = m_hooks.toggleMaximize;
    shellHooks.openExternalUrl = [](const QString& url) {
        if (!ExternalLinks().openExternalUrl(url))
            Log::info("RootShell", QStringLiteral("External link not opened"));
    };
    shellHooks.checkForUpdate = [this] { startDetached(manualUpdateCheck(QPointer<SignedInShell>(this))); };
    shellHooks.breadcrumb = [](const QString& message) { BreadcrumbRecorder::instance().add(QStringLiteral("navigation"), message); };
    m_shell = std::make_unique<RootShellNewState>(m_connection.get(), m_nodeList.get(), m_account.get(), std::move(shellHooks));
    m_startup = std::make_unique<ShellStartup>(services(this, m_hooks), m_connection.get(), m_nodeList.get(), m_account.get());
}

SignedInShell::~SignedInShell()
{
    // The start-up's subscriptions and the shell go before the controllers they point at.
    m_startup.reset();
    m_shell.reset();
    m_nodeList.reset();
    m_account.reset();
    m_connection.reset();
}

void SignedInShell::start() { m_startup->start(); }

void SignedInShell::stopInput()
{
    // The controls take nothing more: the connection control refuses requests and shows no report of the
    // engine's, and the account's late failures are not told to a session that has ended.
    m_inputStopped = true;
    m_connection->close();
    m_startup->stopFollowing();
}

QCoro::Task<bool> SignedInShell::endConnection()
{
    QPointer<ConnectionMixin> connection = m_connection.get();
    const bool ended = co_await connection->endSession();
    co_return ended;
}

void SignedInShell::stopActivity()
{
    m_startup->stopFollowing();
    m_connection->stopTrafficSampling();
}

ShellStartup::Services SignedInShell::services(SignedInShell* owner, const Hooks& hooks)
{
    QPointer<SignedInShell> self(owner);
    ShellStartup::Services s;
    s.ensureRuntimeInfo = []() -> QCoro::Task<void> { co_await AppRuntimeInfo::instance().ensureLoaded(); };
    s.subscribeConfigChanges = [self](std::function<void()> handler) {
        return QObject::connect(&AirportService::instance(), &AirportService::configChanges, self.data(),
                                [handler](const AirportConfig&) { handler(); });
    };
    s.subscribeTunnelState = [self](std::function<void(bool)> handler) {
        return QObject::connect(&RustCore::instance(), &RustCore::connectionBroadcast, self.data(), handler);
    };
    s.subscribeShellRequests = [self](std::function<void(int)> handler) {
        return QObject::connect(self.data(), &SignedInShell::shellRequest, self.data(), handler);
    };
    s.clearCoreLastError = [] { RustCore::instance().clearLastError(); };
    s.tunnelConnected = []() -> QCoro::Task<bool> {
        const bool up = co_await TunnelService::instance().isConnected();
        co_return up;
    };
    s.initTray = hooks.initTray;
    s.initSettings = []() -> QCoro::Task<void> { co_await SettingsService::instance().init(); };
    s.isGlobalRouteMode = [] { return SettingsService::instance().isGlobalRouteMode(); };
    s.warmRoutingRules = [] { startDetached(warmRules()); };
    s.preloadNotices = []() -> QCoro::Task<void> {
        // A failed fetch leaves the cached list alone instead of caching an empty one.
        co_await NoticeService::instance().preload(ApiMemoryCache::instance());
    };
    s.preloadDevices = []() -> QCoro::Task<void> {
        // The list of an account that signed out while it was on its way is not kept for the next one.
        const ApiMemoryCache::Ticket session = ApiMemoryCache::instance().ticket();
        DeviceListResult result = co_await DeviceManager::instance().loadDeviceList();
        if (result.success)
            ApiMemoryCache::instance().setDeviceList(session, result.devices, result.maxDevices);
    };
    s.takePendingTunText = []() -> QCoro::Task<QString> { co_return co_await RustCore::takePendingTunReconnect(); };
    s.currentAirportId = [] { return AirportService::instance().currentAirportId(); };
    s.tunnelMode = []() -> std::optional<TunnelMode> { return SettingsService::instance().tunnelMode(); };
    s.setTunnelMode = [](TunnelMode mode) -> QCoro::Task<void> { co_await SettingsService::instance().setTunnelMode(mode); };
    s.setRouteMode = [](RouteMode mode) -> QCoro::Task<void> {
        const QString name = valueName(mode);
        co_await SettingsService::instance().setRouteMode(name);
    };
    // The delay is the session's own timer, not a sleeping coroutine: a quit or sign-out before it runs out
    // leaves nothing suspended behind.
    s.scheduleUpdateCheck = [self] {
        if (self)
            QTimer::singleShot(Timing::scaled(kUpdateCheckDelay), self.data(), [self] { startDetached(automaticUpdateCheck(self)); });
    };
    s.setPreventClose = hooks.setPreventClose;
    s.registerWindowListener = hooks.registerWindowListener;
    s.refreshRoutingRules = [] {
        auto refresh = []() -> QCoro::Task<void> {
            try {
                co_await RoutingRulesService::instance().refresh();
            } catch (const std::exception& e) {
                Log::info("RootShell", "Routing rules refresh failed: " + errorText(e));
            }
        };
        startDetached(refresh());
    };
    s.refreshTrayTexts = hooks.refreshTrayTexts;
    // The tray's quit ends the session the one way every end takes.
    s.disconnect = hooks.quitSession;
    // A failed disconnect must not leave the system proxy pointing at a port nobody serves.
    s.clearOwnedProxy = []() -> QCoro::Task<void> { co_await RustCore::instance().recoverDesktopProxyState(); };
    s.exit = hooks.exit;
    s.showWindow = hooks.showWindow;
    s.openSettings = [self] {
        if (self && self->shell())
            self->shell()->openSettings();
    };
    s.rebuild = [self] {
        if (self && self->shell())
            emit self->shell()->changed();
    };
    s.selectNode = [self](const ServerNode& node) {
        if (self && self->shell())
            self->shell()->selectNode(outboundTagForNode(node));
    };
    return s;
}
