/*
 * Supplies the built-in light and dark colour schemes and blends one scheme into another. A single
 * table of roles drives both jobs: building picks one of the two values in each row, while
 * blending uses the rows just to visit the fields of the two schemes it is given. The brightness
 * flag is no colour and has no row, so both paths set it separately.
 */
#include "shell/kit/ColorScheme.h"

#include "shell/kit/ColorMath.h"

namespace {
// Each role's light and dark value side by side, so the two themes cannot drift apart in their roles.
struct Role {
    // Names the field a row stands for. A new colour needs a row here; without one it would stay 0
    // in both built-in schemes and switch abruptly in an animation.
    quint32 ColorScheme::*member;
    quint32 light, dark;
};

// A constant expression, so the table is ready even if a scheme is requested while other static
// objects are still being initialised.
constexpr Role kRoles[] = {
    {&ColorScheme::primary,              0xFFA855F7, 0xFFA855F7},
    {&ColorScheme::onPrimary,            0xFFFFFFFF, 0xFFFFFFFF},
    {&ColorScheme::primaryContainer,     0xFFF3E8FF, 0x1AA855F7},
    {&ColorScheme::onPrimaryContainer,   0xFF6B21A8, 0xFFC084FC},
    {&ColorScheme::secondary,            0xFF06B6D4, 0xFF06B6D4},
    {&ColorScheme::onSecondary,          0xFFFFFFFF, 0xFFFFFFFF},
    {&ColorScheme::secondaryContainer,   0xFFE0F7FA, 0x1A06B6D4},
    {&ColorScheme::onSecondaryContainer, 0xFF006064, 0xFF22D3EE},
    {&ColorScheme::tertiary,             0xFFD946EF, 0xFFD946EF},
    {&ColorScheme::onTertiary,           0xFFFFFFFF, 0xFFFFFFFF},
    {&ColorScheme::tertiaryContainer,    0xFFFDE8FF, 0x1AD946EF},
    {&ColorScheme::onTertiaryContainer,  0xFF86198F, 0xFFF0ABFC},
    {&ColorScheme::error,                0xFFEF4444, 0xFFEF4444},
    {&ColorScheme::onError,              0xFFFFFFFF, 0xFFFFFFFF},
    {&ColorScheme::errorContainer,       0xFFFEE2E2, 0x1AEF4444},
    {&ColorScheme::onErrorContainer,     0xFF991B1B, 0xFFF87171},
    {&ColorScheme::background,           0xFFF8F8FC, 0xFF000000},
    {&ColorScheme::onBackground,         0xFF1A1A2E, 0xFFFFFFFF},
    {&ColorScheme::surface,              0xFFFFFFFF, 0xFF131824},
    {&ColorScheme::onSurface,            0xFF1A1A2E, 0xFFFFFFFF},
    {&ColorScheme::surfaceVariant,       0xFFF3F4F6, 0xFF1A1F2E},
    {&ColorScheme::onSurfaceVariant,     0xFF4A4A6A, 0xFF9CA3AF},
    {&ColorScheme::outline,              0xFFE5E7EB, 0x1AFFFFFF},
    {&ColorScheme::outlineVariant,       0xFFF3F4F6, 0x0DFFFFFF},
    {&ColorScheme::shadow,               0xFF000000, 0xFF000000},
    {&ColorScheme::scrim,                0xFF000000, 0xFF000000},
    {&ColorScheme::inverseSurface,       0xFF1A1A2E, 0xFFE8ECF2},
    {&ColorScheme::onInverseSurface,     0xFFFFFFFF, 0xFF131824},
};

ColorScheme buildScheme(bool light)
{
    ColorScheme s;
    s.light = light;
    for (const Role& r : kRoles)
        s.*r.member = light ? r.light : r.dark;
    return s;
}
}  // namespace

const ColorScheme& ColorScheme::defaultLightScheme()
{
    // Built once on first use and then shared; callers get a const reference and must copy it to
    // change a role.
    static const ColorScheme s = buildScheme(true);
    return s;
}

const ColorScheme& ColorScheme::defaultDarkScheme()
{
    static const ColorScheme s = buildScheme(false);
    return s;
}

ColorScheme ColorScheme::lerp(const ColorScheme& other, double t) const
{
    // The copy settles the brightness flag; the loop then overwrites the colours. At t = 0.5 the
    // flag already comes from the other scheme.
    ColorScheme out = t < 0.5 ? *this : other;
    // Half-way from 0xFFF3E8FF to 0x1AA855F7 the channels are 140.5, 205.5, 158.5 and 251, cut to
    // whole numbers: 0x8CCD9EFB.
    for (const Role& role : kRoles)
        out.*role.member = ColorMath::lerp(this->*role.member, other.*role.member, t);
    return out;
}
