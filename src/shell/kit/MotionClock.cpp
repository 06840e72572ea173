/*
 * Moves a phase on by elapsed time, from a timer that runs while the motion can be seen. The live
 * flag, the item's visibility, the window's signals and a move to another window lead to update(),
 * the one place that starts or stops the timer; its timeouts call step().
 */
#include "shell/kit/MotionClock.h"

#include <algorithm>
#include <cmath>

#include <QQuickWindow>

MotionClock::MotionClock(QQuickItem* parent) : QQuickItem(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    // Whole milliseconds: a rate of 15 gives 66. The clamp in setRate keeps the divisor from being
    // zero.
    m_timer.setInterval(1000 / m_rate);
    connect(&m_timer, &QTimer::timeout, this, &MotionClock::step);
    connect(this, &QQuickItem::visibleChanged, this, &MotionClock::update);
}

void MotionClock::setPeriod(int ms)
{
    // At least 1, because step() divides by the period.
    ms = std::max(1, ms);
    if (ms == m_period)
        return;
    m_period = ms;
    emit periodChanged();
}

void MotionClock::setRate(int perSecond)
{
    perSecond = std::clamp(perSecond, 1, 60);
    if (perSecond == m_rate)
        return;
    m_rate = perSecond;
    m_timer.setInterval(1000 / m_rate);
    emit rateChanged();
}

void MotionClock::setLive(bool live)
{
    if (live == m_live)
        return;
    m_live = live;
    emit liveChanged();
    update();
}

bool MotionClock::windowShowsMotion(const QWindow* window)
{
    if (!window || !window->isVisible() || !window->isActive())
        return false;
    const QWindow::Visibility v = window->visibility();
    return v != QWindow::Hidden && v != QWindow::Minimized;
}

void MotionClock::itemChange(ItemChange change, const ItemChangeData& data)
{
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange)
        watch(data.window);
}

void MotionClock::watch(QQuickWindow* window)
{
    for (const auto& c : std::as_const(m_watching))
        disconnect(c);
    // The old window's connections go first, or its signals would still reach this clock after a
    // move. A null window leaves none and stops the timer through update().
    m_watching.clear();
    m_window = window;
    if (window) {
        m_watching << connect(window, &QWindow::activeChanged, this, &MotionClock::update)
                   << connect(window, &QWindow::visibilityChanged, this, &MotionClock::update)
                   << connect(window, &QWindow::visibleChanged, this, &MotionClock::update);
    }
    update();
}

void MotionClock::update()
{
    const bool run = m_live && isVisible() && windowShowsMotion(m_window);
    // Several signals can report one change of the window; an unchanged state neither restarts the
    // elapsed time nor signals again.
    if (run == m_timer.isActive())
        return;
    if (run) {
        // From where it stood: the time it was stopped does not count.
        m_since.start();
        m_timer.start();
    } else {
        m_timer.stop();
    }
    emit runningChanged();
}

void MotionClock::step()
{
    // By the time that passed, not by the steps: a late step on a busy machine moves as far as it should.
    const qint64 elapsed = m_since.restart();
    // The remainder keeps the phase below 1 even after a long delay: 0.9 plus 6000 ms of a 30000
    // ms period is 1.1, which becomes 0.1.
    m_phase = std::fmod(m_phase + double(elapsed) / m_period, 1.0);
    emit phaseChanged();
}
