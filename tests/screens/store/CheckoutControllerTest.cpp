/*
 * Drives the checkout controller against a fake store that logs its calls, so the tests check both
 * what the screen shows and which requests went out in what order. The usual path is setPlan,
 * loadDataTask, an optional coupon, then submitTask. A balance that covers the total leads
 * straight to order, payment and status read-back; otherwise no order is made until
 * chooseMethodTask. Later tests swap single services for slow, empty or throwing ones. The fake
 * keeps its settings and orders throughout a test, so loops reset what they depend on. Prices and
 * balances are set in cents and shown with two decimals.
 */
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "common/TestSupport.h"
#include "common/UserTextScan.h"
#include "foundation/Errors.h"
#include "screens/store/CheckoutController.h"
#include "screens/store/StoreJson.h"

#include <QCoroTimer>

namespace {

class CheckoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests pick plans by position in this list, while the call log shows their ids: position
        // 3 is the plan with id 5. Position 2 has a price of 0, which counts as not offered, and
        // 1005 is there so that a percentage leaves a fraction of a cent.
        fake.plans = {FakeCommerce::plan(1, "Monthly", Json{{"month_price", 1500}, {"year_price", 15000}}),
                      FakeCommerce::plan(3, "Two Years", Json{{"two_year_price", 48000}}),
                      FakeCommerce::plan(9, "Nothing", Json{{"month_price", 0}}),
                      FakeCommerce::plan(5, "Odd", Json{{"month_price", 1005}})};
    }

    // Returns a controller that has its plan and has finished loading. The plan is set before the
    // load, and the load runs to its end, so the caller sees a settled balance and method list or
    // a load error.
    std::unique_ptr<CheckoutController> open(int planIndex)
    {
        auto c = std::make_unique<CheckoutController>(fake.services(), nullptr);
        // The handler writes to the fixture, so it counts for each controller that a test opens
        // here, not for the latest one alone.
        QObject::connect(c.get(), &CheckoutController::succeeded, [this] { ++succeeded; });
        c->setPlan(storejson::toVariant(fake.plans[planIndex]));
        runTask(c->loadDataTask());
        // Drops the calls made by loading, so that the exact call lists in the tests start with
        // the first user action.
        fake.calls.clear();
        return c;
    }

    EnglishScope english;
    FakeCommerce fake;
    // Counts the succeeded signal over the whole test; it is not reset when another controller is
    // opened.
    int succeeded = 0;
};

TEST_F(CheckoutTest, OpensOnTheFirstOfferedPeriodWithBalanceAndMethods)
{
    // 48000 minus 2000 leaves 46000 cents, the 460.00 expected as the shortfall.
    fake.balanceCents = 2000;
    auto c = open(1);
    EXPECT_TRUE(c->hasPlan());
    EXPECT_EQ(c->selectedPeriod(), "two_year_price");
    EXPECT_TRUE(c->canOrder());
    EXPECT_EQ(c->totalText(), "480.00");
    EXPECT_EQ(c->balanceText(), "20.00");
    EXPECT_FALSE(c->covered());
    EXPECT_EQ(c->shortfallText(), "460.00");
    ASSERT_EQ(c->methods().size(), 1);
    EXPECT_TRUE(c->loadError().isEmpty());
}

TEST_F(CheckoutTest, APlanWithNoOfferedPeriodCannotBeOrdered)
{
    // A large balance rules out lack of money as the reason that the plan is not covered.
    fake.balanceCents = 100000;
    auto c = open(2);
    EXPECT_FALSE(c->canOrder());
    EXPECT_TRUE(c->periods().isEmpty());
    EXPECT_FALSE(c->covered());  // a total of 0 is not "covered": there is nothing to buy
    EXPECT_EQ(c->shortfallText(), "0.00");  // and nothing is owed either
    // Submitting is harmless here: it returns without a single call and stays idle, so the rule
    // does not depend on a disabled button.
    runTask(c->submitTask());
    EXPECT_TRUE(fake.calls.isEmpty()) << fake.calls.join(", ").toStdString();
    EXPECT_EQ(c->phase(), CheckoutController::Idle);
}

TEST_F(CheckoutTest, AFailedBalanceLoadIsShownAndNothingIsCovered)
{
    fake.failUserInfo = true;
    // The balance would cover the plan if it were known. As the load fails, it must count as
    // nothing, and the full 15.00 stays owed.
    fake.balanceCents = 100000;
    auto c = open(0);
    EXPECT_EQ(c->loadError(), textWith("balanceLoadFailed", {"not logged in"}));
    EXPECT_FALSE(c->balanceKnown());
    EXPECT_FALSE(c->covered());
    EXPECT_EQ(c->shortfallText(), "15.00");
    // A retry that works clears it.
    fake.failUserInfo = false;
    runTask(c->loadDataTask());
    EXPECT_TRUE(c->loadError().isEmpty());
    EXPECT_TRUE(c->covered());
}

TEST_F(CheckoutTest, AFailedMethodLoadIsShownToo)
{
    fake.failMethods = true;
    auto c = open(0);
    EXPECT_EQ(c->loadError(), textWith("balanceLoadFailed", {"gateway down"}));
    // The id is text where a number is expected. The gateway answers this time, so the error that
    // remains comes from reading the reply.
    fake.methods = {Json{{"id", "one"}, {"name", "Bad"}}};
    fake.failMethods = false;
    runTask(c->loadDataTask());
    EXPECT_FALSE(c->loadError().isEmpty());  // a malformed method is a failed load, not a silent empty list
}

TEST_F(CheckoutTest, BackingOutOfTheMethodChoiceLeavesNoOrder)
{
    auto c = open(0);
    c->setCoupon("  DEMO10 ");
    runTask(c->submitTask());
    EXPECT_EQ(c->phase(), CheckoutController::ChoosingMethod);
    // The coupon is trimmed before it is sent, and the last part of the call is the plan id. The
    // check is the one request that goes out before a method is chosen, which is why backing out
    // leaves nothing behind at the store.
    EXPECT_EQ(fake.calls, QStringList{"coupon.check:DEMO10:1"});
    c->dismissMethods();
    EXPECT_EQ(c->phase(), CheckoutController::Idle);
    EXPECT_TRUE(fake.orders.isEmpty());
    EXPECT_FALSE(c->processing());
}

TEST_F(CheckoutTest, MethodPaymentOrdersAfterTheChoiceAndOpensTheWebPage)
{
    fake.payUrl = "https://pay.example.net/p?oid=T1&sig=x";
    auto c = open(0);
    c->selectPeriod("year_price");
    c->setCoupon("DEMO10");
    runTask(c->submitTask());
    ASSERT_EQ(c->phase(), CheckoutController::ChoosingMethod);
    runTask(c->chooseMethodTask(1));
    // The coupon is checked once, at the press; choosing the method does not check it again. The
    // order id returned by the second call, T1, is used in the third, followed by the chosen
    // method.
    EXPECT_EQ(fake.calls, (QStringList{"coupon.check:DEMO10:1", "plan.order:1:year_price:DEMO10", "plan.pay:T1:1"}));
    ASSERT_EQ(fake.opened.size(), 1);
    // Compared in encoded form, so a change to the query on its way to the browser, such as a lost
    // parameter, would show.
    EXPECT_EQ(fake.opened.first().toString(QUrl::FullyEncoded), fake.payUrl);
    EXPECT_EQ(c->phase(), CheckoutController::PaymentOpened);
    EXPECT_FALSE(c->statusIsError());
    // Opening the page proves no payment, so success is not reported yet.
    EXPECT_EQ(succeeded, 0);

    // "I've paid" while the order is still pending: the screen says so and stays.
    runTask(c->confirmPaidTask());
    EXPECT_EQ(c->phase(), CheckoutController::PaymentOpened);
    EXPECT_TRUE(c->statusIsError());
    EXPECT_EQ(c->statusText(), textWith("paymentNotConfirmed", {text("pendingPayment")}));
    // Once the panel shows it paid, the purchase succeeds.
    (*fake.findOrder("T1"))["status"] = 3;
    runTask(c->confirmPaidTask());
    EXPECT_EQ(c->phase(), CheckoutController::Succeeded);
    // The signal is tied to finish, not to reaching the Succeeded phase; the balance payment test
    // below reaches that phase without it and still counts zero.
    c->finish();
    EXPECT_EQ(succeeded, 1);
}

TEST_F(CheckoutTest, PaymentUrlRules)
{
    struct Case {
        QString url;
        bool openerWorks;
        int phase;
        // Whether the opener was called, not whether it worked: the second case is opened but
        // fails.
        bool opened;
        bool error;
        QString status;
        QString link;  // offered for copying
    };
    const QString web = "http://pay.example.net/p?a=1&b=2";
    // An address counts as web by its whole scheme; "httpfoo" begins with "http" and is still
    // turned down. Refused links are not handed to the opener at all.
    const Case cases[] = {
        {web, true, CheckoutController::PaymentOpened, true, false, text("paymentPageOpenedInBrowser"), ""},
        // No browser started: the link is offered to be copied, and copied as the panel sent it.
        {web, false, CheckoutController::Idle, true, true, textWith("couldNotOpenPaymentLink", {web}), web},
        {"alipays://platformapi/startapp", true, CheckoutController::Idle, false, true, text("paymentLinkNotWeb"), ""},
        {"httpfoo://x", true, CheckoutController::Idle, false, true, text("paymentLinkNotWeb"), ""},
        // Nothing to open: the refreshed order status decides, and a pending order is not paid.
        {"", true, CheckoutController::Idle, false, true, textWith("paymentNotConfirmed", {text("pendingPayment")}), ""},
    };
    for (const Case& k : cases) {
        fake.payUrl = k.url;
        fake.openerSucceeds = k.openerWorks;
        // The fake is shared by all cases, so what an earlier case opened or copied would
        // otherwise be taken for this one's.
        fake.opened.clear();
        fake.copied.clear();
        auto c = open(0);
        runTask(c->submitTask());
        runTask(c->chooseMethodTask(1));
        EXPECT_EQ(c->phase(), k.phase) << k.url.toStdString();
        EXPECT_EQ(!fake.opened.isEmpty(), k.opened) << k.url.toStdString();
        EXPECT_EQ(c->statusIsError(), k.error) << k.url.toStdString();
        EXPECT_EQ(c->statusText(), k.status) << k.url.toStdString();
        EXPECT_EQ(c->paymentLink(), k.link) << k.url.toStdString();
        // The return value tells whether there was a link to copy; without one the clipboard stays
        // untouched.
        EXPECT_EQ(c->copyPaymentLink(), !k.link.isEmpty()) << k.url.toStdString();
        EXPECT_EQ(fake.copied, k.link.isEmpty() ? QStringList() : QStringList{k.link}) << k.url.toStdString();
        EXPECT_FALSE(c->processing());
        EXPECT_EQ(succeeded, 0);
        // The next press's own status takes the link away.
        if (!k.link.isEmpty()) {
            // The opener works again from here, so a link left on the controller could come only
            // from the earlier failure.
            fake.openerSucceeds = true;
            runTask(c->submitTask());
            EXPECT_EQ(c->paymentLink(), QString());
            EXPECT_FALSE(c->copyPaymentLink());
        }
    }
}

TEST_F(CheckoutTest, BalancePaymentCountsAsPaidOnlyWhenTheOrderShowsIt)
{
    fake.balanceCents = 1500;  // exactly the total: covered
    auto c = open(0);
    ASSERT_TRUE(c->covered());
    runTask(c->submitTask());
    // The -1 in the payment call stands where a method id would be and marks payment from the
    // balance. The order list is read afterwards because the answer to the payment is not taken as
    // proof. With no coupon typed, no check is made.
    EXPECT_EQ(fake.calls, (QStringList{"plan.order:1:month_price:", "plan.pay:T1:-1", "order.list"}));
    EXPECT_EQ(c->phase(), CheckoutController::Succeeded);
    EXPECT_EQ(c->statusText(), text("paymentSuccessfulPlanActive"));

    // The payment call still goes through, but the order stays pending; the controller must
    // believe the order.
    fake.balancePayMarksPaid = false;
    auto d = open(0);
    runTask(d->submitTask());
    EXPECT_EQ(d->phase(), CheckoutController::Idle);
    EXPECT_TRUE(d->statusIsError());
    EXPECT_EQ(d->statusText(), textWith("paymentNotConfirmed", {text("pendingPayment")}));

    // The order missing from the list, or the list failing, is said as such.
    fake.orders.clear();
    // The balance covers the plan, so the status read-back is reached without a method choice and
    // its failure is what the user sees.
    fake.failOrders = true;
    auto e = open(0);
    runTask(e->submitTask());
    EXPECT_EQ(e->statusText(), textWith("orderStatusUnavailable", {"orders unavailable"}));
    // Still zero although the first controller reached Succeeded, because finish was not called on
    // it.
    EXPECT_EQ(succeeded, 0);
}

TEST_F(CheckoutTest, ARefusedCouponStopsBeforeAnyOrder)
{
    // With enough balance, a press without a coupon would order at once, so the refusal alone is
    // what stops it.
    fake.balanceCents = 100000;
    auto c = open(0);
    c->setCoupon("NOPE");
    runTask(c->submitTask());
    EXPECT_EQ(fake.calls, QStringList{"coupon.check:NOPE:1"});
    EXPECT_TRUE(c->statusIsError());
    // The store's own reason is passed on to the user inside the translated message.
    EXPECT_EQ(c->statusText(), textWith("invalidCoupon", {QString::fromUtf8("优惠券无效")}));
    EXPECT_FALSE(c->processing());

    c->setCoupon("   ");
    fake.calls.clear();
    runTask(c->submitTask());
    EXPECT_EQ(fake.calls.first(), "plan.order:1:month_price:");  // blanks are no coupon
}

TEST_F(CheckoutTest, AnAppliedCouponPricesTheTotalTheBalanceDecisionAndTheOrderAsThePanelDoes)
{
    // Takes 5000 cents off, more than the monthly price of 1500, to reach the limit at zero.
    fake.coupons.insert("ALL", Json{{"code", "ALL"}, {"type", 1}, {"value", 5000}});
    struct Case {
        int plan;
        QString period;
        QString coupon;
        qint64 balance;
        QString totalFixed;  // the method dialog's order total
        QString shortfall;
        bool covered;
        qint64 orderCents;   // what the order is created at
    };
    // Ten percent of 1500 is 150, so 1350 is due and a balance of 1200 leaves 1.50. For 1005 the
    // discount of 100.5 is rounded to 101 before it is subtracted, giving 904; rounding the
    // reduced price of 904.5 up instead would give 905 and differ from the order. A total brought
    // to zero by a coupon counts as covered, unlike a plan without an offered period.
    const Case cases[] = {
        {0, "month_price", "DEMO10", 1200, "13.50", "1.50", false, 1350},
        {0, "month_price", "DEMO3", 1200, "12.00", "0.00", true, 1200},    // exactly the balance: paid from it
        {0, "year_price", " DEMO10 ", 13500, "135.00", "0.00", true, 13500},
        {3, "month_price", "DEMO10", 0, "9.04", "9.04", false, 904},        // 100.5 off rounds to 101
        {0, "month_price", "ALL", 0, "0.00", "0.00", true, 0},             // never below zero
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.coupon.toStdString() + " " + k.period.toStdString());
        fake.balanceCents = k.balance;
        // Leaves just this case's order in the fake, which the size check at the end relies on.
        fake.orders.clear();
        auto c = open(k.plan);
        c->selectPeriod(k.period);
        c->setCoupon(k.coupon);
        // Applying asks the panel and nothing else; the screen shows its answer before any press.
        runTask(c->applyCouponTask());
        EXPECT_EQ(fake.calls, QStringList{"coupon.check:" + k.coupon.trimmed() + ":" + QString::number(fake.plans[k.plan]["id"].get<qint64>())});
        EXPECT_TRUE(c->couponApplied());
        EXPECT_FALSE(c->couponChecking());
        EXPECT_EQ(c->statusText(), text("couponAccepted"));
        EXPECT_EQ(c->totalFixedText(), k.totalFixed);
        EXPECT_EQ(c->shortfallText(), k.shortfall);
        EXPECT_EQ(c->covered(), k.covered);
        fake.calls.clear();
        runTask(c->submitTask());
        // The press asks again even though the coupon was just applied, so the decision rests on a
        // current answer.
        EXPECT_EQ(fake.calls.value(0), "coupon.check:" + k.coupon.trimmed() + ":" + QString::number(fake.plans[k.plan]["id"].get<qint64>()));
        if (!k.covered) {
            ASSERT_EQ(c->phase(), CheckoutController::ChoosingMethod);
            runTask(c->chooseMethodTask(1));
            // The order id is taken from the controller, which ties the payment to the order it
            // has just created.
            EXPECT_TRUE(fake.calls.contains("plan.pay:" + c->orderId() + ":1")) << fake.calls.join(", ").toStdString();
        } else {
            EXPECT_TRUE(fake.calls.contains("plan.pay:" + c->orderId() + ":-1")) << fake.calls.join(", ").toStdString();
            EXPECT_EQ(c->phase(), CheckoutController::Succeeded);
        }
        ASSERT_EQ(fake.orders.size(), 1);
        // The fallback of -1 makes a missing amount fail; a fallback of 0 would pass unnoticed in
        // the case where the order really is free.
        EXPECT_EQ(fake.orders.first().value("total_amount", qint64(-1)), k.orderCents);
    }
}

TEST_F(CheckoutTest, ARefusedCouponIsSaidWhenAppliedAndPricesNothing)
{
    fake.balanceCents = 1200;
    auto c = open(0);
    c->setCoupon("NOPE");
    runTask(c->applyCouponTask());
    EXPECT_EQ(fake.calls, QStringList{"coupon.check:NOPE:1"});
    EXPECT_FALSE(c->couponApplied());
    EXPECT_TRUE(c->statusIsError());
    EXPECT_EQ(c->statusText(), textWith("invalidCoupon", {QString::fromUtf8("优惠券无效")}));
    EXPECT_FALSE(c->covered());
    // The list price of 15.00 less the 12.00 balance: the refused coupon takes nothing off.
    EXPECT_EQ(c->shortfallText(), "3.00");
    // Blanks are no coupon: nothing is asked.
    c->setCoupon("   ");
    fake.calls.clear();
    runTask(c->applyCouponTask());
    EXPECT_TRUE(fake.calls.isEmpty());
}

TEST_F(CheckoutTest, APressWhoseDecisionChangedSinceItWasShownStopsAndShowsTheNewOne)
{
    // Each case changes the way of paying, or the coupon's validity, between what the screen
    // showed and what the press learns. Such a press must spend nothing; it updates the screen,
    // and the user decides again.
    struct Case {
        const char* name;
        bool applyFirst;           // the coupon was applied before the press
        std::optional<Json> then;  // the panel's answer for DEMO3 at the press (nullopt: refused)
        bool coveredAfter;
        QString status;
    };
    // The plan costs 1500 and the balance is 1200. A discount of 300 makes the balance just
    // enough; one of 100 leaves 1400 due, so 2.00 is missing.
    const Case cases[] = {
        // Typed but not applied: the bar said "still to pay" with "Pay"; the coupon makes the balance enough.
        {"typed only", false, Json{{"code", "DEMO3"}, {"type", 1}, {"value", 300}}, true,
         textWith("checkoutNowFromBalance", {"12.00"})},
        // Applied, then the panel takes less off: the balance no longer covers it.
        {"smaller discount", true, Json{{"code", "DEMO3"}, {"type", 1}, {"value", 100}}, false,
         textWith("checkoutNowStillToPay", {"2.00"})},
        // Applied, then refused: nothing is ordered, the list price stands.
        {"withdrawn", true, std::nullopt, false, textWith("invalidCoupon", {QString::fromUtf8("优惠券无效")})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fake.balanceCents = 1200;
        fake.orders.clear();
        // The cases replace or remove DEMO3, so each one starts again from the default coupons.
        fake.coupons = FakeCommerce::defaultCoupons();
        auto c = open(0);
        c->setCoupon("DEMO3");
        if (k.applyFirst) {
            runTask(c->applyCouponTask());
            ASSERT_TRUE(c->covered());
        } else {
            // Confirms that a coupon typed but not applied has no effect on what is shown, or the
            // press would not change the decision.
            ASSERT_FALSE(c->covered());
        }
        if (k.then)
            fake.coupons.insert("DEMO3", *k.then);
        else
            fake.coupons.remove("DEMO3");
        fake.calls.clear();
        runTask(c->submitTask());
        // One coupon check and nothing after it: the press stopped before an order or a payment
        // could be made.
        EXPECT_EQ(fake.calls, QStringList{"coupon.check:DEMO3:1"});
        EXPECT_TRUE(fake.orders.isEmpty());
        EXPECT_EQ(c->phase(), CheckoutController::Idle);
        EXPECT_FALSE(c->processing());
        EXPECT_EQ(c->covered(), k.coveredAfter);
        EXPECT_EQ(c->statusText(), k.status);
        // A withdrawn coupon would be refused again on a second press, so that case ends here.
        if (!k.then)
            continue;
        // The next press goes by what is shown now.
        fake.calls.clear();
        runTask(c->submitTask());
        // The shown decision and the new answer now agree, so the same press goes on: to the
        // balance payment where it is enough, otherwise to the method choice.
        if (k.coveredAfter) {
            EXPECT_EQ(fake.calls, (QStringList{"coupon.check:DEMO3:1", "plan.order:1:month_price:DEMO3", "plan.pay:T1:-1", "order.list"}));
            EXPECT_EQ(c->phase(), CheckoutController::Succeeded);
            ASSERT_EQ(fake.orders.size(), 1);
            EXPECT_EQ(fake.orders.first().value("total_amount", qint64(-1)), 1200);
        } else {
            EXPECT_EQ(fake.calls, QStringList{"coupon.check:DEMO3:1"});
            EXPECT_EQ(c->phase(), CheckoutController::ChoosingMethod);
            EXPECT_EQ(c->totalFixedText(), "14.00");
        }
    }
}

TEST_F(CheckoutTest, ACouponTextChangedAfterItWasAcceptedNoLongerPrices)
{
    fake.balanceCents = 1200;
    auto c = open(0);
    c->setCoupon("DEMO3");
    EXPECT_FALSE(c->couponApplied());  // not checked yet
    EXPECT_EQ(c->shortfallText(), "3.00");
    runTask(c->applyCouponTask());
    ASSERT_TRUE(c->covered());
    // The accepted code begins with this text, but the discount holds for the exact code alone.
    c->setCoupon("DEMO");
    EXPECT_FALSE(c->couponApplied());
    EXPECT_FALSE(c->covered());
    EXPECT_EQ(c->totalFixedText(), "15.00");
    c->setCoupon("DEMO3");
    EXPECT_TRUE(c->covered());  // the same code again: the panel's answer for it still holds
    c->setCoupon("");
    EXPECT_EQ(c->totalFixedText(), "15.00");
}

TEST_F(CheckoutTest, TheCouponAnswerForAnotherPlanPricesNothing)
{
    // The coupon is checked for the plan on screen; an answer that arrives after the plan changed is dropped.
    fake.balanceCents = 1200;
    // Replaces one service and keeps the others, so the coupon reply can be held back while
    // loading works as usual.
    StoreCommerceServices s = fake.services();
    bool release = false;
    // Keeps the real check before it is replaced; the replacement calls it once released.
    const auto check = s.checkCoupon;
    s.checkCoupon = [&](QString code, qint64 pid) -> QCoro::Task<Json> {
        // Waits by suspending, which lets the event loop and the test go on while the reply is
        // pending. A loop without the await would hang.
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return co_await check(code, pid);
    };
    CheckoutController c(s, nullptr);
    c.setPlan(storejson::toVariant(fake.plans[0]));
    runTask(c.loadDataTask());
    c.setCoupon("DEMO3");
    // The task starts at once and stops at the held reply, so the plan can be changed in the
    // middle of the check. It is kept in a variable and run to its end below, before the locals it
    // refers to go away.
    auto task = c.applyCouponTask();
    // Without this wait the plan might change before the check is under way, and the late answer
    // would not be tested.
    ASSERT_TRUE(waitUntil([&] { return c.couponChecking(); }));
    c.setPlan(storejson::toVariant(fake.plans[3]));
    release = true;
    runTask(std::move(task));
    EXPECT_FALSE(c.couponApplied());
    // A dropped answer must still end the checking state, or the screen would seem to wait for
    // good.
    EXPECT_FALSE(c.couponChecking());
    // The full price of the new plan, 1005 cents, without the 300 that the coupon takes off.
    EXPECT_EQ(c.totalFixedText(), "10.05");
}

TEST_F(CheckoutTest, ACouponReplyThatDoesNotSayTheDiscountRefusesBeforeAnyOrder)
{
    // One euro or dollar's worth, 100 cents, is missing at the list price, so a reply wrongly read
    // as a discount of that size or more would make the balance enough and place an order.
    fake.balanceCents = 1400;
    // Replies with an unknown type, text or a fraction in place of a whole number, a value out of
    // range, a missing field, or no object at all. The range depends on the type: 150 is refused
    // with type 2, while 5000 with type 1 is accepted in the pricing test.
    const Json replies[] = {
        Json::object(),
        Json{{"code", "ODD"}, {"type", 3}, {"value", 10}},
        Json{{"code", "ODD"}, {"type", 2}, {"value", "10"}},
        Json{{"code", "ODD"}, {"type", 2}, {"value", 10.5}},
        Json{{"code", "ODD"}, {"type", 2}, {"value", 150}},
        Json{{"code", "ODD"}, {"type", 1}, {"value", -300}},
        Json{{"code", "ODD"}, {"type", "1"}, {"value", 300}},
        Json{{"code", "ODD"}, {"type", 1}},
        Json::array(),
    };
    for (const Json& reply : replies) {
        SCOPED_TRACE(reply.dump());
        // Each reply takes the place of the last one under the same code.
        fake.coupons.insert("ODD", reply);
        auto c = open(0);
        c->setCoupon("ODD");
        runTask(c->submitTask());
        EXPECT_EQ(fake.calls, QStringList{"coupon.check:ODD:1"});
        EXPECT_TRUE(c->statusIsError());
        EXPECT_EQ(c->statusText(), textWith("invalidCoupon", {text("couponReplyUnreadable")}));
        EXPECT_FALSE(c->processing());
        EXPECT_FALSE(c->couponApplied());
        EXPECT_EQ(c->shortfallText(), "1.00");  // the list price still stands
        EXPECT_EQ(c->phase(), CheckoutController::Idle);
    }
}

TEST_F(CheckoutTest, AnEmptyOrderIdIsAFailedPurchase)
{
    fake.balanceCents = 100000;
    StoreCommerceServices s = fake.services();
    // The call succeeds but names no order. The balance covers the plan, so the press comes to
    // this step without a method choice.
    s.createOrder = [](qint64, QString, QString) -> QCoro::Task<QString> { co_return QString(); };
    CheckoutController d(s, nullptr);
    d.setPlan(storejson::toVariant(fake.plans[0]));
    runTask(d.loadDataTask());
    runTask(d.submitTask());
    EXPECT_TRUE(d.statusIsError());
    EXPECT_TRUE(d.statusText().startsWith(text("purchaseFailed") + ": ")) << d.statusText().toStdString();
    EXPECT_TRUE(d.statusText().contains(text("couldNotCreateOrder")));
    // The user sees a translated reason and not the name of an internal call.
    EXPECT_FALSE(d.statusText().contains("plan.pay"));
}

TEST_F(CheckoutTest, PaymentStepsStopWhenTheScreenCloses)
{
    // The panel answers the order only after the screen was closed: no payment follows.
    fake.balanceCents = 100000;
    QStringList calls;
    bool release = false;
    StoreCommerceServices s = fake.services();
    s.createOrder = [&](qint64, QString, QString) -> QCoro::Task<QString> {
        calls << "plan.order";
        // Holds the order reply until the test has closed the screen; the sleep hands control back
        // so that it can.
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return QString("T9");
    };
    s.payOrder = [&](QString, qint64) -> QCoro::Task<QString> {
        calls << "plan.pay";
        co_return QString();
    };
    auto c = std::make_unique<CheckoutController>(s, nullptr);
    c->setPlan(storejson::toVariant(fake.plans[0]));
    runTask(c->loadDataTask());
    // Kept unfinished on purpose: the task is suspended inside the order request when the
    // controller goes away.
    auto task = c->submitTask();
    ASSERT_TRUE(waitUntil([&] { return calls.contains("plan.order"); }));
    // Closing comes first, then the controller is destroyed. The suspended task therefore has to
    // finish without it, and must not start the payment once the order id arrives.
    c->close();
    c.reset();
    release = true;
    runTask(std::move(task));
    // The order had already been sent and cannot be taken back, but no payment is made for it.
    EXPECT_EQ(calls, QStringList{"plan.order"});
}

}  // namespace

namespace {

// The failures a purchase step meets inside the client, each carrying the words a user must not read.
QList<std::exception_ptr> hostileStoreFailures()
{
    // Stored as exception pointers, the failures keep their own types and can be thrown again for
    // every step. Each text is wrapped in three types, since the controller might word them
    // differently.
    QList<std::exception_ptr> out;
    for (const QString& text : usertext::hostileFailures()) {
        out << std::make_exception_ptr(RhttpNetworkException(text, "POST", {text, 111}, true));
        out << std::make_exception_ptr(FormatError(text));
        out << std::make_exception_ptr(std::runtime_error(text.toStdString()));
    }
    return out;
}

}  // namespace

TEST_F(CheckoutTest, AFailedStepShowsNoInternalWords)
{
    for (const std::exception_ptr& failure : hostileStoreFailures()) {
        // Every step fails in turn: the load, the coupon, the order, the payment, the status read-back.
        for (int step = 0; step < 5; ++step) {
            SCOPED_TRACE(step);
            // The status is read straight after a payment from the balance, so the last step needs
            // enough money. The others run with none, which sends the order and payment through
            // the method choice.
            fake.balanceCents = step == 4 ? 100000 : 0;
            StoreCommerceServices s = fake.services();
            if (step == 0)
                s.userInfo = [failure]() -> QCoro::Task<Json> {
                    // The co_return after this throw is not reached, but it makes the lambda a
                    // coroutine. The failure is therefore held in the task and surfaces where the
                    // controller awaits it, as a real failed request would, instead of being
                    // thrown by the call itself.
                    std::rethrow_exception(failure);
                    co_return Json();
                };
            if (step == 1)
                s.checkCoupon = [failure](QString, qint64) -> QCoro::Task<Json> {
                    std::rethrow_exception(failure);
                    co_return Json();
                };
            if (step == 2)
                s.createOrder = [failure](qint64, QString, QString) -> QCoro::Task<QString> {
                    std::rethrow_exception(failure);
                    co_return QString();
                };
            if (step == 3)
                s.payOrder = [failure](QString, qint64) -> QCoro::Task<QString> {
                    std::rethrow_exception(failure);
                    co_return QString();
                };
            if (step == 4)
                s.fetchOrders = [failure]() -> QCoro::Task<QList<Json>> {
                    std::rethrow_exception(failure);
                    co_return QList<Json>();
                };
            CheckoutController c(s, nullptr);
            c.setPlan(storejson::toVariant(fake.plans[0]));
            runTask(c.loadDataTask());
            // The coupon is applied first and then checked again by the press, so both ways of
            // reporting its failure are run.
            if (step == 1) {
                c.setCoupon("DEMO3");
                runTask(c.applyCouponTask());
            }
            runTask(c.submitTask());
            // A failed coupon check ends the press before this phase, and a sufficient balance
            // skips it, so a method is chosen only where one was asked for.
            if (c.phase() == CheckoutController::ChoosingMethod)
                runTask(c.chooseMethodTask(1));
            // Looks through the controller's properties after the whole run, so a leak is found
            // whichever of them holds the message.
            EXPECT_TRUE(usertext::leaksInProperties(c).isEmpty()) << usertext::leaksInProperties(c).join("\n").toStdString();
        }
    }
}
