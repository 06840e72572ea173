/*
 * Scales a node's measured latency for display, asking the installed source for the multiplier on
 * each call.
 */
#include "engine/LatencyDisplay.h"

#include <algorithm>
#include <cmath>

#include "subscription/ServerNode.h"

namespace {
std::function<std::optional<double>()>& multiplierSource()
{
    static std::function<std::optional<double>()> source;
    return source;
}

double currentMultiplier()
{
    const auto& source = multiplierSource();
    if (!source)
        return 1.0;
    const std::optional<double> m = source();
    return (m && std::isfinite(*m) && *m > 0) ? *m : 1.0;
}
}  // namespace

void setLatencyMultiplierSource(std::function<std::optional<double>()> source) { multiplierSource() = std::move(source); }

std::optional<int> displayLatencyOf(const ServerNode& node)
{
    if (!node.latencyMs)
        return std::nullopt;
    // Scaling and clamping would turn a failure such as -1 into a valid-looking 1.
    if (*node.latencyMs < 0)
        return node.latencyMs;
    const double scaled = std::round(double(*node.latencyMs) * currentMultiplier());  // std::round: halves away from zero
    // 5 ms at 0.05 rounds to 0 and becomes 1; the upper bound keeps the int conversion in range.
    const double clamped = std::clamp(scaled, 1.0, double(std::numeric_limits<int>::max()));
    return int(clamped);
}
