#pragma once

#include <chrono>
#include <optional>

#include <QColor>
#include <QObject>
#include <QTimer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "shell/kit/AppThemeColors.h"
#include "shell/kit/ColorScheme.h"

class QQmlEngine;
class QJSEngine;

#define VABRIX_THEME_COLOR(name) \
    Q_PROPERTY(QColor name READ name NOTIFY changed) \
public: \
    QColor name() const;

// The theme in force, as the views read it: the effective brightness (the settings' mode; "follow system"
// counts as light, since the toolkit cannot read the platform's choice), the colour scheme and theme
// extension of that brightness (branded when the palette has a branding) and the window title. A new
// theme is animated in: for 200 ms every colour moves linearly from what was shown to the new theme's
// (gradients switch half-way), and then the new theme's colours are shown exactly. One process-wide
// instance, also the QML singleton `Theme`.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool isLightTheme READ isLightTheme NOTIFY changed)
    Q_PROPERTY(QString appName READ appName NOTIFY changed)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QVariantList primaryGradient READ primaryGradient NOTIFY changed)
    Q_PROPERTY(QVariantList accentGradient READ accentGradient NOTIFY changed)
    Q_PROPERTY(QVariantList backgroundGradient READ backgroundGradient NOTIFY changed)
    Q_PROPERTY(QVariantList glassGradientColors READ glassGradientColors NOTIFY changed)
    VABRIX_THEME_COLOR(primary)
    VABRIX_THEME_COLOR(onPrimary)
    VABRIX_THEME_COLOR(primaryContainer)
    VABRIX_THEME_COLOR(onPrimaryContainer)
    VABRIX_THEME_COLOR(secondary)
    VABRIX_THEME_COLOR(tertiary)
    VABRIX_THEME_COLOR(error)
    VABRIX_THEME_COLOR(onError)
    VABRIX_THEME_COLOR(errorContainer)
    VABRIX_THEME_COLOR(onErrorContainer)
    VABRIX_THEME_COLOR(background)
    VABRIX_THEME_COLOR(onBackground)
    VABRIX_THEME_COLOR(surface)
    VABRIX_THEME_COLOR(onSurface)
    VABRIX_THEME_COLOR(surfaceVariant)
    VABRIX_THEME_COLOR(onSurfaceVariant)
    VABRIX_THEME_COLOR(outline)
    VABRIX_THEME_COLOR(outlineVariant)
    VABRIX_THEME_COLOR(glassFill)
    VABRIX_THEME_COLOR(glassBorder)
    VABRIX_THEME_COLOR(glassHighlight)
    VABRIX_THEME_COLOR(divider)
    VABRIX_THEME_COLOR(textMuted)
    VABRIX_THEME_COLOR(textSubtle)
    VABRIX_THEME_COLOR(successBackground)
    VABRIX_THEME_COLOR(successBorder)
    VABRIX_THEME_COLOR(successForeground)
    VABRIX_THEME_COLOR(warningBackground)
    VABRIX_THEME_COLOR(warningBorder)
    VABRIX_THEME_COLOR(warningForeground)
    VABRIX_THEME_COLOR(infoBackground)
    VABRIX_THEME_COLOR(infoBorder)
    VABRIX_THEME_COLOR(infoForeground)
    VABRIX_THEME_COLOR(accentBackground)
    VABRIX_THEME_COLOR(accentBorder)
    VABRIX_THEME_COLOR(accentForeground)
    VABRIX_THEME_COLOR(surfaceMuted)
    VABRIX_THEME_COLOR(borderMuted)
    // The page background, the hairline of glass surfaces and the main text colour.
    VABRIX_THEME_COLOR(scaffoldBackground)
    VABRIX_THEME_COLOR(overlayColor)
    VABRIX_THEME_COLOR(text)
    VABRIX_THEME_COLOR(textSecondary)

public:
    static constexpr std::chrono::milliseconds kAnimation{200};

    static Theme& instance();
    static Theme* create(QQmlEngine*, QJSEngine*);

    bool isLightTheme() const { return m_light; }
    QString appName() const { return m_appName; }
    QString fontFamily() const;
    QVariantList primaryGradient() const;
    QVariantList accentGradient() const;
    QVariantList backgroundGradient() const;
    QVariantList glassGradientColors() const;

    const ColorScheme& scheme() const { return m_scheme; }
    const AppThemeColors& colors() const { return m_colors; }

    // "light", "dark" or "system" (the platform's brightness, light where the platform does not tell).
    // Without animate the new colours are shown at once.
    void setMode(const QString& mode, bool animate = true);
    // The platform's brightness as it reports it now: true light, false dark, nullopt when it does not say.
    // Shown at once in "system" mode.
    void setSystemLight(std::optional<bool> light, bool animate = true);
    bool isAnimating() const { return m_frames.isActive(); }
    // Ends a running animation at its end.
    void settle();
    // The provider's app name, or none for the product's own.
    void setAppName(const std::optional<QString>& name);
    // Re-reads the palette for the current brightness.
    void refresh();

    Q_INVOKABLE QColor colorWithOpacity(const QColor& color, double x) const;
    Q_INVOKABLE bool isCompactWidth(double width) const;

signals:
    void changed();

private:
    // Everything a theme animation moves.
    struct Look {
        ColorScheme scheme;
        AppThemeColors colors;
        quint32 scaffoldBackground = 0, overlayColor = 0, text = 0, textSecondary = 0;
        Look lerp(const Look& other, double t) const;
        bool operator==(const Look&) const = default;
    };
    static Look lookFor(bool light);

    Theme();
    void show(Look target, bool animate);
    void step();

    bool m_light = false;
    QString m_mode = QStringLiteral("dark");
    std::optional<bool> m_systemLight;
    QString m_appName = QStringLiteral("Vabrix");
    Look m_shown;
    Look m_from;
    Look m_to;
    qint64 m_startedAtMs = 0;
    QTimer m_frames;
    // What the getters read; the shown look's members.
    const ColorScheme& m_scheme = m_shown.scheme;
    const AppThemeColors& m_colors = m_shown.colors;
};

#undef VABRIX_THEME_COLOR
