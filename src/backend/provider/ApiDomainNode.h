#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "foundation/Json.h"

// One API domain of the provider with its last probe result. Owned (shared) by ApiDomainManager's list.
struct ApiDomainNode {
    QString domain;                        // base URL with scheme, no trailing "/"
    qint64 latency = -1;                   // ms; -1 = not measured or failed
    bool isHealthy = true;
    qint64 failCount = 0;
    std::optional<QDateTime> lastCheck;    // local time
    std::optional<QDateTime> lastSuccess;  // carried through the stored state only

    // Stored form: "domain", "latency", "is_healthy", "fail_count", "last_check", "last_success".
    // fromJson throws FormatError for a missing or non-text "domain" or a member of the wrong type.
    Json toJson() const;
    static ApiDomainNode fromJson(const Json& object);
};
