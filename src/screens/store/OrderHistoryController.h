#pragma once

#include <memory>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "foundation/Json.h"
#include "screens/store/PaymentMethod.h"
#include "screens/store/StoreCommerceServices.h"

// The order history: the user's orders as cards, paying a pending order with a method of the panel and
// cancelling it. Only a pending order with a trade number can be paid or cancelled; an order in a state
// the client does not know offers neither. A payment that needs no browser is believed only when the
// reloaded list shows the order paid.
class OrderHistoryController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString busyText READ busyText NOTIFY changed)
    Q_PROPERTY(bool choosingMethod READ choosingMethod NOTIFY changed)
    Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
    Q_PROPERTY(QString payingAmountText READ payingAmountText NOTIFY changed)
    Q_PROPERTY(bool linkDialogVisible READ linkDialogVisible NOTIFY changed)
    Q_PROPERTY(QString linkUrl READ linkUrl NOTIFY changed)
    Q_PROPERTY(bool linkLaunchFailed READ linkLaunchFailed NOTIFY changed)

public:
    explicit OrderHistoryController(QObject* parent = nullptr);
    OrderHistoryController(StoreCommerceServices services, QObject* parent);
    ~OrderHistoryController() override;

    bool loading() const { return m_loading; }
    QString error() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }
    // {tradeNo, title ("" = the status text), statusCode, statusKind, statusTextKey, timeText,
    // amountText, canPay, canCancel} per order, in reply order.
    QVariantList orders() const;
    bool busy() const { return m_busy; }
    QString busyText() const { return m_busyText; }
    bool choosingMethod() const { return m_choosingMethod; }
    QVariantList methods() const;
    QString payingAmountText() const { return m_payingAmount; }
    bool linkDialogVisible() const { return m_linkDialog; }
    QString linkUrl() const { return m_linkUrl; }
    bool linkLaunchFailed() const { return m_linkLaunchFailed; }
    const QList<Json>& orderRecords() const { return m_orders; }

    static QVariantMap card(const Json& order, bool cancelAllowed);

    Q_INVOKABLE void load();
    Q_INVOKABLE void startPayment(const QString& tradeNo);
    Q_INVOKABLE void payWithMethod(qint64 methodId);
    Q_INVOKABLE void dismissMethods();
    // The payment-link dialog's button reloads the list; a tap outside only closes it.
    Q_INVOKABLE void closeLinkDialog(bool reload);
    // After the user confirmed.
    Q_INVOKABLE void cancelOrder(const QString& tradeNo);
    Q_INVOKABLE void close();

    QCoro::Task<void> loadTask();
    QCoro::Task<void> startPaymentTask(QString tradeNo);
    QCoro::Task<void> payWithMethodTask(qint64 methodId);
    QCoro::Task<void> cancelOrderTask(QString tradeNo);

signals:
    void changed();
    // kind: "success", "warning" or "error".
    void toast(const QString& kind, const QString& text);

private:
    bool cancelAllowed() const;

    std::shared_ptr<const StoreCommerceServices> m_services;
    bool m_loading = true;
    std::optional<QString> m_error;
    QList<Json> m_orders;
    quint64 m_generation = 0;
    bool m_busy = false;
    QString m_busyText;
    bool m_choosingMethod = false;
    QList<PaymentMethod> m_methods;
    QString m_payingOrder;
    QString m_payingAmount;
    bool m_linkDialog = false;
    QString m_linkUrl;
    bool m_linkLaunchFailed = false;
    bool m_closed = false;
};
