/*
 * Turns an airport's branding into a light and a dark colour scheme plus the matching theme
 * extensions. The getters turn the branding's texts into colours with built-in fallbacks; sync
 * stores a new record, rebuild derives all four results from it, and only then is the change
 * announced, so listeners read finished values. Without a branding the results are cleared
 * together and the lookups return the built-in themes.
 */
#include "shell/kit/BrandingPalette.h"

#include "foundation/ServiceSlot.h"
#include "shell/kit/ColorMath.h"

using ColorMath::lerp;
using ColorMath::lighter;
using ColorMath::parseHexColor;
using ColorMath::colorWithOpacity;

namespace BrandingColors {
namespace {
// Takes the first source that parses; malformed text is passed over just like an absent one. With
// "purple" followed by "#0af" the result is 0xFF00AAFF.
quint32 first(std::initializer_list<std::optional<QString>> sources, quint32 fallback)
{
    for (const auto& s : sources)
        if (auto c = parseHexColor(s))
            return *c;
    return fallback;
}
}  // namespace

quint32 primaryColorValue(const AirportBranding& b) { return first({b.primaryColor}, 0xFFA855F7); }
quint32 secondaryColorValue(const AirportBranding& b) { return first({b.secondaryColor}, 0xFF06B6D4); }
quint32 accentColorValue(const AirportBranding& b) { return first({b.accentColor}, 0xFF10B981); }
// A gradient end without its own colour follows the brand colour before the built-in one, so a
// branding that sets just its primary colour still starts the gradient in it.
quint32 gradientStartValue(const AirportBranding& b) { return first({b.gradientStart, b.primaryColor}, 0xFFA855F7); }
quint32 gradientEndValue(const AirportBranding& b) { return first({b.gradientEnd, b.secondaryColor}, 0xFF06B6D4); }
quint32 surfaceColorValue(const AirportBranding& b) { return first({b.surfaceColor}, 0xFF0A0A0F); }
quint32 cardColorValue(const AirportBranding& b) { return first({b.cardColor}, 0xFF12121A); }
quint32 textPrimaryColorValue(const AirportBranding& b) { return first({b.textPrimaryColor}, 0xFFFFFFFF); }
quint32 textSecondaryColorValue(const AirportBranding& b) { return first({b.textSecondaryColor}, 0xFF9CA3AF); }
quint32 successColorValue(const AirportBranding& b) { return first({b.successColor}, 0xFF10B981); }
quint32 warningColorValue(const AirportBranding& b) { return first({b.warningColor}, 0xFFF59E0B); }
quint32 errorColorValue(const AirportBranding& b) { return first({b.errorColor}, 0xFFEF4444); }
}  // namespace BrandingColors

BrandingPalette& BrandingPalette::instance() { return ServiceSlot<BrandingPalette>::get(); }

void BrandingPalette::sync(BrandingPtr branding)
{
    // Two null pointers compare equal too, so clearing an already empty palette neither rebuilds
    // nor signals.
    if (branding == m_branding)
        return;
    m_branding = std::move(branding);
    rebuild();
    emit changed();
}

ColorScheme BrandingPalette::schemeFor(bool light) const
{
    const auto& s = light ? m_lightScheme : m_darkScheme;
    // Returned by value, so a scheme a caller holds is not altered by a later rebuild.
    if (m_branding && s)
        return *s;
    return light ? ColorScheme::defaultLightScheme() : ColorScheme::defaultDarkScheme();
}

AppThemeColors BrandingPalette::colorsFor(bool light) const
{
    const auto& c = light ? m_lightColors : m_darkColors;
    if (m_branding && c)
        return *c;
    return light ? AppThemeColors::light() : AppThemeColors::dark();
}

void BrandingPalette::rebuild()
{
    if (!m_branding) {
        m_lightScheme.reset();
        m_darkScheme.reset();
        m_lightColors.reset();
        m_darkColors.reset();
        return;
    }
    const AirportBranding& b = *m_branding;
    using namespace BrandingColors;
    // Each getter parses text, so the colours are resolved once here and both themes are derived
    // from the same values.
    const quint32 P = primaryColorValue(b), S = secondaryColorValue(b), A = accentColorValue(b), GS = gradientStartValue(b), GE = gradientEndValue(b);
    const quint32 SF = surfaceColorValue(b), CD = cardColorValue(b), TP = textPrimaryColorValue(b), TS = textSecondaryColorValue(b);
    const quint32 SU = successColorValue(b), W = warningColorValue(b), E = errorColorValue(b);
    constexpr quint32 white = 0xFFFFFFFF, black = 0xFF000000;

    ColorScheme d;
    d.light = false;
    // Containers are the colour at alpha 0.1 * 255 = 25.5, rounded to 26 (0x1A). Text on them is
    // 30% nearer white: 0xFFA855F7 becomes 0xFFC288F9. Alpha moves towards opaque as well if the
    // branding's colour is translucent.
    d.primary = P; d.onPrimary = white; d.primaryContainer = colorWithOpacity(P, 0.1); d.onPrimaryContainer = lighter(P);
    d.secondary = S; d.onSecondary = white; d.secondaryContainer = colorWithOpacity(S, 0.1); d.onSecondaryContainer = lighter(S);
    d.tertiary = A; d.onTertiary = white; d.tertiaryContainer = colorWithOpacity(A, 0.1); d.onTertiaryContainer = lighter(A);
    d.error = E; d.onError = white; d.errorContainer = colorWithOpacity(E, 0.1); d.onErrorContainer = lighter(E);
    d.background = SF; d.onBackground = TP; d.surface = SF; d.onSurface = TP;
    d.surfaceVariant = CD; d.onSurfaceVariant = TS; d.outline = colorWithOpacity(TS, 0.3); d.outlineVariant = colorWithOpacity(TS, 0.15);
    d.shadow = black; d.scrim = black; d.inverseSurface = 0xFFE8ECF2; d.onInverseSurface = SF;
    m_darkScheme = d;

    ColorScheme l;
    l.light = true;
    // On light containers the text goes 30% towards black instead: 0xFFA855F7 becomes 0xFF753BAC.
    // The black is opaque, so an opaque colour stays opaque.
    l.primary = P; l.onPrimary = white; l.primaryContainer = colorWithOpacity(P, 0.1); l.onPrimaryContainer = lerp(P, black, 0.3);
    l.secondary = S; l.onSecondary = white; l.secondaryContainer = colorWithOpacity(S, 0.1); l.onSecondaryContainer = lerp(S, black, 0.3);
    l.tertiary = A; l.onTertiary = white; l.tertiaryContainer = colorWithOpacity(A, 0.1); l.onTertiaryContainer = lerp(A, black, 0.3);
    l.error = E; l.onError = white; l.errorContainer = 0xFFFEE2E2; l.onErrorContainer = 0xFF991B1B;
    // The branding's surface, card and text colours shape the dark scheme alone; the light one
    // keeps these fixed neutrals, as it does the error container above.
    l.background = white; l.onBackground = 0xFF1A1A2E; l.surface = white; l.onSurface = 0xFF1A1A2E;
    l.surfaceVariant = 0xFFF3F4F6; l.onSurfaceVariant = 0xFF4A4A6A; l.outline = 0xFFE5E7EB; l.outlineVariant = 0xFFF3F4F6;
    l.shadow = black; l.scrim = black; l.inverseSurface = 0xFF1A1A2E; l.onInverseSurface = white;
    m_lightScheme = l;

    const AppThemeColors::Gradient primaryGradient{GS, GE};
    const AppThemeColors::Gradient accentGradient{P, A};
    // The values are matched by position: both gradients, then background, border and foreground
    // for accent, success and warning. All nine colours share one type, so swapped entries would
    // still compile. The accent trio comes from the primary colour P, not from A.
    m_darkColors = AppThemeColors::dark().copyWith({primaryGradient, accentGradient,
        colorWithOpacity(P, 0.1), colorWithOpacity(P, 0.3), lighter(P),
        colorWithOpacity(SU, 0.1), colorWithOpacity(SU, 0.3), SU,
        colorWithOpacity(W, 0.1), colorWithOpacity(W, 0.3), W});
    // Foregrounds are darkened by 20% to stand out on light surfaces: 0xFF10B981 becomes
    // 0xFF0C9467, where the dark theme uses the success colour unchanged.
    m_lightColors = AppThemeColors::light().copyWith({primaryGradient, accentGradient,
        colorWithOpacity(P, 0.1), colorWithOpacity(P, 0.3), lerp(P, black, 0.2),
        colorWithOpacity(SU, 0.1), colorWithOpacity(SU, 0.3), lerp(SU, black, 0.2),
        colorWithOpacity(W, 0.1), colorWithOpacity(W, 0.3), lerp(W, black, 0.2)});
}
