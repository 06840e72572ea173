/*
 * Keeps the platform's last brightness answer and calls the listener when a new reading differs
 * from it. The constructor takes the first reading and then installs an event filter on the
 * application. A theme or palette event leads to recheck, which reads again, compares and reports.
 */
#include "shell/window/SystemBrightness.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <qpa/qplatformtheme.h>
#include <private/qguiapplication_p.h>

#include "foundation/Log.h"

namespace {

// Hears the platform say that its theme changed: the windows get ThemeChange, the application a palette
// change that follows from it.
class ThemeEvents : public QObject {
public:
    explicit ThemeEvents(std::function<void()> onChange) : m_onChange(std::move(onChange)) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A filter on the application object also sees events sent to its windows, so one theme
        // change can arrive here several times; recheck drops the repeats because the answer is
        // then unchanged.
        const QEvent::Type t = event->type();
        if (t == QEvent::ThemeChange || t == QEvent::ApplicationPaletteChange)
            m_onChange();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onChange;
};

}  // namespace

std::optional<bool> SystemBrightness::fromAppearance(int appearance)
{
    switch (QPlatformTheme::Appearance(appearance)) {
    case QPlatformTheme::Appearance::Light: return true;
    case QPlatformTheme::Appearance::Dark: return false;
    default: return std::nullopt;
    }
}

std::optional<bool> SystemBrightness::platformLight()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return std::nullopt;
    const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    return theme ? fromAppearance(int(theme->appearance())) : std::nullopt;
}

SystemBrightness::SystemBrightness(Listener listener, Reader reader)
    : m_listener(std::move(listener)), m_reader(reader ? std::move(reader) : Reader(&SystemBrightness::platformLight))
{
    // The first reading is stored without telling the listener; the owner gets it from current().
    m_current = m_reader();
    m_filter = std::make_unique<ThemeEvents>([this] { recheck(); });
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(m_filter.get());
}

SystemBrightness::~SystemBrightness()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(m_filter.get());
}

void SystemBrightness::recheck()
{
    const std::optional<bool> now = m_reader();
    if (now == m_current)
        return;
    // Stored before the listener runs, so current() gives it the new value. The three answers are
    // distinct: going from light to no answer is a change too, and the listener then gets nullopt,
    // not false.
    m_current = now;
    Log::info("SystemBrightness", now ? (*now ? QStringLiteral("The platform is light now") : QStringLiteral("The platform is dark now"))
                                      : QStringLiteral("The platform no longer says its brightness"));
    if (m_listener)
        m_listener(now);
}
