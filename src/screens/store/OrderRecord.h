#pragma once

#include <QString>

#include "foundation/Json.h"
#include "shell/window/Plan.h"

// The client's form of one "order.list" item and what an order card shows of it.
namespace orderrecord {

// The panel's order states. Any other number is kept as it came and is shown as unknown: such an
// order is neither payable nor cancellable, since the client cannot tell whether it was paid.
enum Status { Pending = 0, Processing = 1, Cancelled = 2, Completed = 3, Discounted = 4 };

// The nine keys "trade_no", "total_amount", "status", "created_at", "plan", "period", "type",
// "plan_id", "paid_at", from the panel's spellings; never fails.
Json normalizeOrderItem(const Json& item);

// An integer stays as it is; the five texts map to their states; a decimal text is its number; an
// absent status is pending. Any other value (such as "paid" or 3.0) is unknown: -1.
qint64 statusOf(const Json& value);
constexpr qint64 kUnknownStatus = -1;

bool isKnown(qint64 status);
// The panel took the money: the order is being activated, is done, or was paid by a deduction.
bool isPaid(qint64 status);
// "pending", "processing", "cancelled", "completed", "discounted" or "unknown".
QString statusKind(qint64 status);
// The catalogue key of the status text.
const char* statusTextKey(qint64 status);

// "2025-03-07 09:05"; "--" for none; a text that is no date is shown as it is.
QString formatTime(const Json& value);

// Text form of a member ("" when absent or null).
QString textOf(const Json& order, const char* key);
// The card's title: "Plan (period)", the plan alone when the order names no period, else the period,
// else `statusText`. A known period key reads as its localised name; an unknown one as the panel sent it.
QString title(const Json& order, const QString& statusText, const PlanTexts& texts = currentPlanTexts());
// Hundredths, 0 when absent or not a number.
qint64 amountCents(const Json& order);

}  // namespace orderrecord
