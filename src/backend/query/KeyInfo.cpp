#include "backend/query/KeyInfo.h"

#include "foundation/Clock.h"
#include "foundation/Errors.h"

Json KeyInfo::toJson() const
{
    Json out = Json::object();
    out["key_id"] = json::utf8(keyId);
    out["source"] = json::utf8(valueName(source));
    out["created_at"] = createdAt;
    out["expires_at"] = expiresAt ? Json(*expiresAt) : Json(nullptr);
    return out;
}

KeyInfo KeyInfo::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError("KeyInfo is not an object");
    KeyInfo info;
    const auto id = object.find("key_id");
    if (id == object.end() || !id->is_string())
        throw FormatError("KeyInfo.key_id must be text");
    info.keyId = json::qstr(id->get<std::string>());
    const auto source = object.find("source");
    if (source == object.end() || !source->is_string())
        throw FormatError("KeyInfo.source must be text");
    const std::string name = source->get<std::string>();
    const auto value = enumFromName<KeySource>(name);
    if (!value)
        throw FormatError("KeyInfo.source is unknown: " + json::qstr(name));
    info.source = *value;
    const auto created = object.find("created_at");
    if (created != object.end() && !created->is_null()) {
        if (!created->is_number_integer())
            throw FormatError("KeyInfo.created_at must be an integer");
        info.createdAt = created->get<qint64>();
    }
    const auto expires = object.find("expires_at");
    if (expires != object.end() && !expires->is_null()) {
        if (!expires->is_number_integer())
            throw FormatError("KeyInfo.expires_at must be an integer");
        info.expiresAt = expires->get<qint64>();
    }
    return info;
}

bool KeyInfo::isExpired() const
{
    return expiresAt && *expiresAt < Clock::nowUs() / 1'000'000;
}
