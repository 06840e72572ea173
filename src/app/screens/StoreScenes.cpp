// The store's pictures: the subscription tab (active, expired, no plan), the plan store, the checkout
// (period choice, coupon, method choice, payment waiting, result) and the order history with every
// status, also at compact width. The screens run over in-process fakes of the panel's actions.
#include <QDateTime>
#include <QQuickItem>
#include <QUrl>

#include "app/screens/DemoShell.h"
#include "app/screens/Scenes.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "screens/store/CheckoutController.h"
#include "screens/store/OrderHistoryController.h"
#include "screens/store/StoreCommerceServices.h"
#include "screens/store/StoreJson.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/RootShellNewState.h"

namespace {

// Turns the store's pages into named pictures over made-up commerce data. SceneCommerce holds the
// plans, orders, balance and browser switch, and its services() wraps them in callbacks that read
// those members when called, so a scene changes what a page sees by changing a member. storeScenes
// installs that set, takes the subscription pictures, then drives the checkout and order
// controllers from one state to the next, and finally puts the earlier services back. A page is
// deleted before the next is shown. Two constants at the end register the scene group and a
// long-lived set of fakes at start-up.
Json demoPlan(qint64 id, const char* name, const char* content, Json prices, qint64 traffic)
{
    Json p = Json{{"id", id}, {"name", name}, {"content", content}, {"transfer_enable", traffic}};
    // The prices become top-level keys beside id and name, so {"month_price", 1500} ends as
    // p["month_price"]. A period that is not passed in stays absent rather than zero.
    for (auto it = prices.begin(); it != prices.end(); ++it)
        p[it.key()] = it.value();
    return p;
}

// Built outside the coroutines: braced initialisers inside a coroutine body trip g++ 12.
QList<Json> demoMethods() { return {Json{{"id", 1}, {"name", "Demo Pay"}}, Json{{"id", 2}, {"name", "Demo Card"}}}; }
Json balanceRecord(qint64 cents) { return Json{{"balance", cents}}; }
// The trade number is the one createOrder hands out, and 990 is the price of the one-time pack, so
// a checkout of that pack finds its own order here with status 3.
Json paidOrder() { return Json{{"trade_no", "2026121500007"}, {"status", 3}, {"total_amount", 990}, {"plan", {{"name", "Demo Traffic Pack"}}}, {"period", "onetime_price"}, {"created_at", QDateTime::currentSecsSinceEpoch() - 60}}; }

// The state behind the fakes. The callbacks from services() keep a pointer to this object, so it
// must stay alive and in place for as long as they are installed.
struct SceneCommerce {
    // The contents differ in form on purpose of coverage: a JSON list of strings, Markdown, a JSON
    // list of objects and an empty text. The order matters too: the checkout scenes take the first
    // plan, and the picture without a subscription drops the last one.
    QList<Json> plans{
        demoPlan(1, "Demo Monthly", R"(["100 GB every month", "All regions", "3 devices"])",
                 Json{{"month_price", 1500}, {"quarter_price", 4000}, {"half_year_price", 7500}, {"year_price", 15000}}, 100),
        demoPlan(2, "Demo Pro with a rather long name for a plan card", "**500 GB** per month",
                 Json{{"month_price", 2990}, {"year_price", 30000}}, 500),
        demoPlan(3, "Demo Two Years", R"([{"feature": "2 TB over two years"}])", Json{{"two_year_price", 48000}}, 2048),
        demoPlan(4, "Demo Traffic Pack", "", Json{{"onetime_price", 990}}, 0),
    };
    QList<Json> orders;
    // In cents. It lies between the pack (990) and the monthly plan (1500), so one checkout is
    // covered by the balance and the other is not.
    qint64 balance = 1200;
    QString payUrl = QStringLiteral("https://pay.vabrix.test/checkout?order=2026121500007&sign=8f2a");
    // Whether the browser starts for a payment page.
    bool browserOpens = true;

    SceneCommerce()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The four arrays are read by the same index, one column per order, so a new order needs
        // an entry in each of them and a higher loop bound.
        const char* names[] = {"Demo Monthly", "Demo Pro", "Demo Monthly", "Demo Pro", "Demo Monthly", "Demo Two Years"};
        const char* periods[] = {"month_price", "year_price", "quarter_price", "month_price", "month_price", "two_year_price"};
        const qint64 statuses[] = {0, 1, 2, 3, 4, 7};
        const qint64 amounts[] = {1500, 30000, 4000, 1500, 1350, 48000};
        // The counter is padded to five digits, so the numbers run from 2026121500001 to
        // 2026121500006 and the paid order's 2026121500007 follows on. Each order is a day older
        // than the one before it, the first being an hour old.
        for (int i = 0; i < 6; ++i)
            orders.append(Json{{"trade_no", QStringLiteral("20261215%1").arg(i + 1, 5, 10, QLatin1Char('0')).toStdString()},
                               {"plan", {{"name", names[i]}}}, {"period", periods[i]}, {"total_amount", amounts[i]},
                               {"status", statuses[i]}, {"created_at", now - i * 86400 - 3600}});
    }

    // The demo coupon's answer: 10 % off. Built outside the coroutine (braced lists trip g++ 12 there).
    static Json tenPercentOff() { return Json{{"code", "DEMO10"}, {"type", 2}, {"value", 10}}; }
    // 3.00 off: brings the monthly plan within the demo balance.
    static Json threeOff() { return Json{{"code", "DEMO3"}, {"type", 1}, {"value", 300}}; }

    // Builds the set of callbacks to install. They answer without waiting, and those that capture
    // this see later changes to plans, balance and browserOpens without being installed again.
    StoreCommerceServices services()
    {
        StoreCommerceServices s;
        s.fetchPlanList = [this]() -> QCoro::Task<QList<Json>> { co_return QList<Json>(plans); };  // a copy: co_return of a member moves from it
        // Stores nothing: the order with this number shows up through fetchOrders, which adds it
        // to every answer.
        s.createOrder = [](qint64, QString, QString) -> QCoro::Task<QString> { co_return QStringLiteral("2026121500007"); };
        // Method -1 gets an empty link, meaning there is no page to open; the listed methods 1 and
        // 2 get the payment page.
        s.payOrder = [this](QString, qint64 mid) -> QCoro::Task<QString> { co_return mid == -1 ? QString() : payUrl; };
        s.fetchPaymentMethods = []() -> QCoro::Task<QList<Json>> { co_return demoMethods(); };
        // Two codes are known and any other one is refused by an exception, which reaches the
        // caller when it awaits the task. The scenes use SPRING for that case.
        s.checkCoupon = [](QString code, qint64) -> QCoro::Task<Json> {
            if (code == QLatin1String("DEMO3"))
                co_return threeOff();
            if (code != QLatin1String("DEMO10"))
                throw EncryptedHttpException(QString::fromUtf8("优惠券无效"), 4001);
            co_return tenPercentOff();
        };
        s.fetchOrders = [this]() -> QCoro::Task<QList<Json>> {
            // Works on a copy, so repeated calls do not pile up paid orders in the member list.
            QList<Json> out = orders;
            // What a balance payment leaves behind: the new order, paid.
            out.prepend(paidOrder());
            co_return out;
        };
        s.cancelOrder = [](QString) -> QCoro::Task<void> { co_return; };
        s.userInfo = [this]() -> QCoro::Task<Json> { co_return balanceRecord(balance); };
        s.hasCapability = [](const QString&) { return true; };
        s.openUrl = [this](const QUrl&) { return browserOpens; };
        return s;
    }
};

// An account source with one fixed answer: the given subscription, or an error if there is none.
// The user and the plan items come back empty.
class FixedAccount : public AccountDataSource {
public:
    explicit FixedAccount(std::optional<AccountSubscription> sub) : m_sub(std::move(sub)) {}
    QCoro::Task<AccountSubscription> fetchSubscription() override
    {
        if (!m_sub)
            throw EncryptedHttpException(QStringLiteral("no subscription"), 4004);
        // Returns an explicit copy, so m_sub still holds the subscription for the next fetch.
        co_return AccountSubscription(*m_sub);
    }
    QCoro::Task<AccountUser> fetchUser() override { co_return AccountUser{}; }
    QCoro::Task<QList<Json>> fetchPlanItems() override { co_return QList<Json>{}; }

private:
    std::optional<AccountSubscription> m_sub;
};

const QUrl kFrame(QStringLiteral("qrc:/Vabrix/Store/StoreSceneFrame.qml"));

// Shows a store page inside the scene frame. The file name is completed to a qrc path under
// Vabrix/Store, and an empty heading is passed for the subscription page. Callers test the result
// for null and delete it themselves.
QQuickItem* showFramed(SceneContext& c, RootShellNewState* shell, const char* page, const QString& heading)
{
    return c.showPage(kFrame, {{"shell", QVariant::fromValue(shell)},
                               {"page", QUrl(QStringLiteral("qrc:/Vabrix/Store/%1").arg(QLatin1String(page)))},
                               {"headingKey", heading}});
}

// The page is sized once when it is shown; the compact pictures resize it with the window.
void resizeWith(SceneContext& c, QQuickItem* page, int width, int height)
{
    c.resize(width, height);
    // The window alone is not enough: the page keeps the size it got when shown until it is set
    // here. The spin then lets the layout settle before a picture.
    page->setSize(QSizeF(width, height));
    c.spin(100);
}

// Finds the controller of the page inside the frame. The result is null if there is no frame, no
// loaded item, or a controller of another type, so callers check it before driving the page.
template <typename T>
T* controllerOf(QQuickItem* frame)
{
    if (!frame)
        return nullptr;
    // The frame is only a wrapper; the actual page is in its item property, and that page carries
    // the controller.
    auto* item = frame->property("item").value<QQuickItem*>();
    return item ? item->property("controller").value<T*>() : nullptr;
}

// Takes the pictures for the three account states. Each state has its own shell, and each page is
// deleted while the shell it was given still exists.
void subscriptionScenes(SceneContext& c, SceneCommerce& commerce)
{
    DemoShell demo;
    demo.load();
    if (QQuickItem* page = showFramed(c, demo.shell(), "SubscriptionPage.qml", QString())) {
        c.spin(300);
        c.shot("store-subscription-active");
        resizeWith(c, page, 820, 600);
        c.shot("store-subscription-active-compact");
        // Back to the usual size, so that the next page is not shown at compact width.
        resizeWith(c, page, 1000, 720);
        delete page;
    }
    AccountSubscription expired;
    expired.planId = 2;
    expired.planName = QStringLiteral("Demo Pro");
    expired.expiresAt = QDateTime::currentSecsSinceEpoch() - 5 * 86400;
    // The LL suffix makes this a 64-bit shift; 100 GiB does not fit in a 32-bit int.
    expired.totalBytes = 100LL << 30;
    expired.downloadBytes = 112LL << 30;  // more than allowed: nothing remains, not less than nothing
    // Source, controller and shell refer to each other in this order, so they are declared in it
    // and destroyed in reverse.
    FixedAccount expiredSource(expired);
    AccountDataController expiredAccount(expiredSource);
    RootShellNewState expiredShell(nullptr, nullptr, &expiredAccount, RootShellNewState::Hooks{});
    bool loaded = false;
    // The coroutine uses the captures of this lambda after it resumes, so the lambda is kept in a
    // named local instead of being called as a temporary.
    auto load = [&]() -> QCoro::Task<void> {
        co_await expiredAccount.loadSubscriptionGroup();
        loaded = true;
    };
    startDetached(load());
    // Waits at most 100 rounds of 20, and the picture is taken after that even if loading has not
    // finished.
    for (int i = 0; i < 100 && !loaded; ++i)
        c.spin(20);
    if (QQuickItem* page = showFramed(c, &expiredShell, "SubscriptionPage.qml", QString())) {
        c.spin(300);
        c.shot("store-subscription-expired");
        delete page;
    }
    FixedAccount noneSource(std::nullopt);
    AccountDataController noneAccount(noneSource);
    RootShellNewState noneShell(nullptr, nullptr, &noneAccount, RootShellNewState::Hooks{});
    // Leaves three plans for the page without a subscription. The installed callback reads the
    // list when called, so the change takes effect at once.
    commerce.plans.removeLast();
    if (QQuickItem* page = showFramed(c, &noneShell, "SubscriptionPage.qml", QString())) {
        c.spin(300);
        c.shot("store-subscription-none");
        delete page;
    }
    // The later scenes need the full list again; a fresh SceneCommerce supplies it.
    commerce.plans = SceneCommerce().plans;
}

void storeScenes(SceneContext& c)
{
    SceneCommerce commerce;
    // Kept as a copy, because setCurrent replaces the installed set and the end of this function
    // puts it back.
    const StoreCommerceServices previous = StoreCommerceServices::current();
    StoreCommerceServices::setCurrent(commerce.services());

    subscriptionScenes(c, commerce);

    DemoShell demo;
    demo.load();
    RootShellNewState* shell = demo.shell();
    if (QQuickItem* page = showFramed(c, shell, "PlanStorePage.qml", QStringLiteral("planStore"))) {
        c.spin(300);
        c.shot("store-plans");
        resizeWith(c, page, 820, 600);
        c.shot("store-plans-compact");
        resizeWith(c, page, 1000, 720);
        delete page;
    }

    // Checkout of the monthly plan: the balance (12.00) does not cover it.
    shell->openCheckout(storejson::toVariant(commerce.plans.first()));
    // The page is given just the shell, a file name and a heading, so the plan has to be set on
    // the shell before the page is shown.
    if (QQuickItem* page = showFramed(c, shell, "V2BoardOrderScreen.qml", QStringLiteral("payment"))) {
        c.spin(300);
        auto* ctl = controllerOf<CheckoutController>(page);
        c.shot("store-checkout-periods");
        if (ctl) {
            // A coupon typed but not applied: the press finds that it makes the balance enough, and shows
            // that instead of paying.
            ctl->setCoupon(QStringLiteral("DEMO3"));
            // 1500 less 300 is 1200, exactly the balance.
            ctl->submit();
            c.spin(300);
            c.shot("store-checkout-decision-changed");
            resizeWith(c, page, 820, 600);
            c.shot("store-checkout-decision-changed-compact");
            resizeWith(c, page, 1000, 720);
            // Applied: the price and the way to pay are shown before any press.
            ctl->setCoupon(QStringLiteral("DEMO10"));
            // Ten percent off 1500 gives 1350, still 150 more than the balance, so a payment
            // method remains necessary.
            ctl->applyCoupon();
            c.spin(300);
            c.shot("store-checkout-coupon-applied");
            ctl->selectPeriod(QStringLiteral("year_price"));
            ctl->setCoupon(QStringLiteral("SPRING"));
            ctl->submit();
            c.spin(200);
            c.shot("store-checkout-coupon-refused");
            resizeWith(c, page, 820, 600);
            c.shot("store-checkout-coupon-refused-compact");
            resizeWith(c, page, 1000, 720);
            ctl->setCoupon(QStringLiteral("DEMO10"));
            // The yearly price of 15000 becomes 13500 with this coupon, far above the balance, so
            // the press leads on to the choice of a method.
            ctl->submit();
            c.spin(300);
            c.shot("store-checkout-methods");
            ctl->chooseMethod(2);
            c.spin(300);
            c.shot("store-checkout-payment-waiting");
            ctl->confirmPaid();
            c.spin(300);
            c.shot("store-checkout-payment-unconfirmed");
            ctl->closePaymentDialog();
            c.spin(200);
        }
        delete page;
    }
    // No browser starts for the payment page: the link is shown to be copied.
    commerce.browserOpens = false;
    shell->openCheckout(storejson::toVariant(commerce.plans.first()));
    if (QQuickItem* page = showFramed(c, shell, "V2BoardOrderScreen.qml", QStringLiteral("payment"))) {
        c.spin(300);
        if (auto* ctl = controllerOf<CheckoutController>(page)) {
            ctl->submit();
            c.spin(300);
            ctl->chooseMethod(1);
            c.spin(300);
            c.shot("store-checkout-link-not-opened");
            resizeWith(c, page, 560, 600);
            c.shot("store-checkout-link-not-opened-narrow");
            resizeWith(c, page, 1000, 720);
        }
        delete page;
    }
    // Set back, as the order scenes below use the same fakes.
    commerce.browserOpens = true;
    // The one-time pack, covered by the balance: paid, and confirmed by the order's status.
    {
        QVariantMap plan{{"id", 4}, {"name", "Demo Traffic Pack"}, {"onetime_price", 990}, {"transfer_enable", 0}};
        shell->openCheckout(plan);
    }
    if (QQuickItem* page = showFramed(c, shell, "V2BoardOrderScreen.qml", QStringLiteral("payment"))) {
        c.spin(300);
        c.shot("store-checkout-covered");
        if (auto* ctl = controllerOf<CheckoutController>(page)) {
            // 990 is within the balance of 1200, so no method has to be chosen and no payment page
            // opens.
            ctl->submit();
            c.spin(300);
            c.shot("store-checkout-success");
        }
        delete page;
    }
    // A plan with no period on sale.
    shell->openCheckout(QVariantMap{{"id", 9}, {"name", "Retired plan"}, {"month_price", 0}, {"transfer_enable", 10}});
    if (QQuickItem* page = showFramed(c, shell, "V2BoardOrderScreen.qml", QStringLiteral("payment"))) {
        c.spin(300);
        c.shot("store-checkout-no-period");
        delete page;
    }

    if (QQuickItem* page = showFramed(c, shell, "OrderHistoryPage.qml", QStringLiteral("orderHistory"))) {
        c.spin(300);
        c.shot("store-orders");
        resizeWith(c, page, 820, 600);
        c.shot("store-orders-compact");
        resizeWith(c, page, 1000, 720);
        if (auto* ctl = controllerOf<OrderHistoryController>(page)) {
            // The first generated order, the one with status 0.
            ctl->startPayment(QStringLiteral("2026121500001"));
            c.spin(300);
            c.shot("store-orders-methods");
            ctl->payWithMethod(1);
            c.spin(300);
            c.shot("store-orders-payment-link");
            ctl->closeLinkDialog(false);
            c.spin(200);
        }
        delete page;
    }
    // Must happen before commerce goes out of scope, since the installed callbacks point into it.
    StoreCommerceServices::setCurrent(previous);
}

// Initialised at program start, which is what makes the group known; nothing calls storeScenes by
// name.
const bool registered = registerSceneGroup(QStringLiteral("store"), storeScenes);
const bool fakesRegistered = registerSceneFakes([] {
    // Static, because the installed callbacks keep a pointer to it after this function has
    // returned.
    static SceneCommerce idle;
    StoreCommerceServices::setCurrent(idle.services());
});

}  // namespace
