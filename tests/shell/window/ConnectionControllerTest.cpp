/*
 * Drives a ConnectionMixin against a FakeConnectionEngine and checks what the screen would show
 * and what the engine was asked to do. A test sets the fake's fields to choose the next answer,
 * exception or counter reading, runs one of the control's coroutines, then reads the control's
 * getters and the calls the fake recorded. Tunnel events travel the other way, from the fake
 * through its report callback into onTunnelStateChanged. Measured durations come from a clock
 * moved by hand, while timers and time-outs run in real time on a shortened scale, so tests
 * advance the first and spin the event loop for the second.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <QRegularExpression>

#include <QCoroSignal>

#include "common/TestSupport.h"
#include "common/UserTextScan.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/FakeConnectionEngine.h"

namespace {

// Counters are fed to the fake in bytes, while the control's totals and rates are compared in MiB
// and MiB per second: 4 * kMiB in a counter reads back as a total of 4.0.
constexpr qint64 kMiB = 1024 * 1024;

// Builds a node that differs from the others by name alone. The history test expects this protocol
// and network in the recorded entry, so a change here has to be made there too.
ServerNode node(const QString& name)
{
    ServerNode n;
    n.name = name;
    n.address = "127.0.0.1";
    n.port = 1080;
    n.protocol = "vless";
    n.network = QStringLiteral("tcp");
    return n;
}

using FakeBackend = FakeConnectionEngine;

// Member order matters. The clock is not handed to the control, yet the control's timestamps come
// from it, so it has to exist first. The backend is declared before the control, which keeps using
// it, and is therefore destroyed after it.
struct ConnectionFixture : ::testing::Test {
    FakeClock clock;
    // Read while the fixture is constructed, before SetUp changes the scale, so that TearDown can
    // put back the value that held before the test and later tests in the process do not inherit
    // the shortened one.
    double previousScale = Timing::scale();
    FakeBackend backend;
    // Held by pointer so that a test can destroy the control while one of its coroutines is still
    // suspended.
    std::unique_ptr<ConnectionMixin> c = std::make_unique<ConnectionMixin>(backend);

    void SetUp() override
    {
        Timing::setScale(0.01);
        // The engine's events reach the control as the shell wires them, during the calls that cause them.
        backend.report = [this](bool up) {
            // The control may already be gone when the engine reports: one test resets it before
            // the gated connect is let through.
            if (c)
                c->onTunnelStateChanged(up);
        };
    }
    void TearDown() override { Timing::setScale(previousScale); }

    // Works by toggling, so it has to be called while not connected; from a connected state the
    // same call would disconnect and the assertion would fail. A failed ASSERT leaves only this
    // helper, and the calling test carries on.
    void connectTo(const QString& name)
    {
        c->setSelectedNode(node(name));
        runTask(c->toggleConnection());
        ASSERT_EQ(c->status(), ShellStatus::connected);
    }
    // The counterpart of connectTo with the reverse precondition: it has to start from a connected
    // state. It also makes the control write the session's history entry, which the history tests
    // count.
    void disconnect()
    {
        runTask(c->toggleConnection());
        ASSERT_EQ(c->status(), ShellStatus::disconnected);
    }
};

}  // namespace

TEST_F(ConnectionFixture, ConnectShowsNodeAndRouteModeAndStartsSampling)
{
    c->setRouteMode(RouteMode::global);
    connectTo("Tokyo");
    EXPECT_EQ(c->statusText(), "Connected Tokyo (Global)");
    EXPECT_EQ(backend.connects, (QList<std::pair<QString, RouteMode>>{{"Tokyo", RouteMode::global}}));
    EXPECT_TRUE(c->isSampling());
    EXPECT_EQ(c->lastStatusChangeAtMs(), clock.ms());
    EXPECT_FALSE(c->isBusy());
    disconnect();
    // Changing the mode while disconnected asks nothing of the engine; the next connect picks it
    // up. The breadcrumbs below show this, with just two connects and one disconnect.
    c->setRouteMode(RouteMode::rule);
    runTask(c->toggleConnection());
    EXPECT_EQ(c->statusText(), "Connected Tokyo (Rule)");
    EXPECT_EQ(backend.breadcrumbs, (QStringList{"connect", "disconnect", "connect"}));
}

TEST_F(ConnectionFixture, ASecondRequestWhileBusyChangesNothing)
{
    AwaitLatch gate;
    backend.connectGate = &gate;
    c->setSelectedNode(node("A"));
    // The coroutine runs at once up to the closed gate, so the control is already busy when the
    // call returns. The task is kept in order to be finished further down.
    auto first = c->toggleConnection();
    ASSERT_TRUE(c->isBusy());
    // Both requests finish while the gate is still shut, so they are turned away rather than
    // queued behind the first one. The selection has to stay on A as well, or the screen would
    // name a node that nobody is connecting to.
    runTask(c->toggleConnection());
    runTask(c->connectNode(node("B")));
    EXPECT_EQ(backend.connects.size(), 1);
    EXPECT_EQ(backend.breadcrumbs, QStringList{"connect"});
    EXPECT_EQ(c->selectedNodeName(), "A");
    // The gate has to open before the first task is run to its end, since that task is waiting on
    // it.
    gate.set();
    runTask(std::move(first));
    EXPECT_EQ(c->status(), ShellStatus::connected);
    EXPECT_FALSE(c->isBusy());
}

TEST_F(ConnectionFixture, ANodeListThatNeverComesEndsInTheTimeOutText)
{
    AwaitLatch gate;
    backend.fetchGate = &gate;
    // Only the cause is replaced. The "Connection failed: " part of the expected text comes from
    // the default labels, which shows that the line is put together from a frame and a cause.
    ConnectionLabels labels;
    labels.nodeListTimeout = "Node list timed out";
    c->setLabels(labels);
    // No node is selected, so the connect first has to fetch the list, and that fetch hangs on the
    // gate. The control gives up by its own time-out, without the gate being opened.
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::error);
    EXPECT_EQ(c->statusText(), "Connection failed: Node list timed out");
    EXPECT_FALSE(c->isBusy());
    EXPECT_TRUE(backend.connects.isEmpty());
    gate.set();  // the abandoned fetch finishes unread
    // Lets the event loop resume the abandoned fetch while the gate, a local of this test, still
    // exists.
    spinFor(std::chrono::milliseconds(20));
}

TEST_F(ConnectionFixture, WithoutASelectionTheFirstFetchedNodeIsUsedOrNoNodesShown)
{
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::error);
    EXPECT_EQ(c->statusText(), "No nodes available");
    // The toggle that follows starts from the error state and tries to connect again, so a failure
    // does not have to be cleared first. The fetched list is kept and can be read through nodes().
    backend.fetched = {node("First"), node("Second")};
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::connected);
    EXPECT_EQ(c->selectedNodeName(), "First");
    ASSERT_TRUE(c->nodes());
    EXPECT_EQ(c->nodes()->size(), 2);
}

TEST_F(ConnectionFixture, ARefusedConnectSaysItFailedAndCountsNothing)
{
    backend.connectAnswer = false;
    backend.lastError = "Core failed to start";
    c->setSelectedNode(node("A"));
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::error);
    EXPECT_EQ(c->statusText(), "Connection failed");
    EXPECT_TRUE(c->isFailed());
    EXPECT_FALSE(c->isSampling());
    // The connect is still refused, but now without an error to go with it. That reads as plain
    // "Disconnected" rather than as a failure.
    backend.lastError.reset();
    runTask(c->toggleConnection());
    EXPECT_EQ(c->statusText(), "Disconnected");
    // Five seconds is well past the one-second minimum for a history entry, so the empty history
    // can only come from there having been no session.
    clock.advanceMs(5000);
    runTask(c->recordConnectionHistory());
    EXPECT_TRUE(backend.history.isEmpty());
}

TEST_F(ConnectionFixture, RatesUseTheMeasuredIntervalAndNeverGoNegative)
{
    connectTo("A");
    c->pollTrafficStats();  // the first sample only sets the base
    EXPECT_EQ(c->uploadRate(), 0.0);
    EXPECT_EQ(c->downloadRate(), 0.0);

    clock.advanceMs(500);
    // 1 MiB up and 2 MiB down within 0.5 s give 2.0 and 4.0 MiB per second.
    backend.counters = {{kMiB, 2 * kMiB}};
    c->pollTrafficStats();
    EXPECT_DOUBLE_EQ(c->uploadRate(), 2.0);
    EXPECT_DOUBLE_EQ(c->downloadRate(), 4.0);

    clock.advanceMs(1500);  // a late tick: three times the usual interval
    // The growth is 3 MiB up and 6 MiB down over 1.5 s, again 2.0 and 4.0. Dividing by a fixed 0.5
    // s would give 6.0 and 12.0 instead.
    backend.counters = {{4 * kMiB, 8 * kMiB}};
    c->pollTrafficStats();
    EXPECT_DOUBLE_EQ(c->uploadRate(), 2.0);
    EXPECT_DOUBLE_EQ(c->downloadRate(), 4.0);
    EXPECT_DOUBLE_EQ(c->totalUploadMb(), 4.0);
    EXPECT_DOUBLE_EQ(c->totalDownloadMb(), 8.0);
    // 500 ms and 1500 ms have passed since the connect, so the uptime is 2 whole seconds.
    EXPECT_EQ(c->uptimeSeconds(), 2);
    EXPECT_EQ(c->trafficStats().uptimeSeconds, 2);
    EXPECT_DOUBLE_EQ(c->trafficStats().downloadRate, 4.0);

    clock.advanceMs(500);
    // The counters are now below the previous sample. The negative difference is shown as a rate
    // of zero, and the total stays at 4.0 without the ten new bytes.
    backend.counters = {{10, 10}};  // the core restarted
    c->pollTrafficStats();
    EXPECT_EQ(c->uploadRate(), 0.0);
    EXPECT_EQ(c->downloadRate(), 0.0);
    EXPECT_DOUBLE_EQ(c->totalUploadMb(), 4.0);

    clock.advanceMs(500);
    // The restarted counters have become the new base: half a MiB above 10 bytes in 0.5 s is 1.0.
    // Had the old 4 MiB base been kept, this difference would be negative and the rate would still
    // be zero.
    backend.counters = {{10 + kMiB / 2, 10}};
    c->pollTrafficStats();
    EXPECT_DOUBLE_EQ(c->uploadRate(), 1.0);
}

TEST_F(ConnectionFixture, HistoryNeedsOneSecondOrAMeasurableAmount)
{
    connectTo("A");
    // Half a second without traffic meets neither condition, so the disconnect writes no entry.
    clock.advanceMs(500);
    disconnect();
    EXPECT_TRUE(backend.history.isEmpty());

    connectTo("A");
    // This first sample sets the base. Without it the 210 bytes read later would be the base
    // themselves and would not count as traffic of this session.
    c->pollTrafficStats();
    clock.advanceMs(500);
    backend.counters = {{0, 210}};  // 0.0002 MiB
    c->pollTrafficStats();
    disconnect();
    ASSERT_EQ(backend.history.size(), 1);
    EXPECT_GT(backend.history[0].downloadMb, 0.0001);

    connectTo("A");
    // Exactly one second is enough: the limit is inclusive, even with no traffic at all.
    clock.advanceMs(1000);
    disconnect();
    ASSERT_EQ(backend.history.size(), 2);
    const ConnectionHistoryEntry& e = backend.history[1];
    EXPECT_EQ(e.node, "A");
    EXPECT_EQ(e.durationSeconds, 1);
    EXPECT_EQ(e.uploadMb, 0.0);
    EXPECT_EQ(e.protocol, "vless");
    EXPECT_EQ(e.network, "tcp");
    EXPECT_FALSE(e.server);
    EXPECT_FALSE(c->isSampling());
    EXPECT_EQ(c->statusText(), "Disconnected");
}

TEST_F(ConnectionFixture, AnEntryWithoutASelectedNodeIsNamedUnknown)
{
    connectTo("A");
    clock.advanceMs(2000);
    // Clearing the selection does not end the session, so there are still two seconds to record,
    // but no name to record them under.
    c->setSelectedNode(std::nullopt);
    runTask(c->recordConnectionHistory());
    ASSERT_EQ(backend.history.size(), 1);
    EXPECT_EQ(backend.history[0].node, "Unknown");
}

TEST_F(ConnectionFixture, SwitchingWhileConnectedClosesTheOldNodesEntry)
{
    connectTo("Old");
    clock.advanceMs(3000);
    // The old session is closed while Old is still the selected node; if the selection moved
    // first, its three seconds would be booked under New.
    runTask(c->connectNode(node("New")));
    ASSERT_EQ(backend.history.size(), 1);
    EXPECT_EQ(backend.history[0].node, "Old");
    EXPECT_EQ(backend.history[0].durationSeconds, 3);
    EXPECT_EQ(c->status(), ShellStatus::connected);
    EXPECT_EQ(c->selectedNodeName(), "New");
    EXPECT_FALSE(c->isBusy());
}

TEST_F(ConnectionFixture, AFailedDisconnectShowsTheError)
{
    connectTo("A");
    // tunnelUp is left untouched here and the result is the error state. The next test sets it and
    // gets connected or disconnected instead.
    backend.disconnectThrows = true;
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::error);
    EXPECT_EQ(c->statusText(), "Connection failed");  // "core busy" is the engine's, for the debug log
    EXPECT_FALSE(c->isBusy());
}

TEST_F(ConnectionFixture, AFailedDisconnectShowsTheTunnelsRealState)
{
    // Still up: the screen keeps saying connected and keeps sampling.
    connectTo("A");
    backend.disconnectThrows = true;
    backend.tunnelUp = true;
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::connected);
    EXPECT_TRUE(c->isSampling());
    EXPECT_FALSE(c->isBusy());

    // Down after all: disconnected, rates cleared, sampling stopped.
    backend.tunnelUp = false;
    // disconnectThrows is still set, so this attempt fails just like the one before. Only the
    // engine's word on the tunnel has changed, and that alone decides which state is shown.
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::disconnected);
    EXPECT_FALSE(c->isSampling());
    EXPECT_EQ(c->uploadRate(), 0.0);
    EXPECT_FALSE(c->isBusy());
}

TEST_F(ConnectionFixture, MissingAdministratorRightsLeadToTheDialog)
{
    backend.throwAdmin = true;
    c->setSelectedNode(node("A"));
    // The engine's complaint about missing rights opens the dialog once. Since the restart is not
    // agreed to, the line keeps naming the requirement.
    runTask(c->toggleConnection());
    EXPECT_EQ(backend.dialogs, 1);
    EXPECT_EQ(c->status(), ShellStatus::error);
    EXPECT_EQ(c->statusText(), "TUN mode requires administrator");

    // With the dialog accepted the control goes on to ask for elevation, and the result of that
    // picks the text: one for a cancelled prompt, another for a failed restart.
    backend.dialogAnswer = true;
    backend.elevation = ElevationResult::cancelled;
    runTask(c->toggleConnection());
    EXPECT_EQ(c->statusText(), "Elevation cancelled; TUN not started");
    backend.elevation = ElevationResult::failed;
    runTask(c->toggleConnection());
    EXPECT_TRUE(c->statusText().startsWith("Failed to trigger admin restart"));
    EXPECT_FALSE(c->isBusy());
}

// The question and every outcome are the interface language's own texts, whichever of the sixteen it is,
// and the status line follows a later switch of language.
TEST_F(ConnectionFixture, TheAdministratorQuestionAndItsOutcomesSpeakTheInterfaceLanguage)
{
    backend.throwAdmin = true;
    c->setSelectedNode(node("A"));
    const AppLocalizations english = lookupAppLocalizations(QStringLiteral("en"));
    for (const char* locale : {"ar", "de", "zh"}) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(AppLanguage::instance().switchTo(QString::fromLatin1(locale)));
        const AppLocalizations t = AppLocalizations::of();
        c->setLabels(ConnectionLabels::current());
        // Back to English before the control acts. A text it looked up for itself from here on
        // would be English, so the comparisons below hold only if it uses the labels it was given.
        ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));

        backend.dialogAnswer = false;
        runTask(c->toggleConnection());
        // The order is title, explanation, confirm button, cancel button. The exact match in later
        // rounds also relies on the fake keeping only the latest dialog's texts.
        EXPECT_EQ(backend.dialogTexts, (QStringList{t.administratorRequired(), t.tunAdministratorExplanation(),
                                                    t.restartAsAdministrator(), t.cancel()}));
        EXPECT_EQ(c->statusText(), t.tunNeedsAdministrator());
        backend.dialogAnswer = true;
        backend.elevation = ElevationResult::cancelled;
        runTask(c->toggleConnection());
        EXPECT_EQ(c->statusText(), t.elevationCancelled());
        backend.elevation = ElevationResult::failed;
        runTask(c->toggleConnection());
        EXPECT_EQ(c->statusText(), t.administratorRestartFailed());
        for (const QString& shown : backend.dialogTexts + QStringList{c->statusText()})
            EXPECT_EQ(usertext::foreignScript(shown, QString::fromLatin1(locale)), QStringList()) << shown.toStdString();
        // The language's own words, not the English ones it could fall back to.
        EXPECT_NE(backend.dialogTexts.value(1), english.tunAdministratorExplanation());
        EXPECT_NE(c->statusText(), english.administratorRestartFailed());
    }
    // Arabic texts, then English ones once the language is English again.
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("ar")));
    // Nothing is toggled between the last round and this point. The control still holds the
    // outcome "restart failed", and setting labels is enough to have it worded again.
    c->setLabels(ConnectionLabels::current());
    const QString arabic = c->statusText();
    // The language is shared by the whole process, so the test has to end on English, which the
    // other tests' literal texts expect.
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));
    c->setLabels(ConnectionLabels::current());
    EXPECT_NE(c->statusText(), arabic);
    EXPECT_EQ(c->statusText(), AppLocalizations::of().administratorRestartFailed());
}

TEST_F(ConnectionFixture, AControllerClosedDuringAConnectIsLeftAlone)
{
    AwaitLatch gate;
    backend.connectGate = &gate;
    c->setSelectedNode(node("A"));
    auto pending = c->toggleConnection();
    // The control is destroyed while its coroutine is suspended at the gate. Opening the gate
    // afterwards resumes a coroutine whose owner is gone; it has to run to its end without
    // touching the control.
    c.reset();
    gate.set();
    runTask(std::move(pending));
    EXPECT_EQ(backend.connects.size(), 1);
}

TEST_F(ConnectionFixture, EngineStatesTheShellDidNotAskFor)
{
    // Takes over a session that is already running, with no node selected. The line therefore has
    // neither a name nor a mode to add to "Connected".
    c->adoptConnected();
    EXPECT_EQ(c->statusText(), "Connected");
    EXPECT_TRUE(c->isSampling());
    c->markDropped();
    EXPECT_EQ(c->status(), ShellStatus::disconnected);
    EXPECT_EQ(c->uploadRate(), 0.0);
    EXPECT_FALSE(c->isSampling());
}

TEST_F(ConnectionFixture, ADisconnectRightAfterAConnectIsHeldNotDropped)
{
    connectTo("A");
    // One second after the connect is outside the debounce, and 300 ms, used further down, is
    // inside it. The same event is thus applied immediately here and held there.
    clock.advanceMs(1000);
    backend.endOnItsOwn();  // long after the connect: applied at once
    EXPECT_EQ(c->status(), ShellStatus::disconnected);
    ASSERT_EQ(backend.history.size(), 1);

    runTask(c->toggleConnection());
    ASSERT_EQ(c->status(), ShellStatus::connected);
    clock.advanceMs(300);
    backend.endOnItsOwn();
    EXPECT_EQ(c->status(), ShellStatus::connected);  // held for the rest of the debounce
    EXPECT_TRUE(c->hasHeldTunnelState());
    // The fake clock is not moved any further. The hold ends by a timer, so the event loop has to
    // run until the state changes.
    EXPECT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; }));
    EXPECT_FALSE(c->isSampling());
}

TEST_F(ConnectionFixture, OnlyTheLastHeldStateIsApplied)
{
    connectTo("A");
    clock.advanceMs(100);
    // Both events fall inside the debounce, and the second replaces the first. If each were kept,
    // the control would pass through disconnected although the tunnel is up.
    c->onTunnelStateChanged(false);
    c->onTunnelStateChanged(true);
    EXPECT_TRUE(waitUntil([&] { return !c->hasHeldTunnelState(); }));
    // Some extra time for a leftover timer of the first event to fire; a check made straight away
    // would miss it.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(c->status(), ShellStatus::connected);
}

TEST_F(ConnectionFixture, ADropWhileHiddenNotifies)
{
    // A separate engine and control, so the hidden window's notification is counted apart from the
    // visible one's. The engine is declared first because the control goes on using it until it is
    // destroyed.
    FakeBackend hidden;
    hidden.visible = false;
    ConnectionMixin cc(hidden);
    hidden.report = [&cc](bool up) { cc.onTunnelStateChanged(up); };
    cc.setSelectedNode(node("A"));
    runTask(cc.toggleConnection());
    clock.advanceMs(600);
    hidden.endOnItsOwn();
    EXPECT_TRUE(waitUntil([&] { return cc.status() == ShellStatus::disconnected; }));
    EXPECT_EQ(hidden.notifications, 1);

    connectTo("B");  // visible window: no notification
    clock.advanceMs(600);
    backend.endOnItsOwn();
    EXPECT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; }));
    EXPECT_EQ(backend.notifications, 0);
}

TEST_F(ConnectionFixture, ADisconnectTheEngineAnswersFalseToSaysSoAndFollowsTheTunnel)
{
    // The engine's failed disconnect is a false answer, never a throw; what the screen shows then depends
    // on whether the tunnel is still up.
    struct Case {
        // Empty means that the engine cannot tell whether the tunnel is still up.
        std::optional<bool> tunnelUp;
        ShellStatus status;
        // Separate from the status: in the first case below the control is connected and failed at
        // the same time.
        bool failed;
        qsizetype historyEntries;
        const char* text;
    };
    // A history entry is expected only where the tunnel is known to be down. While it is up the
    // session goes on, and an entry written now would count the same time again later.
    const Case cases[] = {
        {true, ShellStatus::connected, true, 0, "Disconnect failed"},
        {false, ShellStatus::disconnected, false, 1, "Disconnected"},
        {std::nullopt, ShellStatus::error, true, 0, "Disconnect failed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        FakeBackend engine;
        ConnectionMixin cc(engine);
        cc.setSelectedNode(node("A"));
        runTask(cc.toggleConnection());
        ASSERT_EQ(cc.status(), ShellStatus::connected);
        clock.advanceMs(2000);
        engine.disconnectAnswer = false;
        engine.tunnelUp = k.tunnelUp;
        runTask(cc.toggleConnection());
        EXPECT_EQ(engine.disconnects, 1);
        EXPECT_EQ(cc.status(), k.status);
        EXPECT_EQ(cc.isFailed(), k.failed);
        EXPECT_EQ(cc.statusText(), k.text);
        EXPECT_EQ(engine.history.size(), k.historyEntries);
        EXPECT_FALSE(cc.isBusy());
        if (k.status == ShellStatus::connected)
            EXPECT_TRUE(cc.isSampling());  // the session goes on and is still counted
    }
}

TEST_F(ConnectionFixture, AFailedDisconnectThatLeftTheTunnelUpCanBeRetried)
{
    connectTo("A");
    clock.advanceMs(2000);
    backend.disconnectAnswer = false;
    backend.tunnelUp = true;
    runTask(c->toggleConnection());
    ASSERT_EQ(c->status(), ShellStatus::connected);
    backend.disconnectAnswer = true;
    // The retry closes the session that began with the original connect: one entry with the full 2
    // seconds. The failed attempt neither wrote an entry nor restarted the count.
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::disconnected);
    EXPECT_FALSE(c->isFailed());
    ASSERT_EQ(backend.history.size(), 1);
    EXPECT_EQ(backend.history[0].durationSeconds, 2);
}

TEST_F(ConnectionFixture, ADropDuringASwitchsSettleIsAppliedWhenTheSwitchEnds)
{
    connectTo("A");
    clock.advanceMs(1000);
    // With no gate set, the switch runs through to its settle wait before it returns here, which
    // is what the two assertions below confirm.
    auto switching = c->connectNode(node("B"));
    // Connected to B and waiting out the settle: the tunnel goes down now.
    ASSERT_TRUE(c->isBusy());
    ASSERT_EQ(c->status(), ShellStatus::connected);
    backend.endOnItsOwn();
    runTask(std::move(switching));
    // The drop came while the control was busy and was kept rather than lost. It may be applied a
    // moment after the switch's task has finished, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; })) << c->statusText().toStdString();
    EXPECT_FALSE(c->isSampling());
    EXPECT_TRUE(c->isFailed());
}

TEST_F(ConnectionFixture, ARouteModeChosenDuringAConnectOrASettleIsWhatTheTunnelRunsAfter)
{
    using Connects = QList<std::pair<QString, RouteMode>>;
    // During the connect: the engine was asked in Rule; once it is up the session is rebuilt in Global.
    AwaitLatch gate;
    backend.connectGate = &gate;
    c->setSelectedNode(node("A"));
    auto connecting = c->toggleConnection();
    ASSERT_TRUE(c->isBusy());
    c->setRouteMode(RouteMode::global);
    gate.set();
    runTask(std::move(connecting));
    // The rebuild is not part of the task that was just run, so both conditions are needed: the
    // control could be idle for a moment between the first connect and the second. The second
    // connect meets the same gate, which is open by now.
    ASSERT_TRUE(waitUntil([&] { return backend.connects.size() == 2 && !c->isBusy(); })) << backend.connects.size();
    EXPECT_EQ(backend.connects, (Connects{{"A", RouteMode::rule}, {"A", RouteMode::global}}));
    EXPECT_EQ(c->status(), ShellStatus::connected);
    EXPECT_EQ(c->statusText(), "Connected A (Global)");

    // During a switch's settle: the same.
    backend.connectGate = nullptr;
    auto switching = c->connectNode(node("B"));
    ASSERT_TRUE(c->isBusy());
    ASSERT_EQ(c->status(), ShellStatus::connected);
    c->setRouteMode(RouteMode::rule);
    runTask(std::move(switching));
    ASSERT_TRUE(waitUntil([&] { return backend.connects.size() == 4 && !c->isBusy(); })) << backend.connects.size();
    EXPECT_EQ(backend.connects.mid(2), (Connects{{"B", RouteMode::global}, {"B", RouteMode::rule}}));
    EXPECT_EQ(c->statusText(), "Connected B (Rule)");

    // A mode chosen and chosen back while busy needs no rebuild; nor does one after a refused connect.
    auto back = c->connectNode(node("C"));
    // C is asked for in Rule, and the mode is Rule again when the switch ends. What counts is the
    // comparison at the end, not whether the mode was touched in between.
    c->setRouteMode(RouteMode::global);
    c->setRouteMode(RouteMode::rule);
    runTask(std::move(back));
    backend.connectAnswer = false;
    auto refused = c->connectNode(node("D"));
    c->setRouteMode(RouteMode::global);
    runTask(std::move(refused));
    // A rebuild that had been queued for the event loop would start here and show up in the count.
    QCoreApplication::processEvents();
    // Four connects so far, one for C and the refused one for D make 6. A rebuild after either
    // would make it 7.
    EXPECT_EQ(backend.connects.size(), 6);
    EXPECT_EQ(c->status(), ShellStatus::error);
}

TEST_F(ConnectionFixture, ADropSaysWhyWhenTheEngineKnows)
{
    connectTo("A");
    clock.advanceMs(1000);
    backend.drop = "core exited: signal 11";
    backend.endOnItsOwn();
    ASSERT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; }));
    EXPECT_TRUE(c->isFailed());
    EXPECT_EQ(c->statusText(), "The connection dropped (the proxy core stopped unexpectedly)");

    // The next connect clears it.
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::connected);
    EXPECT_FALSE(c->isFailed());
    clock.advanceMs(1000);
    // The reason has to be cleared before the next drop, or the fake would give the old one again
    // and the line would name a cause.
    backend.drop.reset();
    backend.endOnItsOwn();
    ASSERT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; }));
    EXPECT_EQ(c->statusText(), "The connection dropped");
}

// In Chinese a drop and a refused connect read in Chinese: the engine's English words choose which cause is
// named and reach the debug log, never the screen.
TEST_F(ConnectionFixture, InChineseADropAndARefusedConnectAreToldInChinese)
{
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("zh")));
    const ConnectionLabels zh = ConnectionLabels::current();
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));
    c->setLabels(zh);
    // Capturing is shared by the whole process: earlier lines are cleared first, and it is
    // switched off again at the end.
    Log::setCapture(true);
    Log::clearCaptured();
    // Two Latin letters in a row count as a word, so port numbers pass. It is applied to the port
    // refusal only, since one of the drop texts legitimately contains "TUN".
    const QRegularExpression latin(QStringLiteral("[A-Za-z]{2,}"));
    struct Case {
        const char* engine;
        QString shown;
    };
    // Each of the first three rows leads to a different cause. The last matches none, and the line
    // then falls back to the bare drop text with no cause in brackets.
    const Case drops[] = {
        {"core exited unexpectedly (signal 11)", QString::fromUtf8("连接已中断(代理核心意外退出),流量当前不受保护")},
        {"Core health check failed or startup timed out", QString::fromUtf8("连接已中断(代理核心未能及时启动),流量当前不受保护")},
        {"TUN async start failed (status=3)", QString::fromUtf8("连接已中断(TUN 虚拟网卡出错),流量当前不受保护")},
        {"something nobody foresaw", QString::fromUtf8("连接已中断,流量当前不受保护")},
    };
    for (const Case& k : drops) {
        SCOPED_TRACE(k.engine);
        connectTo("A");
        clock.advanceMs(1000);
        backend.drop = QString::fromUtf8(k.engine);
        backend.endOnItsOwn();
        ASSERT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; }));
        EXPECT_EQ(c->statusText(), k.shown);
        EXPECT_FALSE(c->statusText().contains(QString::fromUtf8(k.engine)));
        EXPECT_TRUE(Log::captured().join('\n').contains(QString::fromUtf8(k.engine))) << "not in the debug log";
        clock.advanceMs(1000);
    }

    // The refusal the user can act on comes in Chinese with its ports; one the interface has no words for
    // says only that the connect failed.
    backend.connectAnswer = false;
    backend.lastError = QString::fromUtf8("Local proxy port already in use: 21080, 21081. Close the conflicting app or "
                                          "change the port in Settings → Local Proxy.");
    runTask(c->toggleConnection());
    EXPECT_EQ(c->status(), ShellStatus::error);
    EXPECT_EQ(c->statusText(), QString::fromUtf8("本地代理端口已被占用:21080, 21081。请关闭占用端口的程序,或在 设置 → 本地代理 中更换端口。"));
    EXPECT_FALSE(latin.match(c->statusText()).hasMatch()) << c->statusText().toStdString();
    // The same cause as in the first drop row, now inside the sentence for a failed connect:
    // causes and the sentences around them are worded separately.
    backend.lastError = QStringLiteral("Rust core start failed (code: 7)");
    runTask(c->toggleConnection());
    EXPECT_EQ(c->statusText(), QString::fromUtf8("连接失败:代理核心意外退出"));
    backend.lastError = QStringLiteral("something nobody foresaw");
    runTask(c->toggleConnection());
    EXPECT_EQ(c->statusText(), QString::fromUtf8("连接失败"));
    EXPECT_TRUE(Log::captured().join('\n').contains("Rust core start failed (code: 7)"));
    Log::setCapture(false);
}

// What the engine and the system write for a failed connect is for a developer: the screen names the cause
// in the interface's words, and the words themselves go to the debug log only.
TEST_F(ConnectionFixture, AFailedConnectNamesTheCauseNotTheEnginesWords)
{
    Log::setCapture(true);
    Log::clearCaptured();
    struct Case {
        const char* engine;
        bool thrown;  // the connect threw it, rather than answering false with it as the last error
        const char* shown;
    };
    // Where a cause is recognised, only facts such as the port number are carried over; "Close
    // it." gives way to the interface's own advice. The row with a web address matches no cause
    // and so gets the bare text.
    const Case cases[] = {
        {"ProcessException: Write Windows proxy registry value AutoDetect, exit=1, stderr=ERROR: Access is denied. "
         "Command: reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings stage=running (engine started)",
         true, "Connection failed: the system proxy settings could not be changed"},
        {"Core health check failed or startup timed out. stage=running (engine started)", false,
         "Connection failed: the proxy core did not come up in time"},
        {"RhttpNetworkException: GET https://panel.example.net/api failed", true, "Connection failed"},
        {"Local proxy port already in use: 21080. Close it.", false,
         "Local proxy port already in use: 21080. Close the conflicting app or change the port in Settings → Local Proxy."},
        // The engine's refusal of a node without a core entry: never "Connected", never its own words.
        {"The node has no core entry: no builder for protocol socks5", false,
         "This server cannot be used by this client"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.engine);
        FakeBackend engine;
        ConnectionMixin cc(engine);
        cc.setSelectedNode(node("A"));
        if (k.thrown)
            engine.connectThrows = QString::fromUtf8(k.engine);
        else
            engine.lastError = QString::fromUtf8(k.engine);
        engine.connectAnswer = false;
        runTask(cc.toggleConnection());
        EXPECT_EQ(cc.status(), ShellStatus::error);
        EXPECT_TRUE(cc.isFailed());
        EXPECT_EQ(cc.statusText(), QString::fromUtf8(k.shown));
        // The captured lines pile up over the rows, but every row's text is different, so finding
        // it proves that this round logged it.
        EXPECT_TRUE(Log::captured().join('\n').contains(QString::fromUtf8(k.engine))) << "not in the debug log";
    }
    Log::setCapture(false);
}

TEST_F(ConnectionFixture, TheStatusLineFollowsALanguageSwitch)
{
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("zh")));
    const ConnectionLabels zh = ConnectionLabels::current();
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));
    const ConnectionLabels en = ConnectionLabels::current();
    c->setLabels(en);
    backend.connectAnswer = false;
    backend.lastError = "Core health check failed or startup timed out. stage=running";
    c->setSelectedNode(node("A"));
    runTask(c->toggleConnection());
    ASSERT_EQ(c->statusText(), "Connection failed: the proxy core did not come up in time");
    int changes = 0;
    // A new wording has to be announced, or a view bound to the control would keep the old line.
    // At least one signal is asked for, because several changes may be announced for one call.
    QObject::connect(c.get(), &ConnectionMixin::changed, [&] { ++changes; });
    c->setLabels(zh);
    EXPECT_EQ(c->statusText(), QString::fromUtf8("连接失败:代理核心未能及时启动"));
    EXPECT_GE(changes, 1);
    // Going back yields the exact English sentence again, so the control keeps the cause and words
    // it anew instead of storing only the finished text.
    c->setLabels(en);
    EXPECT_EQ(c->statusText(), "Connection failed: the proxy core did not come up in time");

    // A connected line too.
    backend.connectAnswer = true;
    // In the error state there is no session to rebuild, so the mode simply waits for the next
    // toggle.
    c->setRouteMode(RouteMode::global);
    runTask(c->toggleConnection());
    ASSERT_EQ(c->statusText(), "Connected A (Global)");
    c->setLabels(zh);
    EXPECT_TRUE(c->statusText().startsWith(zh.connected + " A")) << c->statusText().toStdString();
}

// The home screen's failure line is the controller's status line: whatever the engine writes, it shows no
// internal words.
TEST_F(ConnectionFixture, TheFailureLineShowsNoInternalWords)
{
    for (const QString& hostile : usertext::hostileFailures()) {
        SCOPED_TRACE(hostile.toStdString());
        // Passes when no property of the control leaks anything; otherwise the leaks found are
        // listed in the failure message.
        const auto clean = [](const ConnectionMixin& cc) {
            EXPECT_TRUE(usertext::leaksInProperties(cc).isEmpty()) << usertext::leaksInProperties(cc).join("\n").toStdString();
        };
        // The four ways a foreign text can come in: 0 is thrown by the connect, 1 is the last
        // error of a refused connect, 2 comes with a drop, and 3 is thrown by the disconnect.
        for (int way = 0; way < 4; ++way) {
            FakeBackend engine;
            ConnectionMixin cc(engine);
            engine.report = [&cc](bool up) { cc.onTunnelStateChanged(up); };
            cc.setSelectedNode(node("A"));
            if (way == 0) {
                engine.connectThrows = hostile;
            } else if (way == 1) {
                engine.connectAnswer = false;
                engine.lastError = hostile;
            } else {
                // Drops and failed disconnects need a session first. The two seconds after it put
                // the drop beyond the debounce.
                runTask(cc.toggleConnection());
                clock.advanceMs(2000);
                if (way == 2) {
                    engine.endOnItsOwn(hostile);
                    ASSERT_TRUE(waitUntil([&] { return cc.status() == ShellStatus::disconnected; }));
                    clean(cc);
                    // The shared toggle below would connect again and clear the failure that has
                    // just been checked.
                    continue;
                }
                engine.disconnectThrows = true;
                engine.disconnectMessage = hostile;
            }
            // For ways 0 and 1 this toggle is the connect that fails; for way 3, already
            // connected, it is the disconnect.
            runTask(cc.toggleConnection());
            EXPECT_TRUE(cc.isFailed());
            clean(cc);
        }
    }
}

// The engine's last word during the switch was a drop: the screen shows it, and no session is rebuilt in the
// mode chosen meanwhile, since none runs.
TEST_F(ConnectionFixture, ADropDuringTheSettleIsShownAndNothingIsRebuiltInTheNewMode)
{
    connectTo("A");
    clock.advanceMs(1000);
    auto switching = c->connectNode(node("B"));
    ASSERT_TRUE(c->isBusy());
    c->setRouteMode(RouteMode::global);
    backend.endOnItsOwn();
    runTask(std::move(switching));
    EXPECT_TRUE(waitUntil([&] { return c->status() == ShellStatus::disconnected; })) << c->statusText().toStdString();
    // Gives an unwanted rebuild time to appear before the connects are counted; the two expected
    // are A and B.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(backend.connects.size(), 2);
    EXPECT_TRUE(c->isFailed());
}
