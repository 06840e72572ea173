#pragma once

#include <optional>

#include <QString>

#include "foundation/Json.h"
#include "shell/window/Plan.h"

// Money, traffic and plan texts the store's screens share. Amounts are currency units (the panel's
// hundredths divided by 100).
namespace storeformat {

// "29.90", "30": no decimals when whole, exactly two otherwise.
QString moneyTrimmed(double amount);
// "30.00": always two decimals.
QString moneyFixed(double amount);
// How an amount is written: always two decimals, or none when it is whole.
enum class MoneyForm { Fixed, Trimmed };
// An amount as the panel sends every amount, in hundredths of the currency unit, as the screens show
// it after "¥": 320 is "3.20" either way, 300 is "3.00" fixed and "3" trimmed. What is not a finite
// number shows as 0.
QString panelMoney(double hundredths, MoneyForm form = MoneyForm::Fixed);
// The usage card's traffic: "1.5TB", "2.0GB", "512MB" (below 1 GB, also negative or NaN, in megabytes).
QString usageTraffic(double gigabytes);
// used / total as a percentage; 0 when the total is not above 0.
double usagePercent(double totalGb, double usedGb);
// What is left of the allowance; never below zero (more used than allowed leaves nothing, not a debt).
double remainingTraffic(double totalGb, double usedGb);

// Up to two features from a JSON list in the plan's content, joined by " · "; the default description
// otherwise.
QString planFeatureSummary(const Plan& plan, const PlanTexts& texts);

// The strict parse, else the reduced one; nullopt (and the reason in `why`) when both refuse the item.
std::optional<Plan> parsePlan(const Json& item, QString* why = nullptr);

}  // namespace storeformat
