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
    return parsed.toLocalTime();
}

void MiddlewareNode::recordFailure()
{
    ++failCount;
    lastCheck = Clock::now();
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
    out["last_check"] = lastCheck ? Json(localDateTimeText(*lastCheck).toStdString()) : Json(nullptr);
    out["is_healthy"] = isHealthy;
    out["fail_count"] = failCount;
    return out;
}

MiddlewareNode MiddlewareNode::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("middleware node is not an object"));
    auto present = [&](const char* key) { return object.contains(key) && !object[key].is_null(); };
    if (!present("url") || !object["url"].is_string())
        throw FormatError(QStringLiteral("middleware node without a text \"url\""));
    MiddlewareNode node;
    node.url = QString::fromStdString(object["url"].get<std::string>());
    if (present("latency")) {
        if (!object["latency"].is_number_integer())
            throw FormatError(QStringLiteral("\"latency\" is not an integer"));
        node.latency = object["latency"].get<qint64>();
    }
    if (present("last_check")) {
        if (!object["last_check"].is_string())
            throw FormatError(QStringLiteral("\"last_check\" is not a date-time text"));
        auto time = parseLocalDateTime(QString::fromStdString(object["last_check"].get<std::string>()));
        if (!time)
            throw FormatError(QStringLiteral("\"last_check\" is not a date-time text"));
        node.lastCheck = time;
    }
    if (present("is_healthy")) {
        if (!object["is_healthy"].is_boolean())
            throw FormatError(QStringLiteral("\"is_healthy\" is not a boolean"));
        node.isHealthy = object["is_healthy"].get<bool>();
    }
    if (present("fail_count")) {
        if (!object["fail_count"].is_number_integer())
            throw FormatError(QStringLiteral("\"fail_count\" is not an integer"));
        node.failCount = object["fail_count"].get<qint64>();
    }
    return node;
}
