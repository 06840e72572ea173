/*
 * Drives an OrderHistoryController against a FakeCommerce backend and checks the list, the payment
 * flow and cancelling. The fixture seeds three orders, builds the controller over the fake's
 * services, loads once and forgets the calls that load recorded, so a test sees just the requests
 * it causes itself. Tests then change the fake's fields (failure flags, payUrl, methods), run one
 * of the controller's tasks to its end with runTask, and read the result from the controller's
 * getters, the recorded calls and the collected toasts.
 */
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "common/TestSupport.h"
#include "screens/store/OrderHistoryController.h"

namespace {

class OrderHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One order per situation: P1 is pending (0), D3 is completed (3) and U7 has a status
        // outside the known ones (7). Amounts are in hundredths, so 1500 is shown as 15.00.
        fake.orders = {Json{{"trade_no", "P1"}, {"total_amount", 1500}, {"status", 0}, {"plan", {{"name", "Monthly"}}}, {"period", "month_price"}},
                       Json{{"trade_no", "D3"}, {"total_amount", 1500}, {"status", 3}},
                       Json{{"trade_no", "U7"}, {"total_amount", 900}, {"status", 7}}};
        c = std::make_unique<OrderHistoryController>(fake.services(), nullptr);
        // Connected before the first load, so a toast raised by that load would be collected too.
        QObject::connect(c.get(), &OrderHistoryController::toast,
                         [this](const QString& kind, const QString& t) { toasts << kind + ": " + t; });
        runTask(c->loadTask());
        // The load above records its own call; without this the exact call lists compared in the
        // tests would start with it.
        fake.calls.clear();
    }

    QVariantMap card(int i) const { return c->orders().at(i).toMap(); }

    EnglishScope english;
    FakeCommerce fake;
    std::unique_ptr<OrderHistoryController> c;
    QStringList toasts;
};

TEST_F(OrderHistoryTest, ListsOrdersWithTheirActions)
{
    ASSERT_EQ(c->orders().size(), 3);
    EXPECT_FALSE(c->loading());
    EXPECT_EQ(card(0).value("title").toString(), "Monthly (Monthly)");  // the plan, and its period's name
    EXPECT_TRUE(card(0).value("canPay").toBool());
    EXPECT_TRUE(card(0).value("canCancel").toBool());
    EXPECT_FALSE(card(1).value("canPay").toBool());
    EXPECT_EQ(card(2).value("statusKind").toString(), "unknown");
    EXPECT_FALSE(card(2).value("canPay").toBool());
    EXPECT_FALSE(card(2).value("canCancel").toBool());
}

TEST_F(OrderHistoryTest, AnUnknownOrderCannotBeStartedForPayment)
{
    // Neither the unknown nor the completed order may get as far as asking for payment methods:
    // the controller decides from the loaded record, and no call is recorded.
    runTask(c->startPaymentTask("U7"));
    runTask(c->startPaymentTask("D3"));
    EXPECT_TRUE(fake.calls.isEmpty());
    EXPECT_FALSE(c->choosingMethod());
}

TEST_F(OrderHistoryTest, AFailedLoadShowsTheErrorAndKeepsTheList)
{
    fake.failOrders = true;
    runTask(c->loadTask());
    EXPECT_TRUE(c->hasError());
    EXPECT_EQ(c->error(), "orders unavailable");
    // The three records come from the load in SetUp; the failed reload sets the error but does not
    // replace them.
    EXPECT_EQ(c->orderRecords().size(), 3);
}

TEST_F(OrderHistoryTest, PaysWithAMethodAndOpensTheWebPage)
{
    fake.payUrl = "https://pay.example.net/x?oid=P1&t=1";
    runTask(c->startPaymentTask("P1"));
    ASSERT_TRUE(c->choosingMethod());
    EXPECT_EQ(c->payingAmountText(), "15.00");
    runTask(c->payWithMethodTask(1));
    // The methods are fetched when payment starts, and the pay request follows once a method is
    // picked, carrying the trade number and the method's id.
    EXPECT_EQ(fake.calls, (QStringList{"pay.methods", "plan.pay:P1:1"}));
    ASSERT_EQ(fake.opened.size(), 1);
    EXPECT_EQ(fake.opened.first().toString(QUrl::FullyEncoded), fake.payUrl);
    EXPECT_TRUE(c->linkDialogVisible());
    EXPECT_FALSE(c->linkLaunchFailed());
    c->closeLinkDialog(false);
    EXPECT_FALSE(c->linkDialogVisible());
    EXPECT_EQ(fake.calls.size(), 2);  // a tap outside does not reload
}

TEST_F(OrderHistoryTest, PaymentReplies)
{
    struct Case { QString url; bool openerWorks; bool dialog; bool launchFailed; QString toast; };
    const Case cases[] = {
        {"http://pay.example.net/1", false, true, true, ""},
        {"alipays://platformapi/startapp", true, false, false, "error: " + text("paymentLinkNotWeb")},
        // Nothing to open and the order still pending: not reported as paid.
        {"", true, false, false, "warning: " + textWith("paymentNotConfirmed", {text("pendingPayment")})},
    };
    // P1 can be used for each case because none of these replies changes its status in the fake,
    // so it stays payable.
    for (const Case& k : cases) {
        toasts.clear();
        fake.payUrl = k.url;
        fake.openerSucceeds = k.openerWorks;
        runTask(c->startPaymentTask("P1"));
        runTask(c->payWithMethodTask(1));
        EXPECT_EQ(c->linkDialogVisible(), k.dialog) << k.url.toStdString();
        EXPECT_EQ(c->linkLaunchFailed(), k.launchFailed) << k.url.toStdString();
        EXPECT_EQ(toasts.join("|"), k.toast) << k.url.toStdString();
        c->closeLinkDialog(false);
    }
    // Once the panel shows it paid, the success is said.
    toasts.clear();
    // An empty link is also what an already settled payment returns, so the reply alone decides
    // nothing. With the status set to 1 before paying, the same empty link that gave a warning
    // above now gives the success toast.
    fake.payUrl.clear();
    runTask(c->startPaymentTask("P1"));
    (*fake.findOrder("P1"))["status"] = 1;
    runTask(c->payWithMethodTask(1));
    EXPECT_EQ(toasts, QStringList{"success: " + text("paymentSuccessful")});
}

TEST_F(OrderHistoryTest, MethodLoadFailuresAndEmptyLists)
{
    fake.failMethods = true;
    runTask(c->startPaymentTask("P1"));
    EXPECT_EQ(toasts, QStringList{"error: " + text("couldNotLoadPaymentMethods")});
    EXPECT_FALSE(c->choosingMethod());
    fake.failMethods = false;
    // An empty method list is not a failed request: it gets a warning instead of an error, and the
    // method choice stays closed in both cases.
    fake.methods.clear();
    runTask(c->startPaymentTask("P1"));
    EXPECT_EQ(toasts.last(), "warning: " + text("noPaymentMethodsAvailable"));
    EXPECT_FALSE(c->choosingMethod());
}

TEST_F(OrderHistoryTest, CancelsAPendingOrderAndReloads)
{
    runTask(c->cancelOrderTask("P1"));
    // The list is fetched again after the cancel, and the card checked below shows the status from
    // that second fetch.
    EXPECT_EQ(fake.calls, (QStringList{"order.cancel:P1", "order.list"}));
    EXPECT_EQ(toasts, QStringList{"success: " + text("orderCancelled")});
    EXPECT_EQ(card(0).value("statusKind").toString(), "cancelled");
    EXPECT_FALSE(card(0).value("canPay").toBool());

    fake.failCancel = true;
    runTask(c->cancelOrderTask("P1"));
    EXPECT_EQ(toasts.last(), "error: " + text("couldNotCancelOrder"));
}

TEST_F(OrderHistoryTest, WithoutTheCancelCapabilityOnlyPayIsOffered)
{
    fake.cancelCapability = false;
    // The fixture's controller has already loaded with the capability present, so a second one is
    // built after the flag is cleared.
    OrderHistoryController d(fake.services(), nullptr);
    runTask(d.loadTask());
    const QVariantMap first = d.orders().first().toMap();
    EXPECT_TRUE(first.value("canPay").toBool());
    EXPECT_FALSE(first.value("canCancel").toBool());
}

}  // namespace
