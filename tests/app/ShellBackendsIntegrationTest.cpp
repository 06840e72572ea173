// The signed-in shell's backends over the real services, without a window: the local panel peer for the
// account and the subscription, the stand-in core and the emulated registry for the connection.
#include <QDir>
#include <QNetworkProxy>

#include <gtest/gtest.h>

#include "WinRegistryStandin.h"
#include "app/EngineConnectionBackend.h"
#include "foundation/SessionScope.h"
#include "app/PanelAccountSource.h"
#include "app/SignedInShell.h"
#include "app/SubscriptionNodeBackend.h"
#include "common/BuildPaths.h"
#include "engine/CoredTrafficRate.h"
#include "engine/EngineTestSupport.h"
#include "engine/LatencyTest.h"
#include "engine/OzmCore.h"
#include "engine/RustCore.h"
#include "engine/SystemProxyState.h"
#include "engine/SystemProxySwitch.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "subscription/KorvalV2CoreApi.h"
#include "subscription/SubscriptionInfo.h"
#include "subscription/RoutingRulesSource.h"
#include "subscription/SubscriptionService.h"
#include "subscription/services/PanelPeer.h"

namespace {

// Answers each route mode with no rules at all, so a connect in these tests depends on no
// downloaded rule lists. The fixture installs it as the current source in SetUp.
class NoRules : public RoutingRulesSource {
public:
    QCoro::Task<std::optional<RoutingRules>> rulesForRouteMode(RouteMode) override { co_return std::nullopt; }
};

// Builds a value in the shape the emulated registry reads and returns, a type beside its data, so
// a test can compare whole settings objects before and after a connect.
Json registryValue(const char* type, Json data) { return Json{{"type", type}, {"data", std::move(data)}}; }

class ShellBackendsIntegrationTest : public ::testing::Test {
protected:
    // The order matters: the panel must be up before the sign-in, the slots are emptied before the
    // settings are written, and the core gets its folder before the engine is built on it.
    void SetUp() override
    {
        ASSERT_TRUE(stack.peer().isRunning()) << "the local panel did not start";
        stack.signIn();
        ServiceSlot<SettingsService>::reset();
        ServiceSlot<CrashReport>::reset();
        ServiceSlot<SystemProxyState>::reset();
        ServiceSlot<SystemProxySwitch>::reset();
        m_app = std::make_unique<StandinAppFolder>(QString::fromUtf8(OZM_STANDIN_FULL_PATH));
        QDir().mkpath(m_app->path() + "/data/ozm-rt");
        m_core = std::make_unique<OzmCore>();
        m_core->setApplicationDir(m_app->path());
        ServiceSlot<OzmCore>::setOverride(m_core.get());
        m_rate = std::make_unique<CoredTrafficRate>();
        m_engine = std::make_unique<RustCore>(m_core.get());
        m_engine->setTrafficRate(m_rate.get());
        // Any name lookup the engine asks for fails with the host in the message, so a test can't
        // quietly depend on the machine's DNS.
        m_engine->setHostLookup([](QString host) -> QCoro::Task<QStringList> {
            throw std::runtime_error(("name lookups are off in tests: " + host).toStdString());
            // Never reached, but the keyword makes the lambda a coroutine. The exception is then
            // stored in the task and thrown where it is awaited, not at the call itself.
            co_return QStringList{};
        });
        RoutingRulesSource::setCurrent(&m_rules);
        // The HTTP port is kept in the fixture because the system proxy address in the registry is
        // later compared with it, and the test's own download goes through it.
        const auto [socksPort, httpPort] = twoFreeLoopbackPorts();
        m_httpPort = httpPort;
        runTask(SettingsService::instance().setLocalProxyPorts(socksPort, m_httpPort));
        m_latency.setCore(m_core.get());
    }

    // Undoes SetUp from the users down to what they use: the connection ends while core and
    // settings still exist, then the engine goes before the rate object it points to, and the
    // overrides are withdrawn before the members behind them are destroyed.
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion stopped SetUp, so the engine may be null
        // here. The library check also covers an engine that isn't connected but still has its
        // core library ready.
        if (m_engine && (m_engine->connected() || m_engine->libraryReady()))
            runTask(m_engine->disconnect());
        if (m_rate)
            runTask(m_rate->stop());
        spinFor(std::chrono::milliseconds(20));
        runTask(m_subscription.settle());
        m_engine.reset();
        m_rate.reset();
        RoutingRulesSource::setCurrent(nullptr);
        ServiceSlot<OzmCore>::setOverride(nullptr);
        ServiceSlot<SystemProxyState>::reset();
        ServiceSlot<SystemProxySwitch>::reset();
        ServiceSlot<SettingsService>::reset();
        ServiceSlot<CrashReport>::reset();
    }

    // Declaration order is part of the design: members are destroyed in reverse, and the
    // subscription service below holds pointers into this stack, the preferences and the core API,
    // so they must be declared before it.
    PanelStack stack;
    QTemporaryDir prefsDir;
    PreferencesStore servicePrefs{prefsDir.filePath("service.json")};
    KorvalV2CoreApi coreApi{&stack.api};
    SubscriptionService m_subscription{SubscriptionService::Services{&coreApi, &stack.config, &stack.fx.cache(),
                                                                     &servicePrefs, &stack.fx.storage(), &stack.airport,
                                                                     &stack.http, {}}};
    // The engine and the latency test get raw pointers to the core, so both are declared after it
    // and go first, even when TearDown has released nothing.
    std::unique_ptr<StandinAppFolder> m_app;
    std::unique_ptr<OzmCore> m_core;
    std::unique_ptr<CoredTrafficRate> m_rate;
    std::unique_ptr<RustCore> m_engine;
    LatencyTest m_latency;
    NoRules m_rules;
    int m_httpPort = 0;
};

}  // namespace

TEST_F(ShellBackendsIntegrationTest, TheDemoAccountLoadsConnectsMovesTrafficAndDisconnectsCleanly)
{
    // The proxy starts switched off but with an address set. A restore that only cleared the
    // switch, or only the address, would then fail the comparison at the end.
    Json before = Json::object();
    before["ProxyEnable"] = registryValue("REG_DWORD", 0);
    before["ProxyServer"] = registryValue("REG_SZ", "10.9.8.7:3128");
    WinRegistryStandin::setInternetSettings(before);

    // The node list: the demo subscription's three nodes, loaded through the subscription service.
    SubscriptionNodeBackend nodeBackend(&m_subscription, &m_latency);
    // Each object here holds on to the one before it, the node list's lambda included, so they are
    // declared in this order and destroyed in the opposite one.
    EngineConnectionBackend connectionBackend({}, m_engine.get());
    ConnectionMixin connection(connectionBackend);
    QList<QString> toasts;
    NodeListController nodes(
        nodeBackend, [&](const ServerNode& node) {
            runTask(connection.connectNode(node));
            return NodeListController::SelectOutcome::Selected;
        },
        [&](NodeListController::ToastKind, const QString& text) { toasts << text; });
    ASSERT_TRUE(runTask(nodes.loadNodes(false)));
    ASSERT_EQ(nodes.count(), 3);
    EXPECT_EQ(nodes.nodes()->at(0).name, "Demo Trojan Loopback");

    // The latency test reports every node (the demo nodes are loopback ports that may or may not answer).
    QStringList measured;
    runTask(nodeBackend.testBatch(*nodes.nodes(), [&](const ServerNode& n, int) { measured << n.name; }));
    EXPECT_EQ(measured.size(), 3);

    // System-proxy connect through the stand-in core: the registry points at the session's HTTP port.
    ASSERT_EQ(SettingsService::instance().tunnelMode(), TunnelMode::systemProxy);
    connection.setRouteMode(RouteMode::global);
    runTask(connection.connectNode(nodes.nodes()->at(0)));
    ASSERT_TRUE(connection.isConnected()) << connection.statusText().toStdString();
    const Json during = WinRegistryStandin::internetSettings();
    EXPECT_EQ(during["ProxyEnable"]["data"], 1);
    EXPECT_EQ(during["ProxyServer"]["data"], QStringLiteral("127.0.0.1:%1").arg(m_httpPort).toStdString());
    EXPECT_TRUE(connection.isSampling());

    // Traffic through the session's proxy moves the engine's counters and the shown rates.
    LocalHttpServer page(QByteArray(64 * 1024, 'x'));
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_httpPort));
    const QString url = QStringLiteral("http://localhost:%1/page").arg(page.port());
    const std::optional<std::pair<qint64, qint64>> start = connectionBackend.trafficCounters();
    ASSERT_TRUE(start);
    // Rates need elapsed time, so the clock starts at the present and is then moved by hand
    // instead of the test sleeping.
    FakeClock clock(Clock::nowMs());
    connection.pollTrafficStats();  // the base sample
    EXPECT_EQ(fetchThrough(proxy, url).size(), 64 * 1024);
    // The counters may lag behind the finished download, so the second sample waits until the
    // second counter has passed its starting value. Sampling earlier could show a rate of zero.
    const bool moved = waitUntil([&] {
        const auto now = connectionBackend.trafficCounters();
        return now && now->second > start->second;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(moved) << "the engine counted no bytes";
    // If the sample saw exactly the page's 65,536 bytes over these 1,500 ms, the rate would be
    // about 43,691 bytes a second. The checks below ask only for more than zero, since protocol
    // overhead changes the exact figure.
    clock.advanceMs(1500);
    connection.pollTrafficStats();
    EXPECT_GT(connection.downloadRate() + connection.uploadRate(), 0.0);
    EXPECT_GT(connection.totalDownloadMb(), 0.0);

    // Disconnect: the registry is back as it was and the session is in the history.
    runTask(connection.toggleConnection());
    EXPECT_FALSE(connection.isConnected());
    EXPECT_FALSE(m_engine->connected());
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before);
    EXPECT_FALSE(connectionBackend.trafficCounters());
    const QList<ConnectionHistoryEntry> history = SettingsService::instance().connectionHistory();
    ASSERT_EQ(history.size(), 1);
}

// Both backends share one engine and one node, and differ only in whether they were made before or
// after the session ended. The refusal must leave engine and registry untouched.
TEST_F(ShellBackendsIntegrationTest, AConnectOfAnEndedSessionStartsNoCore)
{
    const Json before = WinRegistryStandin::internetSettings();
    SubscriptionNodeBackend nodeBackend(&m_subscription, &m_latency);
    QCoro::Task<QList<ServerNode>> fetch = nodeBackend.fetchNodes(false);
    // The nodes are fetched while the first session is still current, so the refused connect below
    // can't be put down to a missing node.
    const QList<ServerNode> nodes = runTask(std::move(fetch));
    ASSERT_FALSE(nodes.isEmpty());
    // The session's shell was made, then the user signed out while its connect was still choosing a node.
    EngineConnectionBackend connectionBackend({}, m_engine.get());
    SessionScope::instance().end();
    EXPECT_FALSE(runTask(connectionBackend.connect(nodes.at(0), RouteMode::global)));
    EXPECT_FALSE(m_engine->connected());
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before);

    // A shell made in the session now current connects as usual.
    EngineConnectionBackend current({}, m_engine.get());
    EXPECT_TRUE(runTask(current.connect(nodes.at(0), RouteMode::global)));
    EXPECT_TRUE(runTask(current.disconnect()));
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before);
}

TEST_F(ShellBackendsIntegrationTest, TheAccountFiguresOfTheDemoAccountLoad)
{
    PanelAccountSource source(&stack.api);
    AccountDataController account(source);
    // Checked before the load, so that the later true can only come from the loaded record.
    EXPECT_FALSE(account.hasSubscription());
    runTask(account.loadAllUserData());
    EXPECT_TRUE(account.loadError().isEmpty()) << account.loadError().toStdString();
    ASSERT_TRUE(account.hasSubscription());
    EXPECT_DOUBLE_EQ(account.totalGb(), 100.0);
    EXPECT_DOUBLE_EQ(account.usedGb(), 15.0);
    // The remainder follows from the two figures above: 100 GB in total less 15 GB used leaves 85
    // GB.
    EXPECT_DOUBLE_EQ(account.remainingGb(), 85.0);
    EXPECT_EQ(account.email(), "demo@vabrix.test");
    EXPECT_DOUBLE_EQ(account.balance(), 12.0);
    EXPECT_FALSE(account.planName().isEmpty());
    EXPECT_FALSE(account.expiryText().isEmpty());
    EXPECT_FALSE(account.plans().isEmpty());
}

TEST_F(ShellBackendsIntegrationTest, TrayQuitAfterAFailedDisconnectPutsTheSystemProxyBackBeforeExiting)
{
    Json before = Json::object();
    before["ProxyEnable"] = registryValue("REG_DWORD", 0);
    before["ProxyServer"] = registryValue("REG_SZ", "10.9.8.7:3128");
    WinRegistryStandin::setInternetSettings(before);
    ServerNode node;
    node.name = QStringLiteral("Tray node");
    node.protocol = QStringLiteral("trojan");
    node.address = QStringLiteral("127.0.0.1");
    node.port = 443;
    node.credential = QStringLiteral("secret-password");
    node.options = Json::object();
    ASSERT_TRUE(runTask(m_engine->connect(node, RouteMode::global)));
    ASSERT_EQ(WinRegistryStandin::internetSettings()["ProxyEnable"]["data"], 1);

    // The application's wiring, with a disconnect that fails the way a hung core does.
    std::optional<int> exitCode;
    SignedInShell::Hooks hooks;
    hooks.exit = [&](int code) { exitCode = code; };
    ShellStartup::Services services = SignedInShell::services(nullptr, hooks);
    // Replaced before the startup object receives the services. Since this disconnect only reports
    // failure and never touches the engine, the registry must be put back by another step of the
    // quit.
    services.disconnect = []() -> QCoro::Task<bool> { co_return false; };
    ShellStartup startup(services, nullptr, nullptr, nullptr);
    runTask(startup.quitFromTray());
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before) << "the proxy the client owned is put back";
}

TEST_F(ShellBackendsIntegrationTest, TheSubscriptionRecordOfASignedOutAccountIsNotCached)
{
    // The account record is still on its way when the sign-out empties the cache.
    ApiMemoryCache& cache = ApiMemoryCache::instance();
    cache.clear();
    stack.peer().control(Json{{"stall_actions", Json{{"user.info", 1500}}}});
    const int stalledBefore = stack.peer().state()["counters"].value("stalled:user.info", 0);
    PanelAccountSource source(&stack.api);
    // A QCoro task starts running at once, so the request goes out here and its result is
    // collected later through the stored task.
    QCoro::Task<AccountSubscription> late = source.fetchSubscription();
    // The panel's counter proves the request has arrived and is being held. Clearing the cache
    // before that would test an ordinary fetch in place of the race.
    ASSERT_TRUE(waitUntil([&] { return stack.peer().state()["counters"].value("stalled:user.info", 0) > stalledBefore; }));
    cache.clear();
    stack.peer().control(Json{{"stall_actions", nullptr}});
    EXPECT_GT(runTask(std::move(late)).totalBytes, 0);  // the caller still gets its answer
    EXPECT_EQ(cache.subscriptionInfo(), nullptr);

    // A record asked for in the current session is kept.
    runTask(source.fetchSubscription());
    EXPECT_NE(cache.subscriptionInfoAs<SubscriptionInfo>(), nullptr);
    cache.clear();
}

TEST_F(ShellBackendsIntegrationTest, TheSessionsTextsFollowALiveLanguageSwitch)
{
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));
    SignedInShell session({});
    // Held as a copy, so the English texts remain for comparison after the session's own labels
    // have changed.
    const ConnectionLabels english = session.connection()->labels();
    const QString englishToast = session.nodeList()->labels().nodesRefreshed;

    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("zh")));
    const ConnectionLabels chinese = ConnectionLabels::current();
    // Without a real difference between the two languages, the comparisons below would pass even
    // if the session had ignored the switch.
    ASSERT_NE(chinese.connecting, english.connecting) << "the catalogue has no Chinese text to switch to";
    EXPECT_EQ(session.connection()->labels().connecting, chinese.connecting);
    EXPECT_EQ(session.connection()->labels().administratorRequired, chinese.administratorRequired);  // the question's language
    EXPECT_EQ(session.nodeList()->labels().nodesRefreshed, NodeListLabels::current().nodesRefreshed);
    EXPECT_NE(session.nodeList()->labels().nodesRefreshed, englishToast);

    // Switching back checks the other direction and leaves the process-wide language at English
    // for the tests that follow.
    ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));
    EXPECT_EQ(session.connection()->labels().connecting, english.connecting);
}
