/*
 * Checks how repeated toasts are held back, on a clock the test moves by hand. The toast centre is
 * one shared object, so each test starts with an empty history. Time counts in microseconds, so 30
 * seconds are 30'000'000.
 */
#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "shell/kit/ToastCenter.h"

namespace {
struct ToastFixture : ::testing::Test {
    qint64 now = 1'700'000'000'000'000;
    void SetUp() override
    {
        Clock::setSource([this] { return now; });
        ToastCenter::instance().clearHistory();
    }
    // The source captures this fixture and must be gone before the fixture is destroyed.
    void TearDown() override { Clock::setSource({}); }
};
}  // namespace

TEST_F(ToastFixture, DropsTheSameToastWithin30SecondsButNotAnotherKind)
{
    ToastCenter& t = ToastCenter::instance();
    int shown = 0;
    auto c = QObject::connect(&t, &ToastCenter::toast, [&] { ++shown; });
    EXPECT_TRUE(t.showErrorToast("boom"));
    now += 29'999'999;
    EXPECT_FALSE(t.showErrorToast("boom"));
    EXPECT_TRUE(t.showSuccessToast("boom"));  // another key
    // The refused toast did not restart the 30 seconds, or this one would be refused too.
    now += 1;                            // exactly 30 s after the first
    EXPECT_TRUE(t.showErrorToast("boom"));
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(t.history().first().first, "1|boom");
    EXPECT_EQ(t.history().first().second, now);
    QObject::disconnect(c);
}

TEST_F(ToastFixture, PrunesExpiredEntriesOnlyAboveThirtyTwo)
{
    ToastCenter& t = ToastCenter::instance();
    for (int i = 0; i < 33; ++i)
        t.showInfoToast(QString::number(i));
    EXPECT_EQ(t.history().size(), 33);  // none is 30 s old yet
    now += 30'000'000;
    t.showInfoToast("later");
    // The 34th toast finds 33 expired entries and removes them, keeping itself.
    ASSERT_EQ(t.history().size(), 1);
    EXPECT_EQ(t.history().first().first, "3|later");
}
