#include "shell/kit/ColorMath.h"

#include <algorithm>
#include <cmath>

namespace {

int channel(quint32 argb, int shift) { return int((argb >> shift) & 0xFF); }

int clampByte(double v)
{
    if (std::isnan(v))
        return 0;
    return int(std::clamp(v, 0.0, 255.0));
}

}  // namespace

namespace ColorMath {

quint32 colorWithOpacity(quint32 argb, double x)
{
    const double raw = x <= 1.0 ? x * 255.0 : x;
    const int alpha = clampByte(std::round(raw));  // std::round: halves away from zero
    return (quint32(alpha) << 24) | (argb & 0x00FFFFFFu);
}

quint32 lerp(quint32 a, quint32 b, double t)
{
    quint32 out = 0;
    for (int shift : {24, 16, 8, 0}) {
        const double ca = channel(a, shift);
        const double cb = channel(b, shift);
        out |= quint32(clampByte(std::trunc(ca + (cb - ca) * t))) << shift;
    }
    return out;
}

quint32 lighter(quint32 argb) { return lerp(argb, 0xFFFFFFFFu, 0.3); }

std::optional<quint32> parseHexColor(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    QString digits = *text;
    digits.remove(QLatin1Char('#'));
    // A three- or four-digit short form has each digit doubled; the four-digit form (#ARGB) reads its alpha
    // first, as the eight-digit form (#AARRGGBB) does, so one branding colour cannot mean two things.
    if (digits.size() == 3 || digits.size() == 4) {
        QString expanded;
        for (QChar c : digits)
            expanded += QString(2, c);
        digits = expanded;
    }
    if (digits.size() == 6)
        digits.prepend(QStringLiteral("FF"));
    if (digits.isEmpty() || digits.size() > 8)
        return std::nullopt;
    for (QChar c : digits)
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return std::nullopt;
    bool ok = false;
    const quint32 value = digits.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return value;
}

}  // namespace ColorMath
