/*
 * Reads plan items from JSON into Plan and answers questions about their prices, labels and
 * traffic text. The table kPeriods links a period key to its Plan member and its texts, and its
 * order is the order of the key lists and of the search for a headline price. Strict parsing, key
 * lookup and both price scans go through that table, so a new row reaches them together;
 * fromJsonReduced names its fields by hand and does not follow it.
 */
#include "shell/window/Plan.h"

#include <array>
#include <cmath>

#include "foundation/Errors.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

// The member pointer lets one loop read or write the right price without a branch per period.
struct PeriodInfo {
    const char* key;
    std::optional<qint64> Plan::*field;
    const char* labelKey;
    const char* unitKey;
};

// Two- and three-year plans have no per-period suffix of their own; their name serves as the unit.
const std::array<PeriodInfo, 7> kPeriods{{
    {"month_price", &Plan::monthPrice, "monthly", "perMonthSuffix"},
    {"quarter_price", &Plan::quarterPrice, "quarterly", "perQuarterSuffix"},
    {"half_year_price", &Plan::halfYearPrice, "halfYearly", "perHalfYearSuffix"},
    {"year_price", &Plan::yearPrice, "yearly", "perYearSuffix"},
    {"two_year_price", &Plan::twoYearPrice, "twoYears", "twoYears"},
    {"three_year_price", &Plan::threeYearPrice, "threeYears", "threeYears"},
    {"onetime_price", &Plan::onetimePrice, "oneTime", "oneTime"},
}};

const PeriodInfo* findPeriod(const QString& key)
{
    for (const auto& p : kPeriods)
        if (key == QLatin1String(p.key))
            return &p;
    return nullptr;
}

} // namespace

Plan Plan::fromJson(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Plan item is not an object"));
    Plan plan;
    plan.id = json::integerMember(item, "id", "Plan").value_or(0);
    plan.name = json::textMember(item, "name", "Plan").value_or(QStringLiteral("Plan"));
    plan.transferEnable = json::integerMember(item, "transfer_enable", "Plan").value_or(0);
    plan.content = json::textMember(item, "content", "Plan");
    for (const auto& p : kPeriods)
        plan.*(p.field) = json::integerMember(item, p.key, "Plan");
    // Both results are dropped: the reads are here for the type check, so a reset_price sent as
    // text rejects the item although Plan has no member for it.
    json::integerMember(item, "reset_price", "Plan");
    json::integerMember(item, "reset_traffic_method", "Plan");
    return plan;
}

Plan Plan::fromJsonReduced(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Plan item is not an object"));
    Plan plan;
    plan.id = json::integerMember(item, "id", "Plan").value_or(0);
    // An absent name stays empty here, while fromJson puts "Plan" in its place.
    plan.name = json::textMember(item, "name", "Plan").value_or(QString());
    plan.transferEnable = json::integerMember(item, "transfer_enable", "Plan").value_or(0);
    plan.monthPrice = json::integerMember(item, "month_price", "Plan");
    plan.quarterPrice = json::integerMember(item, "quarter_price", "Plan");
    plan.halfYearPrice = json::integerMember(item, "half_year_price", "Plan");
    plan.yearPrice = json::integerMember(item, "year_price", "Plan");
    plan.content = json::textMember(item, "content", "Plan");
    return plan;
}

std::optional<qint64> Plan::priceField(const QString& periodKey) const
{
    const PeriodInfo* p = findPeriod(periodKey);
    // Empty for an unknown key and for an absent price alike.
    return p ? this->*(p->field) : std::nullopt;
}

PlanTexts currentPlanTexts()
{
    // The language is looked up at each call, so a kept PlanTexts follows a later change of
    // language.
    return [](const char* key) { return AppLocalizations::of().text(key); };
}

const QStringList& planPeriodKeys()
{
    static const QStringList keys = [] {
        QStringList out;
        for (const auto& p : kPeriods)
            out << QLatin1String(p.key);
        return out;
    }();
    return keys;
}

QStringList availablePricePeriods(const Plan& plan)
{
    QStringList out;
    for (const auto& p : kPeriods) {
        const auto price = plan.*(p.field);
        if (price && *price > 0)
            out << QLatin1String(p.key);
    }
    return out;
}

qint64 priceForPeriod(const Plan& plan, const QString& periodKey) { return plan.priceField(periodKey).value_or(0); }

QString periodLabel(const QString& periodKey, const PlanTexts& texts)
{
    const PeriodInfo* p = findPeriod(periodKey);
    return p ? texts(p->labelKey) : periodKey;
}

PlanDisplayPrice planDisplayPrice(const Plan& plan, const PlanTexts& texts)
{
    for (const auto& p : kPeriods) {
        const auto price = plan.*(p.field);
        // With no month price and a quarter price of 2990, the result is 29.9 with the
        // perQuarterSuffix text.
        if (price && *price > 0)
            return {double(*price) / 100.0, texts(p.unitKey)};
    }
    // Nothing offered gives 0.0 with the monthly unit, so the caller still has a unit to show.
    return {0.0, texts(kPeriods[0].unitKey)};
}

QString formatPlanTraffic(qint64 gigabytes)
{
    if (gigabytes <= 0)
        return QStringLiteral("0 GB");
    if (gigabytes < 1024)
        return QString::number(gigabytes) + QStringLiteral(" GB");
    const double tb = double(gigabytes) / 1024.0;
    // 2048 is exactly 2 and gives "2 TB"; 2047 is about 1.999, not whole, and rounds to "2.0 TB".
    if (tb == std::floor(tb))
        return QString::number(qint64(tb)) + QStringLiteral(" TB");
    return QString::number(tb, 'f', 1) + QStringLiteral(" TB");
}
