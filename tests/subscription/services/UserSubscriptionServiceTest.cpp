/*
 * Drives the subscription service against fixture storage, then checks the list in memory, the
 * failure lines in the log and the text left in storage. Each service test seeds the storage key
 * first if it needs data, runs the load task to completion and only then reads the list. The last
 * test instead works on process-wide state: it installs the hooks, publishes records through the
 * memory cache, reads them back through the core configuration, and undoes both at the end.
 */
#include <gtest/gtest.h>

#include "../../backend/provider/ProviderTestSupport.h"
#include "subscription/CoreConfigBuilder.h"
#include "subscription/RoutingRulesSource.h"
#include "subscription/SubscriptionHooks.h"
#include "subscription/SubscriptionInfo.h"
#include "subscription/UserSubscriptionService.h"

namespace {

class UserSubscriptionServiceTest : public ::testing::Test {
protected:
    void store(const Json& value) { fx.write(UserSubscriptionService::kStorageKey, json::toText(value)); }
    int failures() const { return fx.logged("[UserSubscriptionService] Failed to load subscriptions"); }

    ProviderFixture fx;
    // Must stay declared after fx: members are built in order and destroyed in reverse, so the
    // storage pointer is valid for the service's whole life.
    UserSubscriptionService service{&fx.storage()};
};

}  // namespace

TEST_F(UserSubscriptionServiceTest, NoStoredValueGivesAnEmptyListWithoutALine)
{
    runTask(service.init());
    EXPECT_TRUE(service.subscriptions().isEmpty());
    EXPECT_EQ(failures(), 0);
}

TEST_F(UserSubscriptionServiceTest, StoredEntriesLoadAndNullsReadAsDefaults)
{
    store(Json::array({Json{{"id", "s1"}, {"url", "https://s.example/a"}, {"name", nullptr},
                            {"addedAt", "2026-01-02T03:04:05.678"}, {"lastUpdatedAt", nullptr}},
                       Json{{"id", "s2"}, {"url", "https://s.example/b"}, {"name", "B"},
                            {"addedAt", "2026-01-02T03:04:05"}, {"lastUpdatedAt", "2026-02-01T00:00:00.000"},
                            {"nodeCount", 4}}}));
    runTask(service.init());
    // Fatal on purpose, since the lines below index elements 0 and 1.
    ASSERT_EQ(service.subscriptions().size(), 2);
    const UserSubscription& first = service.subscriptions()[0];
    EXPECT_EQ(first.name, "");
    EXPECT_EQ(first.nodeCount, 0);
    EXPECT_FALSE(first.lastUpdatedAt);
    // The fraction .678 must survive parsing as 678 ms.
    EXPECT_EQ(first.addedAt.time().msec(), 678);
    EXPECT_TRUE(first.toJson()["lastUpdatedAt"].is_null());
    EXPECT_EQ(service.subscriptions()[1].nodeCount, 4);
    EXPECT_EQ(UserSubscription::fromJson(service.subscriptions()[1].toJson()), service.subscriptions()[1]);
}

TEST_F(UserSubscriptionServiceTest, OneBadElementDiscardsTheListInMemoryOnly)
{
    const struct {
        const char* name;
        Json value;
    } cases[] = {
        {"missing url", Json::array({Json{{"id", "s1"}, {"addedAt", "2026-01-02T03:04:05"}}})},
        {"bad timestamp", Json::array({Json{{"id", "s1"}, {"url", "u"}, {"addedAt", "yesterday"}}})},
        {"fractional count", Json::array({Json{{"id", "s1"}, {"url", "u"}, {"addedAt", "2026-01-02T03:04:05"}, {"nodeCount", 1.5}}})},
        {"not an array", Json{{"id", "s1"}}},
    };
    // The log is shared by all cases, so failures() is cumulative: 1 after the first case, 4 after
    // the last.
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.value);
        runTask(service.loadSubscriptions());
        EXPECT_TRUE(service.subscriptions().isEmpty());
        EXPECT_EQ(failures(), ++expected);
        // A failed load must leave the stored text exactly as written, so the user's data is not
        // overwritten by the empty list.
        EXPECT_EQ(fx.read(UserSubscriptionService::kStorageKey), json::toText(c.value));
    }
}

TEST(SubscriptionHooksTest, TheCoreConfigurationReadsTheH2ProfilesOfACachedRecord)
{
    SubscriptionHooks::install();
    ApiMemoryCache& cache = ApiMemoryCache::instance();
    SubscriptionInfo info;
    info.h2ProfilesJson = QStringLiteral("{\"p\":1}");
    cache.setSubscriptionInfo(cache.ticket(), info);
    EXPECT_EQ(CoreConfigBuilder::currentH2ProfilesJson(), "{\"p\":1}");
    info.h2ProfilesJson.reset();
    cache.setSubscriptionInfo(cache.ticket(), info);
    EXPECT_FALSE(CoreConfigBuilder::currentH2ProfilesJson());
    EXPECT_NE(RoutingRulesSource::current(), nullptr);
    // The checks above are non-fatal, so this cleanup runs even when one fails and later tests
    // don't inherit the record or the hooks.
    cache.clearSubscriptionInfo();
    SubscriptionHooks::uninstall();
    EXPECT_EQ(RoutingRulesSource::current(), nullptr);
}
