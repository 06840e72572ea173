/*
 * Runs the speed test, public address lookup, network overview and Wi-Fi check of ToolsPageState
 * against a local TLS peer. A test tells the peer how each path should behave, runs one tool, then
 * reads the shown text together with the peer's request counters. Resolver, interfaces,
 * connectivity and tunnel are fakes. One peer serves the whole fixture and is reset before each
 * test, so scripts and counts do not carry over. Two tests outside the fixture cover the scoring
 * rules and the loopback guard, the latter with the system resolver, connector and HTTP client.
 */
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "ToolsTestSupport.h"
#include "common/UserTextScan.h"
#include "common/TestSupport.h"
#include "backend/http/NetworkGuard.h"
#include "screens/tools/QtHttpClient.h"
#include "screens/tools/ToolsPageState.h"
#include "screens/tools/ToolsSystemSeams.h"

namespace {

// Shares one peer across the suite and builds a fresh controller for each test. The controller is
// declared last, so it is destroyed before the fakes and scopes above it.
class SpeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new SpeedPeer({"--proxy-user", "korvalen", "--proxy-pass", "lan-secret"}); }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // peer.
        ASSERT_TRUE(s_peer->started()) << "the speed peer did not start";
        // Clears the behaviours and counters left by the previous test; the exact counts checked
        // below depend on it.
        s_peer->control(Json{{"reset", true}});
        ToolsPageState::Seams seams;
        seams.resolver = resolver;
        seams.interfaces = interfaces;
        seams.connectivity = connectivity;
        seams.tunnel = tunnel;
        const QList<QSslCertificate> ca = s_peer->ca();
        // The factory is kept beyond this function, so it holds the certificates by value.
        // Trusting the peer's own authority lets normal certificate checking succeed against a
        // local server.
        seams.httpClients = [ca] {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(ca);
            return std::make_unique<QtHttpClient>(tls);
        };
        // The three endpoints share one host and differ in path, so the report's Host line cannot
        // tell which one answered. The tests read the peer's counters for that.
        seams.endpoints.speedHosts = {s_peer->host(), s_peer->host(), s_peer->host()};
        seams.endpoints.publicIpHost = s_peer->host();
        controller = std::make_unique<ToolsPageState>(seams);
        controller->open();
        controller->setSpeedModeIndex(ToolsPageState::Quick);
    }
    // A path that was not requested has no counter, and value() turns that into 0.
    int count(const std::string& name) { return s_peer->state()["counters"].value(name, 0); }
    QString result() { return controller->result(ToolsPageState::SpeedTest); }

    static SpeedPeer* s_peer;
    ScaledTimeouts time{0.2};  // quick: 1 s of reading, 2 s for the head, 1.2 s to connect
    LanguageScope language{"en"};
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<FakeInterfaces> interfaces = std::make_shared<FakeInterfaces>();
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>();
    std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
    std::unique_ptr<ToolsPageState> controller;
};

SpeedPeer* SpeedTest::s_peer = nullptr;

}  // namespace

// The first endpoint answers, so the second is not asked. Speed, size and time vary from run to
// run and are checked by label and unit alone.
TEST_F(SpeedTest, FastFirstEndpointGivesTheFiveLineReport)
{
    runTask(controller->runSpeedTest());
    const QStringList lines = result().split('\n');
    ASSERT_EQ(lines.size(), 5) << result().toStdString();
    EXPECT_EQ(lines[0], "Mode: Quick (5s)");
    EXPECT_TRUE(lines[1].startsWith("Download speed: ") && lines[1].endsWith(" Mbps"));
    EXPECT_TRUE(lines[2].startsWith("Downloaded data: ") && lines[2].endsWith(" MB"));
    EXPECT_TRUE(lines[3].startsWith("Elapsed: ") && lines[3].endsWith(" s"));
    EXPECT_EQ(lines[4], "Host: 127.0.0.1");
    EXPECT_EQ(count("/__down"), 1);
    EXPECT_EQ(count("/100mb.test"), 0);
    EXPECT_EQ(count("agent:Mozilla/5.0 Korvalen/2.1"), 1);
    EXPECT_EQ(count("proxy:connect"), 0);  // not connected: direct
    EXPECT_FALSE(controller->isBusy(ToolsPageState::SpeedTest));
}

// A 404 sends the run to the next endpoint, while 206 is accepted as a usable answer and ends the
// search, so the third path stays at 0 requests.
TEST_F(SpeedTest, MissingFirstFileMovesOnAndPartialContentCounts)
{
    s_peer->control(Json{{"/__down", "status:404"}, {"/100mb.test", "status:206"}});
    runTask(controller->runSpeedTest());
    EXPECT_TRUE(result().endsWith("Host: 127.0.0.1")) << result().toStdString();
    EXPECT_EQ(count("/__down"), 1);
    EXPECT_EQ(count("/100mb.test"), 1);
    EXPECT_EQ(count("/files/100Mb.dat"), 0);
}

// Three different causes are all kept, joined by semicolons in the order the endpoints were tried.
TEST_F(SpeedTest, EveryEndpointFailingListsEachRecordInOrder)
{
    s_peer->control(Json{{"/__down", "status:404"}, {"/100mb.test", "status:500"}, {"/files/100Mb.dat", "status:403"}});
    runTask(controller->runSpeedTest());
    // The causes in endpoint order, not the hosts (the debug log has those).
    EXPECT_EQ(result(), "Speed test failed: the server answered with HTTP status 404; the server answered with HTTP status 500; "
                        "the server answered with HTTP status 403");
}

// Every endpoint failing alike is one cause, named as the DNS tool names its own, in the interface language.
TEST_F(SpeedTest, EndpointsFailingAlikeNameTheirCauseOnceInTheInterfaceLanguage)
{
    struct Case { const char* what; QStringList hosts; bool trustPeer; const char* en; const char* zh; };
    // Port 1 is expected to have no listener, so the connect itself is refused. In the second case
    // the peer does answer, and the failure comes from the certificate check during the TLS
    // handshake.
    const Case cases[] = {
        {"closed port", {"127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1"}, true, "the connection was refused", "连接被拒绝"},
        {"untrusted certificate", {s_peer->host(), s_peer->host(), s_peer->host()}, false,
         "the secure connection could not be made", "无法建立安全连接"},
    };
    const QList<QSslCertificate> ca = s_peer->ca();
    for (const char* locale : {"en", "zh", "ar"}) {
        const LanguageScope language(locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + c.what);
            // Each case needs its own page state, because hosts and client factory are handed over
            // at construction.
            ToolsPageState::Seams seams;
            seams.resolver = resolver;
            seams.interfaces = interfaces;
            seams.connectivity = connectivity;
            seams.tunnel = tunnel;
            const bool trust = c.trustPeer;
            seams.httpClients = [ca, trust] {
                QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
                // An empty list leaves no authority to vouch for the peer, which makes the
                // handshake fail.
                tls.setCaCertificates(trust ? ca : QList<QSslCertificate>());
                return std::make_unique<QtHttpClient>(tls);
            };
            seams.endpoints.speedHosts = c.hosts;
            ToolsPageState tools(seams);
            tools.open();
            tools.setSpeedModeIndex(ToolsPageState::Quick);
            runTask(tools.runSpeedTest());
            const QString shown = tools.result(ToolsPageState::SpeedTest);
            EXPECT_EQ(usertext::foreignScript(shown, locale), QStringList()) << shown.toStdString();
            EXPECT_FALSE(shown.contains("127.0.0.1")) << shown.toStdString();
            // This is an exact match, so a cause repeated for each of the three endpoints would
            // fail. Arabic has no expected wording and relies on the script and host checks above.
            if (std::string(locale) == "en")
                EXPECT_EQ(shown, QString("Speed test failed: ") + c.en);
            if (std::string(locale) == "zh")
                EXPECT_EQ(shown, QString::fromUtf8("测速失败: ") + QString::fromUtf8(c.zh));
        }
    }
}

// A download that stops sending still ends at the time limit, with what arrived counted.
TEST_F(SpeedTest, StalledDownloadEndsAtTheTimeLimit)
{
    // The peer sends a small piece, shown as 0.02 MB, and then goes quiet. Some data is enough for
    // a result, so the run does not move on to the next endpoint.
    s_peer->control(Json{{"/__down", "stall"}});
    runTask(controller->runSpeedTest());
    const QStringList lines = result().split('\n');
    ASSERT_EQ(lines.size(), 5) << result().toStdString();
    EXPECT_EQ(lines[2], "Downloaded data: 0.02 MB");
    // Cuts the label from the front and " s" from the end, so "Elapsed: 1.00 s" becomes "1.00" and
    // then the number 1.
    const double seconds = lines[3].mid(QString("Elapsed: ").size()).chopped(2).toDouble();
    EXPECT_GE(seconds, 0.99);  // the limit, scaled: 5 s x 0.2
    EXPECT_EQ(count("/100mb.test"), 0);
}

TEST_F(SpeedTest, HeadWithoutBodyIsNoDataAndSlowBodyIsMeasured)
{
    // Unlike the stall after some data, a head with no body bytes counts as a failed endpoint, and
    // the run moves on. The slow second endpoint does deliver bytes, so it is kept and the third
    // is not asked.
    s_peer->control(Json{{"/__down", "ip-stall"}, {"/100mb.test", "slow"}});
    runTask(controller->runSpeedTest());
    const QStringList lines = result().split('\n');
    ASSERT_EQ(lines.size(), 5) << result().toStdString();
    EXPECT_NE(lines[2], "Downloaded data: 0.00 MB");
    EXPECT_EQ(count("/100mb.test"), 1);
    EXPECT_EQ(count("/files/100Mb.dat"), 0);
}

TEST_F(SpeedTest, ConnectedTunnelGoesThroughTheLocalProxyWithTheLanCredentials)
{
    tunnel->connected = true;
    // The peer also plays the tunnel's local proxy, and counts accepted connections and 407
    // challenges separately.
    tunnel->port = s_peer->proxyPort();
    tunnel->credentials = std::make_pair(QString("korvalen"), QString("lan-secret"));
    runTask(controller->runSpeedTest());
    EXPECT_TRUE(result().endsWith("Host: 127.0.0.1")) << result().toStdString();
    EXPECT_GE(count("proxy:connect"), 1);  // after the listener's challenge, with the credentials

    // Without credentials the run has to fail, not slip past the proxy with a direct connection.
    // The peer is not reset between the two runs, so the earlier counts are the baseline:
    // challenges must grow while accepted connections stay the same.
    tunnel->credentials.reset();
    const int challenged = count("proxy:407");
    const int tunnels = count("proxy:connect");
    runTask(controller->runSpeedTest());
    EXPECT_TRUE(result().startsWith("Speed test failed: ")) << result().toStdString();
    EXPECT_GT(count("proxy:407"), challenged);
    EXPECT_EQ(count("proxy:connect"), tunnels);
}

TEST_F(SpeedTest, ModeIsFixedWhileTheTestRuns)
{
    // The slow body keeps the tool busy long enough to try a change of mode.
    s_peer->control(Json{{"/__down", "slow"}});
    controller->run(ToolsPageState::SpeedTest);
    ASSERT_TRUE(controller->isBusy(ToolsPageState::SpeedTest));
    // A change while busy has no effect: speedMode() still gives Quick, and so does the finished
    // report. The same call works once the tool is idle.
    controller->setSpeedModeIndex(ToolsPageState::Accurate);
    EXPECT_EQ(controller->speedMode(), ToolsPageState::Quick);
    ASSERT_TRUE(waitUntil([&] { return !controller->isBusy(ToolsPageState::SpeedTest); }, std::chrono::seconds(20)));
    EXPECT_TRUE(result().startsWith("Mode: Quick (5s)")) << result().toStdString();
    controller->setSpeedModeIndex(ToolsPageState::Accurate);
    EXPECT_EQ(controller->speedMode(), ToolsPageState::Accurate);
}

// The answer is trimmed, so its newline does not reach the caller. A stalled body and an error
// status both end as std::nullopt, not as an exception.
TEST_F(SpeedTest, PublicIpAnswerAndItsStalledBody)
{
    s_peer->control(Json{{"/", "ip:203.0.113.7\n"}});
    EXPECT_EQ(runTask(controller->fetchPublicIp()), QString("203.0.113.7"));
    s_peer->control(Json{{"/", "ip-stall"}});
    EXPECT_EQ(runTask(controller->fetchPublicIp()), std::nullopt);
    s_peer->control(Json{{"/", "status:503"}});
    EXPECT_EQ(runTask(controller->fetchPublicIp()), std::nullopt);
}

TEST_F(SpeedTest, NetworkOverviewLinesFromEverySource)
{
    s_peer->control(Json{{"/", "ip:203.0.113.7"}});
    // Repeated kinds are merged: Wi-Fi, VPN, Wi-Fi is shown as "Wi-Fi, VPN".
    connectivity->value = {ConnectionKind::wifi, ConnectionKind::vpn, ConnectionKind::wifi};
    // Loopback and link-local addresses are dropped and the repeated one is listed once. The
    // address starting with 10 comes out first although it is supplied fourth.
    interfaces->addresses = {"192.168.1.20", "127.0.0.1", "169.254.3.4", "10.0.0.5", "192.168.1.20"};
    // Repeats in the DNS answer are kept, unlike those in the interface list.
    resolver->answers["example.com"] = ResolveResult{{"93.184.215.14", "93.184.215.14"}, std::nullopt};
    runTask(controller->runNetworkInfo());
    const QStringList lines = controller->result(ToolsPageState::NetworkInfo).split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "Network type: Wi-Fi, VPN");
    EXPECT_EQ(lines[1], "Local IPv4: 10.0.0.5, 192.168.1.20");
    EXPECT_EQ(lines[2], "Public IP: 203.0.113.7");
    EXPECT_TRUE(lines[3].startsWith("DNS test (example.com): 93.184.215.14, 93.184.215.14 (")) << lines[3].toStdString();
    // The clock time cannot be known in advance, so its shape is checked: date, time and three
    // digits of milliseconds.
    EXPECT_TRUE(QRegularExpression("^Diagnosis time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$").match(lines[4]).hasMatch())
        << lines[4].toStdString();
}

TEST_F(SpeedTest, NetworkOverviewWithNothingAvailable)
{
    s_peer->control(Json{{"/", "status:404"}});
    // The none entry outweighs the Ethernet one beside it. The sources that fail here still get
    // their lines, so the report keeps its length of five.
    connectivity->value = {ConnectionKind::ethernet, ConnectionKind::none};
    runTask(controller->runNetworkInfo());
    const QStringList lines = controller->result(ToolsPageState::NetworkInfo).split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "Network type: No connection");
    EXPECT_EQ(lines[1], "Local IPv4: Not detected");
    EXPECT_EQ(lines[2], "Public IP: Unavailable");
    EXPECT_EQ(lines[3], "DNS test (example.com): Failed (the name could not be resolved)");
}

TEST_F(SpeedTest, WifiCheckScoresReachability)
{
    s_peer->control(Json{{"/", "ip:203.0.113.7"}});
    // A private address, a public IP and a working DNS lookup together give the full 100. The
    // check runs at all because the fake connectivity reports Wi-Fi unless a test changes it.
    interfaces->addresses = {"172.20.1.5"};
    resolver->answers["example.com"] = ResolveResult{{"93.184.215.14"}, std::nullopt};
    runTask(controller->runNetworkCheck());
    const QStringList lines = controller->result(ToolsPageState::NetworkCheck).split('\n');
    // Four findings, a blank line, a heading and four numbered recommendations make ten lines.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[0], "Reachability: Good (100/100)");
    EXPECT_EQ(lines[1], "Local address: 172.20.1.5");
    EXPECT_EQ(lines[2], "Public address: 203.0.113.7");
    EXPECT_EQ(lines[3], "DNS: DNS available");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Recommendations:");
    EXPECT_EQ(lines[9], "4. Keep your system and apps updated");

    // This address lies just past the private range that ends at 172.31. Public IP and DNS still
    // work, so the score falls from 100 to 70 and not further.
    interfaces->addresses = {"172.32.0.1"};
    runTask(controller->runNetworkCheck());
    EXPECT_TRUE(controller->result(ToolsPageState::NetworkCheck).startsWith("Reachability: Fair (70/100)"));

    // With no Wi-Fi among the kinds, the result is advice in place of a score.
    connectivity->value = {ConnectionKind::ethernet};
    runTask(controller->runNetworkCheck());
    EXPECT_EQ(controller->result(ToolsPageState::NetworkCheck), "Current connection is not Wi-Fi.\nSwitch to Wi-Fi and run again.");
}

TEST(ReachabilityScoreTest, EveryCombinationAndItsPrivateRanges)
{
    const QStringList priv{"192.168.0.2"}, pub{"8.8.8.8"}, none{};
    struct Case {
        bool ip;
        bool dns;
        QStringList lan;
        int score;
    };
    // Two flags and three kinds of address list give 2 x 2 x 3 = 12 rows. They fit a sum: 60 for a
    // private address, 40 for an empty list or 30 for a public address alone, plus 20 each for
    // public IP and DNS. DNS alone with an empty list is 40 + 20 = 60.
    const Case cases[] = {{true, true, priv, 100}, {true, true, none, 80},  {true, true, pub, 70},   {false, true, priv, 80},
                          {true, false, priv, 80}, {false, true, none, 60}, {false, true, pub, 50},  {true, false, none, 60},
                          {true, false, pub, 50},  {false, false, priv, 60}, {false, false, none, 40}, {false, false, pub, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(ToolsPageState::reachabilityScore(c.ip, c.dns, c.lan), c.score) << c.ip << c.dns << c.lan.join(",").toStdString();
    // One private address in the list is enough; the public one before it takes nothing off.
    EXPECT_EQ(ToolsPageState::reachabilityScore(true, true, {"8.8.8.8", "10.1.1.1"}), 100);
    // "172.16" has just two parts and still passes, so the remaining parts are not required. 16
    // and 31 are the two ends of that range.
    for (const char* p : {"10.0.0.1", "192.168.1.1", "172.16", "172.31.255.255"})
        EXPECT_TRUE(ToolsPageState::isPrivateIpv4(p)) << p;
    // 15 and 32 sit just outside the range, and a second part that is not a number must be
    // rejected.
    for (const char* p : {"172.15.0.1", "172.32.0.1", "172.x.0.1", "11.0.0.1", "192.169.0.1"})
        EXPECT_FALSE(ToolsPageState::isPrivateIpv4(p)) << p;
}

// A program held to this machine (every test, the picture renderer) reaches no public host through the tools'
// own lookups, connections and requests, and still reaches loopback: nothing is asked of the network for the
// public names and addresses, each failing as a name that could not be found.
TEST(ToolsLoopbackGuard, PublicHostsAreNeitherLookedUpNorReachedAndLoopbackIs)
{
    const bool was = NetworkGuard::loopbackOnly();
    NetworkGuard::setLoopbackOnly(true);
    // A shared_ptr built with a deleter calls it even for a null pointer, so the earlier setting
    // comes back on every normal way out of the test, a failed ASSERT included.
    const std::shared_ptr<void> restore(nullptr, [was](void*) { NetworkGuard::setLoopbackOnly(was); });
    QTcpServer local;
    ASSERT_TRUE(local.listen(QHostAddress::LocalHost));
    const QString localPort = QString::number(local.serverPort());

    SystemHostResolver resolver;
    SystemTcpConnector connector;
    // Turns the outcome into a value: the failure kind if the client throws HttpFailureError,
    // std::nullopt if the request completes.
    const auto request = [](const QString& url) -> std::optional<HttpFailure> {
        QtHttpClient client;
        try {
            runTask(client.get(QUrl(url), {}, std::chrono::seconds(2)));
        } catch (const HttpFailureError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    // One name and two literal addresses: literals need no lookup, so blocking name resolution
    // alone would let them through. The brackets allow the IPv6 address to stand in a URL.
    for (const char* host : {"speed.cloudflare.com", "203.0.113.9", "[2001:db8::1]"}) {
        SCOPED_TRACE(host);
        const ResolveResult resolved = runTask(resolver.resolve(host, std::chrono::seconds(2)));
        EXPECT_TRUE(resolved.addresses.isEmpty());
        const ProbeResult probe = runTask(connector.tcpConnectTime(host, 443, std::chrono::seconds(2)));
        EXPECT_FALSE(probe.ok);
        EXPECT_TRUE(probe.message.contains("host not found")) << probe.message.toStdString();
        EXPECT_EQ(request(QStringLiteral("https://%1/__down").arg(host)), HttpFailure::notResolved);
    }
    EXPECT_EQ(runTask(resolver.resolve("127.0.0.1", std::chrono::seconds(2))).addresses, QStringList{"127.0.0.1"});
    // The listening socket is enough for the connect to succeed; the test has no code that accepts
    // or answers.
    EXPECT_TRUE(runTask(connector.tcpConnectTime("127.0.0.1", local.serverPort(), std::chrono::seconds(2))).ok);
    // The local request gets as far as the server (which never answers): refused by no guard.
    EXPECT_NE(request("http://127.0.0.1:" + localPort + "/"), HttpFailure::notResolved);
}
