/*
 * Takes a plan from the price choice to a confirmed payment. setPlan() loads balance and payment
 * methods; submit() checks the coupon again, then pays from the balance or moves to
 * ChoosingMethod, where chooseMethod() continues. Both ways get their order from orderToPay() and
 * pass the payment reply to handlePaymentUrl(), which opens a page or asks verifyPaid(). m_phase
 * and m_processing decide which action may start. The unsettled order outlives a press, so the
 * next one settles it before creating another. After an await the tasks check that the controller
 * is still there and not closed before they touch it.
 */
#include "screens/store/CheckoutController.h"

#include <algorithm>
#include <cmath>

#include <QPointer>

#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/account/AccountErrorText.h"
#include "screens/store/OrderRecord.h"
#include "screens/store/PlanStoreController.h"
#include "screens/store/StoreFormat.h"
#include "screens/store/StoreJson.h"
#include "screens/store/StoreLoad.h"
#include "shell/l10n/AppLocalizations.h"

namespace {
QString txt(const char* key) { return AppLocalizations::of().text(key); }
QString txtf(const char* key, const QString& arg) { return AppLocalizations::of().format(key, QStringList() << arg); }
}  // namespace

CheckoutController::CheckoutController(QObject* parent) : CheckoutController(StoreCommerceServices::current(), parent) {}

// The services are shared and constant: a running task holds its own reference, so the callbacks
// stay alive even if the controller is destroyed during a request.
CheckoutController::CheckoutController(StoreCommerceServices services, QObject* parent)
    : QObject(parent), m_services(std::make_shared<const StoreCommerceServices>(std::move(services)))
{
}

CheckoutController::~CheckoutController() { m_closed = true; }

void CheckoutController::setPlan(const QVariant& plan)
{
    // The shell's state object tells of every change at once; the same plan again is no new checkout.
    if (m_planMap.isValid() && plan == m_planMap)
        return;
    m_planMap = plan;
    // Cleared before parsing, so an unreadable plan leaves no plan at all rather than the previous
    // one with its discount.
    m_plan.reset();
    m_discount.reset();
    // A coupon answer still under way was for the plan before.
    ++m_couponGeneration;
    m_couponChecking = false;
    if (plan.isValid() && !plan.isNull()) {
        QString why;
        m_plan = storeformat::parsePlan(storejson::fromVariant(plan), &why);
        if (!m_plan)
            Log::info("Checkout", QStringLiteral("The chosen plan cannot be read: %1").arg(why));
    }
    const QStringList offered = m_plan ? availablePricePeriods(*m_plan) : QStringList();
    // The fallback merely gives the field a value: without an offered period canOrder() is false
    // and submit() stops.
    m_selectedPeriod = offered.isEmpty() ? QStringLiteral("month_price") : offered.first();
    emit changed();
    if (m_plan)
        reloadData();
}

QString CheckoutController::trafficText() const { return m_plan ? formatPlanTraffic(m_plan->transferEnable) : QString(); }

QVariantList CheckoutController::periods() const
{
    QVariantList out;
    if (!m_plan)
        return out;
    // Returns the text key itself instead of a translation, so labelKey carries a key for the page
    // to translate.
    const PlanTexts keys = [](const char* key) { return QString::fromLatin1(key); };
    for (const QString& key : availablePricePeriods(*m_plan)) {
        QVariantMap m;
        m.insert("key", key);
        m.insert("labelKey", periodLabel(key, keys));
        m.insert("price", storeformat::panelMoney(double(priceForPeriod(*m_plan, key))));
        out.append(m);
    }
    return out;
}

void CheckoutController::selectPeriod(const QString& key)
{
    // A period the plan does not price is refused here, so a successful selection always has a
    // price behind it.
    if (!m_plan || !availablePricePeriods(*m_plan).contains(key) || key == m_selectedPeriod)
        return;
    m_selectedPeriod = key;
    emit changed();
}

bool CheckoutController::canOrder() const { return m_plan && !availablePricePeriods(*m_plan).isEmpty(); }

void CheckoutController::setCoupon(const QString& coupon)
{
    if (coupon == m_coupon)
        return;
    // The stored discount is left alone: couponApplied() compares the codes, so editing the text
    // suspends the discount and typing the same code again restores it.
    m_coupon = coupon;
    emit changed();
}

bool CheckoutController::couponEnabled() const { return m_services->hasCapability && m_services->hasCapability("coupon_check"); }

bool CheckoutController::couponApplied() const
{
    // A discount counts for the plan and the code it was granted for. Spaces around the typed code
    // make no difference, because the code was trimmed before it was sent.
    return m_plan && m_discount && m_discountPlanId == m_plan->id && !m_discountCode.isEmpty()
        && m_discountCode == m_coupon.trimmed();
}

qint64 CheckoutController::totalCents() const
{
    if (!m_plan)
        return 0;
    const qint64 price = priceForPeriod(*m_plan, m_selectedPeriod);
    // In whole cents, so the comparison with an order's amount is exact.
    return couponApplied() ? m_discount->apply(price) : price;
}

QString CheckoutController::balanceText() const { return storeformat::moneyFixed(m_balance.value_or(0.0)); }
double CheckoutController::total() const { return double(totalCents()) / 100.0; }
bool CheckoutController::covered() const
{
    // An unknown balance covers nothing. The rounding matters: 19.99 * 100 is slightly below 1999
    // as a double, and cutting it off would make an exact balance one cent short.
    return m_balance && canOrder() && totalCents() <= qint64(std::llround(*m_balance * 100.0));
}
double CheckoutController::shortfall() const { return std::max(0.0, total() - m_balance.value_or(0.0)); }
// One form for every amount of the screen: a trimmed total beside a two-decimal balance reads as two prices.
QString CheckoutController::totalText() const { return storeformat::moneyFixed(total()); }
QString CheckoutController::totalFixedText() const { return storeformat::moneyFixed(total()); }
QString CheckoutController::shortfallText() const { return storeformat::moneyFixed(shortfall()); }

QVariantList CheckoutController::methods() const
{
    QVariantList out;
    for (const PaymentMethod& m : m_methods) {
        QVariantMap v;
        v.insert("id", m.id);
        v.insert("name", m.name);
        v.insert("icon", m.icon);
        out.append(v);
    }
    return out;
}

void CheckoutController::setStatus(const QString& text, bool isError)
{
    m_statusText = text;
    m_statusIsError = isError;
    // A link belongs to the status it was shown with. Code that offers one must set m_paymentLink
    // after this call, as handlePaymentUrl does.
    m_paymentLink.clear();
}

bool CheckoutController::copyPaymentLink()
{
    if (m_paymentLink.isEmpty() || !m_services->copyToClipboard)
        return false;
    m_services->copyToClipboard(m_paymentLink);
    return true;
}

void CheckoutController::reloadData() { startDetached(loadDataTask()); }

void CheckoutController::adoptCouponAnswer(const QString& code, qint64 planId,
                                           const std::optional<CouponDiscount>& discount)
{
    // The three fields change together; without a discount the code is empty and the plan id -1,
    // which couponApplied() rejects.
    m_discount = discount;
    m_discountCode = discount ? code : QString();
    m_discountPlanId = discount ? planId : -1;
}

namespace {

// What the panel said of a coupon for a plan: the discount it takes off, or the status line that says
// why it does not apply.
struct CouponAnswer {
    std::optional<CouponDiscount> discount;
    QString refusal;
};

// Arguments are taken by value because the coroutine still needs them after it has been suspended.
// A failed request becomes a refusal text instead of an exception, so callers look at the discount
// alone.
QCoro::Task<CouponAnswer> askCoupon(std::shared_ptr<const StoreCommerceServices> services, QString code, qint64 planId)
{
    CouponAnswer answer;
    Json reply;
    std::exception_ptr refused;
    try {
        reply = co_await services->checkCoupon(code, planId);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        answer.refusal = txtf("invalidCoupon", storeFailureMessage(refused));
        co_return answer;
    }
    QString why;
    answer.discount = CouponDiscount::fromReply(reply, &why);
    if (!answer.discount) {
        // The panel said yes but not by how much: an order at an unknown price is not created.
        Log::info("Checkout", QStringLiteral("The coupon reply cannot be read: %1").arg(why));
        answer.refusal = txtf("invalidCoupon", txt("couponReplyUnreadable"));
    }
    co_return answer;
}

// The balance and the payment methods, read together: one load of the checkout's data.
struct CheckoutData {
    double balance = 0.0;
    QList<PaymentMethod> methods;
};

// The two requests run one after the other, and a failure of either fails the whole load, so a new
// balance is not combined with old methods.
QCoro::Task<CheckoutData> fetchCheckoutData(std::shared_ptr<const StoreCommerceServices> services)
{
    CheckoutData data;
    const Json user = co_await services->userInfo();
    const auto b = user.is_object() ? user.find("balance") : user.end();
    // A missing or null balance is 0.00, while one of another type is an error.
    if (user.is_object() && b != user.end() && !b->is_null()) {
        if (!b->is_number_integer())
            throw FormatError(QStringLiteral("The balance is not an integer"));
        // The panel counts in cents: 1250 becomes 12.50.
        data.balance = double(b->get<qint64>()) / 100.0;
    }
    const QList<Json> items = co_await services->fetchPaymentMethods();
    for (const Json& item : items)
        data.methods.append(PaymentMethod::fromJson(item));
    co_return data;
}

}  // namespace

QCoro::Task<void> CheckoutController::loadDataTask()
{
    const auto services = m_services;
    // Makes this the current load. An earlier one still under way no longer matches the number, so
    // its answer cannot overwrite newer data.
    const quint64 generation = ++m_loadGeneration;
    m_loadError.clear();
    QCoro::Task<std::optional<storeload::Answer<CheckoutData>>> loading = storeload::run<CheckoutData>(
        this, &CheckoutController::m_loadingData, [services] { return fetchCheckoutData(services); },
        [this, generation] { return !m_closed && generation == m_loadGeneration; });
    const std::optional<storeload::Answer<CheckoutData>> answer = co_await loading;
    // Without an answer the balance and methods stay as they were.
    if (!answer)
        co_return;
    if (answer->error) {
        Log::console("V2BoardOrderScreen", QStringLiteral("Load data error: ") + *answer->error);
        // The previous balance and methods are kept beside the error.
        m_loadError = txtf("balanceLoadFailed", *answer->error);
    } else {
        m_balance = answer->value.balance;
        m_methods = answer->value.methods;
    }
    emit changed();
}

void CheckoutController::applyCoupon() { startDetached(applyCouponTask()); }

QCoro::Task<void> CheckoutController::applyCouponTask()
{
    if (m_processing || m_closed || !m_plan || m_couponChecking || m_phase != Idle)
        co_return;
    const QString code = m_coupon.trimmed();
    if (code.isEmpty()) {
        // Applying an empty field removes the discount without asking the panel.
        adoptCouponAnswer(code, m_plan->id, std::nullopt);
        emit changed();
        co_return;
    }
    QPointer<CheckoutController> self(this);
    const auto services = m_services;
    const qint64 planId = m_plan->id;
    // setPlan() and submitTask() raise this number as well, so an answer for an earlier plan or
    // check is recognised below.
    const quint64 generation = ++m_couponGeneration;
    m_couponChecking = true;
    emit changed();
    QCoro::Task<CouponAnswer> asking = askCoupon(services, code, planId);
    const CouponAnswer answer = co_await asking;
    // An outdated answer leaves m_couponChecking alone: setPlan() has already reset it, and a
    // newer check may have set it again.
    if (!self || m_closed || generation != m_couponGeneration)
        co_return;
    m_couponChecking = false;
    // Stored under the code that was sent, not the field's present text; if the user has typed on,
    // couponApplied() stays false.
    adoptCouponAnswer(code, planId, answer.discount);
    if (answer.discount)
        setStatus(txt("couponAccepted"), false);
    else
        setStatus(answer.refusal, true);
    emit changed();
}

void CheckoutController::submit() { startDetached(submitTask()); }

QCoro::Task<void> CheckoutController::submitTask()
{
    if (m_processing || m_closed || !canOrder() || m_phase != Idle || m_couponChecking)
        co_return;
    QPointer<CheckoutController> self(this);
    auto alive = [&self] { return self && !self->m_closed; };
    const auto services = m_services;
    // Plan, period and coupon are copied before the first await, so the order is made from what
    // was chosen at the press even if the fields change meanwhile.
    const qint64 planId = m_plan->id;
    const QString period = m_selectedPeriod;
    const QString coupon = m_coupon.trimmed();
    // What the screen showed when the user pressed: the way to pay (the button's label) and the amount.
    const bool shownCovered = covered();
    const qint64 shownTotal = totalCents();
    m_processing = true;
    setStatus(txt("processing"), false);
    emit changed();

    if (coupon.isEmpty()) {
        // No code means no discount, and no request is needed.
        m_discount.reset();
    } else {
        // Checked again: the panel may have changed its answer since the coupon was applied.
        ++m_couponGeneration;
        QCoro::Task<CouponAnswer> asking = askCoupon(services, coupon, planId);
        const CouponAnswer answer = co_await asking;
        if (!alive())
            co_return;
        adoptCouponAnswer(coupon, planId, answer.discount);
        // A refused coupon ends the press before anything is ordered, rather than charging the
        // full price.
        if (!answer.discount) {
            m_processing = false;
            setStatus(answer.refusal, true);
            emit changed();
            co_return;
        }
    }
    // Decided on the price the order will be created at: after the coupon.
    const bool isCovered = covered();
    // Example: with a balance of 20.00 and 25.00 shown, a coupon that brings the price to 18.00
    // changes the way to pay, so the press stops. When the balance falls short both before and
    // after, a changed amount does not stop it, because the user still has to pick a method.
    if (isCovered != shownCovered || (isCovered && totalCents() != shownTotal)) {
        // The answer changed how or how much the user pays: nothing is ordered on a decision the screen did
        // not show. The screen now shows the new one, and the next press goes by it.
        m_processing = false;
        setStatus(isCovered ? txtf("checkoutNowFromBalance", totalText()) : txtf("checkoutNowStillToPay", shortfallText()),
                  false);
        emit changed();
        co_return;
    }

    if (!isCovered) {
        // Nothing is ordered until the user has picked a method.
        m_pendingPeriod = period;
        // chooseMethodTask() orders with these saved values and not with what the fields hold by
        // then.
        m_pendingCoupon = coupon;
        m_processing = false;
        setStatus(QString(), false);
        m_phase = ChoosingMethod;
        emit changed();
        co_return;
    }

    const QString orderId = co_await orderToPay(planId, period, coupon);
    // An empty id means that orderToPay() has already ended the press and set its status, so
    // nothing is reported here.
    if (!alive() || orderId.isEmpty())
        co_return;
    QString url;
    std::exception_ptr failure;
    try {
        url = co_await services->payOrder(orderId, PaymentMethod::kBalance);
    } catch (...) {
        // Carried out of the handler because C++ does not allow co_await inside a catch block, and
        // the failure path has to await verifyPaid().
        failure = std::current_exception();
    }
    if (!alive())
        co_return;
    if (failure) {
        // Refused, or the reply lost after the panel took the money: the order's status tells which.
        Log::info("Checkout", QStringLiteral("Balance payment failed: ") + storeFailureLogText(failure));
        co_await verifyPaid(orderId, failure);
        co_return;
    }
    // An empty reply also goes this way and ends in a status check, so a payment is reported as
    // successful only after the panel confirms it.
    co_await handlePaymentUrl(orderId, url);
}

void CheckoutController::endPress(const QString& text, bool isError)
{
    // Cleared before the signal, so listeners already see that the next press is possible.
    m_processing = false;
    setStatus(text, isError);
    emit changed();
}

// Gives the id of the order to pay, or an empty string when there is nothing to pay now. In that
// case the press has been ended here with its own status, unless the controller is gone or closed.
QCoro::Task<QString> CheckoutController::orderToPay(qint64 planId, QString period, QString coupon)
{
    QPointer<CheckoutController> self(this);
    auto alive = [&self] { return self && !self->m_closed; };
    const auto services = m_services;
    // An order from an earlier press is settled first; creating another without asking could
    // charge the user twice.
    if (!m_unsettledOrderId.isEmpty()) {
        const QString unsettled = m_unsettledOrderId;
        setStatus(txt("checkingPayment"), false);
        emit changed();
        std::optional<qint64> status;
        std::exception_ptr failure;
        try {
            status = co_await services->orderStatus(unsettled);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive())
            co_return QString();
        if (failure) {
            // The order stays held, so the next press asks for its status again instead of
            // ordering anew.
            endPress(txtf("purchaseOutcomeUnknown", storeFailureMessage(failure)), true);
            co_return QString();
        }
        // The earlier payment did arrive: the checkout succeeds without a second order.
        if (status && orderrecord::isPaid(*status)) {
            m_unsettledOrderId.clear();
            m_phase = Succeeded;
            endPress(txt("paymentSuccessfulPlanActive"), false);
            co_return QString();
        }
        // Still unpaid: paid now, when it is what this press buys; one for another period or coupon stays
        // unpaid in the order list, as the panel keeps it.
        if (status && *status == orderrecord::Pending && m_unsettledFor == unsettledKey(planId, period, coupon)) {
            // Also kept in m_orderId, which confirmPaid() reads after a payment page was opened.
            m_orderId = unsettled;
            co_return unsettled;
        }
        // Cancelled, no longer listed, or another purchase: a new order is made.
        m_unsettledOrderId.clear();
    }
    // Taken before the request, so that findCreatedOrder() searches for the price at which the
    // order was sent.
    const qint64 amount = totalCents();
    QString orderId;
    std::exception_ptr failure;
    try {
        orderId = co_await services->createOrder(planId, period, coupon);
        // A reply without an id is treated like a failed request. When the controller is gone
        // nothing is thrown, and the check below ends the task.
        if (alive() && orderId.isEmpty())
            throw GeneralError(txt("couldNotCreateOrder"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive())
        co_return QString();
    if (failure) {
        // If the request may have reached the panel, the order could exist although no id came
        // back, so the order list is searched. A definite refusal is reported at once.
        if (AccountErrorText::outcomeUnknown(failure))
            co_await findCreatedOrder(planId, period, coupon, amount, failure);
        else
            endPress(txt("purchaseFailed") + QStringLiteral(": ") + storeFailureMessage(failure), true);
        co_return QString();
    }
    m_orderId = orderId;
    // Unsettled until its status confirms the payment.
    holdUnsettled(orderId, planId, period, coupon);
    co_return orderId;
}

QString CheckoutController::unsettledKey(qint64 planId, const QString& period, const QString& coupon)
{
    // Plan 7 by the month with code SAVE gives "7/month_price/SAVE". A change in any of the three
    // parts makes it another purchase.
    return QString::number(planId) + QLatin1Char('/') + period + QLatin1Char('/') + coupon;
}

void CheckoutController::holdUnsettled(const QString& orderId, qint64 planId, const QString& period, const QString& coupon)
{
    // Both fields are set together: the id alone would not tell which purchase the order was for.
    m_unsettledOrderId = orderId;
    m_unsettledFor = unsettledKey(planId, period, coupon);
}

// Searches the order list for what a lost reply may have created. It does not pay: a match is held
// as unsettled and the press ends, so the user decides, and the next press reaches the order
// through orderToPay().
QCoro::Task<void> CheckoutController::findCreatedOrder(qint64 planId, QString period, QString coupon,
                                                       qint64 amountCents, std::exception_ptr failure)
{
    QPointer<CheckoutController> self(this);
    const auto services = m_services;
    setStatus(txt("checkingOrder"), false);
    emit changed();
    QList<Json> items;
    std::exception_ptr listFailure;
    try {
        items = co_await services->fetchOrders();
    } catch (...) {
        listFailure = std::current_exception();
    }
    if (!self || m_closed)
        co_return;
    if (listFailure) {
        endPress(txtf("purchaseOutcomeUnknown", storeFailureMessage(listFailure)), true);
        co_return;
    }
    // The panel lists the newest order first.
    for (const Json& item : items) {
        // Fields are compared as text after normalising, the amount in cents: 19.99 is looked up
        // as "1999". The first match wins.
        const Json order = orderrecord::normalizeOrderItem(item);
        if (orderrecord::statusOf(order["status"]) == orderrecord::Pending
            && orderrecord::textOf(order, "plan_id") == QString::number(planId) && orderrecord::textOf(order, "period") == period
            && orderrecord::textOf(order, "total_amount") == QString::number(amountCents)) {
            m_orderId = orderrecord::textOf(order, "trade_no");
            holdUnsettled(m_orderId, planId, period, coupon);
            endPress(txt("unpaidOrderFound"), false);
            co_return;
        }
    }
    // Nothing was ordered: the press may be repeated.
    endPress(txt("purchaseFailed") + QStringLiteral(": ") + storeFailureMessage(failure), true);
}

void CheckoutController::chooseMethod(qint64 methodId) { startDetached(chooseMethodTask(methodId)); }

QCoro::Task<void> CheckoutController::chooseMethodTask(qint64 methodId)
{
    if (m_processing || m_closed || m_phase != ChoosingMethod || !m_plan)
        co_return;
    QPointer<CheckoutController> self(this);
    auto alive = [&self] { return self && !self->m_closed; };
    const auto services = m_services;
    // An id that is not in the list leaves the name empty but is still sent, so the panel decides
    // about it.
    QString methodName;
    for (const PaymentMethod& m : m_methods)
        if (m.id == methodId)
            methodName = m.name;
    const qint64 planId = m_plan->id;
    const QString period = m_pendingPeriod;
    const QString coupon = m_pendingCoupon;
    // Closes the choice before the first await; from here m_processing blocks a second pick.
    m_phase = Idle;
    m_processing = true;
    setStatus(txtf("startingPaymentVia", methodName), false);
    emit changed();

    const QString orderId = co_await orderToPay(planId, period, coupon);
    if (!alive() || orderId.isEmpty())
        co_return;
    QString url;
    std::exception_ptr failure;
    try {
        url = co_await services->payOrder(orderId, methodId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive())
        co_return;
    if (failure) {
        Log::console("V2BoardOrder", QStringLiteral("Create payment order error: ") + storeFailureLogText(failure));
        // The status is not asked here, unlike after a failed balance payment. The order remains
        // held from orderToPay(), so the next press checks it before paying.
        m_processing = false;
        setStatus(txt("paymentFailed"), true);
        emit changed();
        co_return;
    }
    co_await handlePaymentUrl(orderId, url);
}

// Both callers have just checked that the controller is alive, and nothing is awaited before
// verifyPaid(), so no check is needed here. The phase moves to PaymentOpened only if the page did
// open.
QCoro::Task<void> CheckoutController::handlePaymentUrl(QString orderId, QString url)
{
    switch (paymentlink::classify(url)) {
    case paymentlink::Kind::Web: {
        const paymentlink::OpenResult r = paymentlink::openPaymentUrl(url, m_services->openUrl);
        m_processing = false;
        if (r == paymentlink::OpenResult::Opened) {
            setStatus(txt("paymentPageOpenedInBrowser"), false);
            m_phase = PaymentOpened;
        } else {
            setStatus(txtf("couldNotOpenPaymentLink", url), true);
            // Set after setStatus(), which clears it; copyPaymentLink() then lets the user open
            // the page by hand.
            m_paymentLink = url;
        }
        emit changed();
        co_return;
    }
    case paymentlink::Kind::Unusable:
        m_processing = false;
        setStatus(txt("paymentLinkNotWeb"), true);
        emit changed();
        co_return;
    case paymentlink::Kind::Empty:
        // No link means there is no page to visit. m_processing stays set until the status check
        // has finished.
        co_await verifyPaid(orderId);
        co_return;
    }
}

// Reads the order's status and turns it into the outcome of the press. payFailure is the error of
// a payment attempt, if there was one: it changes the wording but not the decision, which rests on
// the panel's status alone.
QCoro::Task<void> CheckoutController::verifyPaid(QString orderId, std::exception_ptr payFailure)
{
    QPointer<CheckoutController> self(this);
    const auto services = m_services;
    m_processing = true;
    setStatus(txt("checkingPayment"), false);
    emit changed();
    std::optional<qint64> status;
    std::exception_ptr failure;
    try {
        status = co_await services->orderStatus(orderId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_closed)
        co_return;
    m_processing = false;
    if (failure) {
        // The order stays unsettled: the next press reads it again before anything is paid.
        setStatus(payFailure ? txtf("purchaseOutcomeUnknown", storeFailureMessage(failure))
                             : txtf("orderStatusUnavailable", storeFailureMessage(failure)),
                  true);
    } else if (!status) {
        // The request worked but the panel gave no status for this order, so neither success nor
        // failure is claimed.
        setStatus(txt("orderNotListed"), true);
    } else if (orderrecord::isPaid(*status)) {
        // Released because it is settled; otherwise the next purchase would find it paid and
        // report success without ordering.
        m_unsettledOrderId.clear();
        setStatus(txt("paymentSuccessfulPlanActive"), false);
        m_phase = Succeeded;
    } else if (payFailure && *status == orderrecord::Pending) {
        // Not paid: the next press pays this same order.
        setStatus(AccountErrorText::outcomeUnknown(payFailure)
                      ? txt("paymentNotTakenOrderUnpaid")
                      : txt("purchaseFailed") + QStringLiteral(": ") + storeFailureMessage(payFailure),
                  true);
    } else {
        // Covers an unpaid order without a payment error as well as the remaining statuses. The
        // phase is untouched, so after PaymentOpened the user can confirm again.
        setStatus(txtf("paymentNotConfirmed", txt(orderrecord::statusTextKey(*status))), true);
    }
    emit changed();
}

void CheckoutController::dismissMethods()
{
    if (m_phase != ChoosingMethod)
        return;
    // Nothing has been ordered in this phase, so there is nothing to undo. The saved period and
    // coupon are written again before the next choice.
    m_phase = Idle;
    emit changed();
}

void CheckoutController::confirmPaid() { startDetached(confirmPaidTask()); }

QCoro::Task<void> CheckoutController::confirmPaidTask()
{
    // Works while the payment page is open and refuses a second press during a check; without an
    // order there is no status to ask for.
    if (m_phase != PaymentOpened || m_processing || m_orderId.isEmpty())
        co_return;
    co_await verifyPaid(m_orderId);
}

void CheckoutController::closePaymentDialog()
{
    if (m_phase != PaymentOpened)
        return;
    // The order remains held: if it was paid in the browser after all, the next submit() finds
    // that out before ordering again.
    m_phase = Idle;
    emit changed();
}

void CheckoutController::finish()
{
    if (m_phase != Succeeded)
        return;
    // Reset before succeeded() is sent, so its listeners meet an idle checkout and a second call
    // does nothing.
    m_phase = Idle;
    emit changed();
    emit succeeded();
}

// Requests already sent are not cancelled; their tasks see the flag after the await and leave the
// state alone. No method here sets it back, so a closed controller takes no further orders.
void CheckoutController::close() { m_closed = true; }
