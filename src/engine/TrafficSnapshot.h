#pragma once

#include <map>

#include <QString>

#include "foundation/Json.h"

// Cumulative byte counters of one outbound tag.
struct TagTraffic {
    qint64 uploadBytes = 0;
    qint64 downloadBytes = 0;
    bool operator==(const TagTraffic&) const = default;
};

// One reading of the embedded daemon: its time in whole Unix seconds and the cumulative counters per
// outbound tag.
struct TrafficSnapshot {
    qint64 snapshotAt = 0;
    std::map<QString, TagTraffic> perTag;

    // Throws FormatError for a value that is not an object or a total that is not a number; per-tag
    // entries that are not objects are skipped.
    static TrafficSnapshot fromJson(const Json& value);
    // Throws FormatError for text that is not JSON, too.
    static TrafficSnapshot fromText(const QString& text);
};
