// The home tab driven as a user would, against the local panel and the stand-in core: the demo nodes
// with their latency after a test, the node sheet opened and closed by drag and by tap, the search that
// filters the list, a connect in rule mode that shows connecting and then connected, the switch to global
// routing while connected (the core is restarted with the global configuration, and the rule session is
// closed in the history), live rates (the card's
// and the node's own), a disconnect the core refuses (the screen stays connected and says so), the real
// disconnect, and the finished sessions in the connection history opened from the home page.
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "GuiTestFixture.h"

namespace {

}  // namespace

class HomeGuiTest : public ClientGuiTest {
protected:
    Json valueOf(const char* object, const char* property, int index = 0)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") ? r["value"] : Json();
    }
    QString textOf(const char* object, const char* property, int index = 0)
    {
        const Json v = valueOf(object, property, index);
        return v.is_string() ? json::qstr(v.get<std::string>()) : QString();
    }
    double numberOf(const char* object, const char* property)
    {
        const Json v = valueOf(object, property);
        return v.is_number() ? v.get<double>() : -1.0;
    }
    QStringList tileNames()
    {
        QStringList names;
        for (int i = 0, n = count("nodeTile"); i < n; ++i)
            names << textOf("nodeTile", "nodeName", i);
        return names;
    }
    int tileNamed(const QString& name)
    {
        for (int i = 0, n = count("nodeTile"); i < n; ++i)
            if (textOf("nodeTile", "nodeName", i) == name)
                return i;
        return -1;
    }
    void drag(const char* object, double dy)
    {
        command(Json{{"cmd", "drag"}, {"object", object}, {"dx", 0}, {"dy", dy}, {"steps", 16}});
    }
    bool sheetSettlesAt(double wanted)
    {
        return waitUntil([&] { return std::abs(numberOf("homePage", "sheetSize") - wanted) < 0.005; },
                         std::chrono::seconds(20));
    }
    // The demo subscription's nodes on ports this test listens on (set before the client signs in).
    bool pointDemoNodesAt(const std::vector<std::unique_ptr<DroppingNode>>& nodes)
    {
        return controlPanel(Json{{"node_ports", Json::array({nodes[0]->port(), nodes[1]->port(), nodes[2]->port()})}});
    }
    // The local HTTP proxy port the client was given (the fixture seeds it before the start).
    int localHttpPort()
    {
        QFile f(m_home.path() + "/support/preferences.json");
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const std::optional<Json> prefs = json::parse(f.readAll());
        if (!prefs || !prefs->is_object() || !prefs->contains("settings_local_http_port"))
            return 0;
        const Json& port = (*prefs)["settings_local_http_port"];
        return port.is_number_integer() ? port.get<int>() : 0;
    }
};

TEST_F(HomeGuiTest, TestLatencyOpenTheSheetSearchConnectWatchRatesDisconnectAndFindTheSessionInHistory)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    std::vector<std::unique_ptr<DroppingNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(std::make_unique<DroppingNode>());
    ASSERT_TRUE(pointDemoNodesAt(nodes)) << "the panel did not take the node ports";
    // A core that takes a moment to start, so the connecting state stays on screen long enough to be seen.
    holdCoreStart(std::chrono::milliseconds(1500));
    // What the core is started with.
    const ScopedEnv configCopy("OZM_STANDIN_CONFIG_COPY", (m_home.path() + "/core-config.json").toUtf8());
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "the shell did not appear after sign-in";
    ASSERT_TRUE(visible("homePage"));

    // The demo subscription's three nodes, in the collapsed sheet.
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(60))) << count("nodeTile");
    const QStringList all = tileNames();
    for (const char* name : {"Demo Trojan Loopback", "Demo VLESS Loopback", "Demo Shadowsocks Loopback"})
        EXPECT_TRUE(all.contains(QString::fromUtf8(name))) << all.join(", ").toStdString();

    // A latency test: every node shows a measured time.
    ASSERT_TRUE(visible("testLatencyButton"));
    tap("testLatencyButton");
    const QRegularExpression measured(QStringLiteral("^\\d+ms$"));
    QStringList latencies;
    EXPECT_TRUE(waitUntil([&] {
        latencies.clear();
        for (int i = 0, n = count("nodeTile"); i < n; ++i)
            latencies << textOf("nodeTile", "latencyText", i);
        return latencies.size() == 3 && std::all_of(latencies.begin(), latencies.end(),
                                                     [&](const QString& t) { return measured.match(t).hasMatch(); });
    }, std::chrono::seconds(90))) << latencies.join(", ").toStdString();
    EXPECT_TRUE(waitUntil([&] { return valueOf("homePage", "home.testingLatency") == false; }, std::chrono::seconds(60)));
    grab("home-latency");

    // The sheet: dragged up it opens, dragged down it closes; a tap on the handle does each too.
    const double collapsed = numberOf("homePage", "home.collapsedSize");
    const double open = numberOf("homePage", "home.openSize");
    const double height = numberOf("homePage", "windowHeight");
    ASSERT_GT(collapsed, 0);
    ASSERT_GT(open, collapsed);
    ASSERT_GT(height, 0);
    ASSERT_TRUE(sheetSettlesAt(collapsed)) << numberOf("homePage", "sheetSize");
    ASSERT_TRUE(visible("nodeSheetHandle"));
    drag("nodeSheetHandle", -height * (open - collapsed) * 0.8);
    EXPECT_TRUE(sheetSettlesAt(open)) << "dragged up: " << numberOf("homePage", "sheetSize");
    grab("home-sheet-open");
    drag("nodeSheetHandle", height * (open - collapsed) * 0.8);
    EXPECT_TRUE(sheetSettlesAt(collapsed)) << "dragged down: " << numberOf("homePage", "sheetSize");
    // A short drag springs back to where it started.
    drag("nodeSheetHandle", -height * (open - collapsed) * 0.2);
    EXPECT_TRUE(sheetSettlesAt(collapsed)) << "short drag: " << numberOf("homePage", "sheetSize");
    tap("nodeSheetHandle");
    EXPECT_TRUE(sheetSettlesAt(open)) << "tapped open: " << numberOf("homePage", "sheetSize");
    tap("nodeSheetHandle");
    EXPECT_TRUE(sheetSettlesAt(collapsed)) << "tapped closed: " << numberOf("homePage", "sheetSize");
    // The list drags the collapsed sheet open too, and pulled down at its top it closes the open sheet; a
    // short pull springs back open.
    ASSERT_TRUE(visible("nodeList"));
    drag("nodeList", -height * (open - collapsed) * 0.8);
    EXPECT_TRUE(sheetSettlesAt(open)) << "list dragged up: " << numberOf("homePage", "sheetSize");
    drag("nodeList", height * (open - collapsed) * 0.2);
    EXPECT_TRUE(sheetSettlesAt(open)) << "list pulled down a little: " << numberOf("homePage", "sheetSize");
    drag("nodeList", height * (open - collapsed) * 0.8);
    EXPECT_TRUE(sheetSettlesAt(collapsed)) << "list pulled down: " << numberOf("homePage", "sheetSize");

    // Search: the list shows what matches the field, and all again once the field is emptied.
    type("nodeSearchField", "vless");
    EXPECT_TRUE(waitUntil([&] { return tileNames() == QStringList{QStringLiteral("Demo VLESS Loopback")}; },
                          std::chrono::seconds(20))) << tileNames().join(", ").toStdString();
    EXPECT_EQ(textOf("homePage", "shell.searchQuery"), QStringLiteral("vless"));
    grab("home-search");
    type("nodeSearchField", "");
    EXPECT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(20))) << count("nodeTile");
    EXPECT_EQ(text("nodeSearchField"), QString());

    // Connect in rule mode: the button and the state line show connecting, then connected with the traffic card.
    ASSERT_TRUE(valueOf("homePage", "home.globalMode") == false);
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connecting"); }, std::chrono::seconds(30)))
        << text("connectionStatusText").toStdString();
    EXPECT_EQ(text("connectButton", "label"), QStringLiteral("Connecting"));
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(90)))
        << text("connectionStatusText").toStdString();
    EXPECT_EQ(text("connectButton", "label"), QStringLiteral("Disconnect VPN"));
    ASSERT_TRUE(visible("trafficCard", std::chrono::seconds(10)));
    const QString node = textOf("homePage", "home.selectedNodeName");
    ASSERT_FALSE(node.isEmpty());
    // The card has room for the whole name at this width, and a reader hears it whole.
    EXPECT_EQ(text("trafficNodeName"), node);
    EXPECT_EQ(valueOf("trafficNodeName", "truncated"), false) << node.toStdString();
    EXPECT_TRUE(json::qstr(reader("trafficCard").value("name", std::string())).startsWith(node + ", "))
        << reader("trafficCard").dump();
    const int active = tileNamed(node);
    ASSERT_GE(active, 0) << node.toStdString();
    EXPECT_EQ(valueOf("nodeTile", "active", active), true) << node.toStdString();
    EXPECT_EQ(coreRouteMode(), QStringLiteral("rule"));
    // Long enough to count as a session of its own.
    ASSERT_TRUE(waitUntil([&] { return text("uptimeText") != QStringLiteral("00:00:00"); }, std::chrono::seconds(30)))
        << text("uptimeText").toStdString();

    // Global routing while connected: the session is rebuilt in the new mode (and the page's traffic below
    // goes through the node rather than the direct route).
    tap("routeModeGlobal");
    ASSERT_TRUE(waitUntil([&] { return valueOf("homePage", "home.globalMode") == true; }, std::chrono::seconds(20)));
    EXPECT_TRUE(waitUntil([&] {
        return coreRouteMode() == QStringLiteral("global") && valueOf("homePage", "home.connected") == true
            && valueOf("homePage", "home.connecting") == false;
    }, std::chrono::seconds(90))) << coreRouteMode().toStdString() << " " << text("connectionStatusText").toStdString();
    EXPECT_EQ(textOf("homePage", "home.selectedNodeName"), node);
    ASSERT_TRUE(visible("trafficCard", std::chrono::seconds(10)));

    // Live rates: traffic through the session's proxy moves the card's rates and the node's own badge.
    const int proxyPort = localHttpPort();
    ASSERT_GT(proxyPort, 0);
    LocalPage page(QByteArray(512 * 1024, 'x'));
    const QString downBefore = text("downloadRate");
    QString badge;
    EXPECT_TRUE(waitUntil([&] {
        fetchThrough(proxyPort, page.port());
        const int tile = tileNamed(node);
        badge = tile >= 0 ? textOf("nodeTile", "rateText", tile) : QString();
        return text("downloadRate") != downBefore && !badge.isEmpty();
    }, std::chrono::seconds(60))) << "rate " << text("downloadRate").toStdString() << ", badge " << badge.toStdString();
    grab("home-connected");

    // A disconnect the core refuses: the session goes on, and the line under the state says why.
    EXPECT_EQ(text("connectionFailureText"), QString());
    setCoreSwitch("END_FAIL", "9:engine busy");
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionFailureText").startsWith("Disconnect failed"); },
                          std::chrono::seconds(60))) << text("connectionFailureText").toStdString();
    EXPECT_TRUE(visible("connectionFailureText"));
    EXPECT_TRUE(text("connectionStatusText").startsWith("Connected")) << text("connectionStatusText").toStdString();
    EXPECT_EQ(text("connectButton", "label"), QStringLiteral("Disconnect VPN"));
    EXPECT_TRUE(fetchThrough(proxyPort, page.port())) << "the refused disconnect left the session unusable";
    grab("home-disconnect-failed");

    // Disconnect.
    setCoreSwitch("END_FAIL", {});
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Disconnected"); }, std::chrono::seconds(60)))
        << text("connectionStatusText").toStdString();
    EXPECT_EQ(text("connectButton", "label"), QStringLiteral("Connect VPN"));
    EXPECT_EQ(text("connectionFailureText"), QString());

    // The session in the connection history, opened from the home page's history button.
    tap("connectionHistoryButton");
    ASSERT_TRUE(visible("connectionHistoryPage")) << "the history page did not open";
    EXPECT_FALSE(text("sidePageTitle").isEmpty());
    // Two sessions: the rule one the switch closed, then the global one the disconnect closed.
    ASSERT_TRUE(waitUntil([&] { return count("historyCard") >= 2; }, std::chrono::seconds(20))) << count("historyCard");
    EXPECT_EQ(count("historyCard"), 2);
    grab("home-history");
    tap("historyCard");
    ASSERT_TRUE(visible("sessionReportBox", std::chrono::seconds(20))) << "the session's detail did not open";
    const QString report = text("sessionReportBox");
    EXPECT_TRUE(report.contains("  Node: " + node)) << report.toStdString();
    EXPECT_TRUE(report.contains("Session ended")) << report.toStdString();
    grab("home-history-detail");
}

// Global chosen while the core is still starting the Rule session: once the control is idle, the core's
// configuration, the status line and the selector agree within 5 s, and stay so.
TEST_F(HomeGuiTest, ARouteModeChosenWhileTheCoreStartsIsTheOneTheTunnelRuns)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    std::vector<std::unique_ptr<DroppingNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(std::make_unique<DroppingNode>());
    ASSERT_TRUE(pointDemoNodesAt(nodes)) << "the panel did not take the node ports";
    holdCoreStart(std::chrono::milliseconds(3000));
    const ScopedEnv configCopy("OZM_STANDIN_CONFIG_COPY", (m_home.path() + "/core-config.json").toUtf8());
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "the shell did not appear after sign-in";
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(60))) << count("nodeTile");
    ASSERT_TRUE(valueOf("homePage", "home.globalMode") == false);

    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connecting"); }, std::chrono::seconds(30)))
        << text("connectionStatusText").toStdString();
    tap("routeModeGlobal");
    ASSERT_TRUE(waitUntil([&] { return valueOf("homePage", "home.globalMode") == true; }, std::chrono::seconds(20)));

    const auto agree = [&] {
        return valueOf("homePage", "home.connected") == true && valueOf("homePage", "home.connecting") == false
            && coreRouteMode() == QStringLiteral("global") && text("connectionStatusText").startsWith("Connected")
            && valueOf("homePage", "home.globalMode") == true;
    };
    // Idle: connected, nothing under way.
    ASSERT_TRUE(waitUntil([&] {
        return valueOf("homePage", "home.connected") == true && valueOf("homePage", "home.connecting") == false;
    }, std::chrono::seconds(90))) << text("connectionStatusText").toStdString();
    EXPECT_TRUE(waitUntil(agree, std::chrono::seconds(5)))
        << coreRouteMode().toStdString() << " / " << text("connectionStatusText").toStdString();
    // The rebuild, when one was needed, has run: nothing changes any more.
    EXPECT_TRUE(waitUntil([&] { return !agree(); }, std::chrono::seconds(3)) == false)
        << coreRouteMode().toStdString() << " / " << text("connectionStatusText").toStdString();
}
