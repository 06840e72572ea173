#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "foundation/Json.h"

// One known middleware base URL with its last health result. Owned (shared) by MiddlewareManager's list.
struct MiddlewareNode {
    static constexpr qint64 kFailuresToUnhealthy = 3;

    QString url;
    qint64 latency = -1;                 // ms; -1 = not measured or unhealthy
    std::optional<QDateTime> lastCheck;  // local time
    bool isHealthy = true;
    qint64 failCount = 0;

    // One failure in a row more; the third makes the node unhealthy and forgets its latency.
    void recordFailure();

    // Stored form: "url", "latency", "last_check", "is_healthy", "fail_count". fromJson throws FormatError
    // when "url" is missing or not text, or another member has the wrong type.
    Json toJson() const;
    static MiddlewareNode fromJson(const Json& object);
};

// ISO-8601 local date-time with milliseconds and no zone ("2025-12-06T10:15:30.123"), and back.
QString localDateTimeText(const QDateTime& time);
std::optional<QDateTime> parseLocalDateTime(const QString& text);

// A time member of the stored health lists beside json's strict readers: written as localDateTimeText, or null;
// absent or null reads as none, anything else unreadable throws FormatError.
namespace storedfield {
std::optional<QDateTime> time(const Json& object, const char* key);
Json timeJson(const std::optional<QDateTime>& time);
}  // namespace storedfield
