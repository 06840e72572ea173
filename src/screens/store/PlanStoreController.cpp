#include "screens/store/PlanStoreController.h"

#include <QPointer>

#include "backend/account/CoreApiException.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/store/StoreFormat.h"
#include "screens/store/StoreJson.h"

QString storeFailureMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.message();
    } catch (const CoreApiException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

PlanStoreController::PlanStoreController(QObject* parent) : PlanStoreController(StoreCommerceServices::current(), parent) {}

PlanStoreController::PlanStoreController(StoreCommerceServices services, QObject* parent)
    : QObject(parent), m_services(std::make_shared<const StoreCommerceServices>(std::move(services)))
{
}

QVariantMap PlanStoreController::card(const Plan& plan, const Json& item, int index)
{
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
    QPointer<PlanStoreController> self(this);
    const auto services = m_services;
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_error.reset();
    emit changed();
    std::exception_ptr failure;
    QList<Json> items;
    try {
        items = co_await services->fetchPlanList();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || generation != m_generation)
        co_return;
    m_loading = false;
    if (failure) {
        m_error = storeFailureMessage(failure);
        emit changed();
        co_return;
    }
    m_plans.clear();
    m_cards.clear();
    m_skipped = 0;
    for (const Json& item : items) {
        QString why;
        const std::optional<Plan> plan = storeformat::parsePlan(item, &why);
        if (!plan) {
            ++m_skipped;
            Log::info("PlanStore", QStringLiteral("Skipped a plan the client cannot read: %1").arg(why));
            continue;
        }
        m_cards.append(card(*plan, item, int(m_plans.size())));
        m_plans.append(*plan);
    }
    emit changed();
}
