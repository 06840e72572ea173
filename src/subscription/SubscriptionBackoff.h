#pragma once

#include <chrono>
#include <optional>

#include <QtGlobal>

// How long the subscription download holds off after failures: a ladder of waits per kind of failure
// (transient: 30, 60, 120, 300 s; rate limited: 300, 900, 1800 s). A change of kind restarts the ladder.
class SubscriptionBackoff {
public:
    enum class Kind { none, rateLimited, transient };

    Kind kind() const { return m_kind; }
    int attempts() const { return m_attempts; }
    std::optional<qint64> untilMs() const { return m_untilMs; }

    bool isActive(qint64 nowMs) const { return m_untilMs && nowMs < *m_untilMs; }
    qint64 remainingMs(qint64 nowMs) const { return m_untilMs ? std::max<qint64>(0, *m_untilMs - nowMs) : 0; }
    // Remaining whole seconds (rounded down), and the same but at least 1, as the messages name them.
    qint64 remainingSeconds(qint64 nowMs) const { return remainingMs(nowMs) / 1000; }
    qint64 remainingSecondsAtLeastOne(qint64 nowMs) const { return std::max<qint64>(1, remainingSeconds(nowMs)); }

    void reset();
    // Starts or continues the ladder of a kind (transient or rateLimited); answers the wait chosen.
    std::chrono::seconds step(Kind kind, qint64 nowMs);

private:
    Kind m_kind = Kind::none;
    int m_attempts = 0;
    std::optional<qint64> m_untilMs;
};
