/*
 * Checks the breadcrumb recorder's bounded list and its two output forms, report text and JSON.
 * Crumbs go in through the shared instance, which the fixture resets around each test so that
 * counts and order start from nothing.
 */
#include <gtest/gtest.h>

#include "foundation/BreadcrumbRecorder.h"
#include "foundation/Clock.h"
#include "foundation/ServiceSlot.h"

namespace {
class BreadcrumbRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceSlot<BreadcrumbRecorder>::reset(); }
    void TearDown() override { ServiceSlot<BreadcrumbRecorder>::reset(); }
    BreadcrumbRecorder& crumbs() { return BreadcrumbRecorder::instance(); }
};
}  // namespace

TEST_F(BreadcrumbRecorderTest, KeepsTheLastFiftyOldestFirst)
{
    // Of 60 crumbs the first ten fall out, leaving e11 to e60.
    for (int i = 1; i <= 60; ++i)
        crumbs().state(QString("e%1").arg(i));
    ASSERT_EQ(crumbs().entries().size(), 50u);
    EXPECT_EQ(crumbs().entries().front().message, "e11");
    EXPECT_EQ(crumbs().entries().back().message, "e60");
    const QString text = crumbs().formatForReport();
    EXPECT_TRUE(text.section('\n', 0, 0).endsWith("[state] e11"));
    EXPECT_EQ(text.count('\n'), 50);
    EXPECT_TRUE(text.endsWith("[state] e60\n"));
}

TEST_F(BreadcrumbRecorderTest, LinesUseTheUtcTimeOfDayAndTheCategory)
{
    // 2025-12-06T23:59:59.900Z
    FakeClock clock(1'765'065'599'900LL);
    crumbs().state("tunnel connected");
    // 23:59:59.900 plus 200 ms crosses midnight, so the time wraps to 00:00:00 with no date shown.
    clock.advanceMs(200);
    crumbs().userAction("disconnect");
    crumbs().add("error", "PlatformError: x", BreadcrumbLevel::error);
    EXPECT_EQ(crumbs().formatForReport(),
              "23:59:59 [state] tunnel connected\n"
              "00:00:00 [user_action] disconnect\n"
              "00:00:00 [error] PlatformError: x\n");
}

TEST_F(BreadcrumbRecorderTest, ReportStopsAtTheFirstLineThatDoesNotFit)
{
    // Too long on its own, this line ends the report before the short one is tried, so the text is
    // empty.
    crumbs().state(QString(2100, 'a'));
    crumbs().state("short");
    EXPECT_EQ(crumbs().formatForReport(), "");

    ServiceSlot<BreadcrumbRecorder>::reset();
    // "HH:MM:SS [state] " is 17 characters, plus the line feed: 1000-character messages give 1018-character lines.
    crumbs().state(QString(1000, 'a'));
    crumbs().state(QString(1000, 'b'));
    crumbs().state(QString(1000, 'c'));
    crumbs().state("d");
    const QString text = crumbs().formatForReport();
    // Two lines of 1018 characters. The 19-character "d" line is left out because the report
    // stopped at "c" and skips nothing.
    EXPECT_EQ(text.size(), 2036);
    EXPECT_FALSE(text.contains('c'));
    EXPECT_FALSE(text.contains("] d"));
    EXPECT_EQ(BreadcrumbRecorder().formatForReport(), "");
}

TEST_F(BreadcrumbRecorderTest, JsonFormCarriesTheLevelOnlyWhenNotInfo)
{
    FakeClock clock(1'765'000'000'900LL);
    crumbs().add("network", "Suppressed transient platform error: x");
    crumbs().add("error", "PlatformError: y", BreadcrumbLevel::error);
    // The JSON time is cut to whole seconds, dropping the 900 ms, while the entry itself keeps
    // microseconds.
    const Json info = crumbs().entries()[0].toJson();
    const Json error = crumbs().entries()[1].toJson();
    EXPECT_EQ(info, (Json{{"t", 1'765'000'000LL}, {"c", "network"}, {"m", "Suppressed transient platform error: x"}}));
    EXPECT_FALSE(info.contains("l"));
    EXPECT_EQ(error["l"], "error");
    EXPECT_EQ(crumbs().entries()[0].timeUs, 1'765'000'000'900'000LL);
}
