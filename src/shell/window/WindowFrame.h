#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <QCoroTask>

class PreferencesStore;
class QWindow;

// Remembers where the signed-in window is and how large it is: every move or resize restarts a short
// wait, and only the last position of a burst is stored (as "settings_window_x", "_y", "_w", "_h", read
// back at start). The wait stops when the window or this object goes away.
class WindowFrame : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kSaveDelay{300};
    using Save = std::function<void(const QRect& bounds)>;

    // save: where the bounds go; the default writes the four doubles into the preferences store.
    explicit WindowFrame(QWindow* window, Save save = {}, QObject* parent = nullptr);

    // On a worker (the save is a synced write); answers whether the four reached the disk.
    static QCoro::Task<bool> saveWindowBounds(PreferencesStore& prefs, QRect bounds);
    bool isSavePending() const { return m_boundsSaveTimer.isActive(); }
    // The window manager's move and resize events.
    void scheduleBoundsSave();
    // Stores a save still waiting now (the quit: the wait would not run out before the process ends).
    void flush();
    // Asked on each close request of the window: true hides the window instead (to the tray, which brings
    // it back); false, or no rule, lets it close. A close that the application's quit makes is never
    // asked: the quit ends the application whoever called it.
    void setHideOnClose(std::function<bool()> hides) { m_hidesOnClose = std::move(hides); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveBounds();

    QPointer<QWindow> m_window;
    Save m_save;
    QTimer m_boundsSaveTimer;
    std::function<bool()> m_hidesOnClose;
    bool m_applicationQuitting = false;
};
