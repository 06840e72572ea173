/*
 * Converts a user-added subscription between its stored JSON object and the struct. Reading
 * refuses a bad required field with an exception, while writing always emits the same six keys.
 */
#include "subscription/UserSubscription.h"

#include "foundation/Errors.h"

namespace {

// The key is passed in only so that the error can name the field that failed.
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
    out.id = json::requiredText(object, "id");
    out.url = json::requiredText(object, "url");
    out.addedAt = timestamp(json::requiredText(object, "addedAt"), "addedAt");
    // Optional members keep the struct's defaults when absent: an empty name, no update time and a
    // node count of 0.
    if (const auto name = json::textMember(object, "name"))
        out.name = *name;
    if (const auto text = json::textMember(object, "lastUpdatedAt"))
        out.lastUpdatedAt = timestamp(*text, "lastUpdatedAt");
    if (const auto count = json::integerMember(object, "nodeCount"))
        out.nodeCount = *count;
    return out;
}

Json UserSubscription::toJson() const
{
    Json out = Json::object();
    out["id"] = json::utf8(id);
    out["url"] = json::utf8(url);
    out["name"] = json::utf8(name);
    out["addedAt"] = json::utf8(isoText(addedAt));
    // A subscription never updated is written with an explicit null, not with the key left out.
    out["lastUpdatedAt"] = lastUpdatedAt ? Json(json::utf8(isoText(*lastUpdatedAt))) : Json(nullptr);
    out["nodeCount"] = nodeCount;
    return out;
}
