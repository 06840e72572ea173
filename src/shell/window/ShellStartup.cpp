/*
 * Brings the shell's session up and keeps it in step with the engine, the configuration and the
 * tray. start() subscribes to the event streams and launches the longer steps as coroutines
 * through track(), which keeps them so that settle() can wait for them. Two of them overlap: one
 * compares the shown status with the engine after a short delay, the other loads settings, then
 * nodes, account and page data, and last restores a pending reconnect. Coroutines that need
 * members after a wait check a QPointer to this object first, because it can be destroyed
 * meanwhile.
 */
#include "shell/window/ShellStartup.h"

#include <memory>

#include <QCoroTimer>

#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SharedTask.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/PendingTunRestore.h"
#include "shell/window/TrayActions.h"

namespace {

void shellLog(const QString& message) { Log::info("RootShell", message); }
void consoleLog(const QString& message) { Log::console("RootShellNewState", message); }

}  // namespace

ShellStartup::ShellStartup(Services services, ConnectionMixin* connection, NodeListController* nodes,
                           AccountDataController* account, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_connection(connection), m_nodes(nodes), m_account(account)
{
}

ShellStartup::~ShellStartup() { stopFollowing(); }

void ShellStartup::stopFollowing()
{
    for (const QMetaObject::Connection& c : std::as_const(m_subscriptions))
        QObject::disconnect(c);
    m_subscriptions.clear();
}

// Wraps the task so that a std::exception from one step is logged and does not stop the others.
// The wrapper has no captures and takes the task as a parameter: parameters live in the
// coroutine's frame, while captures would die with the lambda when track() returns.
void ShellStartup::track(QCoro::Task<void> task)
{
    auto guarded = [](QCoro::Task<void> t) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            shellLog("Start-up step failed: " + errorText(e));
        }
    };
    m_tasks.append(SharedTask<void>::start(guarded(std::move(task))));
}

QCoro::Task<void> ShellStartup::settle()
{
    QPointer<ShellStartup> self(this);
    // The size is asked anew on each pass, so a task added during a wait is waited for too. The
    // local shared_ptr keeps the current task alive, and self is tested before the list because
    // the object may be gone after a wait.
    for (int i = 0; self && i < m_tasks.size(); ++i) {
        std::shared_ptr<SharedTask<void>> task = m_tasks.at(i);
        co_await task->wait();
    }
}

void ShellStartup::start()
{
    if (m_started)
        return;
    // Set before any step runs and not reset by stopFollowing(), so the subscriptions and tray
    // callbacks are set up once per object.
    m_started = true;
    // The callbacks below can fire after this object is gone; the captured QPointer is null by
    // then and they do nothing.
    QPointer<ShellStartup> self(this);
    // 1. The version footer.
    if (m_services.ensureRuntimeInfo)
        track(m_services.ensureRuntimeInfo());
    // 2. Configuration changes.
    if (m_services.subscribeConfigChanges)
        m_subscriptions << m_services.subscribeConfigChanges([self] {
            if (self)
                self->onConfigChanged();
        });
    // 3. The engine's connected-state stream. Every event reaches the controller, which holds an event
    // close to the last change back and applies the last one instead of dropping it.
    if (m_services.subscribeTunnelState)
        m_subscriptions << m_services.subscribeTunnelState([self](bool connected) {
            if (self && self->m_connection)
                self->m_connection->onTunnelStateChanged(connected);
        });
    // 4. The status aligned with the engine.
    track(recoverAndSyncConnection());
    // 5. The tray.
    if (m_services.initTray) {
        TrayCallbacks callbacks;
        auto toggle = [self] {
            if (self && self->m_connection)
                self->m_connection->toggle();
        };
        callbacks.onConnect = toggle;
        callbacks.onDisconnect = toggle;
        callbacks.onQuit = [self] {
            if (self)
                self->track(self->quitFromTray());
        };
        callbacks.onShow = [self] {
            if (self)
                self->showFromTray();
        };
        m_services.initTray(std::move(callbacks));
    }
    // 6. Settings, loads, the pending reconnect.
    track(initShell());
    // 7-9. Update prompt, window events, close to the tray.
    if (m_services.scheduleUpdateCheck)
        m_services.scheduleUpdateCheck();
    if (m_services.registerWindowListener)
        m_services.registerWindowListener();
    if (m_services.setPreventClose)
        m_services.setPreventClose(true);
    // 10. The tray's requests.
    if (m_services.subscribeShellRequests)
        m_subscriptions << m_services.subscribeShellRequests([self](int request) {
            if (self)
                self->onShellRequest(request);
        });
}

// The settings come first, so the route mode is set on the connection before the loads start. The
// reconnect comes last because it looks its node up in the loaded list. A failed settings or node
// load is logged and the sequence goes on.
QCoro::Task<void> ShellStartup::initShell()
{
    QPointer<ShellStartup> self(this);
    co_await loadSettings();
    if (!self)
        co_return;
    // The three loads run together; each catches its own errors.
    auto nodes = [](QPointer<NodeListController> list) -> QCoro::Task<void> {
        try {
            if (list)
                co_await list->loadNodes(false);
        } catch (const std::exception& e) {
            consoleLog("Load nodes failed: " + errorText(e));
        }
    };
    auto account = [](QPointer<AccountDataController> data) -> QCoro::Task<void> {
        if (data)
            co_await data->loadAllUserData();
    };
    std::shared_ptr<SharedTask<void>> a = SharedTask<void>::start(nodes(m_nodes));
    std::shared_ptr<SharedTask<void>> b = SharedTask<void>::start(account(m_account));
    std::shared_ptr<SharedTask<void>> c = SharedTask<void>::start(preloadPages());
    co_await a->wait();
    co_await b->wait();
    co_await c->wait();
    if (!self)
        co_return;
    co_await restorePendingTunReconnect();
}

QCoro::Task<void> ShellStartup::loadSettings()
{
    QPointer<ShellStartup> self(this);
    try {
        if (m_services.initSettings)
            co_await m_services.initSettings();
    } catch (const std::exception& e) {
        consoleLog("Load settings failed: " + errorText(e));
    }
    if (!self)
        co_return;
    // Reached even when the settings failed to load; without the hook the mode is rule.
    const bool global = m_services.isGlobalRouteMode && m_services.isGlobalRouteMode();
    if (m_connection)
        m_connection->setRouteMode(global ? RouteMode::global : RouteMode::rule);
    if (m_services.warmRoutingRules)
        m_services.warmRoutingRules();
    if (m_services.rebuild)
        m_services.rebuild();
}

// Each step is passed as a copied std::function, so it stays alive in the coroutine's frame even
// if this object is destroyed, and nothing after the waits touches a member. Errors are caught per
// step, so failing notices do not keep the devices from loading, and the closing log line appears
// even when both failed.
QCoro::Task<void> ShellStartup::preloadPages()
{
    auto notices = [](std::function<QCoro::Task<void>()> step) -> QCoro::Task<void> {
        try {
            if (step)
                co_await step();
        } catch (const std::exception& e) {
            consoleLog("Preload notices failed: " + errorText(e));
        }
    };
    auto devices = [](std::function<QCoro::Task<void>()> step) -> QCoro::Task<void> {
        try {
            if (step)
                co_await step();
        } catch (const std::exception& e) {
            consoleLog("Preload devices failed: " + errorText(e));
        }
    };
    std::shared_ptr<SharedTask<void>> a = SharedTask<void>::start(notices(m_services.preloadNotices));
    std::shared_ptr<SharedTask<void>> b = SharedTask<void>::start(devices(m_services.preloadDevices));
    co_await a->wait();
    co_await b->wait();
    consoleLog(QStringLiteral("Other page data preloaded"));
}

// Reconnects to the node noted in a stored request: check that nothing is connected, take the
// record, apply its route mode, then its tunnel mode, find its node, connect. Both connection
// checks return before the record is taken, so a skipped run does not consume it. Once it is
// taken, a later return such as a missing node gives the reconnect up, as the record is already
// deleted.
QCoro::Task<void> ShellStartup::restorePendingTunReconnect()
{
    if (m_pendingTunRestoreAttempted)
        co_return;
    // Marked before the first wait, so a second call that arrives while this one is suspended
    // returns at once.
    m_pendingTunRestoreAttempted = true;
    QPointer<ShellStartup> self(this);
    if (m_connection && (m_connection->isBusy() || m_connection->isConnected())) {
        shellLog(QStringLiteral("Skipping pending TUN reconnect because shell is already connecting/connected"));
        co_return;
    }
    if (m_services.tunnelConnected) {
        bool connected = false;
        try {
            connected = co_await m_services.tunnelConnected();
        } catch (...) {
            // A broken engine question never blocks the reconnect.
        }
        if (!self)
            co_return;
        if (connected) {
            shellLog(QStringLiteral("Skipping pending TUN reconnect because tunnel service is already connected"));
            co_return;
        }
    }
    std::optional<Json> record;
    if (m_services.takePendingTunText) {
        // The record is deleted by this read, so it is consumed even when it is then rejected.
        const QString text = co_await m_services.takePendingTunText();
        if (!self)
            co_return;
        QString reason;
        const QString airport = m_services.currentAirportId ? m_services.currentAirportId() : QString();
        record = PendingTunRestore::accept(text, Clock::nowMs(), airport, &reason);
        if (!reason.isEmpty())
            Log::line(reason);
    }
    if (!record || !m_connection) {
        shellLog(QStringLiteral("No pending TUN reconnect request to restore"));
        co_return;
    }
    shellLog("Restoring pending TUN reconnect request: " + QString::fromStdString(record->dump()));
    if (const std::optional<RouteMode> route = PendingTunRestore::routeMode(*record)) {
        // Stored first, as every route mode change is: the connection takes the mode only once a restart
        // would read it too, and a failed save leaves the reconnect in the mode on screen.
        bool stored = true;
        if (m_services.setRouteMode) {
            try {
                co_await m_services.setRouteMode(*route);
            } catch (const std::exception& e) {
                stored = false;
                shellLog("Restoring the route mode failed: " + errorText(e));
            }
            if (!self || !m_connection)
                co_return;
        }
        if (stored)
            m_connection->setRouteMode(*route);
    }
    if (const std::optional<TunnelMode> target = PendingTunRestore::tunnelMode(*record)) {
        // No hook or no stored value counts as systemProxy. With nothing stored and a record
        // asking for tun, the modes differ, so tun is saved and a rebuild follows; if the record
        // asks for systemProxy they match and neither happens.
        const TunnelMode current =
            (m_services.tunnelMode ? m_services.tunnelMode() : std::nullopt).value_or(TunnelMode::systemProxy);
        bool stored = true;
        if (current != *target && m_services.setTunnelMode) {
            try {
                co_await m_services.setTunnelMode(*target);
            } catch (const std::exception& e) {
                // The reconnect then runs in the mode that is stored and shown.
                stored = false;
                shellLog("Restoring the tunnel mode failed: " + errorText(e));
            }
            if (!self || !m_connection)
                co_return;
        }
        if (current != *target && stored) {
            if (m_services.rebuild)
                m_services.rebuild();
            shellLog(QStringLiteral("Restored tunnelMode=%1 before reconnect")
                         .arg(*target == TunnelMode::tun ? QStringLiteral("tun") : QStringLiteral("system_proxy")));
        }
    }
    const std::optional<QList<ServerNode>> nodes = m_nodes ? m_nodes->nodes() : std::nullopt;
    if (!nodes || nodes->isEmpty())
        co_return;
    const std::optional<ServerNode> node = PendingTunRestore::findNode(*record, *nodes);
    if (!node) {
        shellLog(QStringLiteral("Pending TUN reconnect node not found in current node list"));
        co_return;
    }
    shellLog("Reconnecting pending TUN node: " + node->name);
    // When this hook is set it takes over and the steps below are skipped; they are the fallback
    // that selects the node on both controllers, rebuilds and connects directly.
    if (m_services.selectNode) {
        m_services.selectNode(*node);
        co_return;
    }
    // m_nodes cannot be null here, since the node was found in its list and nothing has been
    // awaited since.
    m_nodes->setSelectedNode(node);
    m_connection->setSelectedNode(node);
    if (m_services.rebuild)
        m_services.rebuild();
    QPointer<ConnectionMixin> connection = m_connection;
    co_await connection->connectNode(*node);
}

// QCoro tasks run at once up to their first suspension, so the last error is cleared while start()
// is still running, before the tray and the settings; only the sync is delayed.
QCoro::Task<void> ShellStartup::recoverAndSyncConnection()
{
    if (m_services.clearCoreLastError)
        m_services.clearCoreLastError();
    co_await syncConnectionState();
}

// Settles a disagreement between the engine and the shown status. If only the engine is connected,
// the tunnel is stopped; if only the shell is, the history is recorded and the shell then adopts
// the disconnected state. When both agree nothing happens.
QCoro::Task<void> ShellStartup::syncConnectionState()
{
    QPointer<ShellStartup> self(this);
    co_await QCoro::sleepFor(Timing::scaled(kSyncDelay));
    // Also answers false when the object or the connection is gone. It must stay the first operand
    // of the test below, because m_services may be read only while the object lives.
    auto idle = [&self]() {
        if (!self || !self->m_connection)
            return false;
        const ConnectionMixin* c = self->m_connection;
        return !c->isBusy() && c->status() != ShellStatus::connecting && c->status() != ShellStatus::disconnecting;
    };
    if (!idle() || !m_services.tunnelConnected)
        co_return;
    bool connected = false;
    try {
        connected = co_await m_services.tunnelConnected();
    } catch (const std::exception& e) {
        // A failed query is no evidence of a drop, so the status is left as it is.
        shellLog("Tunnel state query failed: " + errorText(e));
        co_return;
    }
    // A connection may have been started while the question was pending; the answer is then out of
    // date and must not override the new attempt.
    if (!idle())
        co_return;
    ConnectionMixin* c = m_connection;
    if (connected && !c->isConnected()) {
        // A new shell has started nothing yet: a tunnel up now is one an earlier session left running (a core
        // that would not stop at its sign-out). It is not this session's to show as its own connection.
        QPointer<ConnectionMixin> guard = c;
        co_await guard->stopLeftover();
    } else if (!connected && c->isConnected()) {
        // The connection can be destroyed while its history is being recorded, so the guard is
        // tested before the status is changed.
        QPointer<ConnectionMixin> guard = c;
        co_await c->recordConnectionHistory();
        if (guard)
            guard->adoptDisconnected();
    }
}

// The hooks are copied into locals first, so the quit steps work without this object, which may be
// torn down while the tunnel is ending.
QCoro::Task<void> ShellStartup::quitFromTray()
{
    TrayActions::QuitSteps steps;
    std::function<QCoro::Task<bool>()> disconnect = m_services.disconnect;
    std::function<QCoro::Task<void>()> clear = m_services.clearOwnedProxy;
    std::function<void(bool)> preventClose = m_services.setPreventClose;
    std::function<void(int)> exit = m_services.exit;
    // The session's one end, for a quit: the tunnel ends through the connection control, which then knows
    // the drop was asked for, so nobody is told the connection was lost.
    steps.disconnect = [disconnect]() -> QCoro::Task<bool> {
        // A missing hook counts as a tunnel that has ended.
        if (!disconnect)
            co_return true;
        const bool ended = co_await disconnect();
        co_return ended;
    };
    steps.clearOwnedProxy = [clear]() -> QCoro::Task<void> {
        if (clear)
            co_await clear();
    };
    // Close prevention, switched on in start(), is lifted first so that it cannot hold back the
    // exit.
    steps.exit = [preventClose, exit](int code) {
        if (preventClose)
            preventClose(false);
        if (exit)
            exit(code);
    };
    co_await TrayActions::quit(std::move(steps));
}

void ShellStartup::showFromTray()
{
    if (m_services.showWindow)
        m_services.showWindow();
}

void ShellStartup::onShellRequest(int request)
{
    switch (request) {
    case 0:
        if (m_services.openSettings)
            m_services.openSettings();
        break;
    case 1:
        if (m_connection)
            m_connection->toggle();
        break;
    case 2:
        showFromTray();
        break;
    default:
        shellLog(QStringLiteral("Unknown shell request %1").arg(request));
    }
}

void ShellStartup::onConfigChanged()
{
    if (m_services.refreshRoutingRules)
        m_services.refreshRoutingRules();
    if (m_services.rebuild)
        m_services.rebuild();
    // Queued, so the refresh runs from the event loop after the current handler has returned. With
    // this as the context Qt drops the call if the object is destroyed first, which keeps the
    // captured pointer valid when the lambda runs.
    if (m_services.refreshTrayTexts)
        QMetaObject::invokeMethod(this, [this] {
            if (m_services.refreshTrayTexts)
                m_services.refreshTrayTexts();
        }, Qt::QueuedConnection);
}
