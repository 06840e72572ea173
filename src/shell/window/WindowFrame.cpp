#include "shell/window/WindowFrame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"

WindowFrame::WindowFrame(QWindow* window, Save save, QObject* parent)
    : QObject(parent), m_window(window), m_save(std::move(save))
{
    if (!m_save)
        m_save = [](const QRect& bounds) {
            // The quit waits for the save still under way.
            DetachedTasks::start(saveWindowBounds(PreferencesStore::instance(), bounds), "WindowFrame");
        };
    m_boundsSaveTimer.setSingleShot(true);
    connect(&m_boundsSaveTimer, &QTimer::timeout, this, &WindowFrame::saveBounds);
    if (window) {
        for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
            connect(window, signal, this, &WindowFrame::scheduleBoundsSave);
        connect(window, &QObject::destroyed, &m_boundsSaveTimer, &QTimer::stop);
    }
    // The application's quit closes every window before it ends the loop, and a refused close cancels it:
    // an application-wide filter sees the quit (and the window's own events), so the window is closed for
    // good first and the quit goes on.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
    else if (window)
        window->installEventFilter(this);
}

bool WindowFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        if (m_window && m_window->handle()) {
            m_applicationQuitting = true;
            m_window->close();
            m_applicationQuitting = false;
        }
        return false;
    }
    if (event->type() == QEvent::Close && watched == m_window && !m_applicationQuitting && m_hidesOnClose
        && m_hidesOnClose()) {
        event->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

namespace {
// Not a coroutine: g++ 12 mishandles braced lists inside one.
std::vector<std::pair<QString, std::optional<Json>>> boundsChanges(const QRect& bounds)
{
    return {{QStringLiteral("settings_window_x"), Json(double(bounds.x()))},
            {QStringLiteral("settings_window_y"), Json(double(bounds.y()))},
            {QStringLiteral("settings_window_w"), Json(double(bounds.width()))},
            {QStringLiteral("settings_window_h"), Json(double(bounds.height()))}};
}
}  // namespace

QCoro::Task<bool> WindowFrame::saveWindowBounds(PreferencesStore& prefs, QRect bounds)
{
    // One save for the four: half a place on disk would open the window somewhere it never was.
    const bool stored = co_await changePreferencesInWorker(prefs, boundsChanges(bounds));
    if (!stored)
        Log::info("WindowFrame", "the window's place could not be stored; the one stored before stays");
    co_return stored;
}

void WindowFrame::scheduleBoundsSave() { m_boundsSaveTimer.start(Timing::scaled(kSaveDelay)); }

void WindowFrame::flush()
{
    if (!m_boundsSaveTimer.isActive())
        return;
    m_boundsSaveTimer.stop();
    saveBounds();
}

void WindowFrame::saveBounds()
{
    if (!m_window)
        return;
    m_save(m_window->geometry());
}
