#include "shell/kit/AppThemeColors.h"

#include <cmath>

#include "shell/kit/ColorMath.h"

const AppThemeColors& AppThemeColors::light()
{
    static const AppThemeColors c = [] {
        AppThemeColors t;
        t.primaryGradient = {0xFFA855F7, 0xFF06B6D4};
        t.accentGradient = {0xFFA855F7, 0xFFD946EF};
        t.backgroundGradient = {0xFFF8F8FC, 0xFFF0F0F8, 0xFFE8E8F4};
        t.glassGradient = {0xCCFFFFFF, 0x99FFFFFF};
        t.glassFill = 0xB3FFFFFF;
        t.glassGradientColors = {0xCCFFFFFF, 0x99FFFFFF};
        t.glassBorder = 0x14000000;
        t.glassHighlight = 0xD9FFFFFF;
        t.divider = 0x1A000000;
        t.textMuted = 0xFF6B7280;
        t.successBackground = 0xFFD1FAE5; t.successBorder = 0xFF6EE7B7; t.successForeground = 0xFF059669;
        t.warningBackground = 0xFFFEF3C7; t.warningBorder = 0xFFFCD34D; t.warningForeground = 0xFFD97706;
        t.infoBackground = 0xFFCFFAFE; t.infoBorder = 0xFF67E8F9; t.infoForeground = 0xFF0891B2;
        t.accentBackground = 0xFFF3E8FF; t.accentBorder = 0xFFD8B4FE; t.accentForeground = 0xFF7C3AED;
        t.textSubtle = 0xFF7A7A9A; t.surfaceMuted = 0xFFF3F4F6; t.borderMuted = 0xFFE5E7EB;
        return t;
    }();
    return c;
}

const AppThemeColors& AppThemeColors::dark()
{
    static const AppThemeColors c = [] {
        AppThemeColors t;
        t.primaryGradient = {0xFFA855F7, 0xFF06B6D4};
        t.accentGradient = {0xFFA855F7, 0xFFD946EF};
        t.backgroundGradient = {0xFF0A0E1A, 0xFF0D1117, 0xFF0A0D12};
        t.glassGradient = {0x0DFFFFFF, 0x05FFFFFF};
        t.glassFill = 0x1AFFFFFF;
        t.glassGradientColors = {0x1AFFFFFF, 0x0DFFFFFF};
        t.glassBorder = 0x26FFFFFF;
        t.glassHighlight = 0x1AFFFFFF;
        t.divider = 0x26FFFFFF;
        t.textMuted = 0xFFA8B0BC;
        t.successBackground = 0x1A10B981; t.successBorder = 0x4D10B981; t.successForeground = 0xFF34D399;
        t.warningBackground = 0x1AF59E0B; t.warningBorder = 0x4DF59E0B; t.warningForeground = 0xFFFBBF24;
        t.infoBackground = 0x1A06B6D4; t.infoBorder = 0x4D06B6D4; t.infoForeground = 0xFF22D3EE;
        t.accentBackground = 0x1AA855F7; t.accentBorder = 0x4DA855F7; t.accentForeground = 0xFFC084FC;
        t.textSubtle = 0xFFA8B0BC; t.surfaceMuted = 0x1AFFFFFF; t.borderMuted = 0x26FFFFFF;
        return t;
    }();
    return c;
}

AppThemeColors AppThemeColors::copyWith(const BrandedValues& v) const
{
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
    auto mix = [&](quint32 AppThemeColors::*m) { c.*m = ColorMath::lerp(this->*m, other->*m, t); };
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
