/*
 * Loads the subscription and user figures from an AccountDataSource and holds them for the
 * interface. A load raises its group's generation counter, awaits the answers and applies them if
 * the object still lives and no newer load of that group has begun. Failures are logged, kept per
 * group and joined into one error text by refreshError, which also emits changed for freshly
 * applied figures.
 */
#include "shell/window/AccountDataController.h"

#include <QDateTime>
#include <QPointer>

#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

constexpr double kGiB = 1073741824.0;

} // namespace

AccountDataController::AccountDataController(AccountDataSource& source, QObject* parent)
    : QObject(parent), m_source(source)
{
}

Plan AccountDataController::parsePlanWithFallback(const Json& item)
{
    try {
        return Plan::fromJson(item);
    } catch (const FormatError&) {
        return Plan::fromJsonReduced(item);
    }
}

QCoro::Task<void> AccountDataController::loadAllUserData()
{
    // QCoro tasks start when called, so both groups are under way before the first await and load
    // side by side.
    auto sub = loadSubscriptionGroup();
    auto user = loadUserGroup();
    co_await std::move(sub);
    co_await std::move(user);
}

QCoro::Task<void> AccountDataController::loadSubscriptionGroup()
{
    QPointer<AccountDataController> self(this);
    const quint64 generation = ++m_subscriptionGeneration;
    try {
        auto subTask = m_source.fetchSubscription();
        auto plansTask = m_source.fetchPlanItems();
        const AccountSubscription sub = co_await std::move(subTask);
        const QList<Json> items = co_await std::move(plansTask);
        // One item that fails even the reduced parse throws out of this loop, so nothing of the
        // group is applied and the old figures stay.
        QList<Plan> plans;
        for (const Json& item : items)
            plans.append(parsePlanWithFallback(item));
        // With two loads running, the older holds generation 1 while the counter says 2: its
        // answer is dropped here, its failure in the handler below. The pointer is tested first
        // because the counter is a member.
        if (self && generation == m_subscriptionGeneration) {
            applySubscription(sub, std::move(plans));
            m_subscriptionError.clear();
            refreshError();
        }
    } catch (...) {
        const QString text = errorText(std::current_exception());
        Log::console("RootShellNewState", QStringLiteral("Failed to load traffic info: ") + text);
        if (self && generation == m_subscriptionGeneration) {
            m_subscriptionError = text;
            refreshError();
        }
    }
}

QCoro::Task<void> AccountDataController::loadUserGroup()
{
    QPointer<AccountDataController> self(this);
    const quint64 generation = ++m_userGeneration;
    try {
        const AccountUser user = co_await m_source.fetchUser();
        if (self && generation == m_userGeneration) {
            m_hasUser = true;
            m_email = user.email;
            m_balance = double(user.balanceCents) / 100.0;
            m_userError.clear();
            refreshError();
        }
    } catch (...) {
        const QString text = errorText(std::current_exception());
        Log::console("RootShellNewState", QStringLiteral("Failed to load user info: ") + text);
        if (self && generation == m_userGeneration) {
            m_userError = text;
            refreshError();
        }
    }
}

void AccountDataController::refreshError()
{
    QStringList parts;
    if (!m_subscriptionError.isEmpty())
        parts << m_subscriptionError;
    if (!m_userError.isEmpty() && m_userError != m_subscriptionError)
        parts << m_userError;
    m_loadError = parts.join(QStringLiteral("; "));
    emit changed();
}

void AccountDataController::applySubscription(const AccountSubscription& sub, QList<Plan> plans)
{
    m_hasSubscription = true;
    m_totalGb = double(sub.totalBytes) / kGiB;
    m_usedGb = double(sub.uploadBytes + sub.downloadBytes) / kGiB;
    // Traffic beyond the quota leaves 0.0, not a negative rest: 10 GiB in total with 12 used gives
    // 0.0.
    m_remainingGb = std::max(0.0, m_totalGb - m_usedGb);
    // The loaded plan with the same id names the subscription, else the record's own name does,
    // else the id itself: plan 7 without a name reads "7".
    std::optional<QString> name;
    for (const Plan& p : plans)
        if (p.id == sub.planId) {
            name = p.name;
            break;
        }
    if (!name)
        name = sub.planName;
    m_planName = name.value_or(QString::number(sub.planId));
    m_expiresAt = sub.expiresAt;
    if (sub.expiresAt < 1) {
        m_expiryText.clear();
    } else {
        const QDate d = QDateTime::fromSecsSinceEpoch(sub.expiresAt, Qt::LocalTime).date();
        m_expiryText = QStringLiteral("%1-%2-%3")
                           .arg(d.year())
                           .arg(d.month(), 2, 10, QLatin1Char('0'))
                           .arg(d.day(), 2, 10, QLatin1Char('0'));
    }
    m_plans = std::move(plans);
}
