#include "screens/store/SubscriptionPageController.h"

#include <algorithm>
#include <cmath>

#include "foundation/DetachedTask.h"
#include "foundation/Log.h"
#include "screens/store/PlanStoreController.h"
#include "screens/store/StoreFormat.h"
#include "shell/window/AccountDataController.h"

SubscriptionPageController::SubscriptionPageController(QObject* parent)
    : SubscriptionPageController(StoreCommerceServices::current(), parent)
{
}

SubscriptionPageController::SubscriptionPageController(StoreCommerceServices services, QObject* parent)
    : QObject(parent), m_services(std::make_shared<const StoreCommerceServices>(std::move(services)))
{
}

void SubscriptionPageController::setShell(RootShellNew* shell)
{
    if (shell == m_shell)
        return;
    QObject::disconnect(m_accountConnection);
    m_shell = shell;
    if (m_shell && m_shell->account())
        m_accountConnection = connect(m_shell->account(), &AccountDataController::changed, this, &SubscriptionPageController::changed);
    emit changed();
}

bool SubscriptionPageController::hasData() const
{
    return m_shell && m_shell->account() && m_shell->account()->hasSubscription();
}

QString SubscriptionPageController::state() const
{
    if (!hasData())
        return QStringLiteral("none");
    const AccountDataController* a = m_shell->account();
    const QString name = a->planName();
    if ((name.isEmpty() || name == QLatin1String("0")) && a->totalGb() <= 0.0 && a->expiryText().isEmpty())
        return QStringLiteral("none");
    const QDate expiry = QDate::fromString(a->expiryText(), QStringLiteral("yyyy-MM-dd"));
    const QDate today = m_today.isValid() ? m_today : QDate::currentDate();
    if (expiry.isValid() && expiry < today)
        return QStringLiteral("expired");
    return QStringLiteral("active");
}

QString SubscriptionPageController::planName() const { return hasData() ? m_shell->account()->planName() : QString(); }
QString SubscriptionPageController::expiryText() const { return hasData() ? m_shell->account()->expiryText() : QString(); }
double SubscriptionPageController::totalGb() const { return hasData() ? m_shell->account()->totalGb() : 0.0; }
double SubscriptionPageController::usedGb() const { return hasData() ? m_shell->account()->usedGb() : 0.0; }
QString SubscriptionPageController::totalText() const { return storeformat::usageTraffic(totalGb()); }
QString SubscriptionPageController::usedText() const { return storeformat::usageTraffic(usedGb()); }
QString SubscriptionPageController::remainingText() const
{
    return storeformat::usageTraffic(storeformat::remainingTraffic(totalGb(), usedGb()));
}

double SubscriptionPageController::usageFraction() const
{
    const double f = storeformat::usagePercent(totalGb(), usedGb()) / 100.0;
    return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

QString SubscriptionPageController::percentText() const
{
    return QString::number(storeformat::usagePercent(totalGb(), usedGb()), 'f', 1) + QLatin1Char('%');
}

void SubscriptionPageController::load() { startDetached(loadTask()); }

QCoro::Task<void> SubscriptionPageController::loadTask()
{
    if (m_running || m_plansLoaded)
        co_return;
    QPointer<SubscriptionPageController> self(this);
    const auto services = m_services;
    m_running = true;
    m_loading = !hasData();
    m_error.reset();
    emit changed();
    std::exception_ptr failure;
    QList<Json> items;
    try {
        items = co_await services->fetchPlanList();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_running = false;
    m_loading = false;
    if (failure) {
        const QString message = storeFailureMessage(failure);
        Log::console("SubscriptionPage", QStringLiteral("Load error: ") + message);
        if (!hasData())
            m_error = message;
        emit changed();
        co_return;
    }
    m_chips.clear();
    int index = 0;
    for (const Json& item : items) {
        QString why;
        const std::optional<Plan> plan = storeformat::parsePlan(item, &why);
        if (!plan) {
            Log::info("SubscriptionPage", QStringLiteral("Skipped a plan the client cannot read: %1").arg(why));
            continue;
        }
        if (index < 2)
            m_chips.append(PlanStoreController::card(*plan, item, index));
        ++index;
    }
    m_plansLoaded = true;
    emit changed();
}
