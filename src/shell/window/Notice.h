#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "foundation/Json.h"

// One announcement of the provider, as the shell preloads it and the announcements page shows it.
class Notice {
public:
    QString title;
    QString content;
    std::optional<QDateTime> createdAt;

    // Reads a normalised notice item; throws FormatError when "id" is present but not an integer.
    static Notice fromJson(const Json& item);
    bool operator==(const Notice& other) const = default;
};

// A reply's time value: seconds since the epoch (number or decimal text) or ISO 8601 text; nothing
// for anything else or a time past the year 9999.
std::optional<QDateTime> parseNoticeTime(const Json& value);
// At most seven whole days old (a time in the future counts as recent).
bool isRecentNotice(const std::optional<QDateTime>& time);
// "2026-03-07"; "" without a time.
QString formatDateYmd(const std::optional<QDateTime>& time);
