/*
 * Turns a master key's identity and lifetime into JSON and back, so that KeyManager can save them
 * beside the key and later judge by expiry and source whether the stored key may be used.
 */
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
    info.keyId = json::requiredText(object, "key_id", "KeyInfo");
    const QString name = json::requiredText(object, "source", "KeyInfo");
    const auto value = enumFromName<KeySource>(name.toStdString());
    if (!value)
        throw FormatError("KeyInfo 'source' is unknown: " + name);
    info.source = *value;
    // Without a creation time the default 0 stays; expiry doesn't depend on it.
    if (const auto created = json::integerMember(object, "created_at", "KeyInfo"))
        info.createdAt = *created;
    if (const auto expires = json::integerMember(object, "expires_at", "KeyInfo"))
        info.expiresAt = *expires;
    return info;
}

bool KeyInfo::isExpired() const
{
    // The division drops the fraction: with expiresAt 100, the key still holds at 100.9 s and is
    // expired from 101.
    return expiresAt && *expiresAt < Clock::nowUs() / 1'000'000;
}
