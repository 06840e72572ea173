/*
 * Turns the daemon's JSON reading into a snapshot: text is parsed first, then takes the same path
 * as ready JSON. A wrong outer shape or total throws, while a missing or mistyped counter or
 * timestamp just reads as 0.
 */
#include "engine/TrafficSnapshot.h"

#include <cmath>

#include "foundation/Errors.h"

namespace {
qint64 counter(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return 0;
    if (it->is_number_integer())
        return it->get<qint64>();
    // Fractions are cut toward zero, so 12.9 gives 12; NaN and infinities give 0 because
    // converting them to an integer is undefined.
    const double value = it->get<double>();
    return std::isfinite(value) ? qint64(std::trunc(value)) : 0;
}
}  // namespace

TrafficSnapshot TrafficSnapshot::fromJson(const Json& value)
{
    if (!value.is_object())
        throw FormatError(QString("TrafficSnapshot expected JSON object, got ") + value.type_name());
    // The totals are only type-checked, not stored; a missing one is accepted.
    for (const char* total : {"total_upload_bytes", "total_download_bytes"}) {
        const auto it = value.find(total);
        if (it != value.end() && !it->is_number())
            throw FormatError(QString(total) + " expected a number, got " + it->type_name());
    }
    TrafficSnapshot snapshot;
    snapshot.snapshotAt = counter(value, "snapshot_at_unix");
    const auto perTag = value.find("per_tag");
    if (perTag != value.end() && perTag->is_object()) {
        for (const auto& [tag, entry] : perTag->items()) {
            if (!entry.is_object())
                continue;
            snapshot.perTag[json::qstr(tag)] = {counter(entry, "upload_bytes"), counter(entry, "download_bytes")};
        }
    }
    return snapshot;
}

TrafficSnapshot TrafficSnapshot::fromText(const QString& text)
{
    const auto parsed = json::parse(text);
    if (!parsed)
        throw FormatError("TrafficSnapshot: not valid JSON");
    return fromJson(*parsed);
}
