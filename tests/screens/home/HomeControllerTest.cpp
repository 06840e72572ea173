/*
 * Drives the home page's state object over a real shell whose connection and node backends are
 * controlled by the fixture. A test usually loads nodes, attaches the shell, acts as the screen
 * would and then compares three places: what the page shows, what the backend was asked to do and
 * what SettingsService holds. Saves, connects and the rows of large lists finish later, so results
 * are awaited with waitUntil, and a latch can hold a connect open while other things happen. Some
 * tests also swap the clock or the last step of file saving.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "HomeFixture.h"
#include "foundation/AtomicFile.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTask.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "screens/home/ConnectionHistoryController.h"
#include "shell/kit/ToastCenter.h"
#include "screens/home/HomePageState.h"
#include "subscription/CompactOutbound.h"

using hometest::node;

namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class HomeControllerTest : public hometest::ShellFixture {};

}  // namespace

// The query is set on the shell before the page exists, so the page has to pick it up when it is
// attached. "tok" matches two of the three names regardless of case.
TEST_F(HomeControllerTest, TheSearchFieldStartsWithTheQueryThatFiltersTheList)
{
    load({node("Tokyo"), node("Osaka", "10.0.0.2"), node("Tokyo 2", "10.0.0.3")});
    shell->setNodeSearchQuery("tok");
    HomePageState home;
    home.setShell(shell.get());
    EXPECT_EQ(home.searchText(), "tok");
    EXPECT_EQ(home.nodes()->rowCount(), 2);
    EXPECT_EQ(home.nodeCount(), 3);  // the header counts every node
}

TEST_F(HomeControllerTest, OnlyTheLastTextTypedWithinTheDebounceReachesTheShell)
{
    load({node("Tokyo"), node("Osaka", "10.0.0.2")});
    HomePageState home;
    home.setShell(shell.get());
    QStringList seen;
    // The shell also signals changes that have nothing to do with the search, so a query is
    // recorded only when it differs from the last one recorded.
    QObject::connect(shell.get(), &RootShellNewState::changed, [&] {
        if (seen.isEmpty() || seen.last() != shell->searchQuery())
            seen << shell->searchQuery();
    });
    home.setSearchText("o");
    home.setSearchText("os");
    home.setSearchText("osa");
    // The text is already in the field but has not reached the shell yet.
    EXPECT_TRUE(home.searchPending());
    ASSERT_TRUE(waitUntil([&] { return shell->searchQuery() == "osa"; }));
    // Exactly one entry: neither "o" nor "os" got through on the way to "osa".
    EXPECT_EQ(seen, QStringList{"osa"});
    EXPECT_EQ(home.nodes()->rowCount(), 1);
}

// Selecting a node selects it, saves it as last used and connects to it. All three have to be
// refused together while a connect runs, or the screen would name a node other than the one being
// connected.
TEST_F(HomeControllerTest, ANodeChosenWhileBusyIsNotCommitted)
{
    const QList<ServerNode> list{node("A"), node("B", "10.0.0.2")};
    load(list);
    HomePageState home;
    home.setShell(shell.get());
    // The backend's connect waits on this latch until gate.set(), which keeps the connection busy
    // for as long as the test needs.
    AwaitLatch gate;
    connectionBackend.connectGate = &gate;
    home.selectNode(outboundTagForNode(list[0]));
    ASSERT_TRUE(connection->isBusy());
    EXPECT_TRUE(home.isConnecting());
    EXPECT_EQ(home.connectLabel(), "Connecting");

    // Chosen while the first switch runs: neither the selection nor the last-used node moves.
    home.selectNode(outboundTagForNode(list[1]));
    EXPECT_EQ(nodeList->selectedNode()->name, "A");
    // The last-used node is saved on the saving worker: the first choice lands, the second never follows it.
    ASSERT_TRUE(waitUntil([] { return SettingsService::instance().lastUsedNode().value_or("") == "A"; }));
    // That something does not happen cannot be waited for with a condition, so a wrongly started
    // save is given 50 ms to show itself.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(SettingsService::instance().lastUsedNode().value_or(""), "A");
    // The backend was asked for A alone; B was not queued behind it either.
    EXPECT_EQ(connectionBackend.connectedNames(), QStringList{"A"});

    gate.set();
    ASSERT_TRUE(waitUntil([&] { return !connection->isBusy(); }));
    EXPECT_TRUE(home.isConnected());
    EXPECT_EQ(home.connectLabel(), "Disconnect VPN");
    EXPECT_EQ(home.selectedNodeName(), "A");
    EXPECT_TRUE(home.nodes()->data(home.nodes()->index(0), HomeNodeModel::ActiveRole).toBool());

    // Once idle the choice goes through.
    home.selectNode(outboundTagForNode(list[1]));
    ASSERT_TRUE(waitUntil([&] { return !connection->isBusy() && connection->selectedNodeName() == "B"; }));
    EXPECT_EQ(SettingsService::instance().lastUsedNode().value_or(""), "B");
}

TEST_F(HomeControllerTest, LatencyResultsReachTheListWithoutRebuildingIt)
{
    load({node("A"), node("B", "10.0.0.2"), node("C", "10.0.0.3")});
    HomePageState home;
    home.setShell(shell.get());
    // Counts how often the whole model was reset. A reset makes a view drop its rows and build
    // them again, so results have to arrive as changes to existing rows and leave this number
    // alone.
    const int resets = home.nodes()->resets();
    runTask(nodeList->runLatencyTest());
    EXPECT_EQ(home.nodes()->resets(), resets);
    EXPECT_TRUE(home.nodes()->data(home.nodes()->index(2), HomeNodeModel::HasLatencyRole).toBool());
    // The fixture's backend answers 50 + 10 * row, so row 2 has 70.
    EXPECT_EQ(home.nodes()->data(home.nodes()->index(2), HomeNodeModel::LatencyRole).toInt(), 70);

    const QString tag = home.nodes()->tagAt(1);
    // The first figure is the upload, the second the download, both in bytes per second: 1024 is 1
    // KB and 1048576 is 1.0 MB.
    notifyRates({{tag, TagRate{1024, 1048576}}});
    EXPECT_EQ(home.nodes()->data(home.nodes()->index(1), HomeNodeModel::RateTextRole).toString(), "↑1 KB/s  ↓1.0 MB/s");
    EXPECT_EQ(home.nodes()->resets(), resets);
}

// Counts the signals of a long latency test while a hand-moved clock advances one millisecond per
// result. That makes the number of redraws depend on the results and not on the speed of the
// machine.
TEST_F(HomeControllerTest, DuringALatencyTestOnlyTheMeasuredRowsChangeAndEveryResultLands)
{
    FakeClock clock;
    QList<ServerNode> many;
    constexpr int kNodes = 3000;
    // Dividing by 250 and taking the remainder gives each node an address of its own with a valid
    // last part; number 2999 becomes 10.1.11.249.
    for (int i = 0; i < kNodes; ++i)
        many << node(QStringLiteral("N%1").arg(i), QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250));
    load(many);
    HomePageState home;
    home.setShell(shell.get());
    ASSERT_TRUE(waitUntil([&] { return !home.isPreparingRows(); }));  // a list this large gets its rows from a worker
    HomeNodeModel& model = *home.nodes();
    ASSERT_EQ(model.rowCount(), kNodes);
    const int resets = model.resets();
    // The number of results finished so far. It goes up after each report, so while a result is
    // being delivered it equals the row of that result.
    int reported = 0;
    int rowsChanged = 0;
    int changes = 0;
    bool pastTheLastReport = false;
    QSet<int> seen;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                         // Signals for other roles do not count, and neither does what comes after
                         // the last report, when the end of the test may touch rows that were
                         // counted already.
                         if (pastTheLastReport || !roles.contains(HomeNodeModel::LatencyRole))
                             return;
                         ++changes;
                         for (int row = from.row(); row <= to.row(); ++row) {
                             // Only rows already measured (the one being reported included), each once.
                             EXPECT_LE(row, reported);
                             EXPECT_FALSE(seen.contains(row)) << row;
                             seen.insert(row);
                             ++rowsChanged;
                         }
                     });
    // A result every millisecond: three seconds of results, drawn five times a second.
    nodesBackend.betweenReports = [&] {
        ++reported;
        clock.advanceMs(1);
        if (reported == kNodes)
            pastTheLastReport = true;
    };
    runTask(nodeList->runLatencyTest());
    EXPECT_EQ(model.resets(), resets);
    // At five redraws a second one comes every 200 ms, which is 200 results here. At most that
    // many can still be waiting after the last counted redraw, so at least 2800 rows must have
    // been signalled.
    EXPECT_GE(rowsChanged, kNodes - 200);  // all but what came after the last redraw of the test
    // Three seconds at five redraws make 15, with 2 to spare for the start and the end.
    EXPECT_LE(changes, 3 * 5 + 2);        // a range of rows a redraw, not a signal a result
    // Signals may be bundled but no result may be lost, so in the end every row is compared with
    // 50 + 10 * row.
    for (int row = 0; row < kNodes; ++row)
        ASSERT_EQ(model.data(model.index(row), HomeNodeModel::LatencyRole).toInt(), 50 + 10 * row) << row;
}

TEST_F(HomeControllerTest, ALargeListGetsItsRowsFromAWorkerAndKeepsWhatChangedMeanwhile)
{
    // Builds a list 500 nodes above the limit from which rows are made on a worker, so that path
    // is taken for certain. The prefix in the names tells the lists apart later.
    const auto list = [](const QString& prefix) {
        QList<ServerNode> out;
        for (int i = 0; i < int(HomePageState::kRowsOnWorkerNodes) + 500; ++i)
            out << node(prefix + QString::number(i), QStringLiteral("10.2.%1.%2").arg(i / 250).arg(i % 250));
        return out;
    };
    const QList<ServerNode> first = list("A");
    load(first);
    HomePageState home;
    HomeNodeModel& model = *home.nodes();
    home.setShell(shell.get());
    // The window goes on with the rows it had (none) while the worker makes the new ones.
    EXPECT_TRUE(home.isPreparingRows());
    EXPECT_EQ(model.rowCount(), 0);
    // The count comes from the node list itself and is right at once, while the rows are still on
    // their way.
    EXPECT_EQ(home.nodeCount(), int(first.size()));
    // Chosen before the rows land: the rows show it when they do.
    nodeList->setSelectedNode(first[42]);
    emit nodeList->changed();
    ASSERT_TRUE(waitUntil([&] { return !home.isPreparingRows(); }));
    ASSERT_EQ(model.rowCount(), int(first.size()));
    // Both ends of the list and the neighbours of the chosen row, so a selection that is one row
    // off would be noticed.
    for (int row : {0, 41, 42, 43, int(first.size()) - 1}) {
        EXPECT_EQ(model.data(model.index(row), HomeNodeModel::TagRole).toString(), outboundTagForNode(first[row])) << row;
        EXPECT_EQ(model.data(model.index(row), HomeNodeModel::NameRole).toString(), first[row].name) << row;
        EXPECT_EQ(model.data(model.index(row), HomeNodeModel::SelectedRole).toBool(), row == 42) << row;
    }
    const int resets = model.resets();
    // The same list again changes rows in place (nothing is prepared).
    emit nodeList->changed();
    EXPECT_FALSE(home.isPreparingRows());
    EXPECT_EQ(model.resets(), resets);

    // A list replaced before its rows landed: the rows are the last list's.
    const QList<ServerNode> second = list("B");
    const QList<ServerNode> third = list("C");
    nodesBackend.nodes = second;
    // The load itself is awaited but the rows made from it are not, so the next list can arrive
    // while these are still being prepared.
    runTask(nodeList->loadNodes(true));
    nodesBackend.nodes = third;
    runTask(nodeList->loadNodes(true));
    ASSERT_TRUE(waitUntil([&] { return !home.isPreparingRows(); }));
    ASSERT_EQ(model.rowCount(), int(third.size()));
    // All the lists have the same length, so the row count cannot tell which one won; the prefix
    // "C" does.
    EXPECT_EQ(model.data(model.index(7), HomeNodeModel::NameRole).toString(), "C7");
    EXPECT_EQ(model.data(model.index(int(third.size()) - 1), HomeNodeModel::NameRole).toString(),
              third.last().name);
}

// Until an account record is loaded the summary gives 500 GB with nothing used and no e-mail
// address, so the page has figures to draw from the start.
TEST_F(HomeControllerTest, AccountFiguresBeforeAndAfterTheFirstRecord)
{
    HomeAccountSummary before = HomeAccountSummary::of(*shell);
    EXPECT_EQ(before.totalGb, 500.0);
    EXPECT_EQ(before.usedGb, 0.0);
    EXPECT_FALSE(before.email.has_value());

    runTask(account->loadAllUserData());
    const HomeAccountSummary after = HomeAccountSummary::of(*shell);
    EXPECT_EQ(after.totalGb, 100.0);
    EXPECT_EQ(after.usedGb, 90.0);
    EXPECT_EQ(after.planName, "Basic");
    EXPECT_EQ(after.email.value_or(""), "a@b.test");
    EXPECT_DOUBLE_EQ(after.balance, 12.34);

    HomePageState home;
    home.setShell(shell.get());
    // 90 of 100 GB are used, which is enough for a traffic warning but not for a critical one.
    const QList<HomeAlert> alerts = home.alertList();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0].kind, HomeAlert::Traffic);
    EXPECT_FALSE(alerts[0].critical);
}

// No shell is attached, since size and accent come from HomeServices alone. The services are
// changed under a living page and the new values appear without any signal, so they are read on
// each call and not kept.
TEST_F(HomeControllerTest, BrandingDecidesSheetSizeAndAccent)
{
    HomePageState home;
    EXPECT_DOUBLE_EQ(home.collapsedSize(), 0.54);
    EXPECT_EQ(home.accentColor().rgba(), 0xFF10B981u);
    HomeServices::current().homeLayout = [] { return QStringLiteral("simple"); };
    HomeServices::current().accentColor = []() -> std::optional<QString> { return QStringLiteral("#3366FF"); };
    EXPECT_DOUBLE_EQ(home.collapsedSize(), 0.38);
    EXPECT_EQ(home.accentColor().rgba(), 0xFF3366FFu);
    // Text that is not a colour gives the same default as no setting at all.
    HomeServices::current().accentColor = []() -> std::optional<QString> { return QStringLiteral("teal-ish"); };
    EXPECT_EQ(home.accentColor().rgba(), 0xFF10B981u);
}

// A page can exist before its shell is attached. Its getters then answer as for an idle, empty
// connection, and the two actions have to return without doing anything.
TEST_F(HomeControllerTest, WithoutAShellEverythingIsQuiet)
{
    HomePageState home;
    EXPECT_FALSE(home.isConnected());
    EXPECT_EQ(home.connectLabel(), "Connect VPN");
    EXPECT_EQ(home.uploadRateText(), "0 B/s");
    EXPECT_EQ(home.uptimeText(), "00:00:00");
    EXPECT_EQ(home.nodes()->rowCount(), 0);
    home.toggleConnection();
    home.selectNode("x");
    EXPECT_TRUE(home.alertList().isEmpty());
}

TEST_F(HomeControllerTest, ChangingTheRouteModeWhileConnectedReconnectsInTheNewMode)
{
    const QList<ServerNode> list{node("A"), node("B", "10.0.0.2")};
    load(list);
    HomePageState home;
    home.setShell(shell.get());
    home.setGlobalMode(true);  // not connected: only stored
    EXPECT_TRUE(connectionBackend.connects.isEmpty());
    ASSERT_TRUE(waitUntil([] { return SettingsService::instance().isGlobalRouteMode(); }));
    EXPECT_TRUE(home.isGlobalMode());

    // Goes back to rule mode first, so the connect below starts there and the later switch is a
    // real change.
    home.setGlobalMode(false);
    ASSERT_TRUE(waitUntil([] { return !SettingsService::instance().isGlobalRouteMode(); }));
    // The second node is taken on purpose: when B appears again after the switch, the reconnect
    // kept the chosen node and did not fall back to the first of the list.
    home.selectNode(outboundTagForNode(list[1]));
    ASSERT_TRUE(waitUntil([&] { return home.isConnected() && !connection->isBusy(); }));
    EXPECT_EQ(connectionBackend.connectModes(), QList<RouteMode>{RouteMode::rule});

    home.setGlobalMode(true);
    // Waits for the second connect as well as for idle, because idle alone also describes the
    // moment before the switch.
    ASSERT_TRUE(waitUntil([&] { return connectionBackend.connects.size() == 2 && !connection->isBusy(); }));
    EXPECT_EQ(connectionBackend.connectedNames().last(), "B");
    EXPECT_EQ(connectionBackend.connectModes().last(), RouteMode::global);
    EXPECT_TRUE(home.isConnected());
    EXPECT_TRUE(connection->statusText().endsWith("(Global)")) << connection->statusText().toStdString();

    home.setGlobalMode(true);  // the mode it already has: nothing
    // Time for an unwanted third connect to appear, since its absence cannot be awaited.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(connectionBackend.connects.size(), 2);
}

// The engine reports "connected" before its connect returns, as the real one does: a mode chosen meanwhile
// was only stored, and the session is rebuilt in it once the connect is over.
TEST_F(HomeControllerTest, ARouteModeChosenWhileTheConnectRunsIsTheOneTheCoreRunsAfter)
{
    const QList<ServerNode> list{node("A")};
    load(list);
    HomePageState home;
    home.setShell(shell.get());
    AwaitLatch gate;
    connectionBackend.connectGate = &gate;
    home.selectNode(outboundTagForNode(list[0]));
    ASSERT_TRUE(connection->isBusy());
    home.setGlobalMode(true);
    ASSERT_TRUE(waitUntil([] { return SettingsService::instance().isGlobalRouteMode(); }));
    // One connect so far, still in the old mode: the new choice has been saved but does not
    // disturb the connect that is held at the latch.
    EXPECT_EQ(connectionBackend.connectModes(), QList<RouteMode>{RouteMode::rule}) << "the connect under way was not left alone";

    gate.set();
    ASSERT_TRUE(waitUntil([&] { return connectionBackend.connects.size() == 2 && !connection->isBusy(); }));
    // sessionMode() is what the backend runs and isGlobalMode() what the selector shows. The two
    // must agree once things are idle.
    EXPECT_EQ(connectionBackend.sessionMode(), RouteMode::global) << "the core runs another mode than the selector shows";
    EXPECT_TRUE(home.isGlobalMode());
    EXPECT_TRUE(home.isConnected());
    EXPECT_TRUE(connection->statusText().endsWith("(Global)")) << connection->statusText().toStdString();
}

// A mode switch ends one session and begins another, so the history must get an entry for each,
// with its own duration.
TEST_F(HomeControllerTest, ARouteModeChangeWhileConnectedClosesTheRuleSessionThenTheGlobalOne)
{
    FakeClock clock;
    const QList<ServerNode> list{node("A")};
    load(list);
    HomePageState home;
    home.setShell(shell.get());
    home.selectNode(outboundTagForNode(list[0]));
    ASSERT_TRUE(waitUntil([&] { return home.isConnected() && !connection->isBusy(); }));
    // Time moves only by these steps, so the rule session lasts exactly 3 seconds however long the
    // test really takes.
    clock.advanceMs(3000);

    home.setGlobalMode(true);
    ASSERT_TRUE(waitUntil([&] { return connectionBackend.connects.size() == 2 && home.isConnected()
                                       && !connection->isBusy(); }));
    ASSERT_EQ(connectionBackend.history.size(), 1) << "the rule session was not closed by the switch";
    EXPECT_EQ(connectionBackend.history[0].node, "A");
    EXPECT_EQ(connectionBackend.history[0].durationSeconds, 3);
    clock.advanceMs(2000);

    home.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return !home.isConnected() && !connection->isBusy(); }));
    ASSERT_EQ(connectionBackend.history.size(), 2);
    EXPECT_EQ(connectionBackend.history[1].node, "A");
    // Counted from the first connect it would be 3 + 2 = 5.
    EXPECT_EQ(connectionBackend.history[1].durationSeconds, 2) << "the global session counts from the reconnect";
}

// Smart connect has to go the same way as a tap on a tile, so it must obey the same refusal while
// busy and save the same things once idle.
TEST_F(HomeControllerTest, SmartConnectChoosesThroughTheNodeSelection)
{
    const QList<ServerNode> list{node("A"), node("B", "10.0.0.2")};
    load(list);
    // Smart connect needs measured nodes to choose from. A gets 50 and B 60, so A is its choice.
    runTask(nodeList->runLatencyTest());  // A answers fastest
    HomePageState home;
    home.setShell(shell.get());
    AwaitLatch gate;
    connectionBackend.connectGate = &gate;
    // Connects to the slower node, so that a smart connect that did get through would be visible
    // as a change to A.
    home.selectNode(outboundTagForNode(list[1]));
    ASSERT_TRUE(connection->isBusy());

    // While B's connect runs, smart connect changes neither the connection's node nor the last-used one.
    runTask(nodeList->smartConnect());
    EXPECT_EQ(connectionBackend.connectedNames(), QStringList{"B"});
    EXPECT_EQ(connection->selectedNodeName(), "B");
    EXPECT_EQ(nodeList->selectedNode()->name, "B");
    ASSERT_TRUE(waitUntil([] { return SettingsService::instance().lastUsedNode().value_or("") == "B"; }));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(SettingsService::instance().lastUsedNode().value_or(""), "B");
    gate.set();
    ASSERT_TRUE(waitUntil([&] { return home.isConnected() && !connection->isBusy(); }));

    // Once idle it switches like a tile: selection, last-used node, connect.
    runTask(nodeList->smartConnect());
    // The first connect, to B, is already in the list, so a size of 2 means the one made by smart
    // connect.
    ASSERT_TRUE(waitUntil([&] { return connectionBackend.connects.size() == 2 && !connection->isBusy(); }));
    EXPECT_EQ(connectionBackend.connectedNames().last(), "A");
    EXPECT_EQ(connection->selectedNodeName(), "A");
    EXPECT_EQ(SettingsService::instance().lastUsedNode().value_or(""), "A");
}

// No nodes are loaded beforehand. The connect has to fetch them itself, take the first one, and
// pass list and selection on to the page, whose sheet would otherwise stay empty while connected.
TEST_F(HomeControllerTest, AConnectWithoutASelectionFillsTheNodeSheet)
{
    // What the backend hands out when the connect asks for nodes.
    connectionBackend.fetched = {node("First"), node("Second", "10.0.0.2")};
    HomePageState home;
    home.setShell(shell.get());
    ASSERT_EQ(home.nodes()->rowCount(), 0);
    home.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return home.isConnected() && !connection->isBusy(); }));
    EXPECT_EQ(home.nodeCount(), 2);
    EXPECT_EQ(home.nodes()->rowCount(), 2);
    ASSERT_TRUE(nodeList->selectedNode());
    EXPECT_EQ(nodeList->selectedNode()->name, "First");
    EXPECT_EQ(home.selectedNodeName(), "First");
}

// The reason for a failure goes from the backend's last error to the text under the state, and it
// must vanish again with the next connect that works.
TEST_F(HomeControllerTest, WhyAConnectFailedIsShownUnderTheState)
{
    const QList<ServerNode> list{node("A")};
    load(list);
    HomePageState home;
    home.setShell(shell.get());
    connectionBackend.connectAnswer = false;
    connectionBackend.lastError = "Local proxy port already in use: 21080. Close the conflicting app.";
    home.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return !connection->isBusy(); }));
    EXPECT_FALSE(home.isConnected());
    EXPECT_EQ(home.stateKey(), "false_false_false");  // an error reads like disconnected
    // The page does not pass the backend's sentence on as it is: the port number is kept, and the
    // advice is extended with the place in the settings where the port can be changed.
    EXPECT_EQ(home.failureText(), "Local proxy port already in use: 21080. Close the conflicting app or change the port in "
                                  "Settings → Local Proxy.");

    connectionBackend.connectAnswer = true;
    home.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return home.isConnected() && !connection->isBusy(); }));
    EXPECT_EQ(home.failureText(), QString());
}

// With writing made to fail, five different changes are tried in turn. Each must raise one error
// toast and leave the page, the connection, the settings in memory and the file as they were.
// Since nothing may change, each round can be compared with the same old values.
TEST_F(HomeControllerTest, ASaveTheDiskRefusesLeavesScreenEngineAndDiskOnTheOldValueAndSaysSo)
{
    const QList<ServerNode> list{node("A"), node("B", "10.0.0.2")};
    load(list);
    HomePageState home;
    home.setShell(shell.get());
    // Connecting and disconnecting once leaves A saved as the last used node, a known value that a
    // failed save must not replace. It also leaves the connection idle, so the node change below
    // is not refused for being busy.
    home.selectNode(outboundTagForNode(list[0]));
    ASSERT_TRUE(waitUntil([&] { return home.isConnected() && !connection->isBusy(); }));
    home.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return !home.isConnected() && !connection->isBusy(); }));
    ConnectionHistoryEntry entry;
    entry.date = QDateTime(QDate(2026, 3, 1), QTime(9, 0));
    entry.node = "A";
    entry.durationSeconds = 60;
    // Gives the history clearing something to lose; on an empty history a failed clearing would
    // look the same as a successful one.
    runTask(SettingsService::instance().addConnectionHistory(entry));
    ASSERT_EQ(SettingsService::instance().lastUsedNode(), QString("A"));
    const QStringList favouritesBefore = shell->favoriteKeys();
    const int historyBefore = int(SettingsService::instance().connectionHistory().size());
    ASSERT_EQ(historyBefore, 1);
    // Sends the history functions to the real settings service, so clearing goes through an actual
    // save, and lets its error reach the same toast centre as the other changes.
    HomeServices::current().history = [] { return SettingsService::instance().connectionHistory(); };
    HomeServices::current().clearHistory = [] { return SettingsService::instance().clearConnectionHistory(); };
    HomeServices::current().showErrorToast = [](const QString& text) { ToastCenter::instance().showErrorToast(text); };
    ConnectionHistoryController history;

    Log::clearCaptured();
    Log::setCapture(true);
    // Put in place only now, after the saves that prepare the old values have landed. From here on
    // the step that replaces the file reports failure.
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });  // a full disk
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"route mode", [&] { home.setGlobalMode(true); }},
        {"node", [&] { home.selectNode(outboundTagForNode(list[1])); }},
        {"favourite", [&] { shell->onToggleFavorite(outboundTagForNode(list[1])); }},
        {"language", [&] { shell->setLanguage("de"); }},
        {"history clear", [&] { history.clearAll(); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Each change starts with an empty toast history and a spy of its own, so the one toast
        // counted below belongs to this change.
        ToastCenter::instance().clearHistory();
        QSignalSpy toasts(&ToastCenter::instance(), &ToastCenter::toast);
        change();
        // Waits for idle as well, because choosing a node may also set the connection in motion,
        // and the values are compared only after that has settled.
        ASSERT_TRUE(waitUntil([&] { return toasts.size() >= 1 && !connection->isBusy(); }));
        EXPECT_EQ(toasts.size(), 1);
        EXPECT_EQ(toasts[0][0].toString(), qtTrId("settingsSaveFailed"));
        EXPECT_EQ(toasts[0][1].toInt(), int(ToastCenter::Error));
        // What the screen shows, what the engine uses and what the disk holds are the old values.
        EXPECT_FALSE(home.isGlobalMode());
        EXPECT_EQ(connection->routeMode(), RouteMode::rule);
        EXPECT_EQ(SettingsService::instance().lastUsedNode(), QString("A"));
        EXPECT_EQ(shell->lastUsedNodeName(), "A");
        EXPECT_EQ(shell->favoriteKeys(), favouritesBefore);
        EXPECT_EQ(shell->languageCode(), "auto");
        EXPECT_EQ(int(SettingsService::instance().connectionHistory().size()), historyBefore);
    }
    // Takes the failing step away again; it is set for the whole process and would otherwise make
    // later saves fail.
    AtomicFile::setReplaceStepForTest({});
    // Choosing a node may or may not have got as far as a connect. If one ran, it must have used
    // the mode that is still stored.
    if (!connectionBackend.connectModes().isEmpty())
        EXPECT_EQ(connectionBackend.connectModes().last(), RouteMode::rule) << "a connect ran in a mode that was not stored";
    // A second store opened on the same file reads what was really written, independent of the
    // values the running settings service holds in memory.
    PreferencesStore disk(PreferencesStore::instance().filePath());
    EXPECT_NE(disk.getString(SettingsService::kRouteModeKey), QString("global"));
    EXPECT_EQ(disk.getString(SettingsService::kLastUsedNodeKey), QString("A"));
    // The language was never saved before the failure, so its key must not exist at all, while the
    // history key must still be there after the failed clearing.
    EXPECT_FALSE(disk.contains(SettingsService::kLanguageKey));
    EXPECT_TRUE(disk.contains(SettingsService::kConnectionHistoryKey));
    // A refused save is an expected outcome that ends in a toast, so it must not also turn up in
    // the log as a platform error.
    for (const QString& line : Log::captured())
        EXPECT_FALSE(line.contains("Platform error")) << line.toStdString();
    Log::setCapture(false);
    Log::clearCaptured();
}
