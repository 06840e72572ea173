/*
 * Checks how notice JSON becomes Notice values, which notices count as recent, and how
 * NoticeService treats good, partly bad and failed replies. Each service gets its reply from a
 * coroutine lambda instead of a network, and runTask drives the task to its result. The cache
 * tests follow that result one step further, into ApiMemoryCache, where a store needs a ticket
 * from the current session.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Errors.h"
#include "shell/window/NoticeService.h"

// Text fields are lenient and the id is strict: the number 42 becomes the text "42" and a null
// title becomes "", but an id of "3" or 1.5 throws FormatError.
TEST(Notice, ReadsTextFormsAndRefusesANonIntegerId)
{
    const Notice n = Notice::fromJson(Json::parse(R"({"id":3,"title":"Hi","content":42,"created_at":1700000000})"));
    EXPECT_EQ(n.title, "Hi");
    EXPECT_EQ(n.content, "42");
    ASSERT_TRUE(n.createdAt);
    EXPECT_EQ(n.createdAt->toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(Notice::fromJson(Json::parse(R"({"title":null})")).title, "");
    EXPECT_THROW(Notice::fromJson(Json::parse(R"({"id":"3"})")), FormatError);
    EXPECT_THROW(Notice::fromJson(Json::parse(R"({"id":1.5})")), FormatError);
}

TEST(Notice, TimeParsingBounds)
{
    struct Case {
        const char* json;
        std::optional<qint64> secs;
    };
    // 253402300799 is the last second of the year 9999 in UTC. Zero, negative and fractional
    // numbers give no time at all, not an error.
    const Case cases[] = {
        {"253402300799", 253402300799LL},     // the integer bound is inclusive
        {"253402300800", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {R"("253402300798")", 253402300798LL},
        {R"("253402300799")", std::nullopt},  // the text bound is exclusive
        {R"("1700000000")", 1700000000LL},
        {R"("2026-03-07T10:00:00Z")", 1772877600LL},
        {R"("")", std::nullopt},
        {"1.5", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
        {R"("soon")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto t = parseNoticeTime(Json::parse(c.json));
        // Presence is compared first and a mismatch ends the test, so c.secs is dereferenced only
        // when it holds a value.
        ASSERT_EQ(bool(t), bool(c.secs));
        if (t)
            EXPECT_EQ(t->toSecsSinceEpoch(), *c.secs);
    }
    const auto utc = parseNoticeTime(Json("2026-03-07T10:00:00+02:00"));
    ASSERT_TRUE(utc);
    EXPECT_EQ(utc->timeSpec(), Qt::UTC);
}

TEST(Notice, RecentIsAtMostSevenWholeDays)
{
    FakeClock clock;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.ms());
    EXPECT_FALSE(isRecentNotice(std::nullopt));
    EXPECT_TRUE(isRecentNotice(now.addDays(2)));
    // Age is cut down to whole days: 7 days and 23 hours is 191 hours, which still counts as 7.
    // One hour more makes 8 and the notice is no longer recent.
    EXPECT_TRUE(isRecentNotice(now.addDays(-7).addSecs(-23 * 3600)));
    EXPECT_FALSE(isRecentNotice(now.addDays(-8)));
    EXPECT_EQ(formatDateYmd(QDateTime(QDate(2026, 3, 7), QTime(23, 0), Qt::UTC)), "2026-03-07");
    EXPECT_EQ(formatDateYmd(std::nullopt), "");
}

TEST(NoticeService, KeepsReplyOrderSkipsAMalformedItemAndReportsAFailedFetch)
{
    NoticeService ok([]() -> QCoro::Task<QList<Json>> {
        co_return QList<Json>{Json::parse(R"({"title":"b"})"), Json::parse(R"({"title":"a"})")};
    });
    const QList<Notice> got = runTask(ok.fetchNotices());
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].title, "b");

    // One bad item costs only itself.
    NoticeService badItem([]() -> QCoro::Task<QList<Json>> {
        // The second item fails on its text id and the third is not an object, so two are skipped
        // while "b" and "c" keep their order.
        co_return QList<Json>{Json::parse(R"({"title":"b"})"), Json::parse(R"({"id":"x"})"), Json(7),
                              Json::parse(R"({"title":"c"})")};
    });
    const NoticeFetch partial = runTask(badItem.fetch());
    EXPECT_TRUE(partial.ok());
    EXPECT_EQ(partial.skipped, 2);
    ASSERT_EQ(partial.notices.size(), 2);
    EXPECT_EQ(partial.notices[1].title, "c");

    NoticeService transport([]() -> QCoro::Task<QList<Json>> {
        throw std::runtime_error("down");
        // Not reached, but it makes the lambda a coroutine, so the exception is kept in the task
        // and appears when that is awaited. Without it the call itself would throw before a task
        // existed.
        co_return QList<Json>{};
    });
    const NoticeFetch failed = runTask(transport.fetch());
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error, "down");
    // fetchNotices turns a failure into an empty list; only fetch lets a caller tell the two
    // apart.
    EXPECT_TRUE(runTask(transport.fetchNotices()).isEmpty());
}

TEST(NoticeService, APreloadStoresOnlyASuccessfulFetch)
{
    ApiMemoryCache cache;
    cache.cacheNotices(cache.ticket(), QList<Notice>{Notice{"kept", "", std::nullopt}});
    NoticeService transport([]() -> QCoro::Task<QList<Json>> {
        throw std::runtime_error("down");
        co_return QList<Json>{};
    });
    EXPECT_FALSE(runTask(transport.preload(cache)).ok());
    ASSERT_TRUE(cache.notices<QList<Notice>>());
    EXPECT_EQ(cache.notices<QList<Notice>>()->at(0).title, "kept");

    NoticeService empty([]() -> QCoro::Task<QList<Json>> { co_return QList<Json>{}; });
    // An empty reply is a success, so it replaces the "kept" entry that the failed preload left
    // alone.
    EXPECT_TRUE(runTask(empty.preload(cache)).ok());
    EXPECT_TRUE(cache.freshNotices<QList<Notice>>()->isEmpty()) << "a real empty list is stored";
}

// The first account's notices answer after its sign-out: the preload keeps nothing of them for the next one.
TEST(NoticeService, APreloadAnsweredAfterTheSignOutStoresNothing)
{
    ApiMemoryCache cache;
    NoticeService late([&cache]() -> QCoro::Task<QList<Json>> {
        // This runs inside the fetch, so preload must take its ticket before awaiting it. A ticket
        // taken afterwards would belong to the new session and the old notices would be stored.
        cache.clear();  // the sign-out, while the request is on its way
        co_return QList<Json>{Json{{"id", 1}, {"title", "first account's"}, {"content", ""}}};
    });
    // The fetch itself succeeded; only the storing is dropped.
    EXPECT_TRUE(runTask(late.preload(cache)).ok());
    EXPECT_FALSE(cache.notices<QList<Notice>>().has_value()) << "the ended session's notices were cached";
}
