/*
 * Runs a NodeListController against a scripted in-memory backend and checks the list, selection,
 * redraw count and toasts that result. Each test fills the backend's fields with lists, latencies
 * or a failure, then drives a controller coroutine to its end with runTask; the fake reads those
 * fields when it is called, so they must be set before the call. The fixture's select and toast
 * callbacks append to selected and toasts, which is where a test reads what the controller asked
 * for and told the user. Where two operations must overlap, an AwaitLatch keeps the backend's
 * coroutine suspended until the test sets it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QCoroSignal>

#include "common/TestSupport.h"
#include "backend/provider/AirportService.h"
#include "foundation/AwaitLatch.h"
#include "foundation/ServiceSlot.h"
#include "foundation/Clock.h"
#include "shell/kit/DisplayName.h"
#include "shell/window/NodeListController.h"
#include "subscription/SubscriptionError.h"

namespace {

ServerNode listNode(const QString& name, const QString& address, int port = 443)
{
    ServerNode n;
    n.name = name;
    n.address = address;
    n.port = port;
    return n;
}

// Checks the latch before awaiting, because a signal that has already fired would not come again
// and the coroutine would stay suspended. The latch is borrowed and must outlive the wait.
QCoro::Task<void> passListLatch(AwaitLatch* latch)
{
    if (!latch->isSet())
        co_await qCoro(latch, &AwaitLatch::fired);
}

// Scripted backend: the lists, flags and latencies are inputs, the integers count calls. A test
// that needs other behaviour overrides a single method in a local subclass and keeps the rest.
class FakeNodes : public NodeListBackend {
public:
    QList<ServerNode> cached;
    bool expired = false;
    // Handed out by fetchNodes, while cached is handed out by fastLoadNodes; giving them different
    // contents shows which path filled the list.
    QList<ServerNode> fresh;
    bool fetchThrows = false;
    std::exception_ptr failure;  // thrown by every load when set
    int clears = 0;
    int fetches = 0;
    int fastLoads = 0;
    int tests = 0;
    // Not owned. While null, testBatch runs through without suspending; otherwise it stops before
    // the first report until the latch is set.
    AwaitLatch* testGate = nullptr;
    QMap<QString, int> latencies;  // by name; absent = not measurable, reported as -1 as the latency test does
    // Runs after each single report, so a test can move the clock or read the redraw count in the
    // middle of a latency test.
    std::function<void()> betweenReports;
    std::optional<subscriptionContent::ReadingOutcome> outcome;  // of the next reading, taken once

    // The exchange leaves nullopt behind, so a second call yields nothing until a test sets
    // another outcome.
    std::optional<subscriptionContent::ReadingOutcome> takeOutcome() override { return std::exchange(outcome, std::nullopt); }

    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
    {
        // Counted before the failure is thrown, so failed loads are in the number too; the retry
        // test relies on that to see how many attempts were made.
        ++fastLoads;
        if (failure)
            std::rethrow_exception(failure);
        // The optional is engaged even when cached is empty. Copying the QList shares its buffer
        // instead of duplicating the nodes, which the sharing test depends on.
        co_return std::pair<std::optional<QList<ServerNode>>, bool>(cached, expired);
    }
    QCoro::Task<QList<ServerNode>> fetchNodes(bool) override
    {
        ++fetches;
        if (failure)
            std::rethrow_exception(failure);
        // Affects fetches alone, so a cached load still succeeds while this is set. A set failure
        // is thrown first and hides this one.
        if (fetchThrows)
            throw std::runtime_error("subscription unreachable");
        co_return fresh;
    }
    QCoro::Task<void> clearCache() override
    {
        ++clears;
        co_return;
    }
    // Takes the list by value, so a list replaced while the coroutine is suspended does not
    // disturb the loop. Nodes are reported in list order.
    QCoro::Task<void> testBatch(QList<ServerNode> nodes, std::function<void(const ServerNode&, int)> progress) override
    {
        ++tests;
        if (testGate)
            co_await passListLatch(testGate);
        for (const ServerNode& n : nodes) {
            progress(n, latencies.value(n.name, -1));
            if (betweenReports)
                betweenReports();
        }
    }
};

// The controller is declared last because it is built from backend and from callbacks that write
// to the other members: they must exist before it and are destroyed after it.
struct NodeFixture : ::testing::Test {
    FakeClock clock;
    FakeNodes backend;
    QStringList selected;
    // What the select callback answers. The callback records the name before answering, so
    // selected lists what was asked for, even when the answer is Busy or NotListed.
    NodeListController::SelectOutcome selectOutcome = NodeListController::SelectOutcome::Selected;
    QList<std::pair<NodeListController::ToastKind, QString>> toasts;
    NodeListController c{backend, [this](const ServerNode& n) {
                             selected << n.name;
                             return selectOutcome;
                         },
                         [this](NodeListController::ToastKind k, const QString& t) { toasts.append({k, t}); }};
};

}  // namespace

TEST_F(NodeFixture, AnExpiredCacheShowsAtOnceThenTheSilentRefreshFollowsTheSelection)
{
    backend.cached = {listNode("A", "a.example"), listNode("B", "b.example")};
    backend.expired = true;
    // Both order and names differ from the cached list, so a selection followed by row would land
    // on B2 and one followed by name would find nothing; address and port lead to A2.
    backend.fresh = {listNode("B2", "b.example"), listNode("A2", "a.example")};
    c.setSelectedNode(backend.cached[0]);
    ASSERT_TRUE(runTask(c.loadNodes()));
    // The refresh goes on after loadNodes has returned. The fetch count is part of the condition
    // because the flag alone is also false before a refresh has begun.
    EXPECT_TRUE(waitUntil([&] { return !c.isBackgroundRefreshing() && backend.fetches == 1; }));
    ASSERT_TRUE(c.nodes());
    EXPECT_EQ(c.nodes()->first().name, "B2");
    EXPECT_EQ(c.selectedNode()->name, "A2");  // same address and port

    backend.fresh = {};  // an empty refresh keeps the list
    runTask(c.backgroundRefresh());
    EXPECT_EQ(c.count(), 2);
}

TEST_F(NodeFixture, ALoadedListSharesTheSubscriptionsNodesInsteadOfCopyingThem)
{
    backend.cached = {listNode("A", "a.example"), listNode("B", "b.example")};
    ASSERT_TRUE(runTask(c.loadNodes()));
    ASSERT_TRUE(c.nodes());
    EXPECT_EQ(c.selectedNode()->name, "A");  // the first node is selected without copying the list
    // Equal pointers mean that both lists use one buffer; a detached copy with the same contents
    // would fail here.
    EXPECT_EQ(c.nodes()->constData(), std::as_const(backend.cached).constData());

    // This local keeps its own hold on the buffer, so writing a latency into the controller's list
    // has to detach it first. That is what leaves the value here unset.
    const QList<ServerNode> fresh{listNode("C", "c.example")};
    backend.fresh = fresh;  // handed out by the fake's own copy, which shares these nodes
    ASSERT_TRUE(runTask(c.loadNodes(true)));
    EXPECT_EQ(c.nodes()->constData(), fresh.constData());

    // A latency result changes the shown list, not the subscription's.
    backend.latencies = {{"C", 42}};
    runTask(c.runLatencyTest());
    EXPECT_EQ(c.nodes()->constFirst().latencyMs, 42);
    EXPECT_FALSE(fresh.constFirst().latencyMs.has_value());
}

TEST_F(NodeFixture, AForcedLoadEmptiesTheCacheAndAFailedRefreshSaysSo)
{
    backend.fresh = {listNode("A", "a.example")};
    runTask(c.refreshNodes());
    EXPECT_EQ(backend.clears, 1);
    EXPECT_EQ(c.selectedNode()->name, "A");
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].first, NodeListController::Success);

    backend.fetchThrows = true;
    runTask(c.refreshNodes());
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].first, NodeListController::Error);
    // The raw failure is for the log: without an explainer the toast says only that the refresh failed.
    EXPECT_EQ(toasts[1].second, "Refresh failed");
    EXPECT_EQ(c.count(), 1);  // the old list stays
    EXPECT_FALSE(c.isLoadingNodes());

    // With one, the reason as a user reads it follows.
    QString explainedFrom;
    // Rethrowing is how the explainer reads the original exception. Keeping its text apart from
    // the returned sentence shows that the raw message reaches the explainer but not the toast.
    c.setExplainer([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            explainedFrom = QString::fromUtf8(e.what());
        }
        return QStringLiteral("Couldn't reach the service");
    });
    // fetchThrows is still set, so this refresh fails as the previous one did and only the added
    // explainer changes the toast.
    runTask(c.refreshNodes());
    ASSERT_EQ(toasts.size(), 3);
    EXPECT_EQ(toasts[2].second, "Refresh failed: Couldn't reach the service");
    EXPECT_TRUE(explainedFrom.contains("subscription unreachable")) << explainedFrom.toStdString();
}

TEST_F(NodeFixture, LatencyTestRedrawsAtMostFiveTimesASecond)
{
    QList<ServerNode> many;
    for (int i = 0; i < 50; ++i) {
        many << listNode(QString::number(i), QStringLiteral("n%1.example").arg(i));
        backend.latencies.insert(QString::number(i), 100 + i);
    }
    backend.cached = many;
    runTask(c.loadNodes());
    backend.betweenReports = [&] { clock.advanceMs(20); };  // 50 reports over one second
    // Read after the load, so that the load's own redraws are not counted.
    const int before = c.redraws();
    runTask(c.runLatencyTest());
    const int during = c.redraws() - before;
    EXPECT_LE(during, 2 + 6);  // start and end, plus at most one per 200 ms
    // Start, end and at least one redraw in between: saving everything up for the end would give
    // 2.
    EXPECT_GE(during, 3);
    // Node 7 was reported as 100 + 7. Holding back redraws must not drop results.
    EXPECT_EQ(c.nodes()->at(7).latencyMs, 107);
    EXPECT_EQ(toasts.last().first, NodeListController::Success);
    EXPECT_FALSE(c.isTestingLatency());
}

TEST_F(NodeFixture, SmartConnectUsesAMeasuredNodeOrMeasuresFirst)
{
    backend.cached = {listNode("Slow", "s.example"), listNode("Fast", "f.example")};
    runTask(c.loadNodes());
    // With no latencies set, both nodes report -1, which does not count as measured. The next call
    // therefore has to test again, which brings the count to 2.
    runTask(c.smartConnect());  // nothing measurable
    EXPECT_EQ(backend.tests, 1);
    EXPECT_TRUE(selected.isEmpty());
    EXPECT_EQ(toasts.last().first, NodeListController::Warning);

    backend.latencies = {{"Slow", 300}, {"Fast", 40}};
    runTask(c.smartConnect());
    EXPECT_EQ(backend.tests, 2);
    // 40 is below 300, so the second row wins over the first.
    EXPECT_EQ(selected, QStringList{"Fast"});
    EXPECT_EQ(toasts.last().second, "Smart Connect: Fast (40ms)");

    runTask(c.smartConnect());  // measured now: no new test
    EXPECT_EQ(backend.tests, 2);
}

TEST_F(NodeFixture, SmartConnectNamesANodeOnlyWhenTheSelectionTookIt)
{
    backend.cached = {listNode("Slow", "s.example"), listNode("Fast", "f.example")};
    // Only the first case finds the nodes unmeasured and runs a latency test; the other two reuse
    // its results.
    backend.latencies = {{"Slow", 300}, {"Fast", 40}};
    runTask(c.loadNodes());
    struct Case {
        NodeListController::SelectOutcome outcome;
        NodeListController::ToastKind kind;
        QString toast;
    };
    const Case cases[] = {
        {NodeListController::SelectOutcome::Busy, NodeListController::Warning,
         "Smart Connect did not switch to Fast: the connection is changing. Try again when it has finished."},
        {NodeListController::SelectOutcome::NotListed, NodeListController::Warning,
         "Smart Connect did not switch to Fast: the node is no longer in the list."},
        {NodeListController::SelectOutcome::Selected, NodeListController::Success, "Smart Connect: Fast (40ms)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.toast.toStdString());
        selectOutcome = k.outcome;
        // Each case has to be judged by its own toasts, not by those left from the case before.
        toasts.clear();
        runTask(c.smartConnect());
        ASSERT_FALSE(toasts.isEmpty());
        EXPECT_EQ(toasts.last().first, k.kind);
        EXPECT_EQ(toasts.last().second, k.toast);
        // Looks at every toast of the run, not just the last: the Busy case also measures first,
        // and that step must not announce a success when no switch follows.
        for (const auto& t : toasts)
            EXPECT_FALSE(k.kind != NodeListController::Success && t.first == NodeListController::Success) << t.second.toStdString();
    }
}

// The node's name is outside text: every toast shows it as the tiles do, its direction controls taken out and
// cut to what a tile holds, whatever smart connect's outcome.
TEST_F(NodeFixture, SmartConnectsToastsShowTheNodesNameThroughTheDisplayRule)
{
    // The leading character makes the text after it run right to left, so that "gnp.exe" would
    // read as "exe.png". With 1 + 7 + 300 = 308 characters the name is also too long to be shown
    // whole.
    const QString hostile = QChar(0x202E) + QStringLiteral("gnp.exe") + QString(300, QLatin1Char('A'));
    backend.cached = {listNode("Slow", "s.example"), listNode(hostile, "f.example")};
    // Keyed by the raw name, because the fake looks latencies up by the node's own name, not by
    // the displayed one.
    backend.latencies = {{"Slow", 300}, {hostile, 40}};
    runTask(c.loadNodes());
    for (const auto outcome : {NodeListController::SelectOutcome::Busy, NodeListController::SelectOutcome::NotListed,
                               NodeListController::SelectOutcome::Selected}) {
        selectOutcome = outcome;
        toasts.clear();
        runTask(c.smartConnect());
        ASSERT_FALSE(toasts.isEmpty());
        const QString shown = toasts.last().second;
        SCOPED_TRACE(shown.toStdString());
        EXPECT_TRUE(shown.contains(DisplayName::forTile(hostile)));
        EXPECT_FALSE(shown.contains(QChar(0x202E)));
        // The name alone has 308 characters, so staying under 200 requires the cut.
        EXPECT_LT(shown.size(), 200);
    }
}

TEST_F(NodeFixture, SmartConnectDuringARunningTestWaitsForIt)
{
    backend.cached = {listNode("A", "a.example")};
    backend.latencies = {{"A", 80}};
    runTask(c.loadNodes());
    AwaitLatch gate;
    backend.testGate = &gate;
    // A QCoro task starts running when it is called, so the test is already suspended at the gate
    // when the next line looks. The task is kept in order to be finished later.
    auto test = c.runLatencyTest();
    ASSERT_TRUE(c.isTestingLatency());
    auto smart = c.smartConnect();
    EXPECT_TRUE(selected.isEmpty());
    // Opened only after smartConnect has started, so that it meets a test in progress. One test in
    // total then shows that it used that test's result and did not begin its own.
    gate.set();
    runTask(std::move(test));
    runTask(std::move(smart));
    EXPECT_EQ(backend.tests, 1);
    EXPECT_EQ(selected, QStringList{"A"});
}

TEST_F(NodeFixture, ALoadWhileOneRunsDoesNothing)
{
    AwaitLatch gate;
    // Holds the first load open at the gate, so that a second one can be started while it runs.
    struct Slow : FakeNodes {
        AwaitLatch* gate = nullptr;
        QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
        {
            co_await passListLatch(gate);
            co_return std::pair<std::optional<QList<ServerNode>>, bool>(QList<ServerNode>{listNode("A", "a")}, false);
        }
    } slow;
    slow.gate = &gate;
    // The select callback can be empty: loading picks a selected node without calling it, and
    // nothing here connects.
    NodeListController cc(slow, {}, [](NodeListController::ToastKind, const QString&) {});
    auto first = cc.loadNodes();
    // The gate is still closed, so this returns only because the second load gives up with false;
    // one that waited for the first would not finish here.
    EXPECT_FALSE(runTask(cc.loadNodes()));
    gate.set();
    EXPECT_TRUE(runTask(std::move(first)));
    EXPECT_EQ(cc.count(), 1);
}

TEST_F(NodeFixture, ALatencyResultReachesEveryNodeOfItsAddressPortAndNameOnly)
{
    // Two copies of one node (subscriptions repeat entries), and neighbours that differ in one part each.
    struct FirstOnly : FakeNodes {
        // Reports the first listed node and one that is not in the list. Every other row can get a
        // value only by matching the first.
        QCoro::Task<void> testBatch(QList<ServerNode> nodes, std::function<void(const ServerNode&, int)> progress) override
        {
            progress(nodes.at(0), 70);
            progress(listNode("Gone", "gone.example"), 5);  // a node no longer listed changes nothing
            co_return;
        }
    } first;
    first.cached = {listNode("A", "a.example"), listNode("A", "a.example", 8443), listNode("B", "a.example"),
                    listNode("A", "a.example"), listNode("A", "b.example")};
    NodeListController cc(first, {}, [](NodeListController::ToastKind, const QString&) {});
    runTask(cc.loadNodes());
    runTask(cc.runLatencyTest());
    QList<std::optional<int>> got;
    for (const ServerNode& n : *cc.nodes())
        got << n.latencyMs;
    // Rows 0 and 3 are the same node and both get 70. Row 1 differs in port, row 2 in name and row
    // 4 in address, so they stay unmeasured, and the 5 for the unlisted node appears nowhere.
    EXPECT_EQ(got, (QList<std::optional<int>>{70, std::nullopt, std::nullopt, 70, std::nullopt}));
}

TEST_F(NodeFixture, LatencyResultsAfterTheListChangedReachTheNewList)
{
    backend.cached = {listNode("A", "a.example"), listNode("B", "b.example")};
    backend.latencies = {{"A", 30}, {"B", 60}};
    runTask(c.loadNodes());
    runTask(c.runLatencyTest());
    // The refreshed list holds B first and a new C: the next test's results find B at its new row.
    backend.fresh = {listNode("B", "b.example"), listNode("C", "c.example")};
    // B's value changes from 60 to 90, so a number carried over from the first test cannot pass
    // for a new result. Using B's old row 1 would put 90 on C.
    backend.latencies = {{"B", 90}, {"C", 15}};
    runTask(c.backgroundRefresh());
    runTask(c.runLatencyTest());
    ASSERT_EQ(c.count(), 2);
    EXPECT_EQ(c.nodes()->at(0).latencyMs, 90);
    EXPECT_EQ(c.nodes()->at(1).latencyMs, 15);
}

TEST_F(NodeFixture, TheFirstLatencyResultDrawsAtOnce)
{
    backend.cached = {listNode("A", "a.example"), listNode("B", "b.example")};
    backend.latencies = {{"A", 80}, {"B", 90}};
    runTask(c.loadNodes());
    const int before = c.redraws();
    std::optional<int> afterFirst;
    backend.betweenReports = [&] {
        // Taken once, after A's report and before B's, so the second result cannot blur the count.
        if (!afterFirst)
            afterFirst = c.redraws();
    };
    runTask(c.runLatencyTest());  // the clock stands still: only the first result may draw
    ASSERT_TRUE(afterFirst);
    EXPECT_EQ(*afterFirst - before, 2);  // the test's start, then the first result
    EXPECT_EQ(c.redraws() - before, 3);  // and the end
}

TEST_F(NodeFixture, SmartConnectsToastShowsTheLatencyTheTileShows)
{
    AirportConfig config;
    config.airportId = "AIRPORT_TEST";
    config.features.latencyMultiplier = 1.5;
    // The configuration belongs to a shared service, not to the fixture, so it is reset at the
    // end; otherwise the multiplier would also change the latencies in other tests' toasts.
    AirportService::instance().applyConfig(config);
    backend.cached = {listNode("Slow", "s.example"), listNode("Fast", "f.example")};
    // 41 times 1.5 is 61.5, a value whose rounding shows: truncation would give 61.
    backend.latencies = {{"Slow", 300}, {"Fast", 41}};
    runTask(c.loadNodes());
    runTask(c.smartConnect());
    EXPECT_EQ(selected, QStringList{"Fast"});
    EXPECT_EQ(toasts.last().second, "Smart Connect: Fast (62ms)");  // 61.5 rounds away from zero
    ServiceSlot<AirportService>::reset();
}

TEST_F(NodeFixture, AFailedSubscriptionIsToldOnceByItsKindAtStartInTheBackgroundAndOnRefresh)
{
    using Reason = SubscriptionError::Reason;
    NodeListLabels labels;
    labels.refreshFailed = "Refresh failed";
    labels.subscriptionTooLarge = "too large";
    labels.subscriptionCutShort = "cut short";
    labels.subscriptionTimedOut = "timed out";
    labels.subscriptionWrongType = "wrong type";
    labels.subscriptionUnavailable = "unavailable";
    c.setLabels(labels);
    c.setExplainer([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::runtime_error& e) {
            return QStringLiteral("backend said: ") + QString::fromUtf8(e.what());
        } catch (...) {
        }
        // None of the expected texts contains this, so it would show up if the explainer were
        // asked about anything but the refusal's cause.
        return QStringLiteral("explained");
    });
    // The message holds "Exception" and "detail" on purpose: the check at the end of each case
    // looks for these words to prove that the raw text stays out of the toasts.
    const auto failing = [](Reason reason, std::exception_ptr cause = nullptr) {
        return std::make_exception_ptr(SubscriptionError(reason, "Failed to fetch nodes: Exception: detail", cause));
    };
    // The cause inside the refusal is what gets explained. The network case passes no cause and
    // falls back to the label for an unavailable subscription.
    const std::exception_ptr refusal = std::make_exception_ptr(std::runtime_error("plan expired"));
    const std::pair<std::exception_ptr, QString> cases[] = {
        {failing(Reason::tooLarge), "too large"},
        {failing(Reason::cutShort), "cut short"},
        {failing(Reason::timedOut), "timed out"},
        {failing(Reason::wrongType), "wrong type"},
        {failing(Reason::unavailable), "unavailable"},
        {failing(Reason::refused, refusal), "backend said: plan expired"},
        {failing(Reason::network), "unavailable"},  // no cause to explain
    };
    // One controller serves all the cases. Every load fails, so its list stays empty and each case
    // again starts with nothing to show.
    for (const auto& [failure, shown] : cases) {
        SCOPED_TRACE(shown.toStdString());
        backend.failure = failure;
        toasts.clear();
        // The first load at sign-in tells it by itself, as an error, and once.
        EXPECT_FALSE(runTask(c.loadNodes()));
        ASSERT_EQ(toasts.size(), 1);
        EXPECT_EQ(toasts[0].first, NodeListController::Error);
        EXPECT_EQ(toasts[0].second, shown);
        // So does a refresh in the background with no list to fall back on.
        runTask(c.backgroundRefresh());
        ASSERT_EQ(toasts.size(), 2);
        EXPECT_EQ(toasts[1].second, shown);
        // A refresh the user asked for says it once, after its own label.
        runTask(c.refreshNodes());
        ASSERT_EQ(toasts.size(), 3);
        EXPECT_EQ(toasts[2].second, "Refresh failed: " + shown);
        for (const auto& [kind, text] : toasts)
            EXPECT_FALSE(text.contains("Exception") || text.contains("detail")) << text.toStdString();
    }
}

// What a reading left out is told once, in the interface's words: at the first load, in place of a refresh's
// own line, and never again for the same reading.
TEST_F(NodeFixture, EachReadingTellsOnceHowManyEntriesItSkippedAndWhy)
{
    // Placed first, where picking simply the first row would select it.
    ServerNode unusable = listNode("Socks", "s.example");
    unusable.problem = NodeProblem::unknownProtocol;
    backend.cached = {unusable, listNode("A", "a.example")};
    // The counts after the first add up to 2 + 1 + 1 + 1 + 0 = 5 skipped. The toast puts two of
    // the ones together as unsupported protocol and leaves out the group that is zero.
    backend.outcome = subscriptionContent::ReadingOutcome{1, 2, 1, 1, 1, 0, false};
    ASSERT_TRUE(runTask(c.loadNodes()));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].first, NodeListController::Warning);
    EXPECT_EQ(toasts[0].second,
              "Servers ready: 1; skipped: 5 (unreadable: 2, unsupported protocol: 2, unusable settings: 1)");
    EXPECT_EQ(c.selectedNode()->name, "A") << "a node that cannot be connected is never the one selected";

    // The fake gave its outcome away on the first load, so this one gets none and adds no toast.
    ASSERT_TRUE(runTask(c.loadNodes()));  // the same reading, served again
    EXPECT_EQ(toasts.size(), 1);

    backend.fresh = {listNode("A", "a.example")};
    backend.outcome = subscriptionContent::ReadingOutcome{1, 0, 0, 0, 0, 1, false};
    // A refresh that succeeds but skipped something gives this warning in place of its success
    // line, so the count grows by one, not two.
    runTask(c.refreshNodes());
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].first, NodeListController::Warning);
    EXPECT_EQ(toasts[1].second, "Servers ready: 1; skipped: 1 (needing an unsupported feature: 1)");

    backend.fresh = {};
    // With the last flag set and nothing counted, the toast says that the reading as a whole
    // failed instead of listing zeros.
    backend.outcome = subscriptionContent::ReadingOutcome{0, 0, 0, 0, 0, 0, true};
    runTask(c.refreshNodes());
    ASSERT_EQ(toasts.size(), 3);
    EXPECT_EQ(toasts[2].second, "The subscription could not be read");

    backend.fresh = {listNode("A", "a.example")};
    backend.outcome = subscriptionContent::ReadingOutcome{1, 0, 0, 0, 0, 0, false};  // nothing left out
    runTask(c.refreshNodes());
    ASSERT_EQ(toasts.size(), 4);
    EXPECT_EQ(toasts[3].first, NodeListController::Success);
}

TEST_F(NodeFixture, SmartConnectNeverPicksANodeThatCannotBeConnected)
{
    ServerNode unusable = listNode("Fastest", "f.example");
    unusable.problem = NodeProblem::optionNotCarried;
    backend.cached = {unusable, listNode("Slow", "s.example")};
    // On latency alone 5 would beat 300, so only the node's problem can keep it from being picked.
    backend.latencies = {{"Fastest", 5}, {"Slow", 300}};
    runTask(c.loadNodes());
    runTask(c.smartConnect());
    EXPECT_EQ(selected, QStringList{"Slow"});
}

// A first load that failed for the network is tried again on the refresh back-off (30 s, then 60 s...), without
// a tap, and the empty list says why meanwhile; one a retry cannot mend waits for the user.
TEST_F(NodeFixture, AFirstLoadThatFailedForTheNetworkIsTriedAgainOnItsOwn)
{
    // The scale applies to the whole process, so the old value is kept and put back for the tests
    // that follow.
    const double scale = Timing::scale();
    Timing::setScale(0.001);  // 30 s of back-off last 30 ms
    using Reason = SubscriptionError::Reason;
    struct Case {
        Reason reason;
        bool retries;
    };
    for (const Case k : {Case{Reason::network, true}, Case{Reason::timedOut, true}, Case{Reason::unavailable, true},
                         Case{Reason::tooLarge, false}, Case{Reason::wrongType, false}}) {
        SCOPED_TRACE(int(k.reason));
        // Backend, toasts and controller are new for each case, so no list or pending retry
        // carries over. The controller comes last because it uses the other two.
        FakeNodes nodes;
        QList<std::pair<NodeListController::ToastKind, QString>> told;
        NodeListController list(nodes, [](const ServerNode&) { return NodeListController::SelectOutcome::Selected; },
                                [&](NodeListController::ToastKind kind, const QString& t) { told.append({kind, t}); });
        nodes.failure = std::make_exception_ptr(SubscriptionError(k.reason, "Failed to fetch nodes"));
        EXPECT_FALSE(runTask(list.loadNodes()));
        EXPECT_EQ(list.count(), 0);
        EXPECT_FALSE(list.emptyReason().isEmpty());
        EXPECT_EQ(told.size(), 1);
        EXPECT_EQ(list.isRetryScheduled(), k.retries);
        if (k.retries) {
            // The first retry fails too (still partitioned), the next one finds the network back.
            ASSERT_TRUE(waitUntil([&] { return nodes.fastLoads == 2 && !list.isLoadingNodes() && list.isRetryScheduled(); },
                                  std::chrono::seconds(5)));
            nodes.failure = nullptr;
            nodes.cached = {listNode("A", "a.example")};
            EXPECT_TRUE(waitUntil([&] { return list.count() == 1; }, std::chrono::seconds(5)));
            EXPECT_TRUE(list.emptyReason().isEmpty());
            EXPECT_FALSE(list.isRetryScheduled());
            EXPECT_EQ(told.size(), 1) << "a retry's failure is not toasted again";
        } else {
            nodes.failure = nullptr;
            nodes.cached = {listNode("A", "a.example")};
            // The backend would answer now, and 80 ms is well past the 30 ms of the first
            // back-off, so a retry would have filled the list by then. A count of 0 shows that
            // none was scheduled.
            spinFor(std::chrono::milliseconds(80));
            EXPECT_EQ(list.count(), 0);
        }
    }
    Timing::setScale(scale);
}
