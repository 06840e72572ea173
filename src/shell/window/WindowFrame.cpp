#include "shell/window/WindowFrame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

#include "foundation/Clock.h"
#include "foundation/PreferencesStore.h"

WindowFrame::WindowFrame(QWindow* window, Save save, QObject* parent)
    : QObject(parent), m_window(window), m_save(std::move(save))
{
    if (!m_save)
        m_save = [](const QRect& bounds) { saveToPreferences(PreferencesStore::instance(), bounds); };
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &WindowFrame::saveBounds);
    if (window) {
        for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
            connect(window, signal, this, &WindowFrame::scheduleBoundsSave);
        connect(window, &QObject::destroyed, &m_timer, &QTimer::stop);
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

void WindowFrame::saveToPreferences(PreferencesStore& prefs, const QRect& bounds)
{
    prefs.setDouble(QStringLiteral("settings_window_x"), bounds.x());
    prefs.setDouble(QStringLiteral("settings_window_y"), bounds.y());
    prefs.setDouble(QStringLiteral("settings_window_w"), bounds.width());
    prefs.setDouble(QStringLiteral("settings_window_h"), bounds.height());
}

void WindowFrame::scheduleBoundsSave() { m_timer.start(Timing::scaled(kSaveDelay)); }

void WindowFrame::flush()
{
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    saveBounds();
}

void WindowFrame::saveBounds()
{
    if (!m_window)
        return;
    m_save(m_window->geometry());
}
