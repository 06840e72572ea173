/*
 * Exercises how a subscription source is keyed, fetched, backed off, parsed, cached and redacted
 * for logs. The first tests are table-driven checks of pure functions; the rest run the service
 * against a local panel peer that counts requests and can be told to stall, refuse or change its
 * replies. A fetch is answered from cached nodes, from a stored download URL or by asking the
 * backend, and the tests tell these apart by request counters and log lines. Several tests clear
 * the cache while work is pending, so the order of start, clear and release in them is what is
 * being tested. Await settle() before reading what the service stored.
 */
#include <QFile>
#include <QSemaphore>

#include <gtest/gtest.h>

#include "PanelPeer.h"
#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Worker.h"
#include "subscription/KorvalV2CoreApi.h"
#include "subscription/SubscriptionBackoff.h"
#include "subscription/SubscriptionCacheKey.h"
#include "subscription/SubscriptionService.h"

using NodeList = QList<ServerNode>;

TEST(SubscriptionCacheKeyTest, VolatileKeysAndParameterOrderDoNotChangeTheKey)
{
    // Each row says whether two URLs must share a cache key. A token identifies the subscription
    // by itself, so host and path may differ (s.example/sub and t.example/other with token=A
    // match), while a format parameter still separates keys and is compared without regard to
    // case. Without a token the normalised URL counts: port 8443 differs from the default, but an
    // explicit 443, user info and fragment do not matter.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://s.example/sub?token=A&_t=1", "https://s.example/sub?_t=2&token=A", true},
        {"https://s.example/sub?b=2&a=1&nonce=x", "https://s.example/sub?a=1&b=2", true},
        {"https://s.example/sub?a=1&cache_bust=9&r=1&v=2&rand=3&random=4&_=5&_ts=6&_dc=7&timestamp=8&cb=0",
         "https://s.example/sub?a=1", true},
        {"https://user:pw@S.Example:443/sub?a=1#frag", "https://s.example/sub?a=1", true},
        {"https://s.example:8443/sub?a=1", "https://s.example/sub?a=1", false},
        {"https://s.example/sub?a=1", "https://s.example/sub?a=2", false},
        {"https://s.example/sub?token=A&format=clash", "https://s.example/sub?token=A&format=CLASH", true},
        {"https://s.example/sub?token=A&format=clash", "https://s.example/sub?token=A", false},
        {"https://s.example/sub?token=A", "https://t.example/other?token=A", true},
        {"https://s.example/sub?token=A", "https://s.example/sub?token=B", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // One side passes the airport id with spaces around it, so every matching row also shows
        // that the id is trimmed before it enters the key.
        EXPECT_EQ(SubscriptionCacheKey::of(c.a, " AIRPORT_A ") == SubscriptionCacheKey::of(c.b, "AIRPORT_A"), c.same);
    }
    // The airport is part of the key: the same URL under two airports must never share a cached
    // body or ETag.
    EXPECT_NE(SubscriptionCacheKey::of("https://s.example/sub?a=1", "AIRPORT_A"),
              SubscriptionCacheKey::of("https://s.example/sub?a=1", "AIRPORT_B"));
    EXPECT_EQ(SubscriptionCacheKey::of("https://s.example/sub", "A").size(), 64);
}

TEST(SubscriptionCacheKeyTest, IdentityAndModeOfAUrl)
{
    // In token mode the identity is the percent-decoded token alone, so A%20B becomes "A B" and
    // x=1 is dropped. In url mode scheme and host are lowered, a default port goes, parameters are
    // sorted and volatile ones removed. Query values are decoded and encoded again in one form: a
    // space becomes +, a slash %2F, and ~ stays. Text that is not a URL is its own identity.
    const struct {
        const char* url;
        const char* mode;
        const char* identity;
    } cases[] = {
        {"https://s.example/sub?token=A%20B&x=1", "token", "A B"},
        {"HTTPS://S.Example:443/p?b=2&a=1", "url", "https://s.example/p?a=1&b=2"},
        {"http://s.example:8080/p?q=a%20b&z=%C3%A9", "url", "http://s.example:8080/p?q=a+b&z=%C3%A9"},
        {"http://s.example/p?k=a/b~c", "url", "http://s.example/p?k=a%2Fb~c"},
        {"https://s.example/p?_t=1", "url", "https://s.example/p"},
        {"not a url", "url", "not a url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(SubscriptionCacheKey::mode(c.url), c.mode);
        EXPECT_EQ(SubscriptionCacheKey::identity(c.url), c.identity);
    }
}

TEST(SubscriptionServiceRedactionTest, OnlySchemeHostAndLengthReachTheLog)
{
    // The number counts the UTF-8 bytes after the part that is shown. For the first row
    // "/link/SECRET?x=1" is 16; in the row with ü that letter counts as two, which again gives 16.
    // For the trojan link the text after the scheme starts with the password, so no host is shown
    // and all 19 remaining bytes are only counted.
    const struct {
        QByteArray source;
        QString logged;
    } cases[] = {
        {"https://s.example/link/SECRET?x=1", "https://s.example…(16 bytes)"},
        {"https://s.example/sub?token=SECRET&key=OTHER", "https://s.example…(27 bytes)"},
        {"korval-v2-raw://vmess://SECRET", "korval-v2-raw://…(14 bytes)"},
        {"trojan://password@host:443#n", "trojan://…(19 bytes)"},
        {"plain text", "…(10 bytes)"},
        {"https://s.example/ü?token=SECRET", "https://s.example…(16 bytes)"},
        // The node list itself: its host is looked for in the first line only.
        {"vless://SECRET@h.example:1#A\nvless://SECRET@h.example:2#B", "vless://…(49 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        const QString logged = SubscriptionService::redactSource(c.source);
        EXPECT_EQ(logged, c.logged);
        // Checked apart from the exact text, so that a row edited with a wrong expectation still
        // cannot let a secret through.
        EXPECT_FALSE(logged.contains("SECRET"));
        EXPECT_FALSE(logged.contains("password"));
    }
}

TEST(SubscriptionBackoffTest, LaddersPerKindRestartWhenTheKindChanges)
{
    SubscriptionBackoff backoff;
    // Every step is taken at the same instant, so each window is measured from t and the last step
    // alone decides when it ends.
    const qint64 t = 1'000'000;
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i)
        waits.push_back(long(backoff.step(SubscriptionBackoff::Kind::transient, t).count()));
    // The fifth step repeats 300: the ladder stays on its last rung instead of growing or wrapping
    // round.
    EXPECT_EQ(waits, (std::vector<long>{30, 60, 120, 300, 300}));
    backoff.reset();
    backoff.step(SubscriptionBackoff::Kind::transient, t);
    backoff.step(SubscriptionBackoff::Kind::transient, t);
    // Two transient steps came before, yet the first rate-limited wait is 300, the bottom rung of
    // its own ladder. Had the position carried over, it would have been 1800.
    EXPECT_EQ(backoff.step(SubscriptionBackoff::Kind::rateLimited, t).count(), 300);
    EXPECT_EQ(backoff.step(SubscriptionBackoff::Kind::rateLimited, t).count(), 900);
    EXPECT_EQ(backoff.step(SubscriptionBackoff::Kind::rateLimited, t).count(), 1800);
    EXPECT_EQ(backoff.step(SubscriptionBackoff::Kind::rateLimited, t).count(), 1800);
    // The window is 1800 s, or 1,800,000 ms, and its end is exclusive: still active one
    // millisecond before, over exactly at the end.
    EXPECT_TRUE(backoff.isActive(t + 1'799'999));
    EXPECT_FALSE(backoff.isActive(t + 1'800'000));
    // With 1 ms left the plain count truncates to 0, while the other variant raises it to 1, so a
    // text built from it does not say "0s" during an active window.
    EXPECT_EQ(backoff.remainingSecondsAtLeastOne(t + 1'799'999), 1);
    EXPECT_EQ(backoff.remainingSeconds(t + 1'799'999), 0);
}

// ---- against the local panel peer ---------------------------------------------------------------------

namespace {

// Runs a signed-in service against the panel peer, with a cache, encrypted storage and preferences
// of its own for each test. The helpers seed a stored source, read the preferences file or turn a
// failed fetch into text.
class SubscriptionPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the test body be skipped, so no test runs against a panel
        // that is not there.
        ASSERT_TRUE(stack.peer().isRunning()) << "the local panel did not start";
        stack.signIn();
    }
    // Lets the service's pending work finish while the stack, storage and preferences it points to
    // still exist; they are destroyed after this returns.
    void TearDown() override { runTask(service.settle()); }

    QString downloadUrl(const QString& path = "/api/v1/client/subscribe")
    {
        return stack.peer().url() + path + "?token=demo-sub-token";
    }
    // A download URL left behind by an older version, for the current airport.
    void storeUrlSource(const QString& url)
    {
        // The URL goes into the encrypted storage and its owner into the preferences the service
        // was given. Both are written because a stored source is tied to an airport, and the id
        // here is the one the service works under while airportId is empty.
        stack.fx.write(SubscriptionService::kSourceKey, url);
        prefs().setString(SubscriptionService::kSourceAirportKey, "AIRPORT_7B3D90A4E615");
    }
    PreferencesStore& prefs() { return servicePrefs; }
    // The encrypted store's preferences file as it is on disk.
    Json storedPreferences()
    {
        QFile f(AppPaths::root() + "/support/preferences.json");
        // A file that is missing or does not parse gives an empty object, so a lookup for a key
        // then simply finds nothing.
        return f.open(QIODevice::ReadOnly) ? json::parse(f.readAll()).value_or(Json::object()) : Json::object();
    }
    int queries(const char* action)
    {
        return stack.peer().state()["last_query"].value("a", "") == action ? 1 : 0;
    }
    // Gives the error text of a fetch so that tests can compare it whole. Only GeneralError and
    // what derives from it is caught; another exception escapes and fails the test.
    QString failureOf(bool force = false)
    {
        try {
            runTask(service.fetchNodes(force));
        } catch (const GeneralError& e) {
            return e.toString();
        }
        return "no failure";
    }

    // The order of these members matters. The service holds pointers to the ones above it, so it
    // is declared last: it is built after them and destroyed first. The directory likewise
    // precedes the preferences whose path it supplies.
    PanelStack stack;
    QTemporaryDir prefsDir;
    PreferencesStore servicePrefs{prefsDir.filePath("service.json")};
    KorvalV2CoreApi core{&stack.api};
    // Read through the lambda given to the service, so assigning it in the middle of a test
    // switches the airport without building a new service.
    std::optional<QString> airportId;
    SubscriptionService service{SubscriptionService::Services{&core, &stack.config, &stack.fx.cache(), &servicePrefs,
                                                              &stack.fx.storage(), &stack.airport, &stack.http,
                                                              [this] { return airportId; }}};
};

}  // namespace

TEST_F(SubscriptionPanelTest, RawShareLinksAreParsedCachedAndTheSourceStoredEncrypted)
{
    // Counters are compared with a starting value, since the sign-in in SetUp talks to the same
    // panel.
    const int before = stack.peer().counter("query");
    const NodeList nodes = runTask(service.fetchNodes());
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes[0].protocol, "trojan");
    EXPECT_EQ(stack.peer().counter("query"), before + 1);
    EXPECT_EQ(stack.peer().state()["last_query"]["a"], "user.sub");
    // The source may still be on its way to storage when the nodes are returned, so the reads
    // below have to wait for it.
    runTask(service.settle());
    const std::optional<QString> stored = stack.fx.read(SubscriptionService::kSourceKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->startsWith("korval-v2-raw://"));
    // Sealed in a file of its own: the preferences file, rewritten by every setting saved, does not carry it.
    QFile sealed(AppPaths::root() + "/support/secure_cached_subscription_url.sealed");
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    const QByteArray atRest = sealed.readAll();
    EXPECT_TRUE(atRest.startsWith("ENCv3:")) << atRest.left(20).toStdString();
    EXPECT_FALSE(atRest.contains("korval-v2-raw") || atRest.contains("trojan://"));
    EXPECT_FALSE(storedPreferences().contains("secure_cached_subscription_url"));
    EXPECT_EQ(stack.fx.logged("subscription url: korval-v2-raw://…("), 1);

    // Within the fresh window: from the cache, no request.
    EXPECT_EQ(runTask(service.fetchNodes()).size(), 3);
    EXPECT_EQ(stack.peer().counter("query"), before + 1);

    // A changed version empties the cache; the source slot stays, so the text is read again from it.
    service.onSubscriptionVersion(QStringLiteral("1"));
    service.onSubscriptionVersion(QStringLiteral("1"));
    EXPECT_EQ(stack.fx.logged("subscription version changed"), 0);
    service.onSubscriptionVersion(QStringLiteral("2"));
    EXPECT_FALSE(stack.fx.cache().nodes<NodeList>());
    EXPECT_EQ(runTask(service.fetchNodes()).size(), 3);

    // Another airport: everything of the old one goes and the backend is asked again.
    airportId = QStringLiteral("AIRPORT_OTHER");
    EXPECT_EQ(runTask(service.fetchNodes()).size(), 3);
    EXPECT_EQ(stack.fx.logged("cached nodes belong to another airport: AIRPORT_7B3D90A4E615 -> AIRPORT_OTHER"), 1);
    // One query for the first fetch and one for the new airport. The fetch after the version
    // change added none, which shows that it used the stored text.
    EXPECT_EQ(stack.peer().counter("query"), before + 2);
}

TEST_F(SubscriptionPanelTest, ClashYamlRawTextAndAnEmptyRawField)
{
    stack.peer().control(Json{{"sub_format", "yaml"}});
    const NodeList nodes = runTask(service.fetchNodes());
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes[2].name, "Demo Shadowsocks Loopback");

    // The nodes just fetched are still fresh; without clearing them the next fetch would be
    // answered from the cache and never see the changed reply.
    runTask(service.clearCache());
    stack.peer().control(Json{{"user_sub_raw", ""}});
    // An empty raw field is a successful answer with no nodes, not an error, and it is not cached
    // as a node list either.
    EXPECT_TRUE(runTask(service.fetchNodes()).isEmpty());
    EXPECT_FALSE(stack.fx.cache().nodes<NodeList>());
}

TEST_F(SubscriptionPanelTest, AStoredUrlIsDownloadedRevalidatedWithItsEtagAndGetsTheCookie)
{
    runTask(stack.fx.storage().write("auth_panel_cookie", "panel_session=abc"));
    // With a URL in the source slot the service downloads it directly, so this test counts
    // subscribe requests rather than user.sub queries.
    storeUrlSource(downloadUrl());
    const int before = stack.peer().counter("subscribe");
    ASSERT_EQ(runTask(service.fetchNodes()).size(), 3);
    EXPECT_EQ(stack.peer().counter("subscribe"), before + 1);
    Json last = stack.peer().state()["last_subscribe"];
    EXPECT_EQ(last["cookie"], "panel_session=abc");
    EXPECT_EQ(last["user_agent"], "ClashForWindows/0.20.39");
    EXPECT_TRUE(last["if_none_match"].is_null());
    EXPECT_EQ(stack.fx.logged("using disk cached subscription url"), 1);

    // Forcing skips the fresh window, so a request does go out, now carrying the ETag of the first
    // reply. The 304 has no body; the three nodes come from the cached one.
    ASSERT_EQ(runTask(service.fetchNodes(true)).size(), 3);
    EXPECT_EQ(stack.peer().counter("subscribe"), before + 2);
    EXPECT_TRUE(stack.peer().state()["last_subscribe"]["if_none_match"].is_string());
    EXPECT_EQ(stack.fx.logged("direct download 304 not modified (etag echoed)"), 1);
    EXPECT_EQ(stack.fx.logged("reusing cached subscription via 304"), 1);
}

TEST_F(SubscriptionPanelTest, ARedirectedUrlIsFollowedAndAForeignHostGetsNoCookie)
{
    runTask(stack.fx.storage().write("auth_panel_cookie", "panel_session=abc"));
    storeUrlSource(downloadUrl("/api/v1/client/subscribe/redirect"));
    ASSERT_EQ(runTask(service.fetchNodes()).size(), 3);
    EXPECT_EQ(stack.peer().state()["last_subscribe"]["cookie"], "panel_session=abc");

    // Clearing also deletes the stored source, so the second URL has to be written after it.
    runTask(service.clearCache());
    // The port is the same, so the same panel answers, but under the name localhost. The cookie is
    // withheld because of the host name in the URL, whichever server is behind it. This relies on
    // the peer's own URL using another name.
    const QString foreign = QStringLiteral("https://localhost:%1/api/v1/client/subscribe?token=demo-sub-token")
                                .arg(QUrl(stack.peer().url()).port());
    storeUrlSource(foreign);
    ASSERT_EQ(runTask(service.fetchNodes()).size(), 3);
    EXPECT_TRUE(stack.peer().state()["last_subscribe"]["cookie"].is_null());
}

TEST_F(SubscriptionPanelTest, A429StartsTheRateLimitLadderWithItsTexts)
{
    FakeClock clock(Clock::nowMs());
    storeUrlSource(downloadUrl());
    // Applies to a single reply: the fetch after the window succeeds without the setting being
    // taken back.
    stack.peer().control(Json{{"subscribe_429", 1}});
    EXPECT_EQ(failureOf(), "Exception: Failed to fetch nodes: Exception: Rate limited; retry in 300s");
    EXPECT_EQ(stack.fx.logged("429 received; backoff window started for 300s"), 1);

    const int before = stack.peer().counter("subscribe");
    // 100.5 s of the 300 s window have passed and 199.5 s remain, which the text truncates to 199.
    // Even a forced fetch is turned down here, and the unchanged counter shows that no request was
    // sent.
    clock.advanceMs(100'500);
    EXPECT_EQ(failureOf(true), "Exception: Subscription temporarily unavailable; retry in 199s");
    EXPECT_EQ(stack.peer().counter("subscribe"), before);

    // Now 300.5 s have passed and the window is over. The successful fetch then resets the ladder.
    clock.advanceMs(200'000);
    EXPECT_EQ(runTask(service.fetchNodes()).size(), 3);
    EXPECT_EQ(service.backoff().kind(), SubscriptionBackoff::Kind::none);

    // With nodes cached, a later 429 serves them instead of failing.
    stack.peer().control(Json{{"subscribe_429", 1}});
    EXPECT_EQ(runTask(service.fetchNodes(true)).size(), 3);
    EXPECT_EQ(service.backoff().kind(), SubscriptionBackoff::Kind::rateLimited);
}

TEST_F(SubscriptionPanelTest, ConcurrentFetchesShareOneRequestAndABackendErrorIsReported)
{
    storeUrlSource(downloadUrl());
    const int before = stack.peer().counter("subscribe");
    // QCoro tasks start running when called, so the first fetch is already in flight when the
    // second begins and both are pending before either is awaited. The service comes in as a
    // parameter, which is kept in the coroutine frame, whereas a capture would live in the lambda
    // object.
    auto both = [](SubscriptionService* s) -> QCoro::Task<std::pair<int, int>> {
        QCoro::Task<NodeList> a = s->fetchNodes();
        QCoro::Task<NodeList> b = s->fetchNodes();
        const NodeList first = co_await std::move(a);
        const NodeList second = co_await std::move(b);
        co_return std::make_pair(int(first.size()), int(second.size()));
    };
    EXPECT_EQ(runTask(both(&service)), std::make_pair(3, 3));
    EXPECT_EQ(stack.peer().counter("subscribe"), before + 1);
    EXPECT_EQ(stack.fx.logged("coalescing concurrent fetchNodes onto in-flight request"), 1);

    // Removes the stored URL too, so the next fetch has to ask the backend with user.sub, the
    // action made to fail below.
    runTask(service.clearCache());
    stack.peer().control(Json{{"inner_code", Json{{"user.sub", 4001}}}});
    EXPECT_EQ(failureOf(), "Exception: Failed to fetch nodes: CoreApiException: forced inner code 4001");
}

TEST_F(SubscriptionPanelTest, A304WithoutACachedBodyDownloadsOnceMoreWithoutTheEtag)
{
    const QString url = downloadUrl();
    storeUrlSource(url);
    ASSERT_EQ(runTask(service.fetchNodes()).size(), 3);
    // Has to be built from the same URL and airport as the service uses, or the lookup and the
    // overwrite below would touch a different entry.
    const QString key = SubscriptionCacheKey::of(url, "AIRPORT_7B3D90A4E615");
    const std::optional<QString> etag = stack.fx.cache().etagForKey(key);
    ASSERT_TRUE(etag);
    // The ETag is still known but the body under it is gone.
    stack.fx.cache().setSubscriptionBody(stack.fx.cache().ticket(), QByteArray(), etag, key);

    const int before = stack.peer().counter("subscribe");
    ASSERT_EQ(runTask(service.fetchNodes(true)).size(), 3);
    // The first request sends the ETag and gets a 304 with nothing to reuse; the second leaves the
    // header out and brings the body. A single retry is enough, as the second request cannot be
    // answered by a match on that ETag.
    EXPECT_EQ(stack.peer().counter("subscribe"), before + 2);
    EXPECT_EQ(stack.fx.logged("warn: 304 with empty cache; retrying without If-None-Match"), 1);
    EXPECT_TRUE(stack.peer().state()["last_subscribe"]["if_none_match"].is_null());
}

TEST_F(SubscriptionPanelTest, AReplyLandingAfterTheCacheClearIsNeitherCachedNorStored)
{
    // The sign-out clears the cache while the signed-out account's user.sub is still on its way.
    stack.peer().control(Json{{"stall_actions", Json{{"user.sub", 1500}}}});
    const int stalledBefore = stack.peer().state()["counters"].value("stalled:user.sub", 0);
    QCoro::Task<NodeList> late = service.fetchNodes();
    // Waits until the panel is holding the request. Clearing earlier could hit before it was sent,
    // and the test would no longer cover a reply that arrives late.
    ASSERT_TRUE(waitUntil([&] { return stack.peer().state()["counters"].value("stalled:user.sub", 0) > stalledBefore; }));
    runTask(service.clearCache());
    // Lifts the stall for later requests, so the fetch at the end of the test is not delayed.
    stack.peer().control(Json{{"stall_actions", nullptr}});
    EXPECT_THROW(runTask(std::move(late)), GeneralError);
    // Gives a wrongly started write time to land, so the checks below cannot pass merely by
    // looking too early.
    runTask(service.settle());

    EXPECT_FALSE(stack.fx.cache().nodes<NodeList>());
    EXPECT_FALSE(stack.fx.cache().subscriptionSource());
    EXPECT_FALSE(stack.fx.read(SubscriptionService::kSourceKey));
    EXPECT_FALSE(storedPreferences().contains("secure_cached_subscription_url"));
    EXPECT_FALSE(QFile::exists(AppPaths::root() + "/support/secure_cached_subscription_url.sealed"));
    EXPECT_GE(stack.fx.logged("subscription reply arrived after the cache was cleared; dropped"), 1);

    // The next session's request is served and kept as usual.
    EXPECT_EQ(runTask(service.fetchNodes()).size(), 3);
    runTask(service.settle());
    EXPECT_TRUE(stack.fx.read(SubscriptionService::kSourceKey));
}

TEST_F(SubscriptionPanelTest, TheNextSessionsFetchStartsItsOwnInsteadOfJoiningTheEndedOne)
{
    // Signed out and in again while the first session's user.sub is still on its way.
    stack.peer().control(Json{{"stall_actions", Json{{"user.sub", 1500}}}});
    const int stalledBefore = stack.peer().state()["counters"].value("stalled:user.sub", 0);
    QCoro::Task<NodeList> late = service.fetchNodes();
    ASSERT_TRUE(waitUntil([&] { return stack.peer().state()["counters"].value("stalled:user.sub", 0) > stalledBefore; }));
    // Both clears run while the old fetch is pending: the first ends the session in the cache, the
    // second makes the service drop its own state.
    stack.fx.cache().clear();
    runTask(service.clearCache());
    stack.peer().control(Json{{"stall_actions", nullptr}});
    // Started before the old fetch has been awaited, so there is still one in flight that it could
    // wrongly join.
    QCoro::Task<NodeList> mine = service.fetchNodes();
    EXPECT_EQ(runTask(std::move(mine)).size(), 3) << "the next session joined the ended session's fetch";
    // The old fetch must fail even though the new session has nodes by now, and the checks after
    // it show that its late end left those nodes in place.
    EXPECT_THROW(runTask(std::move(late)), GeneralError);
    ASSERT_TRUE(stack.fx.cache().nodes<NodeList>());
    EXPECT_EQ(stack.fx.cache().nodes<NodeList>()->size(), 3);
}

namespace {

// Keeps every thread of the worker pool busy until released: a job started meanwhile is still waiting when the
// test acts, however quick it would have been (a job that ends before its caller awaits it never suspends it).
class HeldWorkers {
public:
    // Returns only once every pool thread is inside a holding job. It blocks the calling thread
    // until then, so jobs already running in the pool must be able to finish without that thread.
    HeldWorkers() : m_state(std::make_shared<State>()), m_count(workerPool().maxThreadCount())
    {
        for (int i = 0; i < m_count; ++i)
            startInWorkerPool([state = m_state] {
                state->started.release();
                state->gate.acquire();
            });
        // Queueing the jobs is not enough. Until each has reported in, a thread could still be
        // free to run the job the test wants held back.
        m_state->started.acquire(m_count);
    }
    // A copy would have its own released flag but share the gate, and so would open it a second
    // time.
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;
    ~HeldWorkers() { release(); }
    void release()
    {
        // Makes a second call do nothing, so an explicit release followed by the destructor adds
        // the permits only once.
        if (std::exchange(m_released, true))
            return;
        m_state->gate.release(m_count);
    }

private:
    struct State {
        QSemaphore started;
        QSemaphore gate;
    };
    std::shared_ptr<State> m_state;
    int m_count;
    bool m_released = false;
};

}  // namespace

TEST_F(SubscriptionPanelTest, AParseOrAStoredSourceReadThatEndsAfterTheSignOutPutsNothingBack)
{
    // The cached body is parsed on a worker; the session ends before the parse comes back.
    const QByteArray links = "trojan://old-account-pass@127.0.0.1:20001?security=tls#Old\n";
    stack.fx.cache().setSubscriptionBody(stack.fx.cache().ticket(), links, std::nullopt, std::nullopt);
    // Built in place because the class can be neither copied nor moved; resetting the optional
    // destroys it, which opens the gate. The order is fixed: hold the workers, start the job,
    // clear the cache, release, then await.
    std::optional<HeldWorkers> held(std::in_place);
    QCoro::Task<std::optional<NodeList>> parse = service.getCachedNodes();
    stack.fx.cache().clear();
    held.reset();
    // The result is not looked at. What matters is that the parse has ended before the cache is
    // checked.
    runTask(std::move(parse));
    EXPECT_FALSE(stack.fx.cache().nodes<NodeList>()) << "the old account's parsed nodes were cached";

    // The stored source is read (and decrypted) on a worker; the session ends before it comes back.
    storeUrlSource(downloadUrl());
    held.emplace();
    QCoro::Task<QByteArray> resolve = service.resolveSubscriptionSource();
    // Clears only the cache; the source stays in storage, which lets the last part of the test
    // read it again.
    stack.fx.cache().clear();
    held.reset();
    EXPECT_THROW(runTask(std::move(resolve)), GeneralError);
    EXPECT_FALSE(stack.fx.cache().subscriptionSource()) << "the old account's source was cached";

    // In the current session both are kept as before.
    QCoro::Task<QByteArray> again = service.resolveSubscriptionSource();
    EXPECT_EQ(runTask(std::move(again)), downloadUrl().toUtf8());
    EXPECT_EQ(stack.fx.cache().subscriptionSource(), downloadUrl().toUtf8());
}

TEST_F(SubscriptionPanelTest, TheLargestSubscriptionsLoadWholeAndALargerOneSaysWhy)
{
    // Takes a callable rather than a task, so the fetch also starts inside the try. A fetch that
    // succeeds gives no reason, and errors of another type pass through.
    const auto reasonOf = [this](auto&& fetch) -> std::optional<SubscriptionError::Reason> {
        try {
            runTask(fetch());
        } catch (const SubscriptionError& e) {
            // What was refused is the size: a reply never read says nothing about how many nodes it held.
            EXPECT_FALSE(e.message().contains("nodes this client")) << e.message().toStdString();
            return e.reason();
        }
        return std::nullopt;
    };
    // Tens of thousands of realistic links, served base64-encoded as most providers do: a reply past 10 MiB,
    // and every node arrives.
    const int large = 50'000;
    stack.peer().control(Json{{"sub_nodes", large}});
    const NodeList nodes = runTask(service.fetchNodes());
    ASSERT_EQ(nodes.size(), large);
    // The number is padded to six digits, so the last of 50,000 is "Node 049999". Checking the
    // last one shows that the list was not cut short.
    EXPECT_EQ(nodes.last().name, QStringLiteral("Node %1").arg(large - 1, 6, 10, QChar('0')));

    // Half as many again is past the transport's cap: refused before its body is read, and the failure says why.
    runTask(service.clearCache());
    stack.peer().control(Json{{"sub_nodes", 3 * bodyLimits::kLargestSubscriptionNodes / 2}});
    EXPECT_EQ(reasonOf([this] { return service.fetchNodes(); }), SubscriptionError::Reason::tooLarge);
    EXPECT_EQ(stack.fx.logged("user.sub reply refused: FormatException: Content-Length"), 1);

    // A text past the parser's limit, from wherever it came, is refused the same way. The limit counts characters
    // as a text does (two for one past the basic plane), not the bytes of their UTF-8.
    const qsizetype limit = SubscriptionService::kMaxContentChars;
    const struct {
        QByteArray text;
        std::optional<qsizetype> refusedAt;  // the characters the failure names; none: read
    } cases[] = {
        {QByteArray(limit + 1, 'a'), limit + 1},
        {QByteArray("é").repeated(limit / 2 + 1), std::nullopt},
        {QByteArray("\xF0\x9F\x98\x80").repeated(limit / 2) + "a", limit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        try {
            runTask(service.parseNodes(c.text));
            // Reached only when the parse did not throw, so it fails for a row that should have
            // been refused.
            EXPECT_FALSE(c.refusedAt);
        } catch (const SubscriptionError& e) {
            ASSERT_TRUE(c.refusedAt) << e.message().toStdString();
            EXPECT_EQ(e.reason(), SubscriptionError::Reason::tooLarge);
            EXPECT_TRUE(e.message().endsWith(QStringLiteral("(%1 characters)").arg(*c.refusedAt))) << e.message().toStdString();
            // The log gives the size in bytes while the error gives characters. For the emoji row
            // these differ: 2 * limit + 1 bytes against limit + 1 characters.
            EXPECT_EQ(stack.fx.logged(QStringLiteral("subscription too large (%1 bytes), rejecting").arg(c.text.size())), 1);
        }
    }
}
