/*
 * Keeps the last recording in a function-local slot that readers copy out; no lock guards it, so
 * calls from different threads must not overlap.
 */
#include "backend/query/MiddlewareAttemptStats.h"

#include "foundation/Clock.h"

namespace {
std::optional<MiddlewareAttemptStats>& slot()
{
    static std::optional<MiddlewareAttemptStats> value;
    return value;
}
}  // namespace

void MiddlewareAttemptStats::record(int totalEntries, int dnsFailures, int attemptedEntries)
{
    slot() = MiddlewareAttemptStats{totalEntries, dnsFailures, attemptedEntries, Clock::nowMs()};
}

std::optional<MiddlewareAttemptStats> MiddlewareAttemptStats::latest() { return slot(); }

std::optional<MiddlewareAttemptStats> MiddlewareAttemptStats::recent()
{
    const auto& value = slot();
    // At 59,999 ms old the value is still returned, at 60,000 it is not; it stays in the slot for
    // latest().
    if (!value || Clock::nowMs() - value->recordedAtMs >= kFreshFor.count())
        return std::nullopt;
    return value;
}

void MiddlewareAttemptStats::clear() { slot().reset(); }
