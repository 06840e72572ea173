/*
 * Checks the plan list page and the subscription page, both fed by a FakeCommerce whose individual
 * service functions can be replaced to make a request fail. The plan tests cover malformed
 * entries, error texts and an empty reply. The subscription tests also need an account: a
 * FixedAccount source feeds an AccountDataController, a RootShellNewState exposes that account,
 * and the page controller reads it through setShell. Expiry is tested once against the real clock
 * and once with a time fixed through setNow.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "StoreTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Errors.h"
#include "screens/store/PlanStoreController.h"
#include "screens/store/SubscriptionPageController.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/RootShellNewState.h"

namespace {

TEST(PlanStoreController, SkipsAMalformedPlanAndKeepsTheRest)
{
    FakeCommerce fake;
    fake.plans = {FakeCommerce::plan(1, "A", Json{{"month_price", 1000}}),
                  Json{{"id", "two"}, {"name", "Broken"}},  // even the reduced parse refuses it
                  FakeCommerce::plan(3, "C", Json{{"year_price", 12000}}, 0)};
    PlanStoreController c(fake.services(), nullptr);
    // The controller reports loading from construction on, before any task has run, and stops when
    // the load ends.
    EXPECT_TRUE(c.loading());
    runTask(c.loadTask());
    EXPECT_FALSE(c.loading());
    EXPECT_FALSE(c.hasError());
    ASSERT_EQ(c.plans().size(), 2);
    EXPECT_EQ(c.skippedCount(), 1);
    // Cards follow the order of the plans that survived, so "C" moves up to the second place. Just
    // the first card is highlighted.
    const QVariantMap first = c.plans().at(0).toMap();
    const QVariantMap second = c.plans().at(1).toMap();
    EXPECT_EQ(first.value("name").toString(), "A");
    EXPECT_TRUE(first.value("highlighted").toBool());
    EXPECT_EQ(first.value("trafficText").toString(), "100 GB");
    EXPECT_EQ(second.value("name").toString(), "C");
    EXPECT_FALSE(second.value("highlighted").toBool());
    EXPECT_EQ(second.value("trafficText").toString(), "");  // no badge without an allowance
    EXPECT_EQ(second.value("plan").toMap().value("id").toLongLong(), 3);
}

TEST(PlanStoreController, FailuresShowTheBackendsMessageAndAnEmptyReplyIsNoError)
{
    FakeCommerce fake;
    StoreCommerceServices s = fake.services();
    // Without a co_ keyword the lambda is a plain function, so the exception leaves the call
    // itself, before there is a task to await. The load has to handle that as well as a task that
    // fails later.
    s.fetchPlanList = []() -> QCoro::Task<QList<Json>> { throw EncryptedHttpException("plans offline", 5000); };
    PlanStoreController failing(s, nullptr);
    runTask(failing.loadTask());
    EXPECT_EQ(failing.error(), "plans offline");

    // A failure on the way (the panel down) reads as what kind of problem it was: no exception text, no
    // backend address on screen.
    s.fetchPlanList = []() -> QCoro::Task<QList<Json>> {
        throw RhttpNetworkException("https://127.0.0.1:4443/api/v2/query", "CONNECT", {"Connection refused", 111}, true);
    };
    PlanStoreController down(s, nullptr);
    runTask(down.loadTask());
    EXPECT_EQ(down.error(), qtTrId("accountNetworkError"));
    EXPECT_FALSE(down.error().contains("127.0.0.1")) << down.error().toStdString();
    EXPECT_FALSE(down.error().contains("Exception")) << down.error().toStdString();

    // Goes back to the fake's own services, since s now holds the throwing function. The fake has
    // no plans here, and an empty list is a valid reply rather than an error.
    PlanStoreController empty(fake.services(), nullptr);
    runTask(empty.loadTask());
    EXPECT_FALSE(empty.hasError());
    EXPECT_TRUE(empty.plans().isEmpty());
}

// An account source with a fixed subscription record.
class FixedAccount : public AccountDataSource {
public:
    // Left empty, the fetch below throws, which is how a test gets an account without a
    // subscription record.
    std::optional<AccountSubscription> sub;
    QCoro::Task<AccountSubscription> fetchSubscription() override
    {
        if (!sub)
            throw EncryptedHttpException("no subscription", 4004);
        co_return AccountSubscription(*sub);  // a copy: co_return of an lvalue moves from it
    }
    QCoro::Task<AccountUser> fetchUser() override { co_return AccountUser{}; }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return QList<Json>{}; }
};

struct SubscriptionCase {
    const char* name;
    std::optional<qint64> expiresInDays;  // nullopt: no record at all
    qint64 totalGb;
    double usedGb;
    const char* state;
    const char* remaining;
    const char* percent;
};

TEST(SubscriptionPageController, HeaderStateTrafficAndChips)
{
    EnglishScope english;
    // The third row uses 12 of 10 GB: the remainder is -2 GB, written as -2048MB, and the
    // percentage is 120.0%. Being over the allowance does not change the state, which stays
    // "active". Without a record the state is "none" and the figures are zero.
    const SubscriptionCase cases[] = {
        {"active", 20, 10, 2.5, "active", "7.5GB", "25.0%"},
        {"expired", -3, 10, 2.5, "expired", "7.5GB", "25.0%"},
        {"over the allowance", 20, 10, 12, "active", "-2048MB", "120.0%"},
        {"no record", std::nullopt, 0, 0, "none", "0MB", "0.0%"},
    };
    for (const SubscriptionCase& k : cases) {
        FixedAccount source;
        if (k.expiresInDays) {
            AccountSubscription sub;
            sub.planId = 1;
            sub.planName = "Monthly";
            // Expiry is held in seconds since the epoch; 86400 seconds make a day, so -3 puts it
            // three days in the past.
            sub.expiresAt = QDateTime::currentSecsSinceEpoch() + *k.expiresInDays * 86400;
            sub.totalBytes = k.totalGb * (qint64(1) << 30);
            // Traffic is held in bytes with 2^30 to the GB, so 2.5 used of 10 gives the expected
            // 7.5GB and 25.0%.
            sub.downloadBytes = qint64(k.usedGb * double(qint64(1) << 30));
            source.sub = sub;
        }
        // Source, account, shell and page controller each refer to the one before, so they are
        // declared in this order and destroyed in reverse. The account is loaded before the page
        // reads it.
        AccountDataController account(source);
        runTask(account.loadSubscriptionGroup());
        RootShellNewState shell(nullptr, nullptr, &account, RootShellNewState::Hooks{});
        FakeCommerce fake;
        fake.plans = {FakeCommerce::plan(1, "A", Json{{"month_price", 1990}}), FakeCommerce::plan(2, "B", Json{{"year_price", 12000}}),
                      FakeCommerce::plan(3, "C", Json{{"month_price", 500}})};
        SubscriptionPageController c(fake.services(), nullptr);
        c.setShell(&shell);
        runTask(c.loadTask());
        EXPECT_EQ(c.state(), k.state) << k.name;
        EXPECT_EQ(c.remainingText(), k.remaining) << k.name;
        EXPECT_EQ(c.percentText(), k.percent) << k.name;
        // The fraction is capped at 1 although the percentage text may go beyond 100.
        EXPECT_LE(c.usageFraction(), 1.0) << k.name;
        // Three plans are on sale but just the first two become chips. Prices are trimmed: 1990
        // gives 19.90, while 12000 gives 120 without decimals.
        ASSERT_EQ(c.chips().size(), 2) << k.name;
        EXPECT_EQ(c.chips().at(0).toMap().value("price").toString(), "19.90");
        EXPECT_EQ(c.chips().at(1).toMap().value("price").toString(), "120");
        EXPECT_EQ(c.chips().at(1).toMap().value("unitKey").toString(), "perYearSuffix");
        EXPECT_FALSE(c.hasError()) << k.name;
    }
}

TEST(SubscriptionPageController, ExpiresAtTheExactInstantAsTheProfileSays)
{
    // Noon of a local day; the plan ends an hour earlier the same day, at noon, or a second later.
    const QDateTime noon(QDate(2026, 6, 15), QTime(12, 0), Qt::LocalTime);
    // setNow takes milliseconds while the account's expiry is in seconds, hence the two variables
    // for one instant.
    const qint64 nowMs = noon.toMSecsSinceEpoch();
    const qint64 now = nowMs / 1000;
    struct Case {
        qint64 expiresAt;
        const char* state;
    };
    // The plan is active just while now is strictly before the expiry, so equality already counts
    // as expired. Zero is the special value for a plan that does not end.
    const Case cases[] = {
        {now - 3600, "expired"},  // the same calendar day, already past
        {now, "expired"},         // the instant itself is no longer before the expiry
        {now + 1, "active"},
        {0, "active"},            // no expiry
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expiresAt);
        FixedAccount source;
        AccountSubscription sub;
        sub.planId = 1;
        sub.planName = "Monthly";
        sub.expiresAt = k.expiresAt;
        sub.totalBytes = qint64(10) << 30;
        source.sub = sub;
        AccountDataController account(source);
        runTask(account.loadSubscriptionGroup());
        RootShellNewState shell(nullptr, nullptr, &account, RootShellNewState::Hooks{});
        FakeCommerce fake;
        SubscriptionPageController c(fake.services(), nullptr);
        c.setShell(&shell);
        // The plan list is not loaded in this test: the state follows from the account record and
        // the given time alone.
        c.setNow(nowMs);
        EXPECT_EQ(c.state(), k.state);
    }
}

TEST(SubscriptionPageController, APlanListFailureWithoutAccountDataIsShown)
{
    FixedAccount source;
    // The account is never loaded, so the page has no account data to show and the plan list's
    // error is what the user sees.
    AccountDataController account(source);
    RootShellNewState shell(nullptr, nullptr, &account, RootShellNewState::Hooks{});
    FakeCommerce fake;
    StoreCommerceServices s = fake.services();
    s.fetchPlanList = []() -> QCoro::Task<QList<Json>> { throw EncryptedHttpException("plans offline", 5000); };
    SubscriptionPageController c(s, nullptr);
    c.setShell(&shell);
    runTask(c.loadTask());
    EXPECT_TRUE(c.hasError());
    EXPECT_EQ(c.error(), "plans offline");
    EXPECT_FALSE(c.loading());
}

}  // namespace
