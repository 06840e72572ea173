/*
 * Turns one JSON notice item into a title, a content text and an optional time, then judges and
 * formats that time. Notice::fromJson hands "created_at" to parseNoticeTime, and an empty result
 * leaves the notice without a time instead of rejecting it. isRecentNotice and formatDateYmd
 * therefore both accept a missing time.
 */
#include "shell/window/Notice.h"

#include "foundation/Clock.h"
#include "foundation/Errors.h"

namespace {

constexpr qint64 kLastSecond = 253402300799LL;  // 9999-12-31 23:59:59 UTC

QString textForm(const Json& item, const char* key)
{
    const auto it = item.find(key);
    if (it == item.end() || it->is_null())
        return QString();
    if (it->is_string())
        return json::qstr(it->get<std::string>());
    // A number or other non-string value is kept as the text json::toText makes of it.
    return json::toText(*it);
}

std::optional<QDateTime> fromSeconds(qint64 n)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(n, Qt::LocalTime);
    if (!t.isValid())
        return std::nullopt;
    return t;
}

} // namespace

Notice Notice::fromJson(const Json& item)
{
    if (!item.is_object())
        throw FormatError(QStringLiteral("Notice item is not an object"));
    json::integerMember(item, "id", "Notice");  // only its type is checked
    Notice n;
    n.title = textForm(item, "title");
    n.content = textForm(item, "content");
    if (const auto it = item.find("created_at"); it != item.end())
        n.createdAt = parseNoticeTime(*it);
    return n;
}

std::optional<QDateTime> parseNoticeTime(const Json& value)
{
    if (value.is_number_integer()) {
        // The unsigned comparison comes before the cast, so 2^63 or more never reaches qint64;
        // kLastSecond + 1 makes the next check refuse it.
        const qint64 n = value.is_number_unsigned() && value.get<quint64>() > quint64(kLastSecond)
                             ? kLastSecond + 1
                             : value.get<qint64>();
        if (n > kLastSecond || n <= 0)
            return std::nullopt;
        return fromSeconds(n);
    }
    if (value.is_string()) {
        const QString text = json::qstr(value.get<std::string>());
        if (text.isEmpty())
            return std::nullopt;
        QDateTime iso = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!iso.isValid())
            iso = QDateTime::fromString(text, Qt::ISODate);
        if (iso.isValid()) {
            // Text without an offset stays local; any other becomes UTC, which can move the day
            // formatDateYmd prints: "2026-03-07T23:30:00-05:00" is 04:30 UTC on 2026-03-08.
            if (iso.timeSpec() != Qt::LocalTime)
                iso = iso.toUTC();
            return iso;
        }
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (ok && n > 0 && n < kLastSecond)
            return fromSeconds(n);
        return std::nullopt;
    }
    return std::nullopt;
}

bool isRecentNotice(const std::optional<QDateTime>& time)
{
    if (!time)
        return false;
    const qint64 ms = time->toMSecsSinceEpoch();
    // An age of 7 days 23 hours gives 7 and is recent; 8 full days is not.
    const qint64 days = (Clock::nowMs() - ms) / 86'400'000LL;  // truncated toward zero
    return days <= 7;
}

QString formatDateYmd(const std::optional<QDateTime>& time)
{
    if (!time)
        return QString();
    const QDate d = time->date();
    return QStringLiteral("%1-%2-%3")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'));
}
