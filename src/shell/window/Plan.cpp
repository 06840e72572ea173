#include "shell/window/Plan.h"

#include <array>
#include <cmath>

#include "foundation/Errors.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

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

const Json* member(const Json& item, const char* key)
{
    if (!item.is_object())
        return nullptr;
    const auto it = item.find(key);
    if (it == item.end() || it->is_null())
        return nullptr;
    return &*it;
}

FormatError wrongType(const char* key, const char* wanted)
{
    return FormatError(QStringLiteral("Plan field '%1' is not %2").arg(QLatin1String(key), QLatin1String(wanted)));
}

std::optional<qint64> optionalInt(const Json& item, const char* key)
{
    const Json* v = member(item, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number_integer())
        throw wrongType(key, "an integer");
    return v->get<qint64>();
}

std::optional<QString> optionalText(const Json& item, const char* key)
{
    const Json* v = member(item, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw wrongType(key, "a text");
    return json::qstr(v->get<std::string>());
}

} // namespace

Plan Plan::fromJson(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Plan item is not an object"));
    Plan plan;
    plan.id = optionalInt(item, "id").value_or(0);
    plan.name = optionalText(item, "name").value_or(QStringLiteral("Plan"));
    plan.transferEnable = optionalInt(item, "transfer_enable").value_or(0);
    plan.content = optionalText(item, "content");
    for (const auto& p : kPeriods)
        plan.*(p.field) = optionalInt(item, p.key);
    optionalInt(item, "reset_price");
    optionalInt(item, "reset_traffic_method");
    return plan;
}

Plan Plan::fromJsonReduced(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Plan item is not an object"));
    Plan plan;
    plan.id = optionalInt(item, "id").value_or(0);
    plan.name = optionalText(item, "name").value_or(QString());
    plan.transferEnable = optionalInt(item, "transfer_enable").value_or(0);
    plan.monthPrice = optionalInt(item, "month_price");
    plan.quarterPrice = optionalInt(item, "quarter_price");
    plan.halfYearPrice = optionalInt(item, "half_year_price");
    plan.yearPrice = optionalInt(item, "year_price");
    plan.content = optionalText(item, "content");
    return plan;
}

std::optional<qint64> Plan::priceField(const QString& periodKey) const
{
    const PeriodInfo* p = findPeriod(periodKey);
    return p ? this->*(p->field) : std::nullopt;
}

PlanTexts currentPlanTexts()
{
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
        if (price && *price > 0)
            return {double(*price) / 100.0, texts(p.unitKey)};
    }
    return {0.0, texts(kPeriods[0].unitKey)};
}

QString formatPlanTraffic(qint64 gigabytes)
{
    if (gigabytes <= 0)
        return QStringLiteral("0 GB");
    if (gigabytes < 1024)
        return QString::number(gigabytes) + QStringLiteral(" GB");
    const double tb = double(gigabytes) / 1024.0;
    if (tb == std::floor(tb))
        return QString::number(qint64(tb)) + QStringLiteral(" TB");
    return QString::number(tb, 'f', 1) + QStringLiteral(" TB");
}
