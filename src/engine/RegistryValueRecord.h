#pragma once

#include <optional>

#include <QString>

#include "foundation/Json.h"

// The state of one registry value as the registry tool printed it: whether it exists and, when it
// does, its type name ("REG_DWORD", "REG_SZ", ...) and its printed data, trimmed (a DWORD as 0x1).
// Stored inside the proxy state records as {"exists": true, "type": ..., "data": ...} or {"exists": false}.
struct RegistryValueRecord {
    bool exists = false;
    QString type;
    QString data;

    static RegistryValueRecord absent() { return {}; }
    static RegistryValueRecord value(QString type, QString data) { return {true, std::move(type), std::move(data)}; }

    Json toJson() const;
    // A stored record; "exists" must be exactly true for a present value, the other members are read
    // loosely (a missing type means REG_SZ when written back, a missing or non-text data is taken as text).
    static RegistryValueRecord fromJson(const Json& record);

    bool operator==(const RegistryValueRecord& other) const = default;
};
