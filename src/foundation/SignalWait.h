#pragma once

#include <chrono>
#include <coroutine>
#include <memory>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

// Awaits one emission of a signal, or a time limit, whichever comes first; `co_await` answers whether the
// signal came.
//
// The emission reaches the waiter through the event queue. The delivery is addressed to a small object the
// wait owns, never to the sender, and the wait's state is only reached through a weak handle: a signal
// already queued when the limit ends the wait, or when the waiting coroutine is dropped, finds nothing and
// does nothing. (Awaiting the sender's signal with a limit directly leaves such a queued delivery pointing
// into the finished wait.)
namespace signalwait {

namespace detail {

struct State {
    std::coroutine_handle<> handle;
    bool finished = false;
    bool fired = false;
    QMetaObject::Connection connection;
    QPointer<QObject> anchor;

    ~State()
    {
        QObject::disconnect(connection);
        if (anchor)
            anchor->deleteLater();
    }
};

inline void finish(const std::weak_ptr<State>& weak, bool fired)
{
    const auto state = weak.lock();
    if (!state || state->finished)
        return;
    state->finished = true;
    state->fired = fired;
    QObject::disconnect(state->connection);
    if (state->anchor) {
        for (auto* timer : state->anchor->findChildren<QTimer*>())
            timer->stop();
    }
    state->handle.resume();
}

}  // namespace detail

template <typename Sender, typename Signal>
class Awaiter {
public:
    Awaiter(Sender* sender, Signal signal, std::chrono::milliseconds limit)
        : m_sender(sender), m_signal(signal), m_limit(limit)
    {
    }
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    Awaiter(Awaiter&&) noexcept = default;

    bool await_ready() const noexcept { return m_sender.isNull(); }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_state = std::make_shared<detail::State>();
        m_state->handle = handle;
        auto* anchor = new QObject;
        m_state->anchor = anchor;
        const std::weak_ptr<detail::State> weak = m_state;
        m_state->connection = QObject::connect(
            m_sender.data(), m_signal, anchor, [weak](auto&&...) { detail::finish(weak, true); },
            Qt::QueuedConnection);
        if (m_limit.count() >= 0) {
            auto* timer = new QTimer(anchor);
            timer->setSingleShot(true);
            // A limit is never cut short: a coarse timer may fire up to a twentieth of it early, and the
            // caller, whose own deadline has not passed yet, would tell the wait's end from the limit's.
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, anchor, [weak] { detail::finish(weak, false); });
            timer->start(m_limit);
        }
    }

    bool await_resume() const noexcept { return m_state && m_state->fired; }

private:
    QPointer<Sender> m_sender;
    Signal m_signal;
    std::chrono::milliseconds m_limit;
    std::shared_ptr<detail::State> m_state;
};

}  // namespace signalwait

// `co_await signalWithin(latch, &AwaitLatch::fired, limit)`: true when the signal came within the limit.
// A sender that is already gone answers false at once.
template <typename Sender, typename Signal>
signalwait::Awaiter<Sender, Signal> signalWithin(Sender* sender, Signal signal, std::chrono::milliseconds limit)
{
    return signalwait::Awaiter<Sender, Signal>(sender, signal, limit);
}
