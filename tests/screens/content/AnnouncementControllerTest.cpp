/*
 * Drives AnnouncementController through injected services: an in-memory notice cache, a fake clock
 * that ages it, and a fetch coroutine that counts its calls and can be held at a gate. A test
 * fills the cache or the reply, builds the controller with make() and opens it, then compares the
 * shown titles, the busy and loading flags and the cache. Holding the fetch makes the moment
 * between request and answer visible, so closing the page or signing out can be placed exactly
 * there.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QAbstractItemModelTester>

#include "ContentTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "screens/store/AnnouncementController.h"

namespace {

Notice notice(const char* title, const char* content = "")
{
    return Notice{QString::fromUtf8(title), QString::fromUtf8(content), std::nullopt};
}

class AnnouncementControllerTest : public ::testing::Test {
protected:
    AnnouncementControllerTest()
    {
        Log::setConsoleForTest([this](const QString& line) { console << line; });
        services.cache = [this]() -> ApiMemoryCache& { return cache; };
        services.fetchNotices = [this]() -> QCoro::Task<NoticeFetch> {
            ++fetches;
            // The coroutine takes its own reference to the latch before it waits, so the latch
            // lives as long as the wait does.
            auto latch = gate.latch;
            if (holdFetch)
                co_await passWhenOpen(latch);
            NoticeFetch copy = reply;  // a member would be moved from
            co_return copy;
        };
        services.openUrl = [this](const QString& url) {
            opened << url;
            return true;
        };
    }
    // A fetch still held would resume into the fixture's members, so the gate is opened and the
    // event loop runs for 20 ms while they still exist. The console hook captures this and has to
    // be removed before they go.
    ~AnnouncementControllerTest() override
    {
        gate.open();
        spinFor(std::chrono::milliseconds(20));
        Log::setConsoleForTest({});
    }

    // The model tester is attached before the page is opened, so the row changes made by open()
    // and load() are checked too, and a broken model contract ends the run. A second call replaces
    // the tester, which then watches only the newer controller's list.
    std::unique_ptr<AnnouncementController> make()
    {
        auto c = std::make_unique<AnnouncementController>(services);
        tester = std::make_unique<QAbstractItemModelTester>(c->notices(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        return c;
    }
    static QStringList titles(AnnouncementController& c)
    {
        QStringList out;
        for (const Notice& n : c.notices()->notices())
            out << n.title;
        return out;
    }

    FakeClock clock;
    ApiMemoryCache cache;
    AnnouncementServices services;
    // Copied after the gate has been passed, so a test may still change it while a fetch is held.
    NoticeFetch reply;
    Gate gate;
    // Read when a fetch starts, just after it was counted: a held fetch already shows in fetches.
    // Clearing the flag does not release a fetch that is waiting; only the gate does.
    bool holdFetch = false;
    int fetches = 0;
    QStringList opened;
    QStringList console;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(AnnouncementControllerTest, AFreshCachedListIsShownWithoutARequest)
{
    cache.cacheNotices(cache.ticket(), QList<Notice>{notice("cached")});
    auto c = make();
    c->open();
    // Running a whole load to its end makes the zero below mean that no request was made, not that
    // one had yet to start.
    runTask(c->load());
    EXPECT_EQ(fetches, 0);
    EXPECT_FALSE(c->loading());
    EXPECT_EQ(titles(*c), QStringList{"cached"});
}

TEST_F(AnnouncementControllerTest, AStaleListShowsAtOnceAndIsReplaced)
{
    cache.cacheNotices(cache.ticket(), QList<Notice>{notice("old")});
    // One hour and one millisecond later the list counts as stale, yet the cache can still hand it
    // out.
    clock.advanceMs(3'600'001);
    reply.notices = {notice("new one"), notice("new two")};
    holdFetch = true;
    auto c = make();
    c->open();
    EXPECT_EQ(titles(*c), QStringList{"old"});
    EXPECT_FALSE(c->loading()) << "no spinner over a list";
    // busy() tells that a fetch is under way, while loading() stays false because there is a list
    // to look at.
    EXPECT_TRUE(c->busy());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
    EXPECT_EQ(titles(*c), (QStringList{"new one", "new two"}));
    EXPECT_EQ(cache.freshNotices<QList<Notice>>()->size(), 2);
}

TEST_F(AnnouncementControllerTest, WithNothingCachedTheSpinnerShowsUntilTheFetchEnds)
{
    reply.notices = {notice("a")};
    holdFetch = true;
    auto c = make();
    c->open();
    EXPECT_TRUE(c->loading());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
    EXPECT_FALSE(c->loading());
    EXPECT_EQ(c->count(), 1);
}

TEST_F(AnnouncementControllerTest, AFailedFetchKeepsTheListAndTheCacheAndSaysSo)
{
    struct Case {
        const char* name;
        bool cachedBefore;
    };
    for (const Case& k : {Case{"stale list on screen", true}, Case{"nothing cached", false}}) {
        SCOPED_TRACE(k.name);
        // Both cases share one fixture, and the first ends with a fresh list cached, which would
        // spare the second its request.
        cache.clearNotices();
        console.clear();
        if (k.cachedBefore) {
            cache.cacheNotices(cache.ticket(), QList<Notice>{notice("kept")});
            // The list has to be stale, since a fresh one would be shown without a request and the
            // failure would never happen.
            clock.advanceMs(3'600'001);
        }
        reply = NoticeFetch{};
        reply.error = QStringLiteral("network unreachable");
        auto c = make();
        c->open();
        runTask(c->load());
        ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
        EXPECT_EQ(c->loadError(), "network unreachable");
        EXPECT_FALSE(c->loading());
        EXPECT_TRUE(console.contains("[AnnouncementPage] Load error: network unreachable")) << console.join("\n").toStdString();
        if (k.cachedBefore) {
            EXPECT_EQ(titles(*c), QStringList{"kept"});
            // notices() still gives a list that is past its hour, so a missing value here would
            // mean that the failure had emptied the cache.
            ASSERT_TRUE(cache.notices<QList<Notice>>());
            EXPECT_EQ(cache.notices<QList<Notice>>()->size(), 1) << "the failure did not replace the cached list";
        } else {
            EXPECT_EQ(c->count(), 0);
            EXPECT_FALSE(cache.notices<QList<Notice>>()) << "no empty list was stored for a failure";
        }

        // The next success clears the failure.
        reply = NoticeFetch{};
        // Neither case has left a fresh list behind, so this load does make a request.
        reply.notices = {notice("back")};
        runTask(c->load());
        EXPECT_TRUE(c->loadError().isEmpty());
        EXPECT_EQ(titles(*c), QStringList{"back"});
    }
}

TEST_F(AnnouncementControllerTest, LoadsDoNotOverlap)
{
    holdFetch = true;
    reply.notices = {notice("one")};
    auto c = make();
    c->open();
    c->reload();
    c->reload();
    // Calls are counted before the gate, so a second request would show here even though none
    // could finish yet.
    EXPECT_EQ(fetches, 1);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
    EXPECT_EQ(c->count(), 1);
    c->reload();  // the list is fresh now: no request
    EXPECT_EQ(fetches, 1);
}

TEST_F(AnnouncementControllerTest, ALoadThatEndsAfterTheCloseChangesNothing)
{
    holdFetch = true;
    reply.notices = {notice("late")};
    auto c = make();
    c->open();
    c->close();
    gate.open();
    // busy() has to fall on a closed page as well; only then has the late answer been dealt with
    // and the checks below mean something.
    ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
    EXPECT_EQ(c->count(), 0);
    EXPECT_FALSE(cache.notices<QList<Notice>>());
}

TEST_F(AnnouncementControllerTest, OnlyHttpsLinksReachTheOpener)
{
    auto c = make();
    struct Case {
        const char* link;
        bool opened;
    };
    // The returned flag and the call to the opener have to agree. The last row is https and still
    // refused, so the scheme alone does not decide.
    const Case cases[] = {
        {"https://example.com/news", true},
        {"http://example.com/news", false},
        {"javascript:alert(1)", false},
        {"file:///etc/hosts", false},
        {"", false},
        {"https://127.0.0.1:9/", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.link);
        opened.clear();
        EXPECT_EQ(c->openLink(QString::fromUtf8(k.link)), k.opened);
        EXPECT_EQ(opened.size(), k.opened ? 1 : 0);
    }
}

}  // namespace

// The first session's notices answer late, after the sign-out: neither the page nor the cache takes them, so
// the next account never sees them; the preload of the shell drops them the same way.
TEST_F(AnnouncementControllerTest, ALateAnswerOfAnEndedSessionIsNeitherShownNorCached)
{
    reply.notices = {notice("first account's")};
    holdFetch = true;
    auto c = make();
    c->open();
    ASSERT_TRUE(c->busy());
    cache.clear();  // the sign-out, while the answer is on its way
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
    EXPECT_EQ(c->count(), 0);
    EXPECT_FALSE(c->loading());
    EXPECT_FALSE(cache.notices<QList<Notice>>().has_value()) << "the ended session's notices were cached";

    // A list asked for in the session now current is kept.
    reply.notices = {notice("second account's")};
    holdFetch = false;
    // The first page stays alive beside this one. The new page asks for its list after the clear,
    // so its answer belongs to the current session and may be cached.
    auto next = make();
    next->open();
    ASSERT_TRUE(waitUntil([&] { return !next->busy(); }));
    EXPECT_EQ(titles(*next), QStringList{"second account's"});
    ASSERT_TRUE(cache.notices<QList<Notice>>());
}
