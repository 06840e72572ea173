#pragma once

#include <functional>
#include <optional>

#include <QRectF>
#include <QString>

class PreferencesStore;
class QQuickWindow;

// The desktop window's rules: the saved rectangle (used only when all four values are there, finite,
// within kMaxCoordinate of the origin, and the size is at least 100 x 100), otherwise 1000 x 720 centred; minimum 800 x 600; the provider's name
// as the title; the icon beside the executable when there is one.
class DesktopWindow {
public:
    static constexpr int kDefaultWidth = 1000;
    static constexpr int kDefaultHeight = 720;
    // Far beyond any desktop, well inside what a pixel position holds.
    static constexpr double kMaxCoordinate = 1 << 24;

    static std::optional<QRectF> savedWindowRect(const PreferencesStore* prefs);
    static QString titleText();
    // Shows the window as nothing the user sees (at no opacity), where the saved rectangle puts it: its first
    // frame is built while the start-up continuation's steps run, so the steps before the window (the user
    // subscriptions' key derivation) do not hold that frame, and init() only has to reveal it.
    static void showHeld(QQuickWindow* window, const PreferencesStore* prefs);
    // Applies the options, moves, shows (revealing a held window) and focuses the window and sets its icon.
    static void init(QQuickWindow* window, const PreferencesStore* prefs);
    static QStringList iconCandidates(const QString& executableDir);
};
