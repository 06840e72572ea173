/*
 * Drives AccountDataController against a scripted account source and checks the figures it
 * derives. Each test fills the fake's fields, runs a load to its end with runTask and reads the
 * controller's getters. Changing the fields between loads plays a later reply or a failure, and a
 * latch holds one reply back so that two loads overlap.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QCoroSignal>

#include "common/TestSupport.h"
#include "foundation/AwaitLatch.h"
#include "shell/window/AccountDataController.h"

namespace {

// The latch is tested first because a signal that has already fired would not come again, and the
// wait would never end. The latch must outlive the task, which holds only a pointer.
QCoro::Task<void> passLatch(AwaitLatch* latch)
{
    if (!latch->isSet())
        co_await qCoro(latch, &AwaitLatch::fired);
}

class FakeAccount : public AccountDataSource {
public:
    QList<AccountSubscription> subs;  // answered in call order
    // Matched to calls by position; a null or missing entry lets that call answer at once.
    QList<AwaitLatch*> subGates;
    int subCalls = 0;
    bool subThrows = false;
    bool userThrows = false;
    AccountUser user{"a@example.com", 1999};
    QList<Json> plans;

    QCoro::Task<AccountSubscription> fetchSubscription() override
    {
        // The number is taken before any wait, so a held-back call keeps its own answer when a
        // later call overtakes it.
        const int call = subCalls++;
        if (call < subGates.size() && subGates[call])
            co_await passLatch(subGates[call]);
        if (subThrows)
            throw std::runtime_error("user.sub failed");
        // Calls beyond the list repeat its last record, and an empty list gives a default record.
        co_return subs.value(call, subs.isEmpty() ? AccountSubscription{} : subs.last());
    }
    QCoro::Task<AccountUser> fetchUser() override
    {
        if (userThrows)
            throw std::runtime_error("user.info failed");
        co_return user;
    }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return plans; }
};

AccountSubscription sub(qint64 planId, qint64 total, qint64 up, qint64 down, std::optional<QString> name = {})
{
    AccountSubscription s;
    s.planId = planId;
    s.totalBytes = total;
    s.uploadBytes = up;
    s.downloadBytes = down;
    s.planName = name;
    return s;
}

}  // namespace

TEST(AccountData, NoFiguresUntilTheFirstRecordThenDerivedOnes)
{
    FakeAccount source;
    // Upload and download are 512 MiB each, so 1 GB is used out of a total of 0; the plain
    // difference would be -1, which the remaining figure must not show.
    source.subs = {sub(2, 0, 536870912, 536870912, QStringLiteral("Own name"))};
    source.plans = {Json::parse(R"({"id":1,"name":"Basic"})"), Json::parse(R"({"id":2,"two_year_price":"9.9"})")};
    AccountDataController c(source);
    EXPECT_FALSE(c.hasSubscription());
    EXPECT_EQ(c.totalGb(), 0.0);  // no made-up plan size
    runTask(c.loadAllUserData());
    EXPECT_TRUE(c.hasSubscription());
    EXPECT_DOUBLE_EQ(c.usedGb(), 1.0);
    EXPECT_EQ(c.remainingGb(), 0.0);  // never negative
    EXPECT_EQ(c.planName(), "");      // found by id through the reduced parse: empty name
    EXPECT_EQ(c.expiryText(), "");
    // The source counts in cents: 1999 becomes 19.99.
    EXPECT_DOUBLE_EQ(c.balance(), 19.99);
    EXPECT_EQ(c.email(), "a@example.com");
    EXPECT_TRUE(c.loadError().isEmpty());
}

TEST(AccountData, PlanNameFallsBackToTheRecordThenTheId)
{
    FakeAccount source;
    source.subs = {sub(9, 1LL << 30, 0, 0, QStringLiteral("Own"))};
    AccountDataController c(source);
    runTask(c.loadSubscriptionGroup());
    EXPECT_EQ(c.planName(), "Own");
    // With no plan list and no name in the record, only the id is left to show.
    source.subs = {sub(9, 0, 0, 0)};
    source.subCalls = 0;
    runTask(c.loadSubscriptionGroup());
    EXPECT_EQ(c.planName(), "9");
}

TEST(AccountData, OnlyTheNewestOverlappingLoadApplies)
{
    FakeAccount source;
    AwaitLatch slowGate;
    source.subGates = {&slowGate, nullptr};
    source.subs = {sub(1, 100LL << 30, 0, 0, QStringLiteral("Stale")), sub(1, 200LL << 30, 0, 0, QStringLiteral("Fresh"))};
    AccountDataController c(source);
    // A QCoro task starts running when it is called, so this load takes answer 0 and stops at
    // slowGate before the next one begins.
    auto stale = c.loadSubscriptionGroup();
    runTask(c.loadSubscriptionGroup());
    EXPECT_EQ(c.planName(), "Fresh");
    // The older reply arrives only now, after the newer one was applied, and must be discarded.
    slowGate.set();
    runTask(std::move(stale));
    EXPECT_EQ(c.planName(), "Fresh");
    EXPECT_DOUBLE_EQ(c.totalGb(), 200.0);
}

TEST(AccountData, AFailedGroupIsShownAndKeepsItsFigures)
{
    FakeAccount source;
    source.subs = {sub(1, 10LL << 30, 0, 0, QStringLiteral("P"))};
    AccountDataController c(source);
    runTask(c.loadAllUserData());
    source.subThrows = true;
    source.user.balanceCents = 500;
    // The load ends normally although the subscription request throws; the failure shows in
    // loadError. The total stays at 10 from the first load, while the balance moves to 5.00.
    runTask(c.loadAllUserData());
    EXPECT_TRUE(c.loadError().contains("user.sub failed")) << c.loadError().toStdString();
    EXPECT_DOUBLE_EQ(c.totalGb(), 10.0);
    EXPECT_DOUBLE_EQ(c.balance(), 5.0);  // the other group still loads
    source.subThrows = false;
    // A load without failures clears the earlier error.
    runTask(c.loadAllUserData());
    EXPECT_TRUE(c.loadError().isEmpty());
}
