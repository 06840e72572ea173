#pragma once

#include <optional>

#include <QColor>
#include <QString>
#include <QtGlobal>

// Colour arithmetic of the theme on 32-bit ARGB values (0xAARRGGBB).
namespace ColorMath {

// Alpha replaced: x <= 1 is a fraction (x * 255, halves away from zero), x > 1 the alpha itself (rounded);
// clamped to 0..255. Red, green and blue stay.
quint32 colorWithOpacity(quint32 argb, double x);
// Each channel a + (b - a) * t, truncated toward zero and clamped to 0..255.
quint32 lerp(quint32 a, quint32 b, double t);
// Thirty per cent of the way to white.
quint32 lighter(quint32 argb);
// "#RRGGBB", "RRGGBB", "#AARRGGBB" and the short forms "#RGB" / "#ARGB" (each digit doubled).
// Absent, empty or not hexadecimal: none.
std::optional<quint32> parseHexColor(const std::optional<QString>& text);

inline QColor toQColor(quint32 argb) { return QColor::fromRgba(argb); }

}  // namespace ColorMath
