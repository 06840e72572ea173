/*
 * Reads a debug unlock reply leniently, field by field: what is absent or of an unexpected type
 * mostly leaves the default, and only a debug token that is neither null nor text throws.
 */
#include "backend/query/DebugAccessGrant.h"

#include <algorithm>

#include "foundation/Errors.h"

DebugAccessGrant DebugAccessGrant::fromReply(const Json& reply)
{
    DebugAccessGrant grant;
    if (const auto valid = reply.find("valid"); valid != reply.end())
        grant.valid = valid->is_boolean() && valid->get<bool>();
    if (const auto token = reply.find("debug_token"); token != reply.end() && !token->is_null()) {
        if (!token->is_string())
            throw FormatError(QStringLiteral("'debug_token' must be text"));
        grant.debugToken = json::qstr(token->get<std::string>());
    }
    qint64 seconds = 0;
    // The lifetime may be a number or text: 3600 and " 3600 " both give an hour, while 3600.5 or
    // "soon" fail to parse and count as 0.
    if (const auto expires = reply.find("expires_in"); expires != reply.end() && !expires->is_null()) {
        if (expires->is_number_integer()) {
            seconds = expires->get<qint64>();
        } else {
            const QString text = expires->is_string() ? json::qstr(expires->get<std::string>()) : json::qstr(expires->dump());
            bool ok = false;
            seconds = text.trimmed().toLongLong(&ok);
            if (!ok)
                seconds = 0;
        }
    }
    // Zero and negative lifetimes leave the field unset.
    if (seconds > 0)
        grant.expiresIn = std::chrono::seconds(seconds);
    // Clamped before narrowing to int: -2 becomes 0.
    if (const auto tries = reply.find("remaining_tries"); tries != reply.end() && tries->is_number_integer())
        grant.remainingTries = int(std::clamp<qint64>(tries->get<qint64>(), 0, 1'000'000));
    return grant;
}
