#pragma once

#include <optional>

#include <QString>

#include "foundation/Json.h"

// One latency probe's outcome as the core reports it. Only returnedMs is used further; the other
// fields travel with the result unchanged.
class LatencyProbeResult {
public:
    qint64 returnedMs = 0;
    qint64 coldMs = 0;
    std::optional<qint64> warmMs;
    std::optional<QString> target;
    std::optional<QString> targetLabel;
    bool usedFallbackTarget = false;
    bool usedColdFallback = false;

    // A result made from a plain millisecond value of ozm_ping.
    static LatencyProbeResult fromPlainMs(qint64 ms);

    // Absent for anything but an object with "ok": true and non-negative "returned_ms" / "cold_ms".
    // A text is parsed as JSON first. Throws std::invalid_argument when a millisecond field holds a text
    // that is not a decimal integer (the probe then falls back to ozm_ping).
    static std::optional<LatencyProbeResult> fromJson(const Json& value);
    static std::optional<LatencyProbeResult> fromJson(const QString& text);

    // {"ok": true, "returned_ms", "cold_ms", "warm_ms", "target", "target_label", "used_fallback_target",
    //  "used_cold_fallback"}, absent values as null.
    Json toJson() const;
};
