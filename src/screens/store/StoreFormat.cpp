/*
 * Turns amounts, traffic figures and plan content into display text, with a defined result for
 * unusable numbers. panelMoney() scales hundredths to units and hands them to one of the two money
 * formatters. The plan helpers degrade in steps: planFeatureSummary() returns a default
 * description when it finds no features, and parsePlan() tries a looser reading before giving up.
 */
#include "screens/store/StoreFormat.h"

#include <cmath>

#include "foundation/Errors.h"

namespace storeformat {

QString moneyTrimmed(double amount)
{
    // Rounded before the whole-number test, so 29.999 becomes 30 and prints as "30", not "30.00".
    const double rounded = std::round(amount * 100.0) / 100.0;
    if (rounded == std::floor(rounded))
        return QString::number(qint64(rounded));
    return QString::number(rounded, 'f', 2);
}

QString moneyFixed(double amount) { return QString::number(amount, 'f', 2); }

QString panelMoney(double hundredths, MoneyForm form)
{
    const double units = std::isfinite(hundredths) ? hundredths / 100.0 : 0.0;
    return form == MoneyForm::Trimmed ? moneyTrimmed(units) : moneyFixed(units);
}

QString usageTraffic(double gigabytes)
{
    if (gigabytes >= 1024.0)
        return QString::number(gigabytes / 1024.0, 'f', 1) + QStringLiteral("TB");
    if (gigabytes >= 1.0)
        return QString::number(gigabytes, 'f', 1) + QStringLiteral("GB");
    // NaN fails both comparisons above and lands here; it must leave before the integer cast
    // below, which is undefined for NaN.
    if (std::isnan(gigabytes))
        return QStringLiteral("0MB");
    const double mb = std::round(gigabytes * 1024.0);
    return QString::number(qint64(mb == 0.0 ? 0.0 : mb)) + QStringLiteral("MB");
}

double usagePercent(double totalGb, double usedGb)
{
    // Written as a negation so that a NaN total also gives 0. The result is not capped: 150 used
    // of 100 is 150.
    if (!(totalGb > 0.0))
        return 0.0;
    return usedGb / totalGb * 100.0;
}

double remainingTraffic(double totalGb, double usedGb)
{
    // Not clamped: more used than allowed shows as a negative remainder (the overuse). Only an unreadable
    // figure gives 0.
    const double left = totalGb - usedGb;
    return std::isnan(left) ? 0.0 : left;
}

QString planFeatureSummary(const Plan& plan, const PlanTexts& texts)
{
    const QString fallback = texts("globalPremiumNodeAccess");
    if (!plan.content || plan.content->isEmpty())
        return fallback;
    const std::optional<Json> parsed = json::parse(*plan.content);
    if (!parsed || !parsed->is_array() || parsed->empty())
        return fallback;
    QStringList collected;
    for (const Json& entry : *parsed) {
        // The limit counts collected features, not entries looked at, so objects without a usable
        // feature do not use up a place.
        if (collected.size() >= 2)
            break;
        if (entry.is_object()) {
            const auto f = entry.find("feature");
            if (f == entry.end() || f->is_null())
                continue;
            // A feature that is not a string, such as a number, is shown through its text form.
            const QString text = f->is_string() ? json::qstr(f->get<std::string>()) : json::toText(*f);
            if (!text.isEmpty())
                collected << text;
        } else if (entry.is_string()) {
            collected << json::qstr(entry.get<std::string>());
        }
    }
    if (collected.isEmpty())
        return fallback;
    return collected.join(QStringLiteral(" \u00B7 "));
}

std::optional<Plan> parsePlan(const Json& item, QString* why)
{
    try {
        // The reason for a strict failure is dropped; `why` receives only the reduced parse's
        // error and is left untouched on success.
        return Plan::fromJson(item);
    } catch (const std::exception&) {
    }
    try {
        return Plan::fromJsonReduced(item);
    } catch (const std::exception& e) {
        if (why)
            *why = errorText(e);
    }
    return std::nullopt;
}

}  // namespace storeformat
