#include "foundation/HttpReady.h"

#include <QCoroSignal>

#include "foundation/ServiceSlot.h"

HttpReady& HttpReady::instance() { return ServiceSlot<HttpReady>::get(); }

bool HttpReady::complete(HttpReadyOutcome outcome)
{
    if (m_outcome)
        return false;
    m_outcome = outcome;
    emit completed(outcome);
    return true;
}

QCoro::Task<std::optional<HttpReadyOutcome>> HttpReady::wait(std::chrono::milliseconds limit)
{
    if (m_outcome)
        co_return m_outcome;
    // The signal fires once per process, so one awaiter per waiter is safe.
    co_await qCoro(this, &HttpReady::completed, limit);
    co_return m_outcome;
}
