#pragma once

#include <optional>

#include <QString>

#include "foundation/Enums.h"
#include "foundation/Json.h"

// Identity and lifetime of the master key the key manager holds.
struct KeyInfo {
    QString keyId;
    KeySource source = KeySource::local;
    qint64 createdAt = 0;               // Unix seconds
    std::optional<qint64> expiresAt;    // Unix seconds; none never expires

    // {"key_id", "source", "created_at", "expires_at" (null when none)}.
    Json toJson() const;
    // FormatError for a missing key id, an unknown source name or a member of the wrong type.
    static KeyInfo fromJson(const Json& object);

    // Expired only once the current Unix second is past expiresAt.
    bool isExpired() const;
};
