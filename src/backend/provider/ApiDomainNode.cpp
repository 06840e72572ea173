#include "backend/provider/ApiDomainNode.h"

#include "backend/provider/MiddlewareNode.h"
#include "foundation/Errors.h"

namespace {

Json timeJson(const std::optional<QDateTime>& time)
{
    return time ? Json(localDateTimeText(*time).toStdString()) : Json(nullptr);
}

std::optional<QDateTime> readTime(const Json& object, const char* key)
{
    if (!object.contains(key) || object[key].is_null())
        return std::nullopt;
    if (!object[key].is_string())
        throw FormatError(QStringLiteral("\"%1\" is not a date-time text").arg(key));
    auto time = parseLocalDateTime(QString::fromStdString(object[key].get<std::string>()));
    if (!time)
        throw FormatError(QStringLiteral("\"%1\" is not a date-time text").arg(key));
    return time;
}

}  // namespace

Json ApiDomainNode::toJson() const
{
    Json out = Json::object();
    out["domain"] = domain.toStdString();
    out["latency"] = latency;
    out["is_healthy"] = isHealthy;
    out["fail_count"] = failCount;
    out["last_check"] = timeJson(lastCheck);
    out["last_success"] = timeJson(lastSuccess);
    return out;
}

ApiDomainNode ApiDomainNode::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("API domain node is not an object"));
    auto present = [&](const char* key) { return object.contains(key) && !object[key].is_null(); };
    if (!present("domain") || !object["domain"].is_string())
        throw FormatError(QStringLiteral("API domain node without a text \"domain\""));
    ApiDomainNode node;
    node.domain = QString::fromStdString(object["domain"].get<std::string>());
    if (present("latency")) {
        if (!object["latency"].is_number_integer())
            throw FormatError(QStringLiteral("\"latency\" is not an integer"));
        node.latency = object["latency"].get<qint64>();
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
    node.lastCheck = readTime(object, "last_check");
    node.lastSuccess = readTime(object, "last_success");
    return node;
}
