#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/store/CouponDiscount.h"
#include "screens/store/PaymentMethod.h"
#include "screens/store/StoreCommerceServices.h"
#include "shell/window/Plan.h"

// The checkout of one plan: the chosen period, the coupon, the balance against the total, and the
// purchase. A coupon is checked with the panel when the user applies it; the answer prices everything
// the screen shows (total, shortfall, whether the balance covers it, the pay button's label) the way
// the panel prices the order, for as long as the field holds that code. The press checks the code
// again and goes on only when the way and amount to pay are still the ones the screen showed; when the
// answer changed them, the screen shows the new decision and nothing is ordered or paid until the user
// presses again. An order is created only once the way to pay is settled (the balance covers it, or
// the user picked a method), so backing out of the method choice leaves nothing unpaid behind. "Paid"
// is never assumed: after a balance payment, or when the user says the browser payment is done, the
// order's status is read back from the panel and the screen says what it shows. Once the screen is
// closed, no further step of a purchase runs.
class CheckoutController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant plan READ planMap WRITE setPlan NOTIFY changed)
    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(QString trafficText READ trafficText NOTIFY changed)
    Q_PROPERTY(QVariantList periods READ periods NOTIFY changed)
    Q_PROPERTY(QString selectedPeriod READ selectedPeriod WRITE selectPeriod NOTIFY changed)
    Q_PROPERTY(bool canOrder READ canOrder NOTIFY changed)
    Q_PROPERTY(QString coupon READ coupon WRITE setCoupon NOTIFY changed)
    Q_PROPERTY(bool couponEnabled READ couponEnabled NOTIFY changed)
    Q_PROPERTY(bool couponApplied READ couponApplied NOTIFY changed)
    Q_PROPERTY(bool couponChecking READ couponChecking NOTIFY changed)
    Q_PROPERTY(bool loadingData READ loadingData NOTIFY changed)
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
    Q_PROPERTY(bool balanceKnown READ balanceKnown NOTIFY changed)
    Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString totalFixedText READ totalFixedText NOTIFY changed)
    Q_PROPERTY(QString shortfallText READ shortfallText NOTIFY changed)
    Q_PROPERTY(bool covered READ covered NOTIFY changed)
    Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
    Q_PROPERTY(bool processing READ processing NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)
    // The payment link no browser opened, for the user to copy; empty otherwise.
    Q_PROPERTY(QString paymentLink READ paymentLink NOTIFY changed)
    Q_PROPERTY(int phase READ phase NOTIFY changed)
    Q_PROPERTY(QString orderId READ orderId NOTIFY changed)

public:
    enum Phase { Idle = 0, ChoosingMethod = 1, PaymentOpened = 2, Succeeded = 3 };
    Q_ENUM(Phase)

    explicit CheckoutController(QObject* parent = nullptr);
    CheckoutController(StoreCommerceServices services, QObject* parent);
    ~CheckoutController() override;

    QVariant planMap() const { return m_planMap; }
    // The plan as the shell holds it (its JSON as a map); starts loading the balance and methods.
    void setPlan(const QVariant& plan);
    bool hasPlan() const { return m_plan.has_value(); }
    QString planName() const { return m_plan ? m_plan->name : QString(); }
    QString trafficText() const;
    // {key, labelKey, price (trimmed)} per offered period, in period order.
    QVariantList periods() const;
    QString selectedPeriod() const { return m_selectedPeriod; }
    void selectPeriod(const QString& key);
    bool canOrder() const;
    QString coupon() const { return m_coupon; }
    void setCoupon(const QString& coupon);
    bool couponEnabled() const;
    // The field holds the code the panel accepted for this plan: the total is the discounted one.
    bool couponApplied() const;
    bool couponChecking() const { return m_couponChecking; }
    bool loadingData() const { return m_loadingData; }
    QString loadError() const { return m_loadError; }
    bool balanceKnown() const { return m_balance.has_value(); }
    QString balanceText() const;
    double total() const;
    bool covered() const;
    double shortfall() const;
    QString totalText() const;
    QString totalFixedText() const;
    QString shortfallText() const;
    QVariantList methods() const;
    bool processing() const { return m_processing; }
    QString statusText() const { return m_statusText; }
    bool statusIsError() const { return m_statusIsError; }
    QString paymentLink() const { return m_paymentLink; }
    // Copies the payment link no browser opened; answers whether anything was copied (the view shows the toast).
    Q_INVOKABLE bool copyPaymentLink();
    int phase() const { return m_phase; }
    QString orderId() const { return m_orderId; }

    Q_INVOKABLE void reloadData();
    // The coupon's apply button (and Enter in its field): asks the panel now, so that the screen shows
    // the price and the way to pay before anything is pressed.
    Q_INVOKABLE void applyCoupon();
    // The pay button: the balance pays when it covers the total, else the method choice opens.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void chooseMethod(qint64 methodId);
    // The method choice closed without a choice: nothing was ordered.
    Q_INVOKABLE void dismissMethods();
    // "I've paid" in the payment-opened dialog: reads the order's status back.
    Q_INVOKABLE void confirmPaid();
    Q_INVOKABLE void closePaymentDialog();
    // The success dialog's button: the shell takes over.
    Q_INVOKABLE void finish();
    // The screen went away: no further step runs.
    Q_INVOKABLE void close();

    QCoro::Task<void> loadDataTask();
    QCoro::Task<void> applyCouponTask();
    QCoro::Task<void> submitTask();
    QCoro::Task<void> chooseMethodTask(qint64 methodId);
    QCoro::Task<void> confirmPaidTask();

signals:
    void changed();
    void succeeded();

private:
    bool open() const { return !m_closed; }
    void setStatus(const QString& text, bool isError);
    QCoro::Task<void> handlePaymentUrl(QString orderId, QString url);
    // Reads the order's status back and says what it shows. `payFailure`: the payment request failed (its
    // reply lost, cut or refused), and the order's status tells whether the panel took the money after all.
    QCoro::Task<void> verifyPaid(QString orderId, std::exception_ptr payFailure = nullptr);
    // The order a press pays: the unsettled one when the panel still lists it unpaid, else a new one. Empty
    // when the press ended here (the panel had taken the money after all, or nothing could be read back,
    // or the new order's outcome is unknown); the screen then says what it found.
    QCoro::Task<QString> orderToPay(qint64 planId, QString period, QString coupon);
    // After a lost reply of the order's creation: the unpaid order of this plan, period and amount the panel
    // lists, which the next press pays; none when the panel made none.
    QCoro::Task<void> findCreatedOrder(qint64 planId, QString period, QString coupon, qint64 amountCents,
                                       std::exception_ptr failure);
    void endPress(const QString& text, bool isError);
    void holdUnsettled(const QString& orderId, qint64 planId, const QString& period, const QString& coupon);
    static QString unsettledKey(qint64 planId, const QString& period, const QString& coupon);
    // The chosen period's price in hundredths, after the accepted coupon.
    qint64 totalCents() const;
    // Keeps the panel's answer for this code and plan: a discount prices the screen, a refusal drops it.
    void adoptCouponAnswer(const QString& code, qint64 planId, const std::optional<CouponDiscount>& discount);

    std::shared_ptr<const StoreCommerceServices> m_services;
    QVariant m_planMap;
    std::optional<Plan> m_plan;
    QString m_selectedPeriod = QStringLiteral("month_price");
    QString m_coupon;
    // The last coupon the panel accepted, and the code and plan it was accepted for.
    std::optional<CouponDiscount> m_discount;
    QString m_discountCode;
    qint64 m_discountPlanId = -1;
    bool m_couponChecking = false;
    quint64 m_couponGeneration = 0;
    bool m_loadingData = false;
    QString m_loadError;
    std::optional<double> m_balance;
    QList<PaymentMethod> m_methods;
    bool m_processing = false;
    QString m_statusText;
    bool m_statusIsError = false;
    QString m_paymentLink;
    int m_phase = Idle;
    QString m_orderId;
    // An order of this checkout whose payment is not confirmed: the next press reads it back and pays it,
    // or takes what the panel did with it, rather than ordering (and paying) a second time.
    QString m_unsettledOrderId;
    QString m_unsettledFor;  // the plan, period and coupon it was ordered with (unsettledKey)
    // What the method choice orders once a method is picked.
    QString m_pendingPeriod;
    QString m_pendingCoupon;
    bool m_closed = false;
    quint64 m_loadGeneration = 0;
};
