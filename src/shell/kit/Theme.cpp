/*
 * Holds three looks: the one on screen, the one an animation started from and the one it is
 * heading for. A change of mode, platform brightness or palette builds a target look and passes it
 * to show(), which either copies it at once or starts a timer whose ticks blend towards it. The
 * colour getters read the look on screen, so during an animation they answer blended colours, and
 * each tick emits changed() to make bindings read them again. isLightTheme switches at once, ahead
 * of the colours.
 */
#include "shell/kit/Theme.h"

#include <algorithm>
#include <cmath>

#include <QJSEngine>
#include <QQmlEngine>

#include "foundation/Clock.h"
#include "shell/kit/BrandingPalette.h"
#include "shell/kit/ColorMath.h"

namespace {
QColor c(quint32 argb) { return QColor::fromRgba(argb); }
QVariantList stops(const QList<quint32>& list)
{
    QVariantList out;
    for (quint32 v : list)
        out << QVariant::fromValue(c(v));
    return out;
}
}  // namespace

Theme& Theme::instance()
{
    static Theme* theme = new Theme();  // lives for the process; the QML engine never owns it
    return *theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*)
{
    // Keeps the QML engine's garbage collector from deleting an object that C++ goes on using.
    QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
    return &instance();
}

Theme::Theme()
{
    // About one frame of a 60 Hz display.
    m_frames.setInterval(16);
    connect(&m_frames, &QTimer::timeout, this, &Theme::step);
    connect(&BrandingPalette::instance(), &BrandingPalette::changed, this, &Theme::refresh);
    // Not animated, because the look on screen is still the default one, whose page and text
    // colours are all zero.
    show(lookFor(m_light), false);
}

Theme::Look Theme::lookFor(bool light)
{
    Look look;
    look.scheme = BrandingPalette::instance().schemeFor(light);
    look.colors = BrandingPalette::instance().colorsFor(light);
    // These four depend on brightness alone, not on the palette. They are ARGB: the dark overlay
    // 0x26FFFFFF is white at alpha 38 of 255.
    look.scaffoldBackground = light ? 0xFFF8F8FC : 0xFF0A0E1A;
    look.overlayColor = light ? 0x14000000 : 0x26FFFFFF;
    look.text = light ? 0xFF1A1A2E : 0xFFFFFFFF;
    look.textSecondary = light ? 0xFF4A4A6A : 0xFF9CA3AF;
    return look;
}

Theme::Look Theme::Look::lerp(const Look& other, double t) const
{
    Look out;
    out.scheme = scheme.lerp(other.scheme, t);
    out.colors = colors.lerp(&other.colors, t);
    out.scaffoldBackground = ColorMath::lerp(scaffoldBackground, other.scaffoldBackground, t);
    out.overlayColor = ColorMath::lerp(overlayColor, other.overlayColor, t);
    out.text = ColorMath::lerp(text, other.text, t);
    out.textSecondary = ColorMath::lerp(textSecondary, other.textSecondary, t);
    return out;
}

void Theme::setMode(const QString& mode, bool animate)
{
    // Stored before the early return below, since setSystemLight acts only if the stored mode is
    // "system". A name other than "dark" or "system" counts as light.
    m_mode = mode;
    const bool light = mode == QLatin1String("dark") ? false
                     : mode == QLatin1String("system") ? m_systemLight.value_or(true)
                                                        : true;
    // The brightness is already the target, so a running animation goes on undisturbed unless the
    // caller wants the colours at once.
    if (light == m_light && m_to.scheme.light == light) {
        if (!animate)
            settle();
        return;
    }
    m_light = light;
    show(lookFor(m_light), animate);
}

void Theme::setSystemLight(std::optional<bool> light, bool animate)
{
    // Remembered in every mode, so a later change to "system" starts from the right brightness.
    m_systemLight = light;
    if (m_mode == QLatin1String("system"))
        setMode(m_mode, animate);
}

void Theme::show(Look target, bool animate)
{
    // A target already shown or already being approached must not restart the animation, or
    // repeated calls would keep putting off its end.
    if (target == m_to && (m_frames.isActive() || m_shown == target))
        return;
    m_to = std::move(target);
    if (!animate || m_shown == m_to) {
        m_frames.stop();
        m_shown = m_to;
        emit changed();
        return;
    }
    // From what is on screen now, also when an earlier animation has not finished.
    m_from = m_shown;
    m_startedAtMs = Clock::nowMs();
    m_frames.start();
    // The first step runs now and not one interval later, so changed() announces a new
    // isLightTheme without delay.
    step();
}

void Theme::step()
{
    const double elapsed = double(Clock::nowMs() - m_startedAtMs);
    // Progress comes from the clock, not from counting ticks, so late ticks do not lengthen the
    // animation: 50 ms in, t is 0.25. The clamp also holds a negative elapsed time at the start.
    const double t = std::clamp(elapsed / double(kAnimation.count()), 0.0, 1.0);
    if (t >= 1.0) {
        m_frames.stop();
        // The target is copied, not blended, so that the shown look compares equal to it, which
        // show() relies on.
        m_shown = m_to;
    } else {
        m_shown = m_from.lerp(m_to, t);
    }
    emit changed();
}

void Theme::settle()
{
    if (!m_frames.isActive())
        return;
    m_frames.stop();
    m_shown = m_to;
    emit changed();
}

void Theme::setAppName(const std::optional<QString>& name)
{
    // Only a missing name gives the default; an empty one is kept as it is.
    const QString value = name ? *name : QStringLiteral("Vabrix");
    if (value == m_appName)
        return;
    m_appName = value;
    emit changed();
}

// Also runs whenever the palette reports a change; show() ignores it if the look comes out the
// same.
void Theme::refresh() { show(lookFor(m_light), true); }

QString Theme::fontFamily() const { return QStringLiteral("Noto Sans"); }
QVariantList Theme::primaryGradient() const { return stops(m_colors.primaryGradient); }
QVariantList Theme::accentGradient() const { return stops(m_colors.accentGradient); }
QVariantList Theme::backgroundGradient() const { return stops(m_colors.backgroundGradient); }
QVariantList Theme::glassGradientColors() const { return stops(m_colors.glassGradientColors); }

QColor Theme::colorWithOpacity(const QColor& color, double x) const
{
    return c(ColorMath::colorWithOpacity(color.rgba(), x));
}

// 599.5 is compact, 600 is not, and neither is NaN.
bool Theme::isCompactWidth(double width) const { return !std::isnan(width) && width < 600.0; }

// m_scheme and m_colors are references into m_shown, so assigning a new look to m_shown is enough
// to change what these getters answer.
#define S(name) QColor Theme::name() const { return c(m_scheme.name); }
#define X(name) QColor Theme::name() const { return c(m_colors.name); }
S(primary) S(onPrimary) S(primaryContainer) S(onPrimaryContainer) S(secondary) S(tertiary) S(error) S(onError)
S(errorContainer) S(onErrorContainer) S(background) S(onBackground) S(surface) S(onSurface) S(surfaceVariant)
S(onSurfaceVariant) S(outline) S(outlineVariant)
X(glassFill) X(glassBorder) X(glassHighlight) X(divider) X(textMuted) X(textSubtle) X(successBackground)
X(successBorder) X(successForeground) X(warningBackground) X(warningBorder) X(warningForeground) X(infoBackground)
X(infoBorder) X(infoForeground) X(accentBackground) X(accentBorder) X(accentForeground) X(surfaceMuted)
X(borderMuted)
#undef S
#undef X

QColor Theme::scaffoldBackground() const { return c(m_shown.scaffoldBackground); }
QColor Theme::overlayColor() const { return c(m_shown.overlayColor); }
QColor Theme::text() const { return c(m_shown.text); }
QColor Theme::textSecondary() const { return c(m_shown.textSecondary); }
