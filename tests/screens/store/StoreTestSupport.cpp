/*
 * Implements the in-memory panel behind the store tests. services() hands out lambdas that capture
 * this, so the FakeCommerce has to stay alive and in place while they are in use. The panel
 * requests first add a line to calls, then read or change the plans, orders and coupons, or throw
 * when the matching fail flag is set. An order added by createOrder starts with status 0 and is
 * found again by its trade number when payOrder sets it to 3 or cancelOrder to 2.
 */
#include "StoreTestSupport.h"

#include <optional>

namespace {
// Built outside the coroutines: braced initialisers inside a coroutine body trip g++ 12.
Json pendingOrder(const QString& trade, qint64 price)
{
    return Json{{"trade_no", trade.toStdString()}, {"total_amount", price}, {"status", 0}};
}
Json userRecord(std::optional<qint64> balance)
{
    Json u = Json{{"email", "demo@vabrix.test"}};
    // An unset balance leaves the key out altogether, which a reader can tell from a balance of 0.
    if (balance)
        u["balance"] = *balance;
    return u;
}
// The panel's own pricing of an order with a coupon: type 1 takes an amount in hundredths off, type 2 a
// percentage rounded half up; never below zero.
qint64 priceWithCoupon(qint64 price, const Json& coupon)
{
    const qint64 value = coupon.value("value", qint64(0));
    // Doubling both sides does the rounding in integers: a price of 995 at 10 % gives (19900 +
    // 100) / 200 = 100 off, leaving 895. A coupon without a type is taken as a percentage.
    const qint64 off = coupon.value("type", 0) == 1 ? value : (price * value * 2 + 100) / 200;
    return price > off ? price - off : 0;
}
}  // namespace

Json FakeCommerce::plan(qint64 id, const QString& name, Json prices, qint64 traffic)
{
    Json p = Json{{"id", id}, {"name", json::utf8(name)}, {"transfer_enable", traffic}, {"content", nullptr}};
    // The prices become top-level keys of the plan, because createOrder looks the period up there.
    // A price key such as "id" would overwrite the plan's own field.
    for (auto it = prices.begin(); it != prices.end(); ++it)
        p[it.key()] = it.value();
    return p;
}

Json* FakeCommerce::findOrder(const QString& tradeNo)
{
    // Goes by reference, so the returned pointer aims into orders and a write through it changes
    // the stored order. Use it at once: adding or removing orders can invalidate it.
    for (Json& o : orders)
        if (o.value("trade_no", "") == tradeNo.toStdString())
            return &o;
    return nullptr;
}

StoreCommerceServices FakeCommerce::services()
{
    StoreCommerceServices s;
    s.fetchPlanList = [this]() -> QCoro::Task<QList<Json>> {
        calls << "plan.list";
        co_return QList<Json>(plans);  // copies: co_return of a member moves from it
    };
    s.createOrder = [this](qint64 pid, QString period, QString coupon) -> QCoro::Task<QString> {
        calls << QStringLiteral("plan.order:%1:%2:%3").arg(pid).arg(period, coupon);
        const QString trade = QStringLiteral("T%1").arg(++orderCounter);
        // The price stays 0 when no plan with this id has an integer under the period, for example
        // when it is null; the order is created all the same.
        qint64 price = 0;
        for (const Json& p : plans)
            if (p.value("id", 0) == pid && p.contains(period.toStdString()) && p[period.toStdString()].is_number_integer())
                price = p[period.toStdString()].get<qint64>();
        // A refused coupon throws before the order is stored, but its trade number is already used
        // up: after a refused T1 the next order is T2.
        if (!coupon.isEmpty()) {
            if (!coupons.contains(coupon))
                throw EncryptedHttpException(QString::fromUtf8("优惠券无效"), 4001);
            price = priceWithCoupon(price, coupons.value(coupon));
        }
        // The newest order goes first in the list.
        orders.prepend(pendingOrder(trade, price));
        co_return trade;
    };
    s.payOrder = [this](QString oid, qint64 mid) -> QCoro::Task<QString> {
        calls << QStringLiteral("plan.pay:%1:%2").arg(oid).arg(mid);
        // Method -1 pays from the balance. Only the order's status may change; balanceCents is
        // left as it is, so a test that needs a lower balance sets it itself.
        if (mid == -1) {
            if (balancePayMarksPaid)
                if (Json* o = findOrder(oid))
                    (*o)["status"] = 3;
            co_return QString(balancePayUrl);
        }
        co_return QString(payUrl);
    };
    s.fetchPaymentMethods = [this]() -> QCoro::Task<QList<Json>> {
        calls << "pay.methods";
        if (failMethods)
            throw EncryptedHttpException("gateway down", 5000);
        co_return QList<Json>(methods);
    };
    s.checkCoupon = [this](QString code, qint64 pid) -> QCoro::Task<Json> {
        calls << QStringLiteral("coupon.check:%1:%2").arg(code).arg(pid);
        if (!coupons.contains(code))
            throw EncryptedHttpException(QString::fromUtf8("优惠券无效"), 4001);
        co_return coupons.value(code);
    };
    s.fetchOrders = [this]() -> QCoro::Task<QList<Json>> {
        calls << "order.list";
        if (failOrders)
            throw EncryptedHttpException("orders unavailable", 5000);
        co_return QList<Json>(orders);
    };
    s.cancelOrder = [this](QString oid) -> QCoro::Task<void> {
        calls << "order.cancel:" + oid;
        if (failCancel)
            throw EncryptedHttpException("order cannot be cancelled", 4001);
        // An unknown trade number is passed over without an error.
        if (Json* o = findOrder(oid))
            (*o)["status"] = 2;
        co_return;
    };
    s.userInfo = [this]() -> QCoro::Task<Json> {
        calls << "user.info";
        if (failUserInfo)
            throw EncryptedHttpException("not logged in", 2002);
        co_return userRecord(balanceCents);
    };
    s.hasCapability = [this](const QString& key) {
        if (key == "coupon_check")
            return couponCapability;
        if (key == "order_cancel")
            return cancelCapability;
        return true;
    };
    s.openUrl = [this](const QUrl& url) {
        // The address is recorded even when the opener is set to report failure.
        opened << url;
        return openerSucceeds;
    };
    s.copyToClipboard = [this](const QString& text) { copied << text; };
    return s;
}
