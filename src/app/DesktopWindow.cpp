/*
 * Brings up the main window in two stages. The first shows it fully transparent at its final
 * place, and the second sets title, place and icon, makes it opaque and asks for activation. Both
 * stages take the geometry from the same saved preferences, with a centred default size when these
 * are missing or unusable. The second stage repeats the placement, so it does not depend on the
 * first having run.
 */
#include "app/DesktopWindow.h"

#include <cmath>

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QScreen>

#include "backend/provider/AirportService.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"

std::optional<QRectF> DesktopWindow::savedWindowRect(const PreferencesStore* prefs)
{
    if (!prefs)
        return std::nullopt;
    const auto x = prefs->getDouble("settings_window_x");
    const auto y = prefs->getDouble("settings_window_y");
    const auto w = prefs->getDouble("settings_window_w");
    const auto h = prefs->getDouble("settings_window_h");
    // The four values count only together; one missing key drops the whole rectangle.
    if (!x || !y || !w || !h)
        return std::nullopt;
    // The window is placed in whole pixels: a value that is not finite, or beyond what a pixel position
    // can hold, has no such pixel (converting it would be undefined), and the saved rectangle is dropped.
    const auto wholePixel = [](double v) { return std::isfinite(v) && std::abs(v) <= kMaxCoordinate; };
    // Position may be negative, as on a screen left of the primary one, but a width of 99.5 is
    // rejected by the lower bound of 100.
    if (!wholePixel(*x) || !wholePixel(*y) || !wholePixel(*w) || !wholePixel(*h) || *w < 100 || *h < 100)
        return std::nullopt;
    return QRectF(*x, *y, *w, *h);
}

QString DesktopWindow::titleText()
{
    const auto& config = AirportService::instance().current();
    if (config && !config->branding.appName.isEmpty())
        return config->branding.appName;
    return QStringLiteral("Vabrix");
}

QStringList DesktopWindow::iconCandidates(const QString& executableDir)
{
    // Order matters, since the first existing file wins: the path beside the executable, then one
    // relative to the working directory.
    return {executableDir + QStringLiteral("/data/assets/icons/app_icon.ico"), QStringLiteral("assets/icons/app_icon.ico")};
}

namespace {
void place(QQuickWindow* window, const std::optional<QRectF>& saved)
{
    if (saved) {
        // Fractions are cut, so a saved width of 1000.9 becomes 1000; the casts rely on the range
        // check in savedWindowRect.
        window->resize(int(saved->width()), int(saved->height()));
        window->setPosition(int(saved->x()), int(saved->y()));
    } else {
        window->resize(DesktopWindow::kDefaultWidth, DesktopWindow::kDefaultHeight);
        if (QScreen* screen = window->screen()) {
            const QRect area = screen->availableGeometry();
            // The area's own origin is added because a second screen or a panel can make it start
            // away from 0,0.
            window->setPosition(area.x() + (area.width() - DesktopWindow::kDefaultWidth) / 2,
                                area.y() + (area.height() - DesktopWindow::kDefaultHeight) / 2);
        }
    }
}
}  // namespace

void DesktopWindow::showHeld(QQuickWindow* window, const PreferencesStore* prefs)
{
    if (!window)
        return;
    // Must come before show(), or the window would be seen before init() reveals it.
    window->setOpacity(0);
    window->setMinimumSize(QSize(800, 600));
    window->setColor(Qt::transparent);
    place(window, savedWindowRect(prefs));
    window->show();
}

void DesktopWindow::init(QQuickWindow* window, const PreferencesStore* prefs)
{
    if (!window)
        throw std::runtime_error("no root window");
    const std::optional<QRectF> saved = savedWindowRect(prefs);
    window->setTitle(titleText());
    window->setMinimumSize(QSize(800, 600));
    window->setColor(Qt::transparent);
    place(window, saved);
    // Opaque only after placing, so a move or resize is not seen on a held window.
    window->setOpacity(1);
    if (window->windowStates() & Qt::WindowMinimized)
        window->showNormal();
    else
        window->show();
    window->requestActivate();
    for (const QString& path : iconCandidates(QCoreApplication::applicationDirPath()))
        if (QFileInfo::exists(path)) {
            window->setIcon(QIcon(path));
            break;
        }
}
