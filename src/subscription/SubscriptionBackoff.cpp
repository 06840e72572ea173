/*
 * Climbs one rung of the ladder per reported failure and stores the deadline that the class's
 * queries compare with the caller's clock; reset() forgets both.
 */
#include "subscription/SubscriptionBackoff.h"

#include <algorithm>
#include <array>

void SubscriptionBackoff::reset()
{
    m_kind = Kind::none;
    m_attempts = 0;
    m_untilMs.reset();
}

std::chrono::seconds SubscriptionBackoff::step(Kind kind, qint64 nowMs)
{
    static constexpr std::array<int, 4> transientWaits = {30, 60, 120, 300};
    static constexpr std::array<int, 3> rateLimitedWaits = {300, 900, 1800};
    if (m_kind != kind) {
        m_kind = kind;
        m_attempts = 0;
    }
    // The index stops at the last rung: a fifth transient failure in a row waits 300 s again.
    const int seconds = kind == Kind::rateLimited ? rateLimitedWaits[size_t(std::min(m_attempts, 2))]
                                                  : transientWaits[size_t(std::min(m_attempts, 3))];
    ++m_attempts;
    m_untilMs = nowMs + qint64(seconds) * 1000;
    return std::chrono::seconds(seconds);
}
