/*
 * Runs the store's controllers through the real request stack against a local panel process, from
 * the plan list through checkout to the order history. Each test starts from a fresh account and a
 * login; services() then connects the controllers' service functions to the PanelApi, and just the
 * opening of the browser is replaced by a recorder. Some tests also make the panel cut a reply
 * after it has acted, to check that the controllers find out the real state by reading it back.
 * Results are checked in the controllers and, where double payment matters, in the panel's own
 * state.
 */
#include <QThreadPool>

#include <gtest/gtest.h>

#include "QueryTestSupport.h"
#include "StoreTestSupport.h"
#include "screens/store/CheckoutController.h"
#include "screens/store/OrderHistoryController.h"
#include "screens/store/OrderRecord.h"
#include "screens/store/PlanStoreController.h"
#include "subscription/services/PanelPeer.h"

namespace {

// The store's controllers over the real query stack against the local panel: the plan list, a checkout
// with a coupon and a method that opens the payment page through a recording opener, and the order in
// the history, cancelled.
class StorePanelTest : public ::testing::Test, protected PanelStack {
protected:
    // Waits for work still in the global thread pool, so nothing runs on after the suite has
    // ended.
    static void TearDownTestSuite() { QThreadPool::globalInstance()->waitForDone(); }

    void SetUp() override
    {
        // A failed assertion here ends SetUp and gtest skips the test body, so a panel that did
        // not start is reported once instead of as a row of request errors.
        ASSERT_TRUE(peer().isRunning()) << "the local panel did not start";
        freshAccount();
        // The steps build on each other: the device id is stored before the transport is
        // initialised, and the login needs the transport.
        fx.write("device_id", "dev-store-1");
        runTask(transport.ensureInitialized(true));
        runTask(api.login("demo@vabrix.test", "demo-password-1"));
    }
    void TearDown() override
    {
        // The controllers are locals of the test bodies and already gone here, while the stack is
        // still alive, so remaining requests can finish before its members are destroyed.
        runTask(middleware.settle());
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    StoreCommerceServices services()
    {
        StoreCommerceServices s;
        // The lambdas capture this pointer by value, so they stay valid after services() returns;
        // they need the fixture's api to outlive each controller that uses them. Those that are
        // coroutines take their arguments by value, because a reference could dangle once the call
        // is suspended.
        PanelApi* a = &api;
        s.fetchPlanList = [a]() -> QCoro::Task<QList<Json>> { co_return co_await a->fetchPlanList(); };
        s.createOrder = [a](qint64 pid, QString period, QString coupon) -> QCoro::Task<QString> {
            co_return co_await a->createOrder(pid, period, coupon);
        };
        s.payOrder = [a](QString oid, qint64 mid) -> QCoro::Task<QString> { co_return co_await a->payOrder(oid, mid); };
        s.fetchPaymentMethods = [a]() -> QCoro::Task<QList<Json>> { co_return co_await a->fetchPaymentMethods(); };
        s.checkCoupon = [a](QString code, qint64 pid) -> QCoro::Task<Json> { co_return co_await a->checkCoupon(code, pid); };
        s.fetchOrders = [a]() -> QCoro::Task<QList<Json>> { co_return co_await a->fetchOrders(); };
        s.cancelOrder = [a](QString oid) -> QCoro::Task<void> { co_await a->cancelOrder(oid); };
        s.userInfo = [a]() -> QCoro::Task<Json> { co_return co_await a->userInfo(); };
        s.hasCapability = [a](const QString& key) { return a->hasCapability(key); };
        // Stands in for the browser: it records the address and reports success, so no window
        // opens and the checkout goes on as if the page had been shown.
        s.openUrl = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        return s;
    }

    EnglishScope english;
    QList<QUrl> opened;
};

}  // namespace

TEST_F(StorePanelTest, BuysAPlanWithACouponAndAMethodThenCancelsTheOrderFromTheHistory)
{
    PlanStoreController store(services(), nullptr);
    runTask(store.loadTask());
    ASSERT_FALSE(store.hasError()) << store.error().toStdString();
    ASSERT_GE(store.plans().size(), 3);
    const QVariantMap monthly = store.plans().at(0).toMap();
    EXPECT_EQ(monthly.value("name").toString(), "Demo Monthly");
    // The list must hold a plan sold for two years but not by the month, so that a plan without a
    // monthly price passes through the real parse as well.
    bool twoYearOnly = false;
    for (const QVariant& p : store.plans())
        twoYearOnly |= p.toMap().value("plan").toMap().contains("two_year_price") &&
                       p.toMap().value("plan").toMap().value("two_year_price").toLongLong() > 0 &&
                       p.toMap().value("plan").toMap().value("month_price").isNull();
    EXPECT_TRUE(twoYearOnly);

    CheckoutController checkout(services(), nullptr);
    // The card carries the plan's record under "plan"; the checkout takes that record, not the
    // card.
    checkout.setPlan(monthly.value("plan"));
    runTask(checkout.loadDataTask());
    ASSERT_TRUE(checkout.loadError().isEmpty()) << checkout.loadError().toStdString();
    EXPECT_TRUE(checkout.couponEnabled());
    EXPECT_EQ(checkout.balanceText(), "12.00");
    // The balance cannot pay for the whole order, so submitting has to lead to the choice of a
    // method instead of ending in success.
    EXPECT_FALSE(checkout.covered());  // 15 against a balance of 12
    checkout.setCoupon("DEMO10");
    runTask(checkout.submitTask());
    ASSERT_EQ(checkout.phase(), CheckoutController::ChoosingMethod) << checkout.statusText().toStdString();
    // The method choice shows what the order will cost: the panel's answer for the coupon applied.
    EXPECT_EQ(checkout.totalFixedText(), "13.50");
    // 15.00 less 10 % is 13.50, and 12.00 of that comes from the balance, which leaves 1.50 to be
    // paid by the chosen method.
    EXPECT_EQ(checkout.shortfallText(), "1.50");
    runTask(checkout.chooseMethodTask(1));
    ASSERT_EQ(checkout.phase(), CheckoutController::PaymentOpened) << checkout.statusText().toStdString();
    ASSERT_EQ(opened.size(), 1);
    // Kept to follow the same order from the checkout into the payment address and later into the
    // history.
    const QString orderId = checkout.orderId();
    EXPECT_EQ(opened.first().scheme(), "https");
    EXPECT_TRUE(opened.first().toString().contains("/pay/" + orderId)) << opened.first().toString().toStdString();
    // Not paid in the browser yet: the check says so.
    runTask(checkout.confirmPaidTask());
    // The check finds the order still pending, so the phase does not move on and the user can
    // check again.
    EXPECT_EQ(checkout.phase(), CheckoutController::PaymentOpened);
    EXPECT_EQ(checkout.statusText(), textWith("paymentNotConfirmed", {text("pendingPayment")}));

    // A separate controller with its own load, so what it shows comes from the panel and not from
    // the checkout's memory.
    OrderHistoryController history(services(), nullptr);
    runTask(history.loadTask());
    ASSERT_FALSE(history.hasError()) << history.error().toStdString();
    const QVariantMap first = history.orders().first().toMap();
    EXPECT_EQ(first.value("tradeNo").toString(), orderId);
    EXPECT_EQ(first.value("amountText").toString(), "13.50");  // the coupon's 10 % off
    EXPECT_TRUE(first.value("canPay").toBool());
    EXPECT_TRUE(first.value("canCancel").toBool());
    // Every state of the demo list is there, the unknown one without actions.
    QStringList kinds;
    // The statuses are collected first and compared afterwards, so the test does not depend on
    // where in the list each state appears.
    for (const QVariant& o : history.orders()) {
        kinds << o.toMap().value("statusKind").toString();
        if (o.toMap().value("statusKind") == "unknown")
            EXPECT_FALSE(o.toMap().value("canPay").toBool());
    }
    for (const char* k : {"pending", "processing", "cancelled", "completed", "discounted", "unknown"})
        EXPECT_TRUE(kinds.contains(k)) << k;

    // Cancelling reloads the list, so the status checked next is the panel's. The order keeps its
    // place at the top and loses its pay action.
    runTask(history.cancelOrderTask(orderId));
    EXPECT_EQ(history.orders().first().toMap().value("tradeNo").toString(), orderId);
    EXPECT_EQ(history.orders().first().toMap().value("statusKind").toString(), "cancelled");
    EXPECT_FALSE(history.orders().first().toMap().value("canPay").toBool());
}

TEST_F(StorePanelTest, APaymentFromTheBalanceIsConfirmedByTheOrdersStatus)
{
    PlanStoreController store(services(), nullptr);
    runTask(store.loadTask());
    QVariant pack;
    for (const QVariant& p : store.plans())
        if (p.toMap().value("name") == "Demo Traffic Pack")
            pack = p.toMap().value("plan");
    // Stays invalid if the loop finds no plan of that name, which stops the test here rather than
    // in the checkout.
    ASSERT_TRUE(pack.isValid());
    CheckoutController checkout(services(), nullptr);
    checkout.setPlan(pack);
    runTask(checkout.loadDataTask());
    // The pack is sold for a single payment, so that period is already selected without a choice
    // by the test.
    EXPECT_EQ(checkout.selectedPeriod(), "onetime_price");
    ASSERT_TRUE(checkout.covered());  // 9.90 of 12.00
    runTask(checkout.submitTask());
    // With the balance covering the price, one submit goes straight to success: no method is
    // chosen and no payment page is opened.
    EXPECT_EQ(checkout.phase(), CheckoutController::Succeeded) << checkout.statusText().toStdString();
    EXPECT_TRUE(opened.isEmpty());
}

namespace {

// The orders the panel holds for the traffic pack, by status.
int packOrders(PanelPeer& peer, int status)
{
    int n = 0;
    // Held in a local so that the order array stays alive for the whole loop.
    const Json state = peer.state();
    for (const Json& o : state["orders"])
        n += o.value("plan_id", 0) == 4 && o.value("status", -1) == status ? 1 : 0;
    return n;
}

}  // namespace

// The panel acted, then its reply was cut: the checkout reads the order back, says what it found, and a
// second press never buys the pack a second time.
TEST_F(StorePanelTest, ACutReplyOfTheOrderOrThePaymentIsReadBackAndNothingIsPaidTwice)
{
    PlanStoreController store(services(), nullptr);
    runTask(store.loadTask());
    QVariant pack;
    for (const QVariant& p : store.plans())
        if (p.toMap().value("name") == "Demo Traffic Pack")
            pack = p.toMap().value("plan");
    ASSERT_TRUE(pack.isValid());
    struct Case {
        const char* action;
        // What the first press ends with, and whether a second press is needed to pay.
        const char* firstText;
        bool secondPressPays;
    };
    // If the reply to the payment is cut, the order turns out to be paid and the first press
    // already ends in success. If the reply to the order is cut, an unpaid order is found, and a
    // second press is needed to pay it.
    const Case cases[] = {
        {"plan.pay", "paymentSuccessfulPlanActive", false},
        {"plan.order", "unpaidOrderFound", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.action);
        // Each case needs an account without pack orders from the previous one; the count of
        // exactly one order below relies on it.
        freshAccount();
        const int paidBefore = packOrders(peer(), 3);
        // Switches on the cutting of replies for just this action. It is set before the checkout
        // starts and removed by the null further down, so that reading state and a second press
        // get whole replies again.
        peer().control(Json{{"truncate_actions", Json{{k.action, 12}}}});
        CheckoutController checkout(services(), nullptr);
        checkout.setPlan(pack);
        runTask(checkout.loadDataTask());
        ASSERT_TRUE(checkout.covered());
        runTask(checkout.submitTask());
        peer().control(Json{{"truncate_actions", nullptr}});
        EXPECT_EQ(checkout.statusText(), text(k.firstText));
        // Pending and completed orders are added up because the one order may be in either state
        // at this point; a second order would make the sum 2.
        EXPECT_EQ(packOrders(peer(), 0) + packOrders(peer(), 3), 1) << "one order for one purchase";
        if (k.secondPressPays) {
            // Nothing was paid by the first press, and the phase is back at Idle, from which
            // submitting is possible again.
            EXPECT_EQ(packOrders(peer(), 3), paidBefore);
            EXPECT_EQ(checkout.phase(), CheckoutController::Idle);
            runTask(checkout.submitTask());  // pays the order found, orders nothing new
            EXPECT_EQ(packOrders(peer(), 0) + packOrders(peer(), 3), 1);
        }
        EXPECT_EQ(checkout.phase(), CheckoutController::Succeeded) << checkout.statusText().toStdString();
        // Holds for both cases, whether one press or two were needed: exactly one more paid order
        // than before.
        EXPECT_EQ(packOrders(peer(), 3), paidBefore + 1);
        EXPECT_FALSE(checkout.statusIsError());
    }
}

// A cancel whose reply was cut after the panel cancelled: the history reads the list back and says so.
TEST_F(StorePanelTest, ACancelWhoseReplyIsCutIsReadBackFromTheList)
{
    OrderHistoryController history(services(), nullptr);
    QStringList toasts;
    QObject::connect(&history, &OrderHistoryController::toast, [&](const QString& kind, const QString& t) { toasts << kind + ":" + t; });
    runTask(history.loadTask());
    QString pending;
    // The loop does not stop at a match, so the last pending order of the list is the one that
    // gets cancelled.
    for (const Json& o : history.orderRecords())
        if (orderrecord::statusOf(o["status"]) == orderrecord::Pending)
            pending = orderrecord::textOf(o, "trade_no");
    ASSERT_FALSE(pending.isEmpty());
    peer().control(Json{{"truncate_actions", Json{{"order.cancel", 12}}}});
    runTask(history.cancelOrderTask(pending));
    peer().control(Json{{"truncate_actions", nullptr}});
    // Comparing the whole list also rules out an error toast for the cut reply before the success.
    EXPECT_EQ(toasts, QStringList{"success:" + text("orderCancelled")});
    for (const Json& o : history.orderRecords())
        if (orderrecord::textOf(o, "trade_no") == pending)
            EXPECT_EQ(orderrecord::statusOf(o["status"]), orderrecord::Cancelled);
}
