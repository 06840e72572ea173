#pragma once

#include <QtGlobal>

// The Material colour roles of one theme (ARGB values).
struct ColorScheme {
    bool light = true;
    quint32 primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
    quint32 secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
    quint32 tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
    quint32 error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
    quint32 background = 0, onBackground = 0, surface = 0, onSurface = 0;
    quint32 surfaceVariant = 0, onSurfaceVariant = 0, outline = 0, outlineVariant = 0;
    quint32 shadow = 0, scrim = 0, inverseSurface = 0, onInverseSurface = 0;

    static const ColorScheme& defaultLightScheme();
    static const ColorScheme& defaultDarkScheme();
    // A step of a theme animation towards another scheme: every role interpolated, the brightness
    // switching at the half-way point.
    ColorScheme lerp(const ColorScheme& other, double t) const;
    bool operator==(const ColorScheme&) const = default;
};
