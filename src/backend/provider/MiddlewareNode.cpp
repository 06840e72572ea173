/*
 * Counts a middleware node's failures and converts nodes to and from their stored JSON, with the
 * time helpers that API domain nodes share. A time is written through timeJson and
 * localDateTimeText and read back through storedfield::time and parseLocalDateTime, so both text
 * functions must agree on the format.
 */
#include "backend/provider/MiddlewareNode.h"

#include "foundation/Clock.h"
#include "foundation/Errors.h"

QString localDateTimeText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

std::optional<QDateTime> parseLocalDateTime(const QString& text)
{
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(text, Qt::ISODate);
    if (!parsed.isValid())
        return std::nullopt;
    // Text without a zone is taken as local time, so what localDateTimeText wrote keeps its clock
    // reading; text with a zone or offset is converted.
    return parsed.toLocalTime();
}

void MiddlewareNode::recordFailure()
{
    ++failCount;
    lastCheck = Clock::now();
    // A latency of 80 survives failures one and two and becomes -1 at the third. Later failures
    // keep the node unhealthy until a success resets the count.
    if (failCount >= kFailuresToUnhealthy) {
        isHealthy = false;
        latency = -1;
    }
}

Json MiddlewareNode::toJson() const
{
    Json out = Json::object();
    out["url"] = url.toStdString();
    out["latency"] = latency;
    out["last_check"] = storedfield::timeJson(lastCheck);
    out["is_healthy"] = isHealthy;
    out["fail_count"] = failCount;
    return out;
}

MiddlewareNode MiddlewareNode::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("middleware node is not an object"));
    MiddlewareNode node;
    node.url = json::requiredText(object, "url", "middleware node");
    node.latency = json::integerMember(object, "latency").value_or(node.latency);
    node.lastCheck = storedfield::time(object, "last_check");
    node.isHealthy = json::booleanMember(object, "is_healthy").value_or(node.isHealthy);
    node.failCount = json::integerMember(object, "fail_count").value_or(node.failCount);
    return node;
}

namespace storedfield {

std::optional<QDateTime> time(const Json& object, const char* key)
{
    const std::optional<QString> text = json::textMember(object, key);
    if (!text)
        return std::nullopt;
    std::optional<QDateTime> parsed = parseLocalDateTime(*text);
    if (!parsed)
        throw FormatError(QStringLiteral("'%1' is not a date-time text").arg(QLatin1String(key)));
    return parsed;
}

Json timeJson(const std::optional<QDateTime>& time)
{
    // An unset time is written as null, so the member is present in either case.
    return time ? Json(localDateTimeText(*time).toStdString()) : Json(nullptr);
}

}  // namespace storedfield
