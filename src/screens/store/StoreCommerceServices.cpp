/*
 * Binds the store's service functions to PanelApi, the system link opener and the clipboard, and
 * keeps the set in use in one process-wide slot. current() hands out a reference to that slot and
 * setCurrent() overwrites it whole, so a caller that wants to replace one function starts from a
 * full set such as defaults(). orderStatus() is built on fetchOrders, so it follows a replaced
 * fetchOrders too.
 */
#include "screens/store/StoreCommerceServices.h"

#include <QClipboard>
#include <QGuiApplication>

#include "backend/query/PanelApi.h"
#include "screens/store/OrderRecord.h"

namespace {
StoreCommerceServices& slot()
{
    // Built on first use; setCurrent() also comes through here, so the defaults are created even
    // when they are replaced at once.
    static StoreCommerceServices s = StoreCommerceServices::defaults();
    return s;
}
}  // namespace

StoreCommerceServices StoreCommerceServices::defaults()
{
    StoreCommerceServices s;
    s.fetchPlanList = []() -> QCoro::Task<QList<Json>> { co_return co_await PanelApi::instance().fetchPlanList(); };
    // The arguments are taken by value because a coroutine keeps its own copies across suspension,
    // while a reference could outlive the caller's string. The lambda captures nothing for the
    // same reason.
    s.createOrder = [](qint64 planId, QString period, QString coupon) -> QCoro::Task<QString> {
        co_return co_await PanelApi::instance().createOrder(planId, period, coupon);
    };
    s.payOrder = [](QString orderId, qint64 methodId) -> QCoro::Task<QString> {
        co_return co_await PanelApi::instance().payOrder(orderId, methodId);
    };
    s.fetchPaymentMethods = []() -> QCoro::Task<QList<Json>> { co_return co_await PanelApi::instance().fetchPaymentMethods(); };
    s.checkCoupon = [](QString code, qint64 planId) -> QCoro::Task<Json> {
        co_return co_await PanelApi::instance().checkCoupon(code, planId);
    };
    s.fetchOrders = []() -> QCoro::Task<QList<Json>> { co_return co_await PanelApi::instance().fetchOrders(); };
    s.cancelOrder = [](QString orderId) -> QCoro::Task<void> { co_await PanelApi::instance().cancelOrder(orderId); };
    s.userInfo = []() -> QCoro::Task<Json> { co_return co_await PanelApi::instance().userInfo(); };
    s.hasCapability = [](const QString& key) { return PanelApi::instance().hasCapability(key); };
    s.openUrl = paymentlink::systemOpener();
    s.copyToClipboard = [](const QString& text) {
        // The clipboard belongs to a GUI application; without one the copy is silently skipped.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            app->clipboard()->setText(text);
    };
    return s;
}

StoreCommerceServices& StoreCommerceServices::current() { return slot(); }
void StoreCommerceServices::setCurrent(StoreCommerceServices services) { slot() = std::move(services); }

QCoro::Task<std::optional<qint64>> StoreCommerceServices::orderStatus(QString orderId) const
{
    const QList<Json> items = co_await fetchOrders();
    for (const Json& item : items) {
        // fetchOrders delivers raw items, so each is normalised before its trade_no is compared.
        // The first match ends the search.
        const Json order = orderrecord::normalizeOrderItem(item);
        if (orderrecord::textOf(order, "trade_no") == orderId)
            co_return orderrecord::statusOf(order["status"]);
    }
    co_return std::nullopt;
}
