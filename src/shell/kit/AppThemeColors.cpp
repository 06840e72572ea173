/*
 * Holds the two built-in sets of gradient, glass and status colours and derives further sets from
 * them. One table gives each single colour its light and dark value, with the gradients written
 * out beside it; the two finished sets are built once and handed out by reference. A branded set
 * is a copy with eleven members replaced, and an animated one is mixed from two sets, the sources
 * staying as they were.
 */
#include "shell/kit/AppThemeColors.h"

#include <cmath>

#include "shell/kit/ColorMath.h"

namespace {
// Each single colour's light and dark value side by side, so the two themes cannot drift apart in their roles.
struct Role {
    // A pointer to member lets one loop fill whichever field the row names. A colour without a row
    // would keep the struct's default of 0, fully transparent, in both themes.
    quint32 AppThemeColors::*member;
    quint32 light, dark;
};

constexpr Role kRoles[] = {
    {&AppThemeColors::glassFill,         0xB3FFFFFF, 0x1AFFFFFF},
    {&AppThemeColors::glassBorder,       0x14000000, 0x26FFFFFF},
    {&AppThemeColors::glassHighlight,    0xD9FFFFFF, 0x1AFFFFFF},
    {&AppThemeColors::divider,           0x1A000000, 0x26FFFFFF},
    {&AppThemeColors::textMuted,         0xFF6B7280, 0xFFA8B0BC},
    {&AppThemeColors::successBackground, 0xFFD1FAE5, 0x1A10B981},
    {&AppThemeColors::successBorder,     0xFF6EE7B7, 0x4D10B981},
    {&AppThemeColors::successForeground, 0xFF059669, 0xFF34D399},
    {&AppThemeColors::warningBackground, 0xFFFEF3C7, 0x1AF59E0B},
    {&AppThemeColors::warningBorder,     0xFFFCD34D, 0x4DF59E0B},
    {&AppThemeColors::warningForeground, 0xFFD97706, 0xFFFBBF24},
    {&AppThemeColors::infoBackground,    0xFFCFFAFE, 0x1A06B6D4},
    {&AppThemeColors::infoBorder,        0xFF67E8F9, 0x4D06B6D4},
    {&AppThemeColors::infoForeground,    0xFF0891B2, 0xFF22D3EE},
    {&AppThemeColors::accentBackground,  0xFFF3E8FF, 0x1AA855F7},
    {&AppThemeColors::accentBorder,      0xFFD8B4FE, 0x4DA855F7},
    {&AppThemeColors::accentForeground,  0xFF7C3AED, 0xFFC084FC},
    {&AppThemeColors::textSubtle,        0xFF7A7A9A, 0xFFA8B0BC},
    {&AppThemeColors::surfaceMuted,      0xFFF3F4F6, 0x1AFFFFFF},
    {&AppThemeColors::borderMuted,       0xFFE5E7EB, 0x26FFFFFF},
};

AppThemeColors buildColors(bool light)
{
    AppThemeColors t;
    // The brand gradients are the same in both themes.
    t.primaryGradient = {0xFFA855F7, 0xFF06B6D4};
    t.accentGradient = {0xFFA855F7, 0xFFD946EF};
    t.backgroundGradient = light ? AppThemeColors::Gradient{0xFFF8F8FC, 0xFFF0F0F8, 0xFFE8E8F4}
                           : AppThemeColors::Gradient{0xFF0A0E1A, 0xFF0D1117, 0xFF0A0D12};
    t.glassGradient = light ? AppThemeColors::Gradient{0xCCFFFFFF, 0x99FFFFFF}
                      : AppThemeColors::Gradient{0x0DFFFFFF, 0x05FFFFFF};
    // The same as glassGradient in the light theme, but at least twice as opaque in the dark one:
    // alpha 26 to 13 out of 255, against 13 to 5.
    t.glassGradientColors = light ? AppThemeColors::Gradient{0xCCFFFFFF, 0x99FFFFFF}
                            : AppThemeColors::Gradient{0x1AFFFFFF, 0x0DFFFFFF};
    for (const Role& r : kRoles)
        t.*r.member = light ? r.light : r.dark;
    return t;
}
}  // namespace

const AppThemeColors& AppThemeColors::light()
{
    // Built on the first call; concurrent first calls wait for that one build, and the reference
    // stays valid until the program shuts down.
    static const AppThemeColors c = buildColors(true);
    return c;
}

const AppThemeColors& AppThemeColors::dark()
{
    static const AppThemeColors c = buildColors(false);
    return c;
}

AppThemeColors AppThemeColors::copyWith(const BrandedValues& v) const
{
    // Starting from a full copy keeps what a branding does not cover, such as the info and glass
    // colours, in the brightness of the set this is called on.
    AppThemeColors c = *this;
    c.primaryGradient = v.primaryGradient;
    c.accentGradient = v.accentGradient;
    c.accentBackground = v.accentBackground;
    c.accentBorder = v.accentBorder;
    c.accentForeground = v.accentForeground;
    c.successBackground = v.successBackground;
    c.successBorder = v.successBorder;
    c.successForeground = v.successForeground;
    c.warningBackground = v.warningBackground;
    c.warningBorder = v.warningBorder;
    c.warningForeground = v.warningForeground;
    return c;
}

AppThemeColors AppThemeColors::lerp(const AppThemeColors* other, double t) const
{
    if (!other)
        return *this;
    // "t < 0.5" is false for NaN, so a NaN fraction takes the other's gradients.
    const bool firstHalf = t < 0.5;
    AppThemeColors c = firstHalf ? *this : *other;
    // At t = 0.25, glassBorder going from 0x14000000 to 0x26FFFFFF has alpha 20 + 18 * 0.25 =
    // 24.5, cut to 24, and each other channel 63.75, cut to 63: 0x183F3F3F.
    auto mix = [&](quint32 AppThemeColors::*m) { c.*m = ColorMath::lerp(this->*m, other->*m, t); };
    // The list has to name each single colour: one left out would keep the value copied above and
    // jump at the half-way point instead of blending.
    for (auto m : {&AppThemeColors::glassFill, &AppThemeColors::glassBorder, &AppThemeColors::glassHighlight,
                   &AppThemeColors::divider, &AppThemeColors::textMuted, &AppThemeColors::successBackground,
                   &AppThemeColors::successBorder, &AppThemeColors::successForeground,
                   &AppThemeColors::warningBackground, &AppThemeColors::warningBorder,
                   &AppThemeColors::warningForeground, &AppThemeColors::infoBackground, &AppThemeColors::infoBorder,
                   &AppThemeColors::infoForeground, &AppThemeColors::accentBackground,
                   &AppThemeColors::accentBorder, &AppThemeColors::accentForeground, &AppThemeColors::textSubtle,
                   &AppThemeColors::surfaceMuted, &AppThemeColors::borderMuted})
        mix(m);
    return c;
}
