/*
 * Starts the shell over fake node, account and connection backends and checks what it does, in
 * which order, and what it leaves behind. The fixture's service table writes most calls into one
 * list, and its switches make single services fail. Engine, configuration and request events reach
 * the shell through small signal streams, which work only once the shell has subscribed. A test
 * prepares backends and switches, starts the shell, lets its loads settle, and then reads the call
 * list, the captured log and the connection control.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/FakeConnectionEngine.h"
#include "shell/window/NodeListController.h"
#include "shell/window/ShellStartup.h"

namespace {

ServerNode startupNode(const QString& name, const QString& address, const QString& protocol, int port)
{
    ServerNode n;
    n.name = name;
    n.address = address;
    n.port = port;
    n.protocol = protocol;
    n.network = QStringLiteral("tcp");
    return n;
}

// Both loading paths hand out a copy of the list as it is when they run, so a test fills it before
// it starts the shell.
class StartupNodes : public NodeListBackend {
public:
    QList<ServerNode> list;
    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
    {
        co_return std::pair<std::optional<QList<ServerNode>>, bool>(list, false);
    }
    QCoro::Task<QList<ServerNode>> fetchNodes(bool) override { co_return list; }
    QCoro::Task<void> clearCache() override { co_return; }
    QCoro::Task<void> testBatch(QList<ServerNode>, std::function<void(const ServerNode&, int)>) override { co_return; }
};

class StartupAccount : public AccountDataSource {
public:
    int loads = 0;
    QCoro::Task<AccountSubscription> fetchSubscription() override
    {
        ++loads;
        AccountSubscription s;
        s.totalBytes = 1LL << 30;
        co_return s;
    }
    QCoro::Task<AccountUser> fetchUser() override { co_return AccountUser{QStringLiteral("a@b.test"), 100}; }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return QList<Json>{}; }
};

// A stream made of a QObject's own signal: each emit carries a fresh text, so the signal always fires.
class Stream {
public:
    QMetaObject::Connection subscribe(std::function<void(const QString&)> handler)
    {
        // The counter in front is cut off again: "3:up" arrives as "up". Everything after the
        // first colon is kept, so a value may contain colons itself. The stream's own object is
        // the receiver, so a subscription ends with the stream at the latest, or earlier through
        // the returned connection.
        return QObject::connect(&m_source, &QObject::objectNameChanged, &m_source,
                                [handler](const QString& v) { handler(v.section(':', 1)); });
    }
    // Setting an unchanged object name emits nothing; with the counter, two "up" values become
    // "1:up" and "2:up" and both are delivered. Within one thread the handlers run before this
    // call returns, so a test can check direct effects on the next line.
    void emitValue(const QString& value) { m_source.setObjectName(QString::number(++m_n) + ':' + value); }

private:
    QObject m_source;
    int m_n = 0;
};

struct ShellStartupFixture : ::testing::Test {
    FakeClock clock;
    double previousScale = Timing::scale();
    // The backends are declared before the controllers that are built on them, so they are
    // constructed first and destroyed last.
    FakeConnectionEngine connectionBackend;
    StartupNodes nodeBackend;
    StartupAccount accountBackend;
    std::unique_ptr<ConnectionMixin> connection = std::make_unique<ConnectionMixin>(connectionBackend);
    std::unique_ptr<NodeListController> nodes;
    std::unique_ptr<AccountDataController> account = std::make_unique<AccountDataController>(accountBackend);
    std::unique_ptr<ShellStartup> startup;

    Stream tunnel;
    Stream config;
    Stream requests;
    // The names of the called services in call order, shared by nearly all service lambdas; tests
    // clear it before the part they want to compare.
    QStringList calls;
    bool engineQueryThrows = false;
    QString pendingText;
    int pendingReads = 0;
    std::optional<TunnelMode> storedTunnelMode;
    QList<RouteMode> storedRouteModes;
    bool savesFail = false;  // a full disk: the settings setters throw and store nothing
    bool disconnectAnswer = true;
    bool disconnectThrows = false;
    std::optional<int> exitCode;
    std::optional<bool> preventClose;

    void SetUp() override
    {
        Timing::setScale(0.01);
        Log::setCapture(true);
        // Lines captured earlier would otherwise satisfy logged() in this test.
        Log::clearCaptured();
        // The engine's connected-state events go out on its stream, during the calls that cause them; the
        // shell follows the stream once it has subscribed.
        connectionBackend.report = [this](bool up) { tunnel.emitValue(up ? "up" : "down"); };
        nodes = std::make_unique<NodeListController>(
            nodeBackend, [](const ServerNode&) { return NodeListController::SelectOutcome::Selected; },
            [](NodeListController::ToastKind, const QString&) {});
    }
    void TearDown() override
    {
        // The streams, the call list and the switches are declared after the shell and would be
        // destroyed before it. Resetting it here lets it go while everything its service lambdas
        // capture still exists.
        startup.reset();
        Log::setCapture(false);
        Log::clearCaptured();
        Timing::setScale(previousScale);
    }

    // Builds the table of functions the shell works through. The lambdas capture the fixture and
    // read its switches when they are called, so a switch changed after the start still takes
    // effect on the next call.
    ShellStartup::Services services()
    {
        ShellStartup::Services s;
        s.ensureRuntimeInfo = [this]() -> QCoro::Task<void> {
            calls << "runtimeInfo";
            co_return;
        };
        s.subscribeConfigChanges = [this](std::function<void()> h) {
            calls << "subscribeConfig";
            return config.subscribe([h](const QString&) { h(); });
        };
        s.subscribeTunnelState = [this](std::function<void(bool)> h) {
            calls << "subscribeTunnel";
            // Only the text "up" counts as connected; any other value is passed on as a
            // disconnected tunnel.
            return tunnel.subscribe([h](const QString& v) { h(v == "up"); });
        };
        s.subscribeShellRequests = [this](std::function<void(int)> h) {
            calls << "subscribeRequests";
            return requests.subscribe([h](const QString& v) { h(v.toInt()); });
        };
        s.clearCoreLastError = [this] { calls << "clearLastError"; };
        s.tunnelConnected = [this]() -> QCoro::Task<bool> {
            // Thrown inside a coroutine, the error is kept in the task and reaches the shell where
            // it awaits the answer, not where it makes the call.
            if (engineQueryThrows)
                throw GeneralError("core query failed");
            co_return connectionBackend.sessionUp();
        };
        s.initTray = [this](ShellStartup::TrayCallbacks cb) {
            calls << "tray";
            // Kept so that a test can use the tray's entries by calling them directly.
            tray = std::move(cb);
        };
        s.initSettings = [this]() -> QCoro::Task<void> {
            calls << "settings";
            co_return;
        };
        s.isGlobalRouteMode = [] { return true; };
        s.warmRoutingRules = [this] { calls << "warmRules"; };
        s.preloadNotices = [this]() -> QCoro::Task<void> {
            calls << "notices";
            co_return;
        };
        s.preloadDevices = [this]() -> QCoro::Task<void> {
            throw GeneralError("devices unreachable");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of arriving through the awaited task.
            co_return;
        };
        s.takePendingTunText = [this]() -> QCoro::Task<QString> {
            ++pendingReads;
            // Copied before the clearing, so reading the record also consumes it: a second read
            // gets an empty text.
            const QString text = pendingText;
            pendingText.clear();
            co_return text;
        };
        s.currentAirportId = [] { return QStringLiteral("AIRPORT_A"); };
        s.tunnelMode = [this] { return storedTunnelMode; };
        s.setTunnelMode = [this](TunnelMode m) -> QCoro::Task<void> {
            if (savesFail)
                throw GeneralError("could not write the preference settings_tunnel_mode");
            storedTunnelMode = m;
            co_return;
        };
        s.setRouteMode = [this](RouteMode m) -> QCoro::Task<void> {
            if (savesFail)
                throw GeneralError("could not write the preference settings_route_mode");
            // Appended rather than overwritten, so that a test can see how many times a mode was
            // stored and not just the last one.
            storedRouteModes << m;
            co_return;
        };
        s.scheduleUpdateCheck = [this] { calls << "updateCheck"; };
        s.registerWindowListener = [this] { calls << "windowListener"; };
        s.setPreventClose = [this](bool p) {
            // The flag is formatted as a number, so the list holds "preventClose=1" or
            // "preventClose=0".
            calls << QStringLiteral("preventClose=%1").arg(p);
            preventClose = p;
        };
        s.refreshRoutingRules = [this] { calls << "refreshRules"; };
        s.refreshTrayTexts = [this] { calls << "trayTexts"; };
        // As the application wires it: the session's one end, which ends the tunnel through the control.
        s.disconnect = [this]() -> QCoro::Task<bool> {
            calls << "disconnect";
            // The call is already in the list at this point, so order checks cover the throwing
            // case too. The control is not asked to end anything then.
            if (disconnectThrows)
                throw GeneralError("core hung");
            QPointer<ConnectionMixin> control = connection.get();
            const bool ended = co_await control->endSession();
            // The switch falsifies only the answer: the control has ended the session by then, and
            // the shell is still told that it failed.
            co_return ended && disconnectAnswer;
        };
        s.clearOwnedProxy = [this]() -> QCoro::Task<void> {
            calls << "clearOwnedProxy";
            co_return;
        };
        // Records the code and returns, so the process lives on and one test can quit several
        // times.
        s.exit = [this](int code) {
            calls << "exit";
            exitCode = code;
        };
        s.showWindow = [this] { calls << "show"; };
        s.openSettings = [this] { calls << "openSettings"; };
        s.rebuild = [this] { calls << "rebuild"; };
        return s;
    }

    // A session the engine runs before this shell exists (an earlier shell's, or one nobody here asked for).
    void engineRunsEarlierSession()
    {
        // Call this before the shell starts. Nobody is subscribed to the tunnel stream yet, so the
        // engine's "up" goes unheard, as it would for a session from an earlier run.
        ASSERT_TRUE(runTask(connectionBackend.connect(startupNode("earlier", "10.0.0.9", "vless", 443), RouteMode::rule)));
        // Forgotten here, so that the connects counted later are those of the shell under test.
        connectionBackend.connects.clear();
    }
    // Connects the selected node through the control, as a press of the connect button does.
    void connectThroughTheControl()
    {
        connection->setSelectedNode(startupNode("A", "10.0.0.1", "trojan", 443));
        runTask(connection->toggleConnection());
        ASSERT_TRUE(connection->isConnected());
        ASSERT_TRUE(connectionBackend.sessionUp());
    }

    // Takes the control, node list and account as they are now; a test that replaces one of them
    // does so before this call. It returns once the startup work has settled.
    void startShell()
    {
        startup = std::make_unique<ShellStartup>(services(), connection.get(), nodes.get(), account.get());
        startup->start();
        runTask(startup->settle());
    }

    // A reconnect record as text, with its creation time in milliseconds. The port is a string and
    // the tunnel mode has blanks around it, so reading it has to cope with both. The extra text
    // lands directly behind the time and therefore has to begin with a comma: 1000 and ,"a":1 end
    // the record with "createdAt":1000,"a":1}.
    static QString pending(qint64 createdAt, const QString& extra = {})
    {
        return QStringLiteral(R"({"name":"y","address":"10.0.0.1","port":"443","protocol":"trojan",)"
                              R"("routeMode":"rule","tunnelMode":" tun ","airportId":"AIRPORT_A","createdAt":%1%2})")
            .arg(createdAt)
            .arg(extra);
    }
    // Searches the lines captured since the last clearing; a fragment has to lie within one line.
    bool logged(const QString& fragment) const
    {
        for (const QString& line : Log::captured())
            if (line.contains(fragment))
                return true;
        return false;
    }

    ShellStartup::TrayCallbacks tray;
};

}  // namespace

TEST_F(ShellStartupFixture, TheTenStepsStartInOrderAndTheLoadsSettleBeforeTheRestore)
{
    nodeBackend.list = {startupNode("A", "10.0.0.1", "TROJAN", 443)};
    startup = std::make_unique<ShellStartup>(services(), connection.get(), nodes.get(), account.get());
    // Not startShell(): the list is read before anything is settled, to see what the steps did up
    // to their first waits.
    startup->start();
    // Everything up to each step's first wait ran synchronously, in the order of the steps. The proxy a
    // previous run left is the engine's to put back (before any connect), not a second time the shell's.
    EXPECT_EQ(calls.mid(0, 5), (QStringList{"runtimeInfo", "subscribeConfig", "subscribeTunnel", "clearLastError", "tray"}));
    const int settings = calls.indexOf("settings");
    // Only the relative place is checked here. A missing entry has index -1 and fails this
    // comparison as well, since "tray" is expected at index 4.
    ASSERT_GT(settings, calls.indexOf("tray"));
    EXPECT_LT(settings, calls.indexOf("updateCheck"));
    // Compares the list from this entry to its end, so nothing else may have been called after the
    // last subscription.
    EXPECT_EQ(calls.mid(calls.indexOf("updateCheck")),
              (QStringList{"updateCheck", "windowListener", "preventClose=1", "subscribeRequests"}));
    // One each for the configuration, the tunnel state and the shell requests.
    EXPECT_EQ(startup->subscriptionCount(), 3);
    runTask(startup->settle());

    EXPECT_TRUE(calls.contains("warmRules"));
    EXPECT_EQ(connection->routeMode(), RouteMode::global) << "the stored route mode is applied";
    EXPECT_EQ(nodes->count(), 1);
    EXPECT_TRUE(account->hasSubscription());
    EXPECT_TRUE(calls.contains("notices"));
    // The device preload throws in this fixture; its failure is logged and the preload as a whole
    // still reports its end.
    EXPECT_TRUE(logged("Preload devices failed: ") && logged("devices unreachable"));
    EXPECT_TRUE(logged("Other page data preloaded"));
    EXPECT_FALSE(logged("Recovering desktop proxy state from previous session")) << "the shell ran a recovery of its own";
    EXPECT_TRUE(startup->pendingTunRestoreAttempted());
    EXPECT_EQ(pendingReads, 1);
    EXPECT_TRUE(logged("No pending TUN reconnect request to restore"));

    // Once per shell.
    runTask(startup->restorePendingTunReconnect());
    // The count is what shows that the second call stopped early; the emptied record alone would
    // look the same after another read.
    EXPECT_EQ(pendingReads, 1);
}

// The stored route mode is global while the record asks for rule and tun. Both setters throw, each
// failure is logged for itself, and neither keeps the node from being connected.
TEST_F(ShellStartupFixture, APendingTunReconnectWhoseModesCannotBeStoredRunsInTheStoredOnes)
{
    nodeBackend.list = {startupNode("x-node", "10.0.0.1", "TROJAN", 443)};
    // An age of exactly 300,000 ms is still accepted; one millisecond more is rejected as stale in
    // the test of rejected records.
    pendingText = pending(clock.ms() - 300'000);  // rule, tun
    savesFail = true;
    startShell();
    EXPECT_TRUE(storedRouteModes.isEmpty());
    EXPECT_EQ(storedTunnelMode, std::nullopt);
    EXPECT_EQ(connection->routeMode(), RouteMode::global) << "the engine took a mode that is not stored";
    EXPECT_TRUE(logged("Restoring the route mode failed"));
    EXPECT_TRUE(logged("Restoring the tunnel mode failed"));
    EXPECT_FALSE(logged("Restored tunnelMode=tun"));
    EXPECT_EQ(connectionBackend.connectedNames(), QStringList{"x-node"}) << "the reconnect still runs, in the stored modes";
    EXPECT_EQ(connectionBackend.sessionMode(), RouteMode::global) << "the core runs a mode that is not stored";
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->statusText().endsWith("(Global)")) << connection->statusText().toStdString();
}

TEST_F(ShellStartupFixture, APendingTunReconnectRestoresModesAndConnectsTheMatchingNode)
{
    nodeBackend.list = {startupNode("x-node", "10.0.0.1", "TROJAN", 443), startupNode("y", "10.0.0.2", "vless", 8443)};
    pendingText = pending(clock.ms() - 300'000);
    startShell();
    EXPECT_EQ(storedTunnelMode, TunnelMode::tun);
    EXPECT_EQ(storedRouteModes, (QList<RouteMode>{RouteMode::rule}));
    EXPECT_EQ(connection->routeMode(), RouteMode::rule);
    EXPECT_TRUE(logged("Restored tunnelMode=tun before reconnect"));
    EXPECT_EQ(connectionBackend.connectedNames(), QStringList{"x-node"}) << "address, protocol in any case and port first";
    EXPECT_EQ(connectionBackend.sessionMode(), RouteMode::rule) << "the core runs another mode than the restored one";
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->statusText().endsWith("(Rule)")) << connection->statusText().toStdString();
    EXPECT_TRUE(pendingText.isEmpty());
}

TEST_F(ShellStartupFixture, RejectedOrUnneededPendingRecords)
{
    nodeBackend.list = {startupNode("x-node", "10.0.0.1", "TROJAN", 443), startupNode("y", "10.0.0.2", "vless", 8443)};
    struct Case {
        const char* name;
        QString text;
        bool engineUp;
        bool engineThrows;
        QStringList connects;
        const char* log;
        int reads;
    };
    // The loop does not advance the clock, so the ages worked out from this one reading still hold
    // when each record is read.
    const qint64 now = clock.ms();
    const Case cases[] = {
        {"stale by one millisecond", pending(now - 300'001), false, false, {}, "Ignoring stale pending TUN reconnect", 1},
        {"another airport", pending(now, R"(,"airportId":"AIRPORT_B")").replace(R"("airportId":"AIRPORT_A",)", ""),
         false, false, {}, "Ignoring pending TUN reconnect for different airport: AIRPORT_B", 1},
        {"not json", QStringLiteral("{broken"), false, false, {}, "Failed to parse pending TUN reconnect request", 1},
        {"the port differs: matched by name", pending(now).replace(R"("port":"443")", R"("port":"8443")"), false, false,
         {"y"}, "Reconnecting pending TUN node: y", 1},
        {"engine already connected: the record stays", pending(now), true, false, {},
         "Skipping pending TUN reconnect because", 0},
        {"a failing engine question does not block", pending(now), false, true, {"x-node"}, "Reconnecting pending TUN node", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected message has to come from this case, not from one before it.
        Log::clearCaptured();
        // The engine outlives the shells: the previous case's session ends before this one starts.
        if (connectionBackend.sessionUp())
            runTask(connectionBackend.disconnect());
        if (c.engineUp)
            engineRunsEarlierSession();
        connectionBackend.connects.clear();
        // The shell is given plain pointers to the control and the node list, so both may be
        // replaced only while no shell exists. The reset at the end of each pass provides for
        // that.
        connection = std::make_unique<ConnectionMixin>(connectionBackend);
        nodes = std::make_unique<NodeListController>(
            nodeBackend, [](const ServerNode&) { return NodeListController::SelectOutcome::Selected; },
            [](NodeListController::ToastKind, const QString&) {});
        // Set anew on each pass, because a case that never reads its record leaves the text
        // behind.
        pendingText = c.text;
        pendingReads = 0;
        engineQueryThrows = c.engineThrows;
        // Cleared after the clean-up above, which may have disconnected too; the count below is
        // then the new shell's alone.
        connectionBackend.disconnects = 0;
        startShell();
        EXPECT_EQ(connectionBackend.connectedNames(), c.connects);
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(pendingReads, c.reads);
        // A tunnel up before this shell started anything is not its connection: it is stopped, not shown.
        if (c.engineUp) {
            EXPECT_FALSE(connection->isConnected()) << "an earlier session's tunnel shown as this one's";
            EXPECT_EQ(connectionBackend.disconnects, 1);
            EXPECT_FALSE(connectionBackend.sessionUp());
        }
        startup.reset();
    }
}

TEST_F(ShellStartupFixture, TunnelEventsAreNeverDroppedAndADropWhileHiddenIsNotified)
{
    // The shell comes first: it follows the tunnel's events only from its subscription on.
    startShell();
    connectThroughTheControl();
    clock.advanceMs(300);
    // Within the debounce window: held back, then applied, never dropped.
    connectionBackend.endOnItsOwn(QStringLiteral("core exited"));
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->hasHeldTunnelState());
    // The drop came 300 ms after the connect and was held. With these 200 ms, 500 in all, the
    // window is over and the held state gets applied.
    clock.advanceMs(200);
    ASSERT_TRUE(waitUntil([&] { return !connection->isConnected(); }));
    EXPECT_EQ(connectionBackend.notifications, 0) << "the window was visible";
    EXPECT_TRUE(connection->statusText().startsWith("The connection dropped")) << connection->statusText().toStdString();

    clock.advanceMs(1000);
    connectThroughTheControl();
    // Moves the connect's own event well into the past, so this drop does not fall into the window
    // after it.
    clock.advanceMs(1000);
    connectionBackend.visible = false;
    connectionBackend.endOnItsOwn();
    ASSERT_TRUE(waitUntil([&] { return !connection->isConnected(); }));
    // Two drops have happened by now, but only the one with the hidden window was notified.
    EXPECT_EQ(connectionBackend.notifications, 1);
    EXPECT_TRUE(connectionBackend.states.contains("notify unexpected_disconnect while hidden"));

    // Dropped with the shell: the stream reaches nothing any more.
    clock.advanceMs(1000);
    connectionBackend.visible = true;
    connectThroughTheControl();
    clock.advanceMs(1000);
    startup.reset();
    connectionBackend.endOnItsOwn();
    // Gives a late delivery time to arrive; without the wait the check below could pass too early.
    spinFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(connection->isConnected()) << "a shell that is gone still followed the engine";
}

TEST_F(ShellStartupFixture, TrayQuitClearsTheOwnedProxyWhenTheDisconnectFails)
{
    startShell();
    ASSERT_TRUE(tray.onQuit);
    struct Case {
        const char* name;
        bool answer;
        bool throws;
        bool cleared;
    };
    // The last row answers true, so the throw alone can be the reason for the clearing there.
    const Case cases[] = {{"disconnect ends the session", true, false, false},
                          {"disconnect answers false", false, false, true},
                          {"disconnect throws", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        // Otherwise the code left by the previous case would pass the check below.
        exitCode.reset();
        disconnectAnswer = c.answer;
        disconnectThrows = c.throws;
        // Run directly rather than through the tray callback, so that the test has a task to wait
        // for.
        runTask(startup->quitFromTray());
        EXPECT_EQ(calls.contains("clearOwnedProxy"), c.cleared);
        EXPECT_LT(calls.indexOf("disconnect"), calls.indexOf("exit"));
        // The proxy has to be cleared before the window is released for closing.
        if (c.cleared)
            EXPECT_LT(calls.indexOf("clearOwnedProxy"), calls.indexOf("preventClose=0"));
        EXPECT_EQ(preventClose, false);
        EXPECT_EQ(exitCode, 0);
    }
}

TEST_F(ShellStartupFixture, TrayQuitEndsTheTunnelThroughTheConnectionControlAndNobodyIsToldItWasLost)
{
    startShell();
    connectThroughTheControl();
    clock.advanceMs(1000);
    // With a hidden window a lost connection raises a notification, so a count of zero below shows
    // that the quit was not taken for one.
    connectionBackend.visible = false;  // the window hidden to the tray, where the user picks Quit
    calls.clear();

    runTask(startup->quitFromTray());
    clock.advanceMs(1000);  // past any debounce of the tunnel's events
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(connectionBackend.disconnects, 1) << "the tunnel did not end through the connection control";
    EXPECT_EQ(connectionBackend.notifications, 0) << "the user's own quit was reported as a lost connection";
    EXPECT_FALSE(connectionBackend.states.contains("notify unexpected_disconnect while hidden"));
    EXPECT_FALSE(connection->isConnected());
    EXPECT_FALSE(connectionBackend.sessionUp());
    // The clearing is the fallback for a failed disconnect; this one succeeded.
    EXPECT_FALSE(calls.contains("clearOwnedProxy"));
    EXPECT_EQ(exitCode, 0);
}

TEST_F(ShellStartupFixture, ShellRequestsTrayCallbacksAndConfigurationChanges)
{
    nodeBackend.list = {startupNode("A", "10.0.0.1", "trojan", 443)};
    startShell();
    // The connect request names no node, so one has to be selected beforehand.
    connection->setSelectedNode(nodeBackend.list.first());
    calls.clear();
    requests.emitValue("0");
    requests.emitValue("2");
    // Checked without waiting, since the stream delivers during the emit. Request 0 opens the
    // settings and 2 shows the window; 1, sent next, connects the selected node.
    EXPECT_EQ(calls, (QStringList{"openSettings", "show"}));
    requests.emitValue("1");
    ASSERT_TRUE(waitUntil([&] { return connection->isConnected(); }));
    EXPECT_EQ(connectionBackend.connectedNames(), QStringList{"A"});
    tray.onDisconnect();
    // Waiting for the busy state to end as well keeps the rest of the disconnect from running into
    // the next steps.
    ASSERT_TRUE(waitUntil([&] { return !connection->isConnected() && !connection->isBusy(); }));
    tray.onShow();
    EXPECT_EQ(calls.last(), "show");

    calls.clear();
    config.emitValue("changed");
    // Comparing the whole list also shows that the tray texts have not been refreshed yet; that
    // call arrives later and is waited for.
    EXPECT_EQ(calls, (QStringList{"refreshRules", "rebuild"}));
    ASSERT_TRUE(waitUntil([&] { return calls.contains("trayTexts"); })) << "tray texts follow after the rebuild";
}

TEST_F(ShellStartupFixture, ATunnelUpBeforeTheShellStartedIsStoppedNotAdopted)
{
    // Started ahead of the shell, so that the shell finds it through its engine query and not as
    // an event on its stream.
    engineRunsEarlierSession();
    startShell();
    // Exactly one stop, and no sampling or history entry below: the tunnel is ended without ever
    // being treated as this shell's connection.
    EXPECT_EQ(connectionBackend.disconnects, 1);
    EXPECT_FALSE(connectionBackend.sessionUp());
    EXPECT_FALSE(connection->isConnected());
    EXPECT_FALSE(connection->isSampling());
    EXPECT_TRUE(connectionBackend.history.isEmpty()) << "its end was written under this session's node";
}
