/*
 * Exercises the choice of an API domain: cleaning the given addresses, restoring stored nodes,
 * probing each one and settling on a sticky node. Local servers with a set delay and status stand
 * in for the domains, so latency and health are predictable. The node list and the sticky domain
 * are stored under separate keys, which the tests write before initialize to imitate an earlier
 * run and read afterwards to see what was saved.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "../http/HttpTestPeers.h"
#include "ProviderTestSupport.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/ApiDomainManager.h"
#include "foundation/Errors.h"

namespace {

// The reply waits on a timer so that the probe measures at least roughly that delay. The socket is
// the timer's context object, so no reply is attempted once the socket has been destroyed.
TestHttpServer::Handler answerAfter(int delayMs, int status)
{
    return [delayMs, status](TestPeer& peer, const ServedRequest&) {
        TestPeer* p = &peer;
        QTimer::singleShot(delayMs, peer.socket, [p, status] { p->send(TestHttpServer::reply(status, "<html></html>")); });
    };
}

class ApiDomainManagerTest : public ::testing::Test {
protected:
    // Lets outstanding probes and saves run down before the fixture's members are destroyed.
    void TearDown() override { spinFor(std::chrono::milliseconds(100)); }

    static QString base(const TestHttpServer& server) { return server.url("/").chopped(1); }

    QStringList domains() const
    {
        QStringList out;
        for (const auto& n : manager.nodes())
            out << n->domain;
        return out;
    }

    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    // Declared last because it uses the storage and the HTTP client; it is destroyed before both.
    ApiDomainManager manager{&fx.storage(), &http};
};

}  // namespace

TEST(ApiDomainRules, NormalisationAndBuiltInUrlSplitting)
{
    // Spaces and every trailing slash go, and https is added only when no scheme is given, so an
    // explicit http address stays http.
    EXPECT_EQ(ApiDomainManager::normalizeDomain("  api.example.com/ "), "https://api.example.com");
    EXPECT_EQ(ApiDomainManager::normalizeDomain("http://api.example.com//"), "http://api.example.com");
    EXPECT_EQ(ApiDomainManager::normalizeDomain("https://api.example.com"), "https://api.example.com");

    struct Case {
        QString fallback;
        QStringList expected;
    };
    // The primary address always leads. Fallback pieces are trimmed and empty ones skipped, so
    // neither a doubled nor a trailing comma yields an empty address.
    const QList<Case> cases{
        {"https://b.example,https://c.example", {"https://a.example", "https://b.example", "https://c.example"}},
        {"https://b.example,,https://c.example", {"https://a.example", "https://b.example", "https://c.example"}},
        {" https://b.example , https://c.example ,", {"https://a.example", "https://b.example", "https://c.example"}},
        {"", {"https://a.example"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProviderBuildSettings::splitBaseUrls("https://a.example", c.fallback), c.expected) << c.fallback.toStdString();
}

TEST(ApiDomainRules, BaseUrlsComeFromTheBuildUnlessTheEnvironmentOrATestSetsThem)
{
    // Read before the environment variable is set, to have the build's own list for the
    // comparisons below.
    const QStringList product = builtInApiBaseUrls();
    ASSERT_EQ(product.size(), 5);
    for (const QString& url : product)
        EXPECT_TRUE(url.startsWith("https://")) << url.toStdString();
    EXPECT_EQ(primaryApiBaseUrl(), product.first());

    qputenv("VABRIX_API_BASE_URLS", "http://127.0.0.1:1, http://127.0.0.1:2");
    // Only a development build lets the environment redirect the backend; a product build keeps its own.
    if (ProviderBuildSettings::isDevelopmentBuild())
        EXPECT_EQ(builtInApiBaseUrls(), (QStringList{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
    else
        EXPECT_EQ(builtInApiBaseUrls(), product);
    // The variable is still set at this point, so the result shows that an explicit override wins
    // over it.
    ProviderBuildSettings::setApiBaseUrls("http://127.0.0.1:3", std::nullopt);
    EXPECT_EQ(builtInApiBaseUrls(), QStringList{"http://127.0.0.1:3"});
    // Both the override and the variable are process-wide and have to be cleared, or later tests
    // would use these addresses.
    ProviderBuildSettings::setApiBaseUrls(std::nullopt, std::nullopt);
    qunsetenv("VABRIX_API_BASE_URLS");
    EXPECT_EQ(builtInApiBaseUrls(), product);
    EXPECT_EQ(ProviderBuildSettings::builtInAirportId(), "AIRPORT_7B3D90A4E615");
    EXPECT_EQ(ProviderBuildSettings::clientVersion(), "1.3.13");
}

TEST(ApiDomainRules, NodeJsonRoundTripsAndRejectsWrongTypes)
{
    ApiDomainNode node;
    node.domain = "https://api.example";
    node.latency = 42;
    // The odd 123 milliseconds would be lost if times were stored in whole seconds.
    node.lastCheck = QDateTime::fromMSecsSinceEpoch(1'765'000'000'123LL);
    const Json json = node.toJson();
    QStringList keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"domain", "latency", "is_healthy", "fail_count", "last_check", "last_success"}));
    // A time that was never set is written as null, so the key is present in every stored node.
    EXPECT_TRUE(json["last_success"].is_null());
    const ApiDomainNode back = ApiDomainNode::fromJson(json);
    EXPECT_EQ(back.lastCheck->toMSecsSinceEpoch(), 1'765'000'000'123LL);
    EXPECT_EQ(back.latency, 42);
    EXPECT_THROW(ApiDomainNode::fromJson(Json{{"domain", 1}}), FormatError);
    EXPECT_THROW(ApiDomainNode::fromJson(Json{{"domain", "x"}, {"last_success", 5}}), FormatError);
}

TEST_F(ApiDomainManagerTest, ProbeMarksReachableAndBrokenDomainsAndPicksTheFastest)
{
    TestHttpServer notFound(answerAfter(5, 404));
    TestHttpServer broken(answerAfter(0, 503));
    // The second and third entries differ only in a slash and spaces. Both normalise to the same
    // address, which leaves two nodes and, as checked below, a single request to that server.
    runTask(manager.initialize({base(broken), base(notFound) + "/", " " + base(notFound) + " "}));

    EXPECT_EQ(domains(), (QStringList{base(broken), base(notFound)}));
    EXPECT_EQ(manager.changeCounter(), 2);
    const ApiDomainNodePtr bad = manager.nodes()[0];
    const ApiDomainNodePtr good = manager.nodes()[1];
    // A 503 marks the domain as broken in this first round already, with the fail count at 3 and
    // no latency. The 404 below counts as reachable: the server answered, whatever it thinks of
    // the path.
    EXPECT_FALSE(bad->isHealthy);
    EXPECT_EQ(bad->failCount, 3);
    EXPECT_EQ(bad->latency, -1);
    EXPECT_TRUE(good->isHealthy);
    EXPECT_GE(good->latency, 5);
    ASSERT_EQ(notFound.requests().size(), 1);
    EXPECT_EQ(notFound.requests()[0].header("Accept"), "text/html,application/json");
    EXPECT_EQ(fx.logged(base(broken) + " -> FAIL (HTTP 503)"), 1);
    EXPECT_TRUE(manager.hasPeriodicTimer());

    EXPECT_EQ(manager.stickyNode(), good);
    EXPECT_EQ(fx.read("api_domain_sticky"), base(notFound));
    // The saved list includes the outcome of the probe, not just the addresses.
    const auto stored = json::parse(*fx.read("api_domain_nodes"));
    ASSERT_TRUE(stored && stored->is_array());
    EXPECT_EQ((*stored)[0]["fail_count"], 3);
}

TEST_F(ApiDomainManagerTest, StickyDomainStaysWhileHealthyEvenWhenAnotherIsFaster)
{
    TestHttpServer slow(answerAfter(150, 200));
    TestHttpServer fast(answerAfter(5, 200));
    // Imitates an earlier run: the slow server is stored and sticky, and the retired domain is
    // missing from the list passed to initialize.
    Json list = Json::array();
    list.push_back(Json{{"domain", json::utf8(base(slow))}});
    list.push_back(Json{{"domain", "https://retired.example"}, {"latency", 7}});
    fx.write("api_domain_nodes", json::toText(list));
    fx.write("api_domain_sticky", base(slow));

    runTask(manager.initialize({base(fast), base(slow)}));
    EXPECT_EQ(domains(), (QStringList{base(slow), base(fast)}));  // restored order first; retired one removed
    EXPECT_EQ(manager.changeCounter(), 1);
    ASSERT_TRUE(manager.stickyNode());
    EXPECT_EQ(manager.stickyNode()->domain, base(slow));
    // At least 150 ms proves that the sticky node was measured again and kept in spite of the 5 ms
    // server, not left unprobed.
    EXPECT_GE(manager.stickyNode()->latency, 150);
    EXPECT_EQ(fx.logged("Keeping sticky domain: " + base(slow)), 1);
}

TEST_F(ApiDomainManagerTest, StoredStickyOutsideTheListIsNotRestoredAndNoHealthyFallsBackToFirst)
{
    fx.write("api_domain_sticky", "https://elsewhere.example");
    manager.setProbeTimeoutMs(300);
    // Nothing is expected to listen on these loopback ports, so both probes fail. The first
    // address is then chosen although it is unhealthy, so that callers still have a domain to try.
    runTask(manager.initialize({"http://127.0.0.1:9", "http://127.0.0.1:7"}));
    ASSERT_TRUE(manager.stickyNode());
    EXPECT_EQ(manager.stickyNode()->domain, "http://127.0.0.1:9");
    EXPECT_EQ(fx.logged("Restored sticky domain"), 0);
    EXPECT_EQ(fx.logged("No healthy domains, falling back to first: http://127.0.0.1:9"), 1);
}

TEST_F(ApiDomainManagerTest, EmptyInputsChangeNothing)
{
    runTask(manager.initialize({}));
    EXPECT_EQ(fx.logged("No API domains provided, skipping initialization"), 1);
    EXPECT_FALSE(manager.hasPeriodicTimer());
    manager.chooseSticky();
    EXPECT_FALSE(manager.stickyNode());
    EXPECT_EQ(fx.logged("No domains available"), 1);

    manager.addDomain("a.example");
    // An empty update is taken as no information and keeps the list, while a non-empty one
    // replaces it: a.example disappears once b.example is given.
    runTask(manager.updateDomains({}));
    EXPECT_EQ(domains(), QStringList{"https://a.example"});
    runTask(manager.updateDomains({"b.example"}));
    EXPECT_EQ(domains(), QStringList{"https://b.example"});
    EXPECT_EQ(fx.logged("Updated domains: 1 total"), 1);
}

TEST_F(ApiDomainManagerTest, CorruptStoredStateIsLoggedAndIgnored)
{
    fx.write("api_domain_nodes", "{not json");
    // The parse error has to be handled inside loadState; if it escaped, runTask would throw and
    // the test would fail here.
    runTask(manager.loadState());
    EXPECT_TRUE(manager.nodes().isEmpty());
    EXPECT_EQ(fx.logged("Failed to load cached nodes: "), 1);
}
