#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"
#include "screens/store/PaymentLink.h"

// What the plan store, checkout, subscription and order screens need of the rest of the client, as one
// seam: the defaults reach the panel's actions through PanelApi, a test or the picture renderer
// replaces any of them.
struct StoreCommerceServices {
    std::function<QCoro::Task<QList<Json>>()> fetchPlanList;          // "plan.list", normalised items
    std::function<QCoro::Task<QString>(qint64 planId, QString period, QString coupon)> createOrder;  // "plan.order"
    std::function<QCoro::Task<QString>(QString orderId, qint64 methodId)> payOrder;                  // "plan.pay"
    std::function<QCoro::Task<QList<Json>>()> fetchPaymentMethods;   // "pay.methods"
    std::function<QCoro::Task<Json>(QString code, qint64 planId)> checkCoupon;                      // "coupon.check"
    std::function<QCoro::Task<QList<Json>>()> fetchOrders;           // "order.list", raw items
    std::function<QCoro::Task<void>(QString orderId)> cancelOrder;   // "order.cancel"
    std::function<QCoro::Task<Json>()> userInfo;                     // "user.info", the user record
    std::function<bool(const QString& key)> hasCapability;
    // Opens a payment page in the user's browser; true when it was started.
    paymentlink::Opener openUrl;
    // Puts the text on the system clipboard.
    std::function<void(const QString&)> copyToClipboard;

    static StoreCommerceServices defaults();
    static StoreCommerceServices& current();
    static void setCurrent(StoreCommerceServices services);

    // The order's status as the panel lists it now; nullopt when the list does not hold it. Failures of
    // the list pass on.
    QCoro::Task<std::optional<qint64>> orderStatus(QString orderId) const;
};
