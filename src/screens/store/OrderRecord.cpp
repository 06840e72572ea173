/*
 * Brings an order item from the panel to one fixed set of keys and reads from it the state, times,
 * title and amount an order card shows. normalizeOrderItem goes first, because title and
 * amountCents look only under the normalised spellings: a raw item with just "totalAmount" would
 * read as 0. A state passes through statusOf once and is then handled as a number by isKnown,
 * isPaid, statusKind and statusTextKey. Input of an unexpected shape is met with a fallback value,
 * and nothing but constant tables and patterns outlives a call.
 */
#include "screens/store/OrderRecord.h"

#include <cmath>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace orderrecord {

namespace {
// The earliest listed key with a non-null value wins, so a null "trade_no" still lets "oid" supply
// the number. The result points into `item` and must not outlive it; nullptr means that no key
// matched.
const Json* first(const Json& item, std::initializer_list<const char*> keys)
{
    for (const char* k : keys) {
        const auto it = item.find(k);
        if (it != item.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

QString plainText(const Json& v)
{
    if (v.is_null())
        return QString();
    if (v.is_string())
        return json::qstr(v.get<std::string>());
    return json::toText(v);
}

// Prints the fields `t` already holds without converting zones, so the caller must bring it to the
// zone to be shown. Seconds are dropped.
QString written(const QDateTime& t)
{
    const QDate d = t.date();
    const QTime h = t.time();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(h.hour(), 2, 10, QLatin1Char('0'))
        .arg(h.minute(), 2, 10, QLatin1Char('0'));
}
}  // namespace

qint64 statusOf(const Json& value)
{
    if (value.is_null())
        return Pending;
    if (value.is_number_integer())
        return value.get<qint64>();
    if (!value.is_string())
        return kUnknownStatus;
    const QString text = json::qstr(value.get<std::string>());
    // Each name's index is its Status value, so this order must follow the enum: "completed" is
    // found at 3.
    static const char* names[] = {"pending", "processing", "cancelled", "completed", "discounted"};
    for (int i = 0; i < 5; ++i)
        if (text == QLatin1String(names[i]))
            return i;
    if (text.isEmpty())
        return Pending;
    // Checked before the conversion because toLongLong also ignores surrounding spaces: "+3" gives
    // 3, while " 3" stays unknown. Digits that overflow 64 bits leave `ok` false and end as
    // unknown too.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (decimal.match(text).hasMatch()) {
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (ok)
            return n;
    }
    return kUnknownStatus;
}

Json normalizeOrderItem(const Json& item)
{
    Json out = Json::object();
    // Even a non-object yields all nine keys, so readers need no special case. Its status is
    // unknown, not pending, which keeps it from looking payable.
    if (!item.is_object()) {
        out["trade_no"] = "";
        out["total_amount"] = 0;
        out["status"] = kUnknownStatus;
        for (const char* k : {"created_at", "plan", "period", "type", "plan_id", "paid_at"})
            out[k] = nullptr;
        return out;
    }
    const Json* trade = first(item, {"trade_no", "tradeNo", "oid"});
    out["trade_no"] = trade ? *trade : Json("");
    const Json* amount = first(item, {"total_amount", "totalAmount", "amount"});
    out["total_amount"] = amount ? *amount : Json(0);
    // Looked up directly instead of through first(), since statusOf itself turns a null into
    // Pending.
    const auto status = item.find("status");
    out["status"] = status == item.end() ? Json(qint64(Pending)) : Json(statusOf(*status));
    const Json* created = first(item, {"created_at", "createdAt"});
    out["created_at"] = created ? *created : Json(nullptr);
    const auto plan = item.find("plan");
    // A bare "plan_name" is wrapped as {"name": ...} so that title() finds the name in the same
    // place either way. A "plan" that is not an object is dropped.
    if (plan != item.end() && plan->is_object())
        out["plan"] = *plan;
    else if (const Json* name = first(item, {"plan_name"}))
        out["plan"] = Json{{"name", *name}};
    else
        out["plan"] = nullptr;
    const Json* period = first(item, {"period"});
    out["period"] = period ? *period : Json(nullptr);
    const Json* type = first(item, {"type"});
    out["type"] = type ? *type : Json(nullptr);
    const Json* planId = first(item, {"plan_id", "planId"});
    out["plan_id"] = planId ? *planId : Json(nullptr);
    const Json* paid = first(item, {"paid_at", "paidAt"});
    out["paid_at"] = paid ? *paid : Json(nullptr);
    return out;
}

// The range test relies on the Status values being contiguous from Pending to Discounted.
bool isKnown(qint64 status) { return status >= Pending && status <= Discounted; }
bool isPaid(qint64 status) { return status == Processing || status == Completed || status == Discounted; }

QString statusKind(qint64 status)
{
    switch (status) {
    case Pending: return QStringLiteral("pending");
    case Processing: return QStringLiteral("processing");
    case Cancelled: return QStringLiteral("cancelled");
    case Completed: return QStringLiteral("completed");
    case Discounted: return QStringLiteral("discounted");
    // Takes kUnknownStatus as well as any other number statusOf kept, such as 7.
    default: return QStringLiteral("unknown");
    }
}

const char* statusTextKey(qint64 status)
{
    switch (status) {
    case Pending: return "pendingPayment";
    case Processing: return "activating";
    case Cancelled: return "cancelled";
    case Completed: return "completed";
    case Discounted: return "discounted";
    default: return "orderStatusUnknown";
    }
}

QString formatTime(const Json& value)
{
    if (value.is_null())
        return QStringLiteral("--");
    // An integer is read as seconds since the epoch and shown in local time.
    if (value.is_number_integer())
        return written(QDateTime::fromSecsSinceEpoch(value.get<qint64>(), Qt::LocalTime));
    if (!value.is_string())
        return json::toText(value);
    const QString text = json::qstr(value.get<std::string>());
    // The time, its seconds and the zone are each optional; a fraction of a second is matched but
    // not used. A date alone reads as midnight.
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?\s*(Z|[+-]\d{2}:?\d{2})?$)"));
    const QRegularExpressionMatch m = iso.match(text.trimmed());
    if (!m.hasMatch())
        return text;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).isEmpty() ? 0 : m.captured(4).toInt(), m.captured(5).isEmpty() ? 0 : m.captured(5).toInt(),
                     m.captured(6).isEmpty() ? 0 : m.captured(6).toInt());
    // The pattern checks only the digit count, so "2025-02-30" gets this far and is returned as it
    // came.
    if (!date.isValid() || !time.isValid())
        return text;
    if (m.captured(7).isEmpty())
        return written(QDateTime(date, time, Qt::LocalTime));
    // A time with a zone is shown as the UTC time it denotes.
    QString zone = m.captured(7);
    // With the colon removed, hours and minutes sit at fixed positions: "2025-03-07T09:05+05:30"
    // gives "+0530", an offset of 5 * 3600 + 30 * 60 = 19800 seconds, and is shown as "2025-03-07
    // 03:35". "Z" keeps the offset 0.
    qint64 offset = 0;
    if (zone != QLatin1String("Z")) {
        zone.remove(QLatin1Char(':'));
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        offset = sign * (zone.mid(1, 2).toInt() * 3600 + zone.mid(3, 2).toInt() * 60);
    }
    const QDateTime utc = QDateTime(date, time, QTimeZone(int(offset))).toUTC();
    return written(utc);
}

QString textOf(const Json& order, const char* key)
{
    if (!order.is_object())
        return QString();
    const auto it = order.find(key);
    return it == order.end() ? QString() : plainText(*it);
}

QString title(const Json& order, const QString& statusText, const PlanTexts& texts)
{
    QString name;
    if (order.is_object()) {
        const auto plan = order.find("plan");
        if (plan != order.end() && plan->is_object())
            name = textOf(*plan, "name");
    }
    const QString key = textOf(order, "period");
    // An absent, null or empty period skips the lookup and stays empty, which the branches below
    // take as no period.
    const QString period = key.isEmpty() ? key : periodLabel(key, texts);
    if (!name.isEmpty() && period.isEmpty())
        return name;
    if (!name.isEmpty())
        return name + QStringLiteral(" (") + period + QStringLiteral(")");
    if (!period.isEmpty())
        return period;
    return statusText;
}

qint64 amountCents(const Json& order)
{
    if (!order.is_object())
        return 0;
    const auto it = order.find("total_amount");
    // A numeric text such as "1999" is not converted; it counts as 0.
    if (it == order.end() || !it->is_number())
        return 0;
    if (it->is_number_integer())
        return it->get<qint64>();
    // The value is already in hundredths, so it is rounded but not scaled: 1999.5 becomes 2000.
    // NaN and infinity have no integer form and give 0.
    const double d = it->get<double>();
    return std::isfinite(d) ? qint64(std::llround(d)) : 0;
}

}  // namespace orderrecord

