#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QMetaObject>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/BuildPaths.h"
#include "common/TestSupport.h"
#include "engine/LatencyDisplay.h"
#include "engine/LatencyTest.h"
#include "engine/OzmCore.h"
#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "subscription/ServerNode.h"

namespace {

// Without a latency the node counts as never measured; tests pass a value such as 33 or 77 to see
// whether a batch overwrites it.
ServerNode loopbackNode(const QString& name, int port, std::optional<int> latency = std::nullopt)
{
    ServerNode node;
    node.name = name;
    node.address = "127.0.0.1";
    node.port = port;
    node.protocol = "trojan";
    node.credential = "secret";
    node.latencyMs = latency;
    return node;
}

// The old scale is read by the member initializer, which runs before the constructor body sets the
// new one. The destructor restores it even when an ASSERT leaves the test early, so later tests
// keep their normal deadlines.
struct ScaleGuard {
    double previous = Timing::scale();
    explicit ScaleGuard(double factor) { Timing::setScale(factor); }
    ~ScaleGuard() { Timing::setScale(previous); }
};

}  // namespace

TEST(LatencyTest, SplitsNodesRoundRobinOverAtMostFourWorkers)
{
    // The expected times below hold at scale 1 only. Node i goes to worker i modulo 4, so of nine
    // nodes worker 0 gets 0, 4 and 8. The deadline grows with the longest chunk, by 3750 ms a node
    // on top of 2000 ms: one node gives 5750, three give 13250 and fifty give 189500.
    ScaleGuard scale(1.0);
    EXPECT_EQ(LatencyTest::chunksFor(3), (QList<QList<int>>{{0}, {1}, {2}}));
    EXPECT_EQ(LatencyTest::chunksFor(9), (QList<QList<int>>{{0, 4, 8}, {1, 5}, {2, 6}, {3, 7}}));
    EXPECT_EQ(LatencyTest::batchDeadline(1), std::chrono::milliseconds(5750));
    EXPECT_EQ(LatencyTest::batchDeadline(3), std::chrono::milliseconds(13250));
    EXPECT_EQ(LatencyTest::batchDeadline(50), std::chrono::milliseconds(189'500));
}

TEST(LatencyTest, FastestNodeGoesByShownLatency)
{
    // Neither an unmeasured node nor a failed one may win, although -1 is the smallest number
    // here. With only those two, or with an empty list, the answer is a null pointer, which
    // callers must check.
    QList<ServerNode> nodes{loopbackNode("none", 1), loopbackNode("failed", 2, -1), loopbackNode("slow", 3, 80),
                            loopbackNode("quick", 4, 45)};
    ASSERT_NE(LatencyTest::fastestNode(nodes), nullptr);
    EXPECT_EQ(LatencyTest::fastestNode(nodes)->name, QString("quick"));
    EXPECT_EQ(LatencyTest::fastestNode({nodes[0], nodes[1]}), nullptr);
    EXPECT_EQ(LatencyTest::fastestNode({}), nullptr);
}

TEST(LatencyTest, ShownLatencyScalesByTheProvidersMultiplier)
{
    // A measured latency is multiplied, rounded and kept at 1 or more: 5 times 1.1 is 5.5 and
    // shows 6, 1 times 0.1 shows 1, and 0 shows 1. Empty and -1 pass through unscaled, so a
    // failure stays recognisable. A multiplier that is absent, zero or not a number leaves 100 as
    // 100.
    struct Case {
        std::optional<int> latency;
        std::optional<double> multiplier;
        std::optional<int> shown;
    } cases[] = {
        {std::nullopt, 2.0, std::nullopt}, {-1, 2.0, -1},        {100, 1.5, 150}, {5, 1.1, 6},
        {1, 0.1, 1},                       {0, 1.0, 1},          {100, 0.0, 100}, {100, std::nullopt, 100},
        {100, std::numeric_limits<double>::quiet_NaN(), 100},
    };
    for (const Case& c : cases) {
        setLatencyMultiplierSource([m = c.multiplier] { return m; });
        EXPECT_EQ(displayLatencyOf(loopbackNode("n", 1, c.latency)), c.shown);
    }
    // The source outlives this test unless it is cleared; an empty function means that no
    // multiplier applies.
    setLatencyMultiplierSource({});
    EXPECT_EQ(displayLatencyOf(loopbackNode("n", 1, 42)), 42);
}

TEST(LatencyTest, WithoutALoadableCoreNoNodeIsTouched)
{
    TempAppRoot root;
    QTemporaryDir emptyApp;
    OzmCore core;
    core.setApplicationDir(emptyApp.path());
    LatencyTest latency;
    latency.setCore(&core);
    // The old value 33 has to survive: when no core can be loaded nothing was measured, so writing
    // -1 would wrongly report the node as unreachable.
    QList<ServerNode> nodes{loopbackNode("a", 1, 33)};
    Log::setCapture(true);
    Log::clearCaptured();
    runTaskOrThrow(latency.testBatch(nodes));
    const QString logText = Log::captured().join("\n");
    Log::setCapture(false);
    if (core.isInitialized())
        GTEST_SKIP() << "a stand-in is reachable through the system search path here";
    EXPECT_EQ(nodes[0].latencyMs, 33);
    EXPECT_TRUE(logText.contains("[LatencyTest] Failed to load Rust FFI library"));
    EXPECT_TRUE(logText.contains("[LatencyTest] Rust FFI initialization failed, cannot batch test"));
    EXPECT_FALSE(latency.isInitialized());
}

#ifdef OZM_STANDIN_FULL_PATH

namespace {
// The order of the members matters: they are destroyed in reverse, so the latency test, which was
// given a pointer to the core, goes before the core does.
struct LatencyFixture {
    TempAppRoot root;
    StandinAppFolder app;
    OzmCore core;
    LatencyTest latency;
    explicit LatencyFixture(const char* variant) : app(variant)
    {
        QDir().mkpath(app.path() + "/data/ozm-rt");  // the bundled data folder the set-up mirrors
        core.setApplicationDir(app.path());
        latency.setCore(&core);
    }
};
}  // namespace

TEST(LatencyTest, TwoHundredLoopbackNodesEachGetAValueOrAFailure)
{
    // A loopback connect answers at once, but a loaded 2-core machine under the sanitizers can hold a worker
    // thread off the processor for seconds: four times the probe time-out (10 s) and the batch deadline keep
    // an open port from being reported as failed merely because its worker was not scheduled.
    ScaleGuard scale(4.0);
    LatencyFixture f(OZM_STANDIN_FULL_PATH);
    // The even ports listen. The odd ones are bound without listening, and exclusively: a connect is refused,
    // and no other test process running beside this one can start listening there meanwhile (a port that
    // was merely closed can be, and then answers as open).
    std::vector<std::unique_ptr<QTcpServer>> servers;
    // The sockets are kept until the test ends, because destroying one would release its port.
    std::vector<std::unique_ptr<QTcpSocket>> refusing;
    QList<ServerNode> nodes;
    for (int i = 0; i < 200; ++i) {
        quint16 port = 0;
        if (i % 2 == 0) {
            auto server = std::make_unique<QTcpServer>();
            ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
            port = server->serverPort();
            servers.push_back(std::move(server));
        } else {
            auto holder = std::make_unique<QTcpSocket>();
            ASSERT_TRUE(holder->bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
            port = holder->localPort();
            refusing.push_back(std::move(holder));
        }
        nodes << loopbackNode(QStringLiteral("%1-%2").arg(i % 2 == 0 ? "open" : "closed").arg(i), port);
    }
    int progress = 0;
    QElapsedTimer clock;
    clock.start();
    // The 200 nodes make four chunks of 50, which is why the elapsed time is held against the
    // deadline for 50. That deadline is computed under the same scale of 4, so it is 758 seconds
    // here.
    runTaskOrThrow(f.latency.testBatch(nodes, [&](const ServerNode&, int) { ++progress; }));
    EXPECT_LT(clock.elapsed(), LatencyTest::batchDeadline(50).count());
    EXPECT_TRUE(f.latency.isInitialized());
    EXPECT_EQ(progress, 200);
    for (int i = 0; i < 200; ++i) {
        // An ASSERT, since the value is dereferenced below; it also catches a node that the batch
        // skipped and left empty.
        ASSERT_TRUE(nodes[i].latencyMs) << i;
        if (i % 2 == 0)
            EXPECT_GE(*nodes[i].latencyMs, 0) << nodes[i].name.toStdString();
        else
            EXPECT_EQ(*nodes[i].latencyMs, -1) << nodes[i].name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(AppPaths::supportDir() + "/ozm-rt").isDir()) << "the core got the writable mirror";
}

// Unlike testBatch, reportBatch hands each latency to the callback only. The nodes start at 7, and
// that value must still be there at the end.
TEST(LatencyTest, AReportedBatchGivesEachNodeItsResultAndLeavesTheListUnwrittenAndUncopied)
{
    ScaleGuard scale(4.0);
    LatencyFixture f(OZM_STANDIN_FULL_PATH);
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    QTcpSocket refusing;
    ASSERT_TRUE(refusing.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    QList<ServerNode> nodes;
    for (int i = 0; i < 40; ++i)
        nodes << loopbackNode(QString::number(i), i % 2 == 0 ? open.serverPort() : refusing.localPort(), 7);
    // QList shares its data until someone writes through one of two holders. With this second
    // reference in place, a write to the list would make it detach, and the pointer check at the
    // end would show it.
    const QList<ServerNode> held = nodes;  // the caller's own reference, as the node list keeps one
    QMap<int, int> reported;
    const ServerNode* first = nullptr;
    runTaskOrThrow(f.latency.reportBatch(nodes, [&](const ServerNode& node, int latency) {
        if (node.name == "0")
            first = &node;
        // A second report for the same node would overwrite the first in the map unnoticed, so it
        // is checked here as well as by the final count of 40.
        EXPECT_FALSE(reported.contains(node.name.toInt())) << node.name.toStdString();
        reported[node.name.toInt()] = latency;
    }));
    ASSERT_EQ(reported.size(), 40);
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0)
            EXPECT_GE(reported[i], 0) << i;
        else
            EXPECT_EQ(reported[i], -1) << i;
    }
    // Reported as the caller's list holds them: no node was copied, none written.
    EXPECT_EQ(first, &held.at(0));
    // constData does not detach, so equal pointers prove that both lists still share one block.
    EXPECT_EQ(nodes.constData(), held.constData());
    for (const ServerNode& node : held)
        EXPECT_EQ(node.latencyMs, 7) << node.name.toStdString();
}

TEST(LatencyTest, ABurstOfResultsIsAppliedInSlicesOfTheEventLoopEveryResultOnceAndInOrder)
{
    ScaleGuard scale(4.0);
    LatencyFixture f(OZM_STANDIN_FULL_PATH);
    // Ports bound without listening: every probe is refused at once, so results arrive far faster than they
    // are applied.
    std::vector<std::unique_ptr<QTcpSocket>> refusing;
    QList<ServerNode> nodes;
    constexpr int kNodes = 300;
    for (int i = 0; i < kNodes; ++i) {
        auto holder = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(holder->bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
        nodes << loopbackNode(QStringLiteral("n%1").arg(i), holder->localPort());
        refusing.push_back(std::move(holder));
    }
    // Counts the turns of the event loop: it queues itself again each time it runs.
    int turn = 0;
    bool ticking = true;
    // The function captures itself and the counters by reference, and each queued call refers to
    // these locals, so they must outlive the last queued turn.
    std::function<void()> tick = [&] {
        ++turn;
        if (ticking)
            QMetaObject::invokeMethod(QCoreApplication::instance(), tick, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), tick, Qt::QueuedConnection);
    QMap<int, int> perTurn;
    QList<int> order;
    runTaskOrThrow(f.latency.testBatch(nodes, [&](const ServerNode& node, int latency) {
        // Applying a result costs a millisecond here: a slice holds at most as many as fit in it.
        QElapsedTimer cost;
        cost.start();
        while (cost.nsecsElapsed() < 1'000'000) {
        }
        EXPECT_EQ(latency, -1) << node.name.toStdString();
        order << node.name.mid(1).toInt();
        // Results applied in the same turn of the event loop share one value of turn, so the map
        // ends up holding the size of each slice.
        ++perTurn[turn];
    }));
    ticking = false;
    // Lets the tick that is still queued run and stop while the locals it refers to exist.
    spinFor(std::chrono::milliseconds(20));
    ASSERT_EQ(order.size(), kNodes);
    const int mostInATurn = *std::max_element(perTurn.cbegin(), perTurn.cend());
    // Each callback takes at least one millisecond, so a slice of N milliseconds has room for at
    // most N of them. The next line checks the other side: the 300 results were spread over many
    // turns and not applied in one go.
    EXPECT_LE(mostInATurn, int(LatencyTest::kApplySlice.count()));
    EXPECT_GT(perTurn.size(), kNodes / int(LatencyTest::kApplySlice.count()));
    // Each node once, and each worker's nodes (every fourth) in the order it measured them.
    QList<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kNodes; ++i)
        ASSERT_EQ(sorted[i], i);
    // Nodes were dealt out round robin, so the index modulo the number of workers names the
    // worker: 1, 5 and 9 belong to worker 1 and must arrive in that order. Results of different
    // workers may mix freely. Starting at -1 lets index 0 pass.
    QList<int> lastOf(LatencyTest::kMaxWorkers, -1);
    for (int index : order) {
        EXPECT_GT(index, lastOf[index % LatencyTest::kMaxWorkers]);
        lastOf[index % LatencyTest::kMaxWorkers] = index;
    }
    for (const ServerNode& node : nodes)
        EXPECT_EQ(node.latencyMs, -1) << node.name.toStdString();
}

TEST(LatencyTest, UnusableStructuredRepliesFallBackToThePlainPing)
{
    LatencyFixture f(OZM_STANDIN_FULL_PATH);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // Each mode makes the structured probe's reply unusable in another way. The port is open, so a
    // value of 0 or more shows that the plain ping supplied the answer; without the fallback the
    // node would be left failed or empty.
    for (const char* mode : {"text", "negative", "notok", "garbage", "null"}) {
        setStandinFault(f.app.libraryPath(), "PING_EX", mode);
        QList<ServerNode> nodes{loopbackNode("n", server.serverPort())};
        runTaskOrThrow(f.latency.testBatch(nodes));
        ASSERT_TRUE(nodes[0].latencyMs) << mode;
        EXPECT_GE(*nodes[0].latencyMs, 0) << mode;
    }
    setStandinFault(f.app.libraryPath(), "PING_EX", nullptr);
}

#ifdef OZM_STANDIN_MINIMAL_PATH
TEST(LatencyTest, ACoreWithoutTheStructuredProbeUsesPing)
{
    LatencyFixture f(OZM_STANDIN_MINIMAL_PATH);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const ClosedPort closed;
    ASSERT_TRUE(closed.held());
    // One open and one refused port show that the plain ping tells a time from a failure without
    // the structured probe's reply. The log lines below count nodes from 1 and write the failure
    // as a word, not as -1.
    QList<ServerNode> nodes{loopbackNode("open", server.serverPort()), loopbackNode("closed", closed.port())};
    Log::setCapture(true);
    Log::clearCaptured();
    runTaskOrThrow(f.latency.testBatch(nodes));
    const QString logText = Log::captured().join("\n");
    Log::setCapture(false);
    ASSERT_TRUE(nodes[0].latencyMs);
    EXPECT_GE(*nodes[0].latencyMs, 0);
    EXPECT_EQ(nodes[1].latencyMs, -1);
    EXPECT_TRUE(logText.contains(QStringLiteral("[LatencyTest] [1/2] open: %1ms").arg(*nodes[0].latencyMs)));
    EXPECT_TRUE(logText.contains("[LatencyTest] [2/2] closed: failed"));
    EXPECT_TRUE(logText.contains("[LatencyTest] Batch test completed. Tested 2 nodes"));
}
#endif

TEST(LatencyTest, AHungProbeIsAbandonedAtTheDeadlineAndItsLateAnswerDropped)
{
    ScaleGuard scale(0.1);  // deadline 575 ms for one node
    LatencyFixture f(OZM_STANDIN_FULL_PATH);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // The core is made ready before the clock starts, so the measured time covers the batch and
    // not the loading of the library.
    ASSERT_TRUE(runTaskOrThrow(f.latency.ensureCoreReady()));
    setStandinFault(f.app.libraryPath(), "PING_DELAY_MS", "2000");
    QList<ServerNode> nodes{loopbackNode("hung", server.serverPort(), 77)};
    int progress = 0;
    Log::setCapture(true);
    Log::clearCaptured();
    QElapsedTimer clock;
    clock.start();
    runTaskOrThrow(f.latency.testBatch(nodes, [&](const ServerNode&, int) { ++progress; }));
    const qint64 elapsed = clock.elapsed();
    const QString logText = Log::captured().join("\n");
    // The deadline is 575 ms, so 500 leaves a little slack below it. The upper bound stays under
    // the 2000 ms the probe is held for: a batch that waited for its worker could not pass. In the
    // log 575 ms is cut to whole seconds and reads 0s.
    EXPECT_GE(elapsed, 500);
    EXPECT_LT(elapsed, 1900) << "the batch does not wait for the worker";
    EXPECT_TRUE(logText.contains("[LatencyTest] Batch timed out after 0s (concurrency=1, maxChunk=1), killing workers"));
    // An abandoned node keeps its old value; it is not marked -1, because no answer is not the
    // same as a refused connection.
    EXPECT_EQ(nodes[0].latencyMs, 77);
    EXPECT_EQ(progress, 0);

    // The worker finishes later; what it sends must reach neither the node nor the progress callback.
    setStandinFault(f.app.libraryPath(), "PING_DELAY_MS", nullptr);
    // Twice the probe's delay, so the late answer has had time to arrive before the checks are
    // made again.
    spinFor(std::chrono::milliseconds(4000));
    Log::setCapture(false);
    EXPECT_EQ(nodes[0].latencyMs, 77);
    EXPECT_EQ(progress, 0);
    EXPECT_FALSE(Log::captured().join("\n").contains("[LatencyTest] [1/1]"));
}

#endif  // OZM_STANDIN_FULL_PATH
