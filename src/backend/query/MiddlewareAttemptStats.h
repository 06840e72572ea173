#pragma once

#include <chrono>
#include <optional>

#include <QtGlobal>

// What the last failed query learned about the middleware candidates; the sign-in screen's error
// explanations read it while it is young. One process-wide value, replaced at each recording.
struct MiddlewareAttemptStats {
    int totalEntries = 0;      // candidates in the list
    int dnsFailures = 0;
    int attemptedEntries = 0;  // transport failures counted
    qint64 recordedAtMs = 0;   // Clock::nowMs() at recording

    static constexpr std::chrono::milliseconds kFreshFor{60'000};

    static void record(int totalEntries, int dnsFailures, int attemptedEntries);
    static std::optional<MiddlewareAttemptStats> latest();
    // The latest value while younger than kFreshFor, else none.
    static std::optional<MiddlewareAttemptStats> recent();
    static void clear();
};
