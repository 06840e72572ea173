/*
 * Turns the shell account's figures into display texts and a subscription state, and loads the
 * plan list for up to two chips. The figures are not kept here: the getters read the account
 * through hasData(), so without a shell, an account or a subscription they give empty text or
 * zero. The account's change signal is passed on as this object's own, which makes bound views
 * read the getters again. load() starts loadTask(), which sends the request through storeload::run
 * and stops asking once a plan list has arrived.
 */
#include "screens/store/SubscriptionPageController.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>

#include "foundation/DetachedTask.h"
#include "foundation/Log.h"
#include "screens/store/PlanStoreController.h"
#include "screens/store/StoreFormat.h"
#include "screens/store/StoreLoad.h"
#include "shell/window/AccountDataController.h"

SubscriptionPageController::SubscriptionPageController(QObject* parent)
    : SubscriptionPageController(StoreCommerceServices::current(), parent)
{
}

SubscriptionPageController::SubscriptionPageController(StoreCommerceServices services, QObject* parent)
    : QObject(parent), m_services(std::make_shared<const StoreCommerceServices>(std::move(services)))
{
}

void SubscriptionPageController::setShell(RootShellNewState* shell)
{
    if (shell == m_shell)
        return;
    // Drops the link to the previous shell's account first; otherwise that account would go on
    // triggering redraws here.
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
    // All three signs must be missing to count as no subscription: a plan named "0" with 50 GB
    // still goes on to the expiry check.
    if ((name.isEmpty() || name == QLatin1String("0")) && a->totalGb() <= 0.0 && a->expiryText().isEmpty())
        return QStringLiteral("none");
    const qint64 nowMs = m_nowMs.value_or(QDateTime::currentMSecsSinceEpoch());
    return AccountSubscription::activeAt(a->expiresAt(), nowMs) ? QStringLiteral("active") : QStringLiteral("expired");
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
    // Overuse is capped, so 150 % gives 1.0. The finite check is needed because std::clamp passes
    // NaN through.
    return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

QString SubscriptionPageController::percentText() const
{
    return QString::number(storeformat::usagePercent(totalGb(), usedGb()), 'f', 1) + QLatin1Char('%');
}

void SubscriptionPageController::load() { startDetached(loadTask()); }

QCoro::Task<void> SubscriptionPageController::loadTask()
{
    // m_running is set inside storeload::run, so a second call during the request ends here, as
    // does one after a successful load.
    if (m_running || m_plansLoaded)
        co_return;
    // The lambda holds its own shared pointer, so the services outlive this controller if it goes
    // during the request.
    const auto services = m_services;
    // Set before run(), which emits changed; account figures already on screen are not replaced by
    // a loading state.
    m_loading = !hasData();
    m_error.reset();
    QCoro::Task<std::optional<storeload::Answer<QList<Json>>>> loading = storeload::run<QList<Json>>(
        this, &SubscriptionPageController::m_running, [services] { return services->fetchPlanList(); }, {},
        "SubscriptionPage");
    const std::optional<storeload::Answer<QList<Json>>> answer = co_await loading;
    // No `current` check was passed, so an empty result means the controller is gone and no member
    // may be touched.
    if (!answer)
        co_return;
    m_loading = false;
    if (answer->error) {
        // A failed plan list is reported only when there are no account figures to show.
        // m_plansLoaded stays false, so the next load() asks again.
        if (!hasData())
            m_error = answer->error;
        emit changed();
        co_return;
    }
    m_chips.clear();
    int index = 0;
    for (const storeload::ReadablePlan& r : storeload::readablePlans(answer->value, "SubscriptionPage")) {
        if (index < 2)
            m_chips.append(PlanStoreController::card(r.plan, r.item, index));
        ++index;
    }
    // Set for an empty list too, so that answer is not requested again.
    m_plansLoaded = true;
    emit changed();
}
