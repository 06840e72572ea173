#pragma once

#include <functional>
#include <optional>

class ServerNode;

// The latency the screens show for a node: absent when none was measured, a failure (negative) as is,
// otherwise scaled by the provider's latency multiplier, rounded half away from zero, at least 1.
std::optional<int> displayLatencyOf(const ServerNode& node);

// Where the provider's latency multiplier comes from (the current airport configuration's features).
// Absent, not finite or not above 0 counts as 1. An empty function restores "no configuration".
void setLatencyMultiplierSource(std::function<std::optional<double>()> source);
