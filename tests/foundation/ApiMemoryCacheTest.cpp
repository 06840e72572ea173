/*
 * Drives the in-memory API cache through storing, reading, ageing, purging, wiping and session
 * changes, mostly under a clock the test moves by hand. Account writes pass a ticket obtained from
 * the cache, and a write whose ticket belongs to an ended session is dropped, so the ordinary
 * tests take the ticket right in the call. Tests that set the clock source or the timing scale
 * directly put it back before they end, because both are shared beyond the test. Two table-driven
 * tests run the same steps over one row per slot, so a new slot with a ticket or a lifetime needs
 * its row there.
 */
#include <climits>
#include <functional>
#include <memory>

#include <QList>
#include <QStringList>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"

using namespace std::chrono_literals;

namespace {

// In milliseconds, to match advanceMs and the count() of the cache's lifetimes; the chrono
// literals such as 25min are used where a lifetime is passed in.
constexpr qint64 kMinute = 60'000;

// The cache's node slot is a template over the stored list type, so a minimal element type is
// enough here.
struct FakeNode {
    QString name;
};
using Nodes = QList<FakeNode>;

// Holds an object inside an object and an array inside that, so the user-map slot is exercised
// with nested data and not just a flat map.
Json sampleUser()
{
    return Json{{"email", "u@example.test"}, {"plan", {{"id", 3}, {"tags", {"a", "b"}}}}};
}

}  // namespace

// The lifetime is inclusive: at exactly 25 minutes the list is fresh, one millisecond later it is
// stale. The order of the last checks matters, because freshNodes() on an outlived list also drops
// it; nodes() has to be asked once before that call to show the list was still held, and once
// after it to show it is gone.
TEST(ApiMemoryCache, NodesLiveExactlyTheirLifetime)
{
    FakeClock clock;
    ApiMemoryCache cache;
    cache.setNodes(cache.ticket(), Nodes{{"a"}, {"b"}}, 25min);
    clock.advanceMs(25 * kMinute);
    ASSERT_TRUE(cache.freshNodes<Nodes>().has_value());
    EXPECT_EQ(cache.freshNodes<Nodes>()->size(), 2);
    EXPECT_FALSE(cache.isNodesStale());
    clock.advanceMs(1);
    EXPECT_TRUE(cache.isNodesStale());
    EXPECT_TRUE(cache.nodes<Nodes>().has_value()) << "staleness alone keeps the list for a fast first screen";
    EXPECT_FALSE(cache.freshNodes<Nodes>().has_value());
    EXPECT_FALSE(cache.nodes<Nodes>().has_value()) << "an outlived list is dropped when asked for fresh";
}

// Covers the lifetime drawn when the caller gives none. The window is 12 minutes wide and the 500
// draws must span more than half of it; a constant lifetime would give high - low = 0 and fail.
TEST(ApiMemoryCache, DrawnLifetimesStayBetween24And36Minutes)
{
    ApiMemoryCache cache;
    qint64 low = LLONG_MAX, high = 0;
    for (int i = 0; i < 500; ++i) {
        const qint64 ttl = cache.subscriptionTtl().count();
        low = std::min(low, ttl);
        high = std::max(high, ttl);
    }
    EXPECT_GE(low, 24 * kMinute);
    EXPECT_LE(high, 36 * kMinute);
    EXPECT_GT(high - low, 6 * kMinute) << "the lifetimes are spread, not fixed";
    // No lifetime is passed to either setter, so each slot draws its own, which is then read back
    // and must lie in the same window. An empty node list still counts as stored.
    cache.setNodes(cache.ticket(), Nodes{});
    cache.setSubscriptionBody(cache.ticket(), "body", std::nullopt, std::nullopt);
    for (auto ttl : {cache.nodesLifetime(), cache.bodyLifetime()}) {
        ASSERT_TRUE(ttl.has_value());
        EXPECT_GE(ttl->count(), 24 * kMinute);
        EXPECT_LE(ttl->count(), 36 * kMinute);
    }
}

TEST(ApiMemoryCache, TypeErasedSlotsAnswerNoneForAnotherType)
{
    ApiMemoryCache cache;
    cache.setNodes(cache.ticket(), Nodes{{"a"}});
    // Asking with the wrong type is a plain miss and leaves the slot alone: the next line still
    // finds the list under its real type.
    EXPECT_FALSE(cache.freshNodes<QStringList>().has_value());
    EXPECT_TRUE(cache.freshNodes<Nodes>().has_value());
    cache.setDeviceList(cache.ticket(), QStringList{"d1", "d2"}, 5);
    EXPECT_EQ(cache.deviceList<QStringList>(), (QStringList{"d1", "d2"}));
    EXPECT_EQ(cache.maxDevices(), 5);
    cache.setSubscriptionInfo(cache.ticket(), Json{{"plan", "pro"}});
    // This accessor hands out a pointer instead of an optional, so a type mismatch shows as null
    // and callers must check it before use.
    ASSERT_NE(cache.subscriptionInfoAs<Json>(), nullptr);
    EXPECT_EQ(cache.subscriptionInfoAs<FakeNode>(), nullptr);
}

TEST(ApiMemoryCache, BodyIsServedOnlyForItsKeyAndWithinItsLifetime)
{
    FakeClock clock;
    ApiMemoryCache cache;
    // The entity tag and the key travel with the body in one slot; a request under another key
    // gets neither, yet does not evict them.
    cache.setSubscriptionBody(cache.ticket(), "vless://...", QString("\"etag-1\""), QString("k1"), 30min);
    EXPECT_FALSE(cache.bodyForKey("k2").has_value());
    EXPECT_FALSE(cache.etagForKey("k2").has_value());
    EXPECT_EQ(cache.freshBody(), QByteArray("vless://...")) << "another key leaves the slot as it is";
    EXPECT_EQ(cache.etagForKey("k1"), QString("\"etag-1\""));

    clock.advanceMs(20 * kMinute);
    // Stored at minute 0 with 30 minutes to live and touched at minute 20, the body is read at
    // minute 40 with an age of 20. Without the touch under its own key its age would be 40 and the
    // read would fail. The final step brings the age to 30 minutes and 1 ms, just past the limit.
    cache.touchBody("k2");
    cache.touchBody("k1");
    clock.advanceMs(20 * kMinute);
    EXPECT_EQ(cache.bodyForKey("k1"), QByteArray("vless://...")) << "touching restarts the age";
    clock.advanceMs(10 * kMinute + 1);
    EXPECT_FALSE(cache.bodyForKey("k2").has_value());
    EXPECT_FALSE(cache.bodyForKey("k1").has_value());
    EXPECT_FALSE(cache.freshBody().has_value()) << "the matching key cleared the outlived slot";
}

TEST(ApiMemoryCache, SubscriptionSourceLivesTwelveHoursToTheMicrosecond)
{
    qint64 nowUs = 1'765'000'000'000'000LL;
    // The source counts in microseconds, which allows a step finer than advanceMs can make. The
    // lambda refers to nowUs, so adding to the variable moves the clock the cache sees.
    Clock::setSource([&] { return nowUs; });
    {
        ApiMemoryCache cache;
        cache.setSubscriptionSource(cache.ticket(), "https://sub.example.test/s?token=secret");
        // Twelve hours are 43,200,000,000 microseconds; an age equal to that still serves the
        // source, and one more microsecond ends it.
        nowUs += 12LL * 3600 * 1'000'000;
        EXPECT_TRUE(cache.subscriptionSource().has_value());
        nowUs += 1;
        EXPECT_FALSE(cache.subscriptionSource().has_value());
    }
    // The installed source refers to a local variable, so it must be removed before the test
    // returns. The inner block has already destroyed the cache by then, so the cache never
    // outlives the clock it was tested with.
    Clock::setSource({});
}

// The default flips when an object is stored: with none, an unknown name is allowed; with one, a
// name it lacks is refused. Clearing goes back to allowing, so "store" is allowed again although
// it was stored as false.
TEST(ApiMemoryCache, CapabilitiesAllowEverythingUntilAnObjectIsStored)
{
    ApiMemoryCache cache;
    EXPECT_TRUE(cache.hasCapability("change_pwd"));
    cache.setCapabilities(cache.ticket(), Json{{"_v", 2}, {"invite", true}, {"store", false}, {"odd", 1}});
    EXPECT_TRUE(cache.hasCapability("invite"));
    EXPECT_FALSE(cache.hasCapability("store"));
    EXPECT_FALSE(cache.hasCapability("change_pwd"));
    EXPECT_FALSE(cache.hasCapability("odd")) << "only a stored boolean true allows";
    cache.clearCapabilities();
    EXPECT_TRUE(cache.hasCapability("store"));
}

// Sign-out must leave nothing of the previous account behind, the subscription slots included.
TEST(ApiMemoryCache, SignOutClearDropsTheAccountsSlotsAndKeepsTheProvidersOnes)
{
    ApiMemoryCache cache;
    cache.setNodes(cache.ticket(), Nodes{{"a"}});
    cache.setSubscriptionBody(cache.ticket(), "body", QString("e"), QString("k"));
    cache.setSubscriptionSource(cache.ticket(), "https://sub.example.test/s?token=secret");
    cache.setUserMap(cache.ticket(), sampleUser());
    cache.setSubscriptionInfo(cache.ticket(), Json{{"u", 1}});
    cache.cacheInviteInfo(cache.ticket(), Json{{"code", "X"}});
    cache.setDeviceList(cache.ticket(), QStringList{"d"}, 3);
    // Stored as false on purpose: an empty slot allows everything, so the later true for "invite"
    // can only mean that this object was dropped.
    cache.setCapabilities(cache.ticket(), Json{{"invite", false}});
    cache.cacheNotices(cache.ticket(), QStringList{"notice"});
    // Takes no ticket, unlike the setters above it, because the provider's configuration is not
    // tied to a session and has to survive the clear below.
    cache.setAirportConfig(Json{{"name", "airport"}});

    cache.clear();

    EXPECT_FALSE(cache.nodes<Nodes>().has_value());
    EXPECT_FALSE(cache.freshBody().has_value());
    EXPECT_FALSE(cache.subscriptionSource().has_value());
    EXPECT_FALSE(cache.userMap().has_value());
    EXPECT_EQ(cache.subscriptionInfo(), nullptr);
    EXPECT_FALSE(cache.inviteInfo().has_value());
    EXPECT_FALSE(cache.deviceList<QStringList>().has_value());
    EXPECT_TRUE(cache.hasCapability("invite"));
    EXPECT_FALSE(cache.notices<QStringList>().has_value()) << "the account's announcements outlived it";
    EXPECT_EQ(cache.airportConfig(), (Json{{"name", "airport"}}));
}

// Every per-account slot refuses what a session that has ended meanwhile wrote, and keeps what the current
// one writes; the provider's slots are no session's.
TEST(ApiMemoryCache, AWriteOfAnEndedSessionLandsNowhere)
{
    // The ticket is a parameter of the store step so that one row can be run with a ticket of the
    // ended session and again with a current one.
    struct Case {
        const char* slot;
        std::function<void(ApiMemoryCache&, ApiMemoryCache::Ticket)> store;
        std::function<bool(ApiMemoryCache&)> present;
    };
    // Presence is read in whatever way tells a filled slot from an empty one: the device list
    // through its maximum, the capabilities through a false value, since an empty slot would
    // answer true. The template keyword is needed where the cache is a generic lambda parameter,
    // or the explicit type argument would not parse.
    const Case cases[] = {
        {"nodes", [](auto& c, auto t) { c.setNodes(t, Nodes{{"a"}}); }, [](auto& c) { return c.template nodes<Nodes>().has_value(); }},
        {"body", [](auto& c, auto t) { c.setSubscriptionBody(t, "b", std::nullopt, QString("k")); },
         [](auto& c) { return c.freshBody().has_value(); }},
        {"source", [](auto& c, auto t) { c.setSubscriptionSource(t, "s"); }, [](auto& c) { return c.subscriptionSource().has_value(); }},
        {"user map", [](auto& c, auto t) { c.setUserMap(t, sampleUser()); }, [](auto& c) { return c.userMap().has_value(); }},
        {"subscription info", [](auto& c, auto t) { c.setSubscriptionInfo(t, Json{{"a", 1}}); },
         [](auto& c) { return c.subscriptionInfo() != nullptr; }},
        {"invite", [](auto& c, auto t) { c.cacheInviteInfo(t, Json{{"code", "X"}}); }, [](auto& c) { return c.inviteInfo().has_value(); }},
        {"notices", [](auto& c, auto t) { c.cacheNotices(t, QStringList{"n"}); },
         [](auto& c) { return c.template notices<QStringList>().has_value(); }},
        {"device list", [](auto& c, auto t) { c.setDeviceList(t, QStringList{"d"}, 2); }, [](auto& c) { return c.maxDevices().has_value(); }},
        {"capabilities", [](auto& c, auto t) { c.setCapabilities(t, Json{{"x", false}}); }, [](auto& c) { return !c.hasCapability("x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        // Declared before the cache, which is given its address, so that it is destroyed after the
        // cache.
        SessionScope scope;
        ApiMemoryCache cache(&scope);
        // Must be taken before the session ends; a ticket asked for afterwards belongs to the next
        // session and would be accepted.
        const ApiMemoryCache::Ticket before = cache.ticket();
        scope.end();  // sign-out, the kick-out or a session the gate ended
        c.store(cache, before);
        EXPECT_FALSE(c.present(cache)) << "a late result of the ended session was cached";
        // The same write with a new ticket must land. Without this half, a cache that refused
        // every write would pass the check above.
        c.store(cache, cache.ticket());
        EXPECT_TRUE(c.present(cache));
        const ApiMemoryCache::Ticket current = cache.ticket();
        cache.clear();  // ends the session too
        EXPECT_FALSE(cache.holds(current));
    }
}

// A request is shared only within the session that set it: after end() the slot offers nothing,
// although the first request object is still alive. Release compares the object it is given with
// the one held, so a late finisher of an old session cannot empty the slot under the new one.
TEST(SessionShared, AJoinerOfALaterSessionNeverSeesTheEarlierRequest)
{
    SessionScope scope;
    SessionShared<int> slot(&scope);
    auto first = std::make_shared<int>(1);
    slot.set(first);
    EXPECT_EQ(slot.joinable(), first);
    scope.end();
    EXPECT_EQ(slot.joinable(), nullptr);
    auto second = std::make_shared<int>(2);
    slot.set(second);
    slot.release(first);  // the earlier request finishing does not let go of the later one
    EXPECT_EQ(slot.joinable(), second);
    slot.release(second);
    EXPECT_EQ(slot.joinable(), nullptr);
}

TEST(ApiMemoryCache, PurgeDropsEachSlotOnlyAfterItsLifetime)
{
    struct Case {
        const char* slot;
        qint64 lifetimeMs;  // 0: never purged
        std::function<void(ApiMemoryCache&)> store;
        std::function<bool(ApiMemoryCache&)> present;
    };
    // Nodes and body pass their lifetimes explicitly, and the number in the row must equal the one
    // in the lambda. The other non-zero numbers are the cache's own limits. A 0 for the source
    // concerns the purge alone: its reader still applies the twelve-hour limit, which the
    // turned-back clock keeps out of play.
    const Case cases[] = {
        {"nodes", 25 * kMinute, [](auto& c) { c.setNodes(c.ticket(), Nodes{{"a"}}, 25min); },
         [](auto& c) { return c.template nodes<Nodes>().has_value(); }},
        {"body", 33 * kMinute, [](auto& c) { c.setSubscriptionBody(c.ticket(), "b", std::nullopt, QString("k"), 33min); },
         [](auto& c) { return c.freshBody().has_value(); }},
        {"user map", 300'000, [](auto& c) { c.setUserMap(c.ticket(), sampleUser()); },
         [](auto& c) { return c.userMap().has_value(); }},
        {"subscription info", 300'000, [](auto& c) { c.setSubscriptionInfo(c.ticket(), Json{{"a", 1}}); },
         [](auto& c) { return c.subscriptionInfo() != nullptr; }},
        {"notices", 3'600'000, [](auto& c) { c.cacheNotices(c.ticket(), QStringList{"n"}); },
         [](auto& c) { return c.template freshNotices<QStringList>().has_value(); }},
        {"invite", 600'000, [](auto& c) { c.cacheInviteInfo(c.ticket(), Json{{"code", "X"}}); },
         [](auto& c) { return c.inviteInfo().has_value(); }},
        {"device list", 120'000, [](auto& c) { c.setDeviceList(c.ticket(), QStringList{"d"}, 2); },
         [](auto& c) { return c.maxDevices().has_value(); }},
        {"source", 0, [](auto& c) { c.setSubscriptionSource(c.ticket(), "s"); },
         [](auto& c) { return c.subscriptionSource().has_value(); }},
        {"airport config", 0, [](auto& c) { c.setAirportConfig(Json{{"a", 1}}); },
         [](auto& c) { return c.airportConfig().has_value(); }},
        {"capabilities", 0, [](auto& c) { c.setCapabilities(c.ticket(), Json{{"x", false}}); },
         [](auto& c) { return !c.hasCapability("x"); }},
    };
    // Presence is checked with the clock turned back to the time of storing, so a reader's own age test
    // cannot hide whether the purge dropped the slot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        FakeClock clock;
        const qint64 start = clock.ms();
        ApiMemoryCache cache;
        c.store(cache);
        if (c.lifetimeMs == 0) {
            // A hundred days, far beyond any lifetime in the table, so a slot that the purge did
            // age out would be gone.
            clock.advanceMs(100LL * 24 * 3600 * 1000);
            cache.purgeExpired();
            clock.setMs(start);
            EXPECT_TRUE(c.present(cache)) << "never purged";
            continue;
        }
        // Takes the user map as an example: a purge at age 300,000 ms keeps it and one at 300,001
        // ms drops it.
        clock.advanceMs(c.lifetimeMs);
        cache.purgeExpired();
        clock.setMs(start);
        EXPECT_TRUE(c.present(cache)) << "an age equal to the lifetime is not older";
        // Counted from the start again, because the clock was turned back for the presence check.
        clock.setMs(start + c.lifetimeMs + 1);
        cache.purgeExpired();
        clock.setMs(start);
        EXPECT_FALSE(c.present(cache));
    }
}

// Unlike freshNodes(), freshNotices() refuses an old list without dropping it. The clock is moved
// back one millisecond, to an age of exactly 3,600,000 ms, and the same list is served again.
TEST(ApiMemoryCache, NoticesPastAnHourAreNotFreshButStayUntilThePurge)
{
    FakeClock clock;
    ApiMemoryCache cache;
    cache.cacheNotices(cache.ticket(), QStringList{"n"});
    clock.advanceMs(3'600'001);
    EXPECT_FALSE(cache.freshNotices<QStringList>().has_value());
    clock.setMs(clock.ms() - 1);
    EXPECT_TRUE(cache.freshNotices<QStringList>().has_value()) << "reading did not drop the slot";
}

// Wiping leaves an empty container of the same kind. Both checks are needed, since a null Json
// value also reports empty().
TEST(ApiMemoryCache, WipingNullsNestedContainersAndEmptiesTheTop)
{
    Json doc = Json{{"a", "text"}, {"n", {{"deep", {1, 2, {{"x", "y"}}}}}}, {"l", Json::array({Json::object(), 3})}};
    ApiMemoryCache::wipeMap(doc);
    EXPECT_TRUE(doc.is_object());
    EXPECT_TRUE(doc.empty());

    Json list = Json::array({Json{{"k", {1, 2}}}, "t"});
    ApiMemoryCache::wipeList(list);
    EXPECT_TRUE(list.is_array());
    EXPECT_TRUE(list.empty());

    // The shared subscription-info object is the caller's very object: wiping empties it for the caller.
    auto shared = std::make_shared<Json>(Json{{"plan", {{"id", 1}}}, {"h2_profiles", "{}"}});
    {
        ApiMemoryCache cache;
        cache.setSubscriptionInfo(cache.ticket(), shared);
        // Cleared explicitly while the test still holds its own pointer, so the emptied object can
        // be looked at after the cache is gone.
        cache.clearSubscriptionInfo();
    }
    EXPECT_TRUE(shared->empty());

    // The invite slot holds its own copy: the caller's object survives the wipe.
    const Json invite = Json{{"code", "X"}, {"stats", {{"count", 2}}}};
    ApiMemoryCache cache;
    cache.cacheInviteInfo(cache.ticket(), invite);
    cache.clearInvite();
    EXPECT_EQ(invite["stats"]["count"], 2);
    EXPECT_FALSE(cache.inviteInfo().has_value());
}

TEST(ApiMemoryCache, TheTimerPurgesOnItsOwn)
{
    // Set before the cache is built, so that its purge timer takes the shortened interval. The
    // scale shortens waiting only; the age of the user map comes from the fake clock, moved 1 ms
    // past its 300,000 ms limit.
    Timing::setScale(0.0001);  // 600 s become 60 ms
    FakeClock clock;
    {
        ApiMemoryCache cache;
        EXPECT_EQ(cache.purgeInterval(), 60ms);
        cache.setUserMap(cache.ticket(), sampleUser());
        clock.advanceMs(300'001);
        EXPECT_TRUE(waitUntil([&] { return !cache.userMap().has_value(); }, 5s));
    }
    // The scale is global, so it is put back for the tests that follow, after the inner block has
    // destroyed the cache and its timer.
    Timing::setScale(1.0);
}

// The source and the body are megabytes: each is kept as the caller's bytes and handed back as them, shared, never
// copied; a source set again is taken as it comes.
TEST(ApiMemoryCache, TheSourceAndTheBodyAreKeptAndHandedBackAsTheCallersBytes)
{
    ApiMemoryCache cache;
    const QByteArray first = QByteArray("korval-v2-raw://vmess://a#香港 01\nss://b#Zürich").repeated(1000);
    cache.setSubscriptionSource(cache.ticket(), first);
    cache.setSubscriptionBody(cache.ticket(), first, std::nullopt, QString("k"));
    // Read twice to show that handing the bytes out does not move them out of the slot.
    for (int read = 0; read < 2; ++read) {
        ASSERT_EQ(cache.subscriptionSource(), first);
        // EXPECT_EQ on two char pointers compares addresses, not text, so this fails for an equal
        // copy. It works because QByteArray shares its buffer between copies and constData() does
        // not detach it.
        EXPECT_EQ(cache.subscriptionSource()->constData(), first.constData());
        EXPECT_EQ(cache.bodyForKey("k")->constData(), first.constData());
        EXPECT_EQ(cache.freshBody()->constData(), first.constData());
    }
    const QByteArray second = "trojan://c#Tokyo";
    cache.setSubscriptionSource(cache.ticket(), second);
    EXPECT_EQ(cache.subscriptionSource(), second);
    cache.clearSubscriptionSource();
    EXPECT_FALSE(cache.subscriptionSource().has_value());
}
