/*
 * Fetches the plans on sale and turns each readable one into a map of card fields for QML. load
 * starts loadTask detached; after the fetch it either records the error or rebuilds the plans,
 * cards and skipped count together, then emits changed. Each load raises m_generation, which lets
 * an earlier load still under way be recognised as outdated.
 */
#include "screens/store/PlanStoreController.h"

#include "foundation/DetachedTask.h"
#include "foundation/Log.h"
#include "screens/store/StoreFormat.h"
#include "screens/store/StoreJson.h"
#include "screens/store/StoreLoad.h"

PlanStoreController::PlanStoreController(QObject* parent) : PlanStoreController(StoreCommerceServices::current(), parent) {}

PlanStoreController::PlanStoreController(StoreCommerceServices services, QObject* parent)
    : QObject(parent), m_services(std::make_shared<const StoreCommerceServices>(std::move(services)))
{
}

QVariantMap PlanStoreController::card(const Plan& plan, const Json& item, int index)
{
    // `keys` hands back the catalogue key itself in place of a translated text; `none` answers
    // every key with an empty text.
    const PlanTexts keys = [](const char* key) { return QString::fromLatin1(key); };
    const PlanTexts none = [](const char*) { return QString(); };
    const PlanDisplayPrice headline = planDisplayPrice(plan, keys);
    QVariantMap m;
    m.insert("planId", plan.id);
    m.insert("name", plan.name);
    m.insert("feature", storeformat::planFeatureSummary(plan, none));
    m.insert("trafficText", plan.transferEnable > 0 ? formatPlanTraffic(plan.transferEnable) : QString());
    m.insert("price", storeformat::moneyTrimmed(headline.price));
    m.insert("unitKey", headline.period);
    m.insert("highlighted", index == 0);
    m.insert("plan", storejson::toVariant(item));
    return m;
}

void PlanStoreController::load() { startDetached(loadTask()); }

QCoro::Task<void> PlanStoreController::loadTask()
{
    // The local copy, also captured by the fetch, holds the services independently of the
    // controller's own member.
    const auto services = m_services;
    const quint64 generation = ++m_generation;
    m_error.reset();
    QCoro::Task<std::optional<storeload::Answer<QList<Json>>>> loading = storeload::run<QList<Json>>(
        this, &PlanStoreController::m_loading, [services] { return services->fetchPlanList(); },
        [this, generation] { return generation == m_generation; }, "PlanStorePage");
    const std::optional<storeload::Answer<QList<Json>>> answer = co_await loading;
    if (!answer)
        co_return;
    // The plans and cards of an earlier load stay in place when a reload fails.
    if (answer->error) {
        m_error = answer->error;
        emit changed();
        co_return;
    }
    m_plans.clear();
    m_cards.clear();
    const QList<storeload::ReadablePlan> readable = storeload::readablePlans(answer->value, "PlanStore");
    m_skipped = int(answer->value.size() - readable.size());
    for (const storeload::ReadablePlan& r : readable) {
        // The index counts readable plans only, so the highlight falls on the first card shown
        // even if the panel's first item was skipped.
        m_cards.append(card(r.plan, r.item, int(m_plans.size())));
        m_plans.append(r.plan);
    }
    emit changed();
}
