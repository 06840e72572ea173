#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

class QWindow;

// The one clock of the decorative motion (drifting glows, rising particles, an idle bob): `phase` runs from
// 0 to 1 once every `period` milliseconds, stepped at most `rate` times a second. A soft glow that crosses a
// window in many seconds looks the same at a few steps a second as at the display's rate, and each step
// repaints everything under it, so the rate is the item's own choice.
// The clock runs only while someone can see it move: while `live` (the screen's own condition), the item
// is visible, and its window is shown, not minimised and the active window. It holds its phase while it
// is stopped and goes on from there, so a glow stands where it was when the window comes back.
// Nothing the user started (a progress ring, a connect) runs on it.
class MotionClock : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY periodChanged)
    Q_PROPERTY(int rate READ rate WRITE setRate NOTIFY rateChanged)
    Q_PROPERTY(bool live READ live WRITE setLive NOTIFY liveChanged)
    Q_PROPERTY(qreal phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
public:
    explicit MotionClock(QQuickItem* parent = nullptr);

    int period() const { return m_period; }
    void setPeriod(int ms);
    int rate() const { return m_rate; }
    void setRate(int perSecond);
    bool live() const { return m_live; }
    void setLive(bool live);
    qreal phase() const { return m_phase; }
    bool running() const { return m_timer.isActive(); }

    // Whether a window lets its decorative motion run: shown, not minimised, the active window.
    static bool windowShowsMotion(const QWindow* window);

signals:
    void periodChanged();
    void rateChanged();
    void liveChanged();
    void phaseChanged();
    void runningChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void watch(QQuickWindow* window);
    void update();
    void step();

    int m_period = 30000;
    int m_rate = 15;
    bool m_live = true;
    qreal m_phase = 0;
    QTimer m_timer;
    QElapsedTimer m_since;  // since the last step
    QPointer<QQuickWindow> m_window;
    QList<QMetaObject::Connection> m_watching;
};
