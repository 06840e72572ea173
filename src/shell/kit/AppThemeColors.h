#pragma once

#include <QList>
#include <QtGlobal>

// The theme's extra values every screen takes its gradients, glass and status colours from. Gradients
// are their colour stops, evenly spaced along the top-left to bottom-right diagonal.
struct AppThemeColors {
    using Gradient = QList<quint32>;

    Gradient primaryGradient, accentGradient, backgroundGradient, glassGradient;
    quint32 glassFill = 0;
    QList<quint32> glassGradientColors;
    quint32 glassBorder = 0, glassHighlight = 0, divider = 0, textMuted = 0;
    quint32 successBackground = 0, successBorder = 0, successForeground = 0;
    quint32 warningBackground = 0, warningBorder = 0, warningForeground = 0;
    quint32 infoBackground = 0, infoBorder = 0, infoForeground = 0;
    quint32 accentBackground = 0, accentBorder = 0, accentForeground = 0;
    quint32 textSubtle = 0, surfaceMuted = 0, borderMuted = 0;

    static const AppThemeColors& light();
    static const AppThemeColors& dark();

    // The members a branding replaces; the other fourteen stay.
    struct BrandedValues {
        Gradient primaryGradient, accentGradient;
        quint32 accentBackground, accentBorder, accentForeground;
        quint32 successBackground, successBorder, successForeground;
        quint32 warningBackground, warningBorder, warningForeground;
    };
    AppThemeColors copyWith(const BrandedValues& v) const;

    // The step of a theme animation: gradients switch at the half-way point (never blended), every single
    // colour is interpolated. Without another extension, this one.
    AppThemeColors lerp(const AppThemeColors* other, double t) const;

    bool operator==(const AppThemeColors&) const = default;
};
