/*
 * Loads the order list and drives payment and cancelling as coroutines that the invokable methods
 * start detached. A payment has two steps: startPayment fetches the methods and opens the chooser,
 * then payWithMethod creates the payment and either shows a link or reloads the list to learn the
 * outcome. m_busy and m_choosingMethod keep a second payment from starting in between. After a
 * wait, the payment and cancel tasks check that the controller still exists and is not closed
 * before they touch it.
 */
#include "screens/store/OrderHistoryController.h"

#include <QPointer>

#include "foundation/DetachedTask.h"
#include "foundation/Log.h"
#include "screens/account/AccountErrorText.h"
#include "screens/store/OrderRecord.h"
#include "screens/store/PaymentLink.h"
#include "screens/store/PlanStoreController.h"
#include "screens/store/StoreFormat.h"
#include "screens/store/StoreLoad.h"
#include "shell/l10n/AppLocalizations.h"

namespace {
QString txt(const char* key) { return AppLocalizations::of().text(key); }
QString txtf(const char* key, const QString& arg) { return AppLocalizations::of().format(key, QStringList() << arg); }
}  // namespace

OrderHistoryController::OrderHistoryController(QObject* parent) : OrderHistoryController(StoreCommerceServices::current(), parent) {}

// The services are shared and const so that a running task can hold its own reference and use them
// even after the controller is gone.
OrderHistoryController::OrderHistoryController(StoreCommerceServices services, QObject* parent)
    : QObject(parent), m_services(std::make_shared<const StoreCommerceServices>(std::move(services)))
{
}

OrderHistoryController::~OrderHistoryController() { m_closed = true; }

// An unset capability function counts as not allowed, so cancelling is offered only on a clear
// yes.
bool OrderHistoryController::cancelAllowed() const
{
    return m_services->hasCapability && m_services->hasCapability("order_cancel");
}

QVariantMap OrderHistoryController::card(const Json& order, bool cancelAllowed)
{
    const qint64 status = orderrecord::statusOf(order.value("status", Json(nullptr)));
    const QString tradeNo = orderrecord::textOf(order, "trade_no");
    // A pending order without a trade number gets no buttons, since paying and cancelling both
    // address the order by that number.
    const bool payable = status == orderrecord::Pending && !tradeNo.isEmpty();
    QVariantMap m;
    m.insert("tradeNo", tradeNo);
    m.insert("title", orderrecord::title(order, QString()));
    m.insert("statusCode", status);
    m.insert("statusKind", orderrecord::statusKind(status));
    m.insert("statusTextKey", QString::fromLatin1(orderrecord::statusTextKey(status)));
    m.insert("timeText", orderrecord::formatTime(order.value("created_at", Json(nullptr))));
    m.insert("amountText", storeformat::panelMoney(double(orderrecord::amountCents(order))));
    m.insert("canPay", payable);
    m.insert("canCancel", payable && cancelAllowed);
    return m;
}

QVariantList OrderHistoryController::orders() const
{
    QVariantList out;
    // Asked once, so all cards of one list agree.
    const bool cancel = cancelAllowed();
    for (const Json& o : m_orders)
        out.append(card(o, cancel));
    return out;
}

QVariantList OrderHistoryController::methods() const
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

void OrderHistoryController::load() { startDetached(loadTask()); }

QCoro::Task<void> OrderHistoryController::loadTask()
{
    const auto services = m_services;
    // If load 2 starts while load 1 waits, m_generation is 2; the answer of load 1 compares 1 with
    // 2 and no longer counts as current.
    const quint64 generation = ++m_generation;
    m_error.reset();
    // Only the newest load is shown, so a slow answer never replaces a fresher list.
    QCoro::Task<std::optional<storeload::Answer<QList<Json>>>> loading = storeload::run<QList<Json>>(
        this, &OrderHistoryController::m_loading, [services] { return services->fetchOrders(); },
        [this, generation] { return !m_closed && generation == m_generation; }, "OrderHistoryPage");
    const std::optional<storeload::Answer<QList<Json>>> answer = co_await loading;
    // Without an answer there is nothing to apply, so the list and the error are left alone.
    if (!answer)
        co_return;
    // A failed load keeps the orders already held, next to the error.
    if (answer->error) {
        m_error = answer->error;
    } else {
        m_orders.clear();
        for (const Json& item : answer->value)
            m_orders.append(orderrecord::normalizeOrderItem(item));
    }
    emit changed();
}

void OrderHistoryController::startPayment(const QString& tradeNo) { startDetached(startPaymentTask(tradeNo)); }

QCoro::Task<void> OrderHistoryController::startPaymentTask(QString tradeNo)
{
    // The open chooser blocks too: another start would change the order and amount it stands for.
    if (m_busy || m_closed || m_choosingMethod)
        co_return;
    // Points into m_orders, so it may be used only before the first co_await; a load finishing
    // during the wait can replace the list.
    const Json* order = nullptr;
    for (const Json& o : m_orders)
        if (orderrecord::textOf(o, "trade_no") == tradeNo)
            order = &o;
    // The empty number is refused explicitly because it would match an order that has none. The
    // status is checked again here, whatever the card offered.
    if (!order || tradeNo.isEmpty() || orderrecord::statusOf((*order)["status"]) != orderrecord::Pending)
        co_return;
    // Becomes null when the controller is deleted during a wait. It must be tested before
    // m_closed, which would otherwise be read from a destroyed object.
    QPointer<OrderHistoryController> self(this);
    const auto services = m_services;
    m_payingOrder = tradeNo;
    m_payingAmount = storeformat::panelMoney(double(orderrecord::amountCents(*order)));
    m_busy = true;
    m_busyText.clear();
    emit changed();
    std::exception_ptr failure;
    QList<PaymentMethod> methods;
    try {
        const QList<Json> items = co_await services->fetchPaymentMethods();
        // A method that can't be parsed throws into the same handler as a failed fetch, so the
        // chooser never opens with a partial list.
        for (const Json& item : items)
            methods.append(PaymentMethod::fromJson(item));
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block; the handling
        // follows once the controller is known to be alive.
        failure = std::current_exception();
    }
    if (!self || m_closed)
        co_return;
    m_busy = false;
    if (failure) {
        Log::console("OrderHistoryPage", QStringLiteral("Payment methods error: ") + storeFailureLogText(failure));
        emit changed();
        emit toast(QStringLiteral("error"), txt("couldNotLoadPaymentMethods"));
        co_return;
    }
    if (methods.isEmpty()) {
        emit changed();
        emit toast(QStringLiteral("warning"), txt("noPaymentMethodsAvailable"));
        co_return;
    }
    m_methods = methods;
    // Takes over from m_busy as the gate, with no suspension in between, so no other start can
    // slip in.
    m_choosingMethod = true;
    emit changed();
}

void OrderHistoryController::dismissMethods()
{
    if (!m_choosingMethod)
        return;
    m_choosingMethod = false;
    emit changed();
}

void OrderHistoryController::payWithMethod(qint64 methodId) { startDetached(payWithMethodTask(methodId)); }

QCoro::Task<void> OrderHistoryController::payWithMethodTask(qint64 methodId)
{
    // A method can be picked only from an open chooser. The flag is cleared before the wait below,
    // so a double tap pays once.
    if (!m_choosingMethod || m_busy || m_closed)
        co_return;
    QPointer<OrderHistoryController> self(this);
    const auto services = m_services;
    QString name;
    for (const PaymentMethod& m : m_methods)
        if (m.id == methodId)
            name = m.name.isEmpty() ? txt("unnamedPaymentMethod") : m.name;
    // A copy, because m_busy is already false during the reload at the end, and a payment started
    // then would overwrite m_payingOrder.
    const QString orderId = m_payingOrder;
    m_choosingMethod = false;
    // Drops the link of an earlier payment, so that a failure now does not leave it behind.
    m_linkUrl.clear();
    m_linkLaunchFailed = false;
    m_busy = true;
    m_busyText = txtf("startingPaymentVia", name);
    emit changed();
    std::exception_ptr failure;
    QString url;
    try {
        url = co_await services->payOrder(orderId, methodId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_closed)
        co_return;
    m_busy = false;
    m_busyText.clear();
    if (failure) {
        Log::console("OrderHistoryPage", QStringLiteral("Payment error: ") + storeFailureLogText(failure));
        emit changed();
        emit toast(QStringLiteral("error"), txt("couldNotCreatePaymentOrder"));
        co_return;
    }
    switch (paymentlink::classify(url)) {
    case paymentlink::Kind::Web: {
        // The dialog appears whether or not the browser opened; m_linkLaunchFailed tells the page
        // which, and the link stays available in both cases.
        const paymentlink::OpenResult r = paymentlink::openPaymentUrl(url, services->openUrl);
        m_linkUrl = url;
        m_linkLaunchFailed = r != paymentlink::OpenResult::Opened;
        m_linkDialog = true;
        emit changed();
        co_return;
    }
    // An address was returned but is not a web link: it is neither opened nor stored, and the list
    // is not reloaded.
    case paymentlink::Kind::Unusable:
        emit changed();
        emit toast(QStringLiteral("error"), txt("paymentLinkNotWeb"));
        co_return;
    case paymentlink::Kind::Empty:
        break;
    }
    // Nothing to open: the reloaded list says whether the order was paid.
    emit changed();
    co_await loadTask();
    if (!self || m_closed)
        co_return;
    // loadTask reports failure through m_error and does not throw, so the error is read here
    // before the list is trusted.
    if (m_error) {
        emit toast(QStringLiteral("error"), txtf("orderStatusUnavailable", *m_error));
        co_return;
    }
    // Stays empty when the order is not in the list, which keeps "not listed" apart from "listed
    // but not paid".
    std::optional<qint64> status;
    for (const Json& o : m_orders)
        if (orderrecord::textOf(o, "trade_no") == orderId)
            status = orderrecord::statusOf(o["status"]);
    if (!status)
        emit toast(QStringLiteral("warning"), txt("orderNotListed"));
    else if (orderrecord::isPaid(*status))
        emit toast(QStringLiteral("success"), txt("paymentSuccessful"));
    else
        emit toast(QStringLiteral("warning"), txtf("paymentNotConfirmed", txt(orderrecord::statusTextKey(*status))));
}

void OrderHistoryController::closeLinkDialog(bool reload)
{
    // A repeated close neither signals nor loads again.
    if (!m_linkDialog)
        return;
    m_linkDialog = false;
    emit changed();
    if (reload)
        load();
}

void OrderHistoryController::cancelOrder(const QString& tradeNo) { startDetached(cancelOrderTask(tradeNo)); }

QCoro::Task<void> OrderHistoryController::cancelOrderTask(QString tradeNo)
{
    if (m_closed || tradeNo.isEmpty())
        co_return;
    QPointer<OrderHistoryController> self(this);
    const auto services = m_services;
    std::exception_ptr failure;
    try {
        co_await services->cancelOrder(tradeNo);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || m_closed)
        co_return;
    if (failure) {
        Log::console("OrderHistoryPage", QStringLiteral("Cancel error: ") + storeFailureLogText(failure));
        // A definite refusal is reported at once, without a reload, since the order was not
        // changed.
        if (!AccountErrorText::outcomeUnknown(failure)) {
            emit toast(QStringLiteral("error"), txt("couldNotCancelOrder"));
            co_return;
        }
        // The reply was lost, perhaps after the panel cancelled: the list read back tells, and is shown.
        co_await loadTask();
        if (!self || m_closed)
            co_return;
        std::optional<qint64> status;
        for (const Json& o : m_orders)
            if (orderrecord::textOf(o, "trade_no") == tradeNo)
                status = orderrecord::statusOf(o["status"]);
        // Tested first because a failed reload keeps the old orders, whose status proves nothing
        // about the cancellation. With a fresh list, only the cancelled status counts as success;
        // a still pending or missing order is reported as not cancelled.
        if (hasError())
            emit toast(QStringLiteral("error"), txt("cancelOutcomeUnknown"));
        else if (status && *status == orderrecord::Cancelled)
            emit toast(QStringLiteral("success"), txt("orderCancelled"));
        else
            emit toast(QStringLiteral("error"), txt("couldNotCancelOrder"));
        co_return;
    }
    // Told before the reload, so a list that fails to load does not hide a cancellation the panel
    // confirmed.
    emit toast(QStringLiteral("success"), txt("orderCancelled"));
    co_await loadTask();
}

// One-way: nothing sets the flag back. Tasks that are waiting end at their next check, and new
// payments and cancellations are refused.
void OrderHistoryController::close() { m_closed = true; }
