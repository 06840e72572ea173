#include "shell/kit/Theme.h"

#include <cmath>

#include <QJSEngine>
#include <QQmlEngine>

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
    QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
    return &instance();
}

Theme::Theme()
{
    connect(&BrandingPalette::instance(), &BrandingPalette::changed, this, &Theme::refresh);
    refresh();
}

void Theme::setMode(const QString& mode)
{
    const bool light = mode != QLatin1String("dark");
    if (light == m_light && m_scheme.light == light)
        return;
    m_light = light;
    refresh();
}

void Theme::setAppName(const std::optional<QString>& name)
{
    const QString value = name ? *name : QStringLiteral("Vabrix");
    if (value == m_appName)
        return;
    m_appName = value;
    emit changed();
}

void Theme::refresh()
{
    m_scheme = BrandingPalette::instance().schemeFor(m_light);
    m_colors = BrandingPalette::instance().colorsFor(m_light);
    emit changed();
}

QString Theme::fontFamily() const { return QStringLiteral("Noto Sans"); }
QVariantList Theme::primaryGradient() const { return stops(m_colors.primaryGradient); }
QVariantList Theme::accentGradient() const { return stops(m_colors.accentGradient); }
QVariantList Theme::backgroundGradient() const { return stops(m_colors.backgroundGradient); }
QVariantList Theme::glassGradientColors() const { return stops(m_colors.glassGradientColors); }

QColor Theme::withOpacity(const QColor& color, double x) const
{
    return c(ColorMath::withOpacity(color.rgba(), x));
}

bool Theme::isCompactWidth(double width) const { return !std::isnan(width) && width < 600.0; }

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

QColor Theme::scaffoldBackground() const { return c(m_light ? 0xFFF8F8FC : 0xFF0A0E1A); }
QColor Theme::overlay() const { return c(m_light ? 0x14000000 : 0x26FFFFFF); }
QColor Theme::text() const { return c(m_light ? 0xFF1A1A2E : 0xFFFFFFFF); }
QColor Theme::textSecondary() const { return c(m_light ? 0xFF4A4A6A : 0xFF9CA3AF); }
