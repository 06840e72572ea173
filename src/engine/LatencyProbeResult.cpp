/*
 * Converts probe outcomes between JSON and LatencyProbeResult. Reading insists on a true "ok" and
 * two non-negative times but is lenient about the descriptive fields. toJson() writes the same
 * keys that fromJson() reads, so a result survives the round trip.
 */
#include "engine/LatencyProbeResult.h"

#include <cmath>
#include <stdexcept>

namespace {

std::optional<qint64> readMs(const Json& object, const char* key)
{
    // The key must be checked first, since operator[] on a const object requires it to exist.
    if (!object.contains(key))
        return std::nullopt;
    const Json& v = object[key];
    if (v.is_null())
        return std::nullopt;
    if (v.is_number_integer())
        return v.get<qint64>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d))
            throw std::invalid_argument(std::string(key) + " is not a finite number");
        // Fractions are cut toward zero: 12.9 gives 12, and -0.5 gives 0, which passes the later
        // sign check.
        return qint64(std::trunc(d));
    }
    // Booleans, arrays and objects are dumped to text and then rejected by the digit check. "+15"
    // gives 15, while "", "-", "12.5" and " 12" throw.
    const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    size_t pos = 0;
    const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
    if (text.size() == size_t(sign) || text.find_first_not_of("0123456789", sign ? 1 : 0) != std::string::npos)
        throw std::invalid_argument("FormatException: " + text);
    // A digit string too large for 64 bits makes stoll throw std::out_of_range.
    return qint64(std::stoll(text, &pos));
}

std::optional<QString> readText(const Json& object, const char* key)
{
    if (!object.contains(key) || object[key].is_null())
        return std::nullopt;
    const Json& v = object[key];
    return v.is_string() ? json::qstr(v.get<std::string>()) : json::qstr(v.dump());
}

bool readFlag(const Json& object, const char* key)
{
    if (!object.contains(key))
        return false;
    const Json& v = object[key];
    if (v.is_boolean())
        return v.get<bool>();
    // Text matches in any letter case, so "TRUE" is true; numbers, null and other text are false.
    return v.is_string() && QString::fromStdString(v.get<std::string>()).toLower() == QLatin1String("true");
}

}  // namespace

LatencyProbeResult LatencyProbeResult::fromPlainMs(qint64 ms)
{
    LatencyProbeResult r;
    r.returnedMs = ms;
    r.coldMs = ms;
    r.usedColdFallback = true;
    return r;
}

std::optional<LatencyProbeResult> LatencyProbeResult::fromJson(const QString& text)
{
    const std::optional<Json> parsed = json::parse(text);
    if (!parsed)
        return std::nullopt;
    return fromJson(*parsed);
}

std::optional<LatencyProbeResult> LatencyProbeResult::fromJson(const Json& value)
{
    // A JSON string may itself hold the encoded object, so its content is parsed and examined
    // again.
    if (value.is_string())
        return fromJson(json::qstr(value.get<std::string>()));
    if (!value.is_object())
        return std::nullopt;
    // Stricter than readFlag(): the text "true" does not count as success here.
    if (!value.contains("ok") || !value["ok"].is_boolean() || !value["ok"].get<bool>())
        return std::nullopt;
    const std::optional<qint64> returned = readMs(value, "returned_ms");
    // A missing "cold_ms" takes the returned time, but a null one stays absent and rejects the
    // whole result below.
    std::optional<qint64> cold = value.contains("cold_ms") ? readMs(value, "cold_ms") : returned;
    if (!returned || !cold || *returned < 0 || *cold < 0)
        return std::nullopt;
    LatencyProbeResult r;
    r.returnedMs = *returned;
    r.coldMs = *cold;
    // Optional, and its sign is not checked, yet malformed text here still throws and loses the
    // whole result.
    r.warmMs = readMs(value, "warm_ms");
    r.target = readText(value, "target");
    r.targetLabel = readText(value, "target_label");
    r.usedFallbackTarget = readFlag(value, "used_fallback_target");
    r.usedColdFallback = readFlag(value, "used_cold_fallback");
    return r;
}

Json LatencyProbeResult::toJson() const
{
    Json j = Json::object();
    j["ok"] = true;
    j["returned_ms"] = returnedMs;
    j["cold_ms"] = coldMs;
    // A default-constructed Json is null, which readMs() and readText() read back as absent.
    j["warm_ms"] = warmMs ? Json(*warmMs) : Json();
    j["target"] = target ? Json(json::utf8(*target)) : Json();
    j["target_label"] = targetLabel ? Json(json::utf8(*targetLabel)) : Json();
    j["used_fallback_target"] = usedFallbackTarget;
    j["used_cold_fallback"] = usedColdFallback;
    return j;
}
