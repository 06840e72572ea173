/*
 * Follows middleware nodes from their sources to the selected one: the primary address, the stored
 * list and the addresses the backend sends. Health checks and reports from the transport change a
 * node's latency, fail count and health, and selection picks the lowest measured latency among
 * healthy nodes. Checks run in the background and can outlast the call that began them, so tests
 * wait with waitUntil or settle before they look at the final state. Storage is read back directly
 * to see when the list was saved.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "../http/HttpTestPeers.h"
#include "ProviderTestSupport.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/MiddlewareManager.h"
#include "foundation/Errors.h"

namespace {

// Answers /api/v2/health after a delay (never, when negative), with the given status.
TestHttpServer::Handler healthAfter(int delayMs, int status = 200)
{
    return [delayMs, status](TestPeer& peer, const ServedRequest&) {
        // Sends nothing and leaves the request open, so the check ends only through the client's
        // own time limit.
        if (delayMs < 0)
            return;
        TestPeer* p = &peer;
        QTimer::singleShot(delayMs, peer.socket, [p, status] { p->send(TestHttpServer::reply(status, "{}")); });
    };
}

class MiddlewareManagerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Waits for checks still in flight while the manager and the fixture's storage exist; the
        // spin after it is for the HTTP requests themselves.
        runTask(manager.settle());
        spinFor(std::chrono::milliseconds(400));  // requests abandoned at their limit wind down
    }

    QString base(const TestHttpServer& server) const { return server.url("/").chopped(1); }

    // Returns null JSON when the key is missing or its text does not parse, so it can be polled
    // before the first save has happened.
    Json stored()
    {
        auto text = fx.read("middleware_nodes");
        return text ? json::parse(*text).value_or(Json()) : Json();
    }

    ProviderFixture fx;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    // Holds pointers to the storage and the client above, so it must stay below them in order to
    // be destroyed first.
    MiddlewareManager manager{&fx.storage(), &http};
};

}  // namespace

TEST(MiddlewareNodeRules, FailuresTurnUnhealthyAtTheThirdAndJsonRoundTrips)
{
    MiddlewareNode node;
    node.url = "https://mw.example";
    node.latency = 80;
    // Two failures leave the node healthy with its latency of 80. The third turns it unhealthy and
    // resets the latency to -1, which means not measured.
    node.recordFailure();
    node.recordFailure();
    EXPECT_TRUE(node.isHealthy);
    EXPECT_EQ(node.latency, 80);
    node.recordFailure();
    EXPECT_FALSE(node.isHealthy);
    EXPECT_EQ(node.latency, -1);
    ASSERT_TRUE(node.lastCheck);

    const Json json = node.toJson();
    QStringList keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"url", "latency", "last_check", "is_healthy", "fail_count"}));
    EXPECT_EQ(json["last_check"].get<std::string>().size(), 23u);  // yyyy-MM-ddTHH:mm:ss.zzz, no zone
    const MiddlewareNode back = MiddlewareNode::fromJson(json);
    EXPECT_EQ(back.url, node.url);
    EXPECT_EQ(back.failCount, 3);
    EXPECT_FALSE(back.isHealthy);
    // The stored text carries no zone, so writer and reader have to assume the same one for the
    // instant to survive.
    EXPECT_EQ(back.lastCheck->toMSecsSinceEpoch(), node.lastCheck->toMSecsSinceEpoch());

    // A null latency is treated like a missing one and gives -1. Only the url is required, as the
    // first throw below shows.
    const MiddlewareNode defaults = MiddlewareNode::fromJson(Json{{"url", "https://a"}, {"latency", nullptr}});
    EXPECT_EQ(defaults.latency, -1);
    EXPECT_TRUE(defaults.isHealthy);
    EXPECT_EQ(defaults.failCount, 0);
    EXPECT_THROW(MiddlewareNode::fromJson(Json{{"latency", 3}}), FormatError);
    EXPECT_THROW(MiddlewareNode::fromJson(Json{{"url", "https://a"}, {"last_check", "yesterday"}}), FormatError);
}

TEST(MiddlewareNodeRules, OnlyHttpsAddressesWithAHostAreAcceptedFromTheBackend)
{
    // Surrounding white space and trailing slashes are removed, but the path "/api" is part of the
    // address and stays.
    EXPECT_EQ(MiddlewareManager::normalizeUrl("  https://mw.example/api// \n"), "https://mw.example/api");
    EXPECT_TRUE(MiddlewareManager::isAcceptableBackendAddress("https://mw.example"));
    EXPECT_TRUE(MiddlewareManager::isAcceptableBackendAddress("https://10.0.0.1:8443"));
    EXPECT_FALSE(MiddlewareManager::isAcceptableBackendAddress("http://mw.example"));
    EXPECT_FALSE(MiddlewareManager::isAcceptableBackendAddress("HTTP://mw.example"));
    EXPECT_FALSE(MiddlewareManager::isAcceptableBackendAddress("mw.example"));
    // The scheme alone is not enough; without a host there is nothing to connect to.
    EXPECT_FALSE(MiddlewareManager::isAcceptableBackendAddress("https://"));
    EXPECT_FALSE(MiddlewareManager::isAcceptableBackendAddress("ftp://mw.example"));
}

TEST_F(MiddlewareManagerTest, FirstStartHasThePrimaryOnlyAndSelectsItAfterTheDeferredSweep)
{
    TestHttpServer primary(healthAfter(0));
    fx.setPrimary(base(primary));
    // Only adds the primary and schedules the sweep, which needs the event loop. That is why no
    // request has been made and no node is selected yet.
    runTask(manager.initialize());

    ASSERT_EQ(manager.nodes().size(), 1);
    EXPECT_EQ(manager.nodes()[0]->url, base(primary));
    EXPECT_TRUE(manager.nodes()[0]->isHealthy);
    EXPECT_EQ(manager.nodes()[0]->latency, -1);
    EXPECT_FALSE(manager.selectedNode());  // the sweep has not run yet
    // Until a node is selected, the primary address is what callers get.
    EXPECT_EQ(manager.currentUrl(), base(primary));
    EXPECT_EQ(primary.requests().size(), 0);

    ASSERT_TRUE(waitUntil([&] { return manager.selectedNode() != nullptr; }));
    EXPECT_EQ(manager.selectedNode()->url, base(primary));
    ASSERT_EQ(primary.requests().size(), 1);
    EXPECT_EQ(primary.requests()[0].target, "/api/v2/health");
    EXPECT_EQ(primary.requests()[0].header("X-Airport-ID"), "AIRPORT_7B3D90A4E615");
    EXPECT_TRUE(waitUntil([&] { return stored().is_array() && stored().size() == 1; }));

    // Were the second call to add the primary again or start over, the counter would move past 1.
    runTask(manager.initialize());  // later calls do nothing
    EXPECT_EQ(manager.changeCounter(), 1);
}

TEST_F(MiddlewareManagerTest, SweepSelectsEarlyAfterTwoHealthyAnswersAndSavesAgainWhenTheLastEnds)
{
    // The delays fix the order: answers at about 20 and 120 ms give the two healthy results that
    // end the wait, while the third server never replies.
    TestHttpServer slow(healthAfter(120));
    TestHttpServer fast(healthAfter(20));
    TestHttpServer silent(healthAfter(-1));
    // Long enough that the stored list is read back before the silent node's check gives up: the read
    // waits for the saves queued before it, which a loaded disk makes slow.
    manager.setHealthTimeoutMs(3000);
    manager.addNode(base(slow));
    manager.addNode(base(fast));
    manager.addNode(base(silent));

    runTask(manager.checkAll());
    ASSERT_TRUE(manager.selectedNode());
    EXPECT_EQ(manager.selectedNode()->url, base(fast));
    EXPECT_EQ(fx.logged("still in flight, will update cache when done"), 1);
    EXPECT_EQ(fx.logged("(2/3 healthy reported; 1 still in flight"), 1);
    EXPECT_EQ(manager.checksInFlight(), 1);
    // The early save already contains the silent node, with a fail count of 0 because its check
    // has not ended.
    EXPECT_EQ(stored()[2]["fail_count"], 0);

    // Returns once the silent node's check has run into the 3000 ms limit, which counts as one
    // failure and causes the second save.
    runTask(manager.settle());
    const MiddlewareNodePtr quiet = manager.nodes()[2];
    EXPECT_EQ(quiet->failCount, 1);
    EXPECT_TRUE(quiet->isHealthy);  // unhealthy only at the third failure in a row
    EXPECT_EQ(fx.logged("check failed: Exception: Health check timeout"), 1);
    EXPECT_TRUE(waitUntil([&] { return stored()[2]["fail_count"] == 1; }));
    EXPECT_EQ(manager.selectedNode()->url, base(fast));  // not selected again
}

TEST_F(MiddlewareManagerTest, ReportsFromTheTransport)
{
    // No server is needed here: latencies are set by hand and the reports are plain calls, so the
    // outcome depends on the selection rule alone.
    manager.addNode("https://a.example");
    manager.addNode("https://b.example");
    MiddlewareNodePtr a = manager.nodes()[0];
    MiddlewareNodePtr b = manager.nodes()[1];
    a->latency = 30;
    b->latency = 80;
    b->failCount = 1;  // failed once since it was measured: still a candidate
    manager.selectFastest();
    EXPECT_EQ(manager.selectedNode(), a);

    // A report for an unknown address neither creates a node nor disturbs the selection.
    manager.markNodeFailure("https://elsewhere.example");
    EXPECT_EQ(manager.nodes().size(), 2);
    EXPECT_EQ(manager.selectedNode(), a);

    // The third report makes node a unhealthy, which moves the selection to b even though b is
    // slower, 80 against 30.
    for (int i = 0; i < 3; ++i)
        manager.markNodeFailure("https://a.example");
    EXPECT_FALSE(a->isHealthy);
    EXPECT_EQ(manager.selectedNode(), b);  // failing the selected node re-selects
    EXPECT_EQ(manager.unhealthyNodeUrls(), QStringList{"https://a.example"});
    EXPECT_EQ(manager.healthyNodeUrls(), QStringList{"https://b.example"});

    manager.markNodeSuccess("https://a.example");
    EXPECT_TRUE(a->isHealthy);
    EXPECT_EQ(a->failCount, 0);
    // The third failure erased the 30 ms, and a success report brings no new measurement. Node a
    // is healthy again but has no latency to compete with, so b stays selected.
    EXPECT_EQ(a->latency, -1);  // not chosen until a health check measures it
    manager.selectFastest();
    EXPECT_EQ(manager.selectedNode(), b);
}

TEST_F(MiddlewareManagerTest, BackendAddressesAreNormalisedAndOnlyHttpsOnesBecomeNodes)
{
    Json sent;
    Json reply{{"addresses", {" https://mw1.example/ ", "http://plain.example", "https://mw1.example", "https://mw2.example:8443"}}};
    // Captures by reference, so assigning a new value to reply below changes what the next fetch
    // receives.
    manager.setAddressSource([&](Json params) -> QCoro::Task<Json> {
        sent = params;
        co_return reply;
    });
    runTask(manager.fetchAddresses());

    EXPECT_EQ(sent, (Json{{"airport_id", "AIRPORT_7B3D90A4E615"}}));
    QStringList urls;
    for (const auto& n : manager.nodes())
        urls << n->url;
    // Of four addresses two remain: the first and third are equal once trimmed, and the plain http
    // one is refused.
    EXPECT_EQ(urls, (QStringList{"https://mw1.example", "https://mw2.example:8443"}));
    EXPECT_EQ(manager.changeCounter(), 2);
    EXPECT_EQ(fx.logged("Ignored middleware address without https: http://plain.example"), 1);
    EXPECT_EQ(fx.logged("Updated addresses from middleware (v2)"), 1);
    EXPECT_EQ(stored().size(), 2);

    // A non-text element keeps what came before it and skips the save.
    reply = Json{{"addresses", {"https://mw3.example", nullptr, "https://mw4.example"}}};
    runTask(manager.fetchAddresses());
    // The nodes are now mw1, mw2 and mw3. Reading stopped at the null, so mw4 was not added, and
    // storage still holds the two from the first fetch.
    EXPECT_EQ(manager.nodes().size(), 3);
    EXPECT_EQ(fx.logged("Failed to fetch addresses from middleware: FormatException"), 1);
    EXPECT_EQ(stored().size(), 2);

    // Text in place of a list adds nothing, even when it would be an acceptable address by itself.
    reply = Json{{"addresses", "https://mw5.example"}};
    runTask(manager.fetchAddresses());
    EXPECT_EQ(manager.nodes().size(), 3);
}

TEST_F(MiddlewareManagerTest, StoredListIsRestoredWithoutPlainHttpNodesTheBackendOnceGave)
{
    // The primary is plain http here, which shows that the https rule for stored nodes makes an
    // exception for it.
    fx.setPrimary("http://127.0.0.1:9");
    Json list = Json::array();
    list.push_back(Json{{"url", "https://mw1.example"}, {"latency", 40}, {"last_check", nullptr}, {"is_healthy", true}, {"fail_count", 0}});
    list.push_back(Json{{"url", "http://plain.example"}, {"latency", 10}});
    list.push_back(Json{{"url", "http://127.0.0.1:9"}, {"latency", 20}});
    list.push_back(Json{{"url", "https://mw1.example"}});
    fx.write("middleware_nodes", json::toText(list));

    runTask(manager.initialize());
    QStringList urls;
    for (const auto& n : manager.nodes())
        urls << n->url;
    EXPECT_EQ(urls, (QStringList{"https://mw1.example", "http://127.0.0.1:9"}));  // the primary is not appended twice
    // The first of the two mw1 entries wins; the later one has no latency and would have given -1.
    EXPECT_EQ(manager.nodes()[0]->latency, 40);
    // Restoring nodes from storage does not count as a change.
    EXPECT_EQ(manager.changeCounter(), 0);
    EXPECT_EQ(fx.logged("Dropped cached middleware node without https: http://plain.example"), 1);
    EXPECT_EQ(fx.logged("Loaded 2 cached middleware nodes"), 1);
}

TEST_F(MiddlewareManagerTest, BrokenStoredListKeepsWhatWasReadBeforeTheBadElement)
{
    // The second element has a number for its url. Reading stops there, so mw1 is kept and mw2 is
    // not reached.
    fx.write("middleware_nodes", R"([{"url":"https://mw1.example"},{"url":5},{"url":"https://mw2.example"}])");
    runTask(manager.loadNodes());
    ASSERT_EQ(manager.nodes().size(), 1);
    EXPECT_EQ(fx.logged("Failed to load cached nodes: FormatException"), 1);
}
