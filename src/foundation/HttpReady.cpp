#include "foundation/HttpReady.h"

#include <memory>

#include "foundation/OneShotWait.h"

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
    auto latch = std::make_shared<OneShotLatch>();
    connect(this, &HttpReady::completed, latch.get(), [l = latch.get()] { l->fire(); });
    latch->arm(limit);
    co_await latch->wait();
    co_return m_outcome;
}
