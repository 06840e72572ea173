/*
 * Converts one finished connection to the JSON object the history stores, and back. QDateTime
 * holds no more than milliseconds, so the last three digits of the time travel in a separate int;
 * dateText() and parseDate() split and join the two the same way. Reading is lenient about what is
 * absent and strict about types: a missing or null member takes its default, while a number field
 * holding something else throws FormatError. An unreadable date is no error and becomes the
 * current time.
 */
#include "foundation/ConnectionHistoryEntry.h"

#include <cmath>
#include <limits>

#include <QRegularExpression>
#include <QTimeZone>

#include "foundation/Clock.h"
#include "foundation/Errors.h"

namespace {

// The value's text form, as a stored record wrote it: a string as itself, anything else as JSON text.
QString textOf(const Json& value)
{
    // Strings are taken out directly because their JSON text would carry quotes. A number stored
    // where text is expected still reads: 443 becomes "443".
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return json::toText(value);
}

const Json* member(const Json& object, const char* key)
{
    // Null counts as absent, so callers have one case to handle. The pointer points into the given
    // object and is good only while that object lives unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

double realAt(const Json& object, const char* key)
{
    const Json* v = member(object, key);
    if (!v)
        return 0;
    if (!v->is_number())
        throw FormatError(QStringLiteral("\"%1\" is not a number").arg(key));
    return v->get<double>();
}

// A number cut toward zero; a real beyond the integer range is as bad as a text.
std::optional<qint64> integerAt(const Json& object, const char* key, qint64 low, qint64 high)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        throw FormatError(QStringLiteral("\"%1\" is not a number").arg(key));
    // The unsigned test must come before the signed read: 18446744073709551615 would convert to -1
    // and then pass the range check.
    if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<quint64>() > quint64(high))
            throw FormatError(QStringLiteral("\"%1\" is out of range").arg(key));
        const qint64 n = v->get<qint64>();
        if (n < low || n > high)
            throw FormatError(QStringLiteral("\"%1\" is out of range").arg(key));
        return n;
    }
    // Cut before the range check: 443.9 gives 443 and -0.5 gives 0. Not-a-number needs the
    // isfinite test, since both comparisons are false for it.
    const double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || d < double(low) || d > double(high))
        throw FormatError(QStringLiteral("\"%1\" is out of range").arg(key));
    return qint64(d);
}

std::optional<QString> optionalText(const Json& object, const char* key)
{
    const Json* v = member(object, key);
    return v ? std::optional<QString>(textOf(*v)) : std::nullopt;
}

}  // namespace

Json ConnectionHistoryEntry::toJson() const
{
    Json out = Json::object();
    out["date"] = json::utf8(dateText(date, dateMicros));
    out["node"] = json::utf8(node);
    out["uploadMb"] = uploadMb;
    out["downloadMb"] = downloadMb;
    out["durationSeconds"] = durationSeconds;
    // Optional members are left out when unset, not written as null.
    if (server)
        out["server"] = json::utf8(*server);
    if (port)
        out["port"] = *port;
    if (protocol)
        out["protocol"] = json::utf8(*protocol);
    if (network)
        out["network"] = json::utf8(*network);
    // An empty log is stored like a missing one, so it reads back as nullopt, not as an empty
    // list.
    if (accessLog && !accessLog->isEmpty()) {
        Json items = Json::array();
        for (const Json& item : *accessLog)
            items.push_back(item);
        out["accessLog"] = std::move(items);
    }
    return out;
}

ConnectionHistoryEntry ConnectionHistoryEntry::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("a connection history entry is not an object"));
    ConnectionHistoryEntry e;
    std::optional<std::pair<QDateTime, int>> date;
    if (const Json* d = member(object, "date"))
        date = parseDate(textOf(*d));
    // One clock reading supplies both parts, so they belong to the same instant: 1765000000123456
    // µs splits into 1765000000123 ms and 456 µs.
    if (!date) {
        const qint64 us = Clock::nowUs();
        date = std::make_pair(QDateTime::fromMSecsSinceEpoch(us / 1000), int(us % 1000));
    }
    e.date = date->first;
    e.dateMicros = date->second;
    if (const Json* n = member(object, "node"))
        e.node = textOf(*n);
    e.uploadMb = realAt(object, "uploadMb");
    e.downloadMb = realAt(object, "downloadMb");
    e.durationSeconds = integerAt(object, "durationSeconds", std::numeric_limits<qint64>::min(),
                                  std::numeric_limits<qint64>::max())
                            .value_or(0);
    e.server = optionalText(object, "server");
    // The int limits make the cast below lossless; they don't check that the value is a usable
    // port number.
    if (auto p = integerAt(object, "port", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
        e.port = int(*p);
    e.protocol = optionalText(object, "protocol");
    e.network = optionalText(object, "network");
    if (const Json* log = member(object, "accessLog")) {
        if (!log->is_array())
            throw FormatError(QStringLiteral("\"accessLog\" is not an array"));
        QList<Json> items;
        for (const Json& item : *log) {
            if (!item.is_object())
                throw FormatError(QStringLiteral("an \"accessLog\" item is not an object"));
            items.append(item);
        }
        e.accessLog = std::move(items);
    }
    return e;
}

QString ConnectionHistoryEntry::dateText(const QDateTime& localTime, int micros)
{
    // The text names no zone and parseDate() reads such text as local time, so the value has to be
    // local before it is formatted.
    QString text = localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Padding to three digits keeps the place value: 123 ms and 7 µs give ".123007", where an
    // unpadded 7 would read back as 700 µs.
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return text;
}

std::optional<std::pair<QDateTime, int>> ConnectionHistoryEntry::parseDate(const QString& text)
{
    // Extended or basic form; date alone, or with hours, minutes, seconds and a fraction; optional zone.
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction, 8 the whole zone, and 9 to 11
    // the sign, hours and minutes of an offset.
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate day(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    // Right-padded or cut to six digits, so the number is always microseconds: ".5" gives 500000
    // and ".1234567" gives 123456.
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    const int micros = fraction.toInt();
    const QTime time(hour, minute, second, micros / 1000);
    // The pattern checks only digit counts; month 13 or hour 25 is refused here.
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    QDateTime result;
    if (m.captured(8).isEmpty()) {
        result = QDateTime(day, time, Qt::LocalTime);
    } else {
        int offsetSeconds = 0;
        // "Z" fills group 8 but not group 9, so the offset stays 0, which is UTC. "-05:30" gives
        // -(18000 + 1800) = -19800 seconds.
        if (!m.captured(9).isEmpty()) {
            offsetSeconds = m.captured(10).toInt() * 3600 + m.captured(11).toInt() * 60;
            if (m.captured(9) == QLatin1String("-"))
                offsetSeconds = -offsetSeconds;
        }
        result = QDateTime(day, time, QTimeZone(offsetSeconds)).toLocalTime();
    }
    if (!result.isValid())
        return std::nullopt;
    // The milliseconds are already in the time: of 123456, 123 went there and 456 is returned
    // beside it.
    return std::make_pair(result, micros % 1000);
}

bool ConnectionHistoryEntry::operator==(const ConnectionHistoryEntry& o) const
{
    // QDateTime compares instants to the millisecond, so dateMicros has to be compared as well.
    return date == o.date && dateMicros == o.dateMicros && node == o.node && uploadMb == o.uploadMb &&
           downloadMb == o.downloadMb && durationSeconds == o.durationSeconds && server == o.server &&
           port == o.port && protocol == o.protocol && network == o.network && accessLog == o.accessLog;
}
