#include "subscription/UserSubscription.h"

#include "foundation/Errors.h"

namespace {

QString requiredText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw FormatError(QStringLiteral("%1 is required and must be a text").arg(QLatin1String(key)));
    return json::qstr(it->get<std::string>());
}

QDateTime timestamp(const QString& text, const char* key)
{
    QDateTime value = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!value.isValid())
        throw FormatError(QStringLiteral("%1 is not an ISO-8601 timestamp: %2").arg(QLatin1String(key), text));
    return value;
}

QString isoText(const QDateTime& time) { return time.toString(Qt::ISODateWithMs); }

}  // namespace

UserSubscription UserSubscription::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError("user subscription is not an object");
    UserSubscription out;
    out.id = requiredText(object, "id");
    out.url = requiredText(object, "url");
    out.addedAt = timestamp(requiredText(object, "addedAt"), "addedAt");
    if (const auto it = object.find("name"); it != object.end() && !it->is_null()) {
        if (!it->is_string())
            throw FormatError("name must be a text");
        out.name = json::qstr(it->get<std::string>());
    }
    if (const auto it = object.find("lastUpdatedAt"); it != object.end() && !it->is_null()) {
        if (!it->is_string())
            throw FormatError("lastUpdatedAt must be a text");
        out.lastUpdatedAt = timestamp(json::qstr(it->get<std::string>()), "lastUpdatedAt");
    }
    if (const auto it = object.find("nodeCount"); it != object.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw FormatError("nodeCount must be an integer");
        out.nodeCount = it->get<qint64>();
    }
    return out;
}

Json UserSubscription::toJson() const
{
    Json out = Json::object();
    out["id"] = json::utf8(id);
    out["url"] = json::utf8(url);
    out["name"] = json::utf8(name);
    out["addedAt"] = json::utf8(isoText(addedAt));
    out["lastUpdatedAt"] = lastUpdatedAt ? Json(json::utf8(isoText(*lastUpdatedAt))) : Json(nullptr);
    out["nodeCount"] = nodeCount;
    return out;
}
