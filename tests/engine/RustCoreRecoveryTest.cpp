/*
 * Drives the service through core deaths, failed starts and stuck stops, and checks how it
 * recovers or gives up. Most tests connect, end the core through the raw call so the service is
 * not told, then wait for log lines that mark the stages of recovery. Time-outs are scaled down,
 * yet the messages quote nominal times such as "2s". The race tests at the end let a user action
 * overlap a recovery and require that the user's choice wins.
 */
#include "RustCoreFixture.h"
#include "WinRegistryStandin.h"
#include "foundation/CrashReport.h"

namespace {

// Every time-out at a twentieth: watchdog 1.5 s, recovery waits 100/200/400 ms, health budget 500 ms,
// teardown caps 250 ms.
class RustCoreRecoveryTest : public RustCoreFixture {
protected:
    RustCoreRecoveryTest() : RustCoreFixture(0.05) {}

    // Position of the first captured line with the fragment, or -1 if there is none; comparing two
    // positions shows which message came first.
    qsizetype lineIndex(const QString& fragment) const
    {
        const QStringList lines = Log::captured();
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].contains(fragment))
                return i;
        return -1;
    }
};

TEST_F(RustCoreRecoveryTest, WatchdogNoticesADeadCoreAndRecoveryRestartsTheSession)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    ASSERT_TRUE(m_service->watchdogArmed());

    rawCoreEnd();  // the core dies under the live session
    ASSERT_TRUE(waitUntil([&] { return logged("Recovery successful"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(logged("Core engine stopped unexpectedly"));
    EXPECT_TRUE(logged("Core crashed, recovery attempt 1/3"));
    EXPECT_TRUE(logged("Retrying in 2s (exponential backoff)..."));
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 1);
    EXPECT_EQ(m_service->recoveryAttempts(), 0);
    EXPECT_FALSE(m_service->recoveryInProgress());
    // Up on connect, down when the death is noticed, up again after the restart.
    EXPECT_EQ(m_broadcasts, (QList<bool>{true, false, true}));
    const Json registry = WinRegistryStandin::internetSettings();
    EXPECT_EQ(registry["ProxyServer"]["data"], QStringLiteral("127.0.0.1:%1").arg(m_httpPort).toStdString());
}

TEST_F(RustCoreRecoveryTest, RestartsThatKeepFailingBackOffTwoFourEightThenGiveUpAndStopTheCore)
{
    const Json before = Json{{"ProxyEnable", {{"type", "REG_DWORD"}, {"data", 0}}}};
    WinRegistryStandin::setInternetSettings(before);
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));

    // Set only after the first connect has succeeded, so just the restarts fail.
    setFault("BEGIN_FAIL", "5:engine refuses to start");
    rawCoreEnd();
    ASSERT_TRUE(waitUntil([&] { return logged("Max recovery attempts reached, giving up"); }, std::chrono::seconds(15)));
    // The give-up line appears before the clean-up has finished, and the checks below look at the
    // state after it.
    ASSERT_TRUE(waitUntil([&] { return !m_service->recoveryInProgress(); }));

    const qsizetype two = lineIndex("Retrying in 2s");
    const qsizetype four = lineIndex("Retrying in 4s");
    const qsizetype eight = lineIndex("Retrying in 8s");
    // Rules out -1 for the first line; the strict comparisons that follow then rule it out for the
    // other two as well.
    ASSERT_GE(two, 0);
    EXPECT_GT(four, two);
    EXPECT_GT(eight, four);
    EXPECT_EQ(loggedCount("Recovery connect returned false"), 3);
    // Attempts 1 to 3 wait 2, 4 and 8 s (100, 200 and 400 ms at this scale) and fail. The fourth
    // count exceeds the limit of 3 and leads to giving up without another connect, hence three
    // failed connects above.
    EXPECT_TRUE(logged("Core crashed, recovery attempt 4/3"));
    EXPECT_TRUE(logged("stop() after recovery give-up -> 0"));
    EXPECT_FALSE(m_service->connected());
    EXPECT_FALSE(m_service->watchdogArmed());
    EXPECT_FALSE(m_service->lastNode().has_value());
    EXPECT_EQ(m_service->recoveryAttempts(), 0);
    EXPECT_EQ(rawCoreState(), 0);
    ASSERT_FALSE(m_broadcasts.isEmpty());
    EXPECT_FALSE(m_broadcasts.last());
    // Giving up also restores the user's proxy settings from before the session.
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before);
}

TEST_F(RustCoreRecoveryTest, DisconnectDuringTheBackOffEndsTheRecovery)
{
    Timing::setScale(0.2);  // a 400 ms back-off leaves room to disconnect inside it
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    // Let the watchdog tick soon at this scale: re-arm it.
    Timing::setScale(0.05);
    // The watchdog takes its interval from the scale in force when it is armed: 1.5 s at 0.05, but
    // 6 s at 0.2. Raising the scale again afterwards lengthens only the later back-off, to 400 ms.
    m_service->startWatchdog();
    Timing::setScale(0.2);
    rawCoreEnd();
    ASSERT_TRUE(waitUntil([&] { return logged("Retrying in 2s"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(runTask(m_service->disconnect()));
    ASSERT_TRUE(waitUntil([&] { return !m_service->recoveryInProgress(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("Recovery failed: the session was disconnected during the back-off"));
    EXPECT_FALSE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 0);
}

TEST_F(RustCoreRecoveryTest, SecondRecoveryWhileOneRunsOnlyLogsTheSkip)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    setFault("BEGIN_FAIL", "5:down");
    rawCoreEnd();
    // The task starts running at the call and stops at its first wait, so the recovery is already
    // in progress when the second one is requested.
    auto first = m_service->recoverFromCrash();
    runTask(m_service->recoverFromCrash());
    EXPECT_TRUE(logged("Crash recovery already in progress, skipping"));
    // Run to its end here, so the coroutine is not left suspended while TearDown destroys the
    // service.
    runTask(std::move(first));
}

TEST_F(RustCoreRecoveryTest, WithoutANodeTheFirstRecoveryAttemptGivesUp)
{
    // Nothing was connected, so there is no node to return to, and recovery ends at attempt 1
    // without any back-off.
    runTask(m_service->recoverFromCrash());
    EXPECT_TRUE(logged("Core crashed, recovery attempt 1/3"));
    EXPECT_TRUE(logged("Max recovery attempts reached, giving up"));
    EXPECT_FALSE(logged("Retrying in"));
}

TEST_F(RustCoreRecoveryTest, CoreThatNeverListensFailsTheHealthWaitAndIsStopped)
{
    setFault("NO_LISTEN", "1");
    EXPECT_FALSE(runTask(m_service->connect(trojanNode())));
    EXPECT_TRUE(logged("Health check FAILED after"));
    EXPECT_TRUE(logged("Health check failed, stopping core"));
    EXPECT_TRUE(logged("Not recording health_check_failed as crash"));
    EXPECT_TRUE(m_service->lastErrorMessage().value_or("").startsWith("Core health check failed or startup timed out"));
    EXPECT_EQ(rawCoreState(), 0);
    EXPECT_FALSE(m_service->connected());
    // Leaves time for a background report to appear before its absence is checked.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(CrashReport::instance().listReportsNow().isEmpty());
}

TEST_F(RustCoreRecoveryTest, CoreThatStopsWithAFatalClassEndsTheHealthWaitAtOnce)
{
    setFault("STATE", "crashed");
    setFault("CRASH_CLASS", "fatal_config");
    setFault("CRASH_MESSAGE", "outbound p0 rejected");
    EXPECT_FALSE(runTask(m_service->connect(trojanNode())));
    // A fatal class cannot improve by waiting, so the wait ends before its budget is used up and
    // the time-out message must be absent.
    EXPECT_EQ(loggedCount("Health check aborted early: class=fatal_config"), 1);
    EXPECT_FALSE(logged("Health check FAILED after"));
    EXPECT_EQ(m_service->lastErrorMessage().value_or(""), "outbound p0 rejected");
}

TEST_F(RustCoreRecoveryTest, HungCoreStopIsCappedAndTheDisconnectCompletes)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    setFault("END_DELAY_MS", "1500");
    // The stop takes 1500 ms but is capped at 250 ms (5 s at 0.05), so the call returns -1 while
    // the core is still busy.
    EXPECT_EQ(runTask(m_service->stop()), -1);
    EXPECT_TRUE(logged("stop() timed out after 5s; continuing teardown"));
    EXPECT_TRUE(runTask(m_service->disconnect()));
    EXPECT_TRUE(logged("[RustCore] Disconnected"));
    EXPECT_FALSE(m_service->connected());
    setFault("END_DELAY_MS", "");
    spinFor(std::chrono::milliseconds(1600));  // the abandoned workers finish before the core copy is reused
}

}  // namespace

namespace {

class RustCoreRecoveryRaceTest : public RustCoreFixture {
protected:
    RustCoreRecoveryRaceTest() : RustCoreFixture(0.2) {}  // a 400 ms back-off leaves room to act inside it
};

TEST_F(RustCoreRecoveryRaceTest, AUserConnectDuringTheBackOffEndsTheRecoveryAndKeepsTheUsersNode)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode(QStringLiteral("Node A")))));
    Timing::setScale(0.05);
    m_service->startWatchdog();  // ticks soon at this scale
    Timing::setScale(0.2);
    rawCoreEnd();
    ASSERT_TRUE(waitUntil([&] { return logged("Retrying in 2s"); }, std::chrono::seconds(10)));

    ServerNode b = trojanNode(QStringLiteral("Node B"));
    b.port = 8443;
    ASSERT_TRUE(runTask(m_service->connect(b)));
    ASSERT_TRUE(waitUntil([&] { return !m_service->recoveryInProgress(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(logged("Recovery failed: the user connected during the back-off"));
    EXPECT_FALSE(logged("Recovery successful"));
    // Gives a leftover recovery time to reconnect Node A, which the checks below would then
    // reveal.
    spinFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(m_service->lastNode().has_value());
    EXPECT_EQ(m_service->lastNode()->name, "Node B");
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 1);
}

TEST_F(RustCoreRecoveryRaceTest, ARecoveryConnectQueuedBehindAUserConnectGivesWay)
{
    const ServerNode a = trojanNode(QStringLiteral("Node A"));
    ASSERT_TRUE(runTask(m_service->connect(a)));
    rawCoreEnd();
    // A user restart (a new route mode) with a slow start holds the lock while the recovery's back-off ends.
    setFault("BEGIN_DELAY_MS", "3000");
    // Started but not awaited, so it takes the lock first. Its 3000 ms start far outlasts the 400
    // ms back-off, which makes the recovery queue behind it.
    auto restart = m_service->connect(a, RouteMode::global);
    auto recovery = m_service->recoverFromCrash();
    ASSERT_TRUE(waitUntil([&] { return logged("Recovery: reconnecting Node A"); }));
    // The recovery now waits for the lock; the user picks another node meanwhile.
    ServerNode b = trojanNode(QStringLiteral("Node B"));
    b.port = 8443;
    auto pick = m_service->connect(b);
    // The recovery is finished first, with the slow start still in place, so it has to meet the
    // user's pending request. Both user connects must still succeed, and Node B, asked for last,
    // stays.
    runTask(std::move(recovery));
    setFault("BEGIN_DELAY_MS", nullptr);
    EXPECT_TRUE(runTask(std::move(restart)));
    EXPECT_TRUE(runTask(std::move(pick)));
    EXPECT_TRUE(logged("Recovery failed: a session the user asked for took over"));
    EXPECT_FALSE(logged("Recovery successful"));
    ASSERT_TRUE(m_service->lastNode().has_value());
    EXPECT_EQ(m_service->lastNode()->name, "Node B");
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 1);
}

}  // namespace
