/*
 * Checks the shell's colour pipeline from its arithmetic up to what is on screen, and the root
 * locale's choice of language. Hex text becomes an ARGB number, a branding record becomes dark and
 * light palettes, and the theme blends from one palette to the other over time. Expected colours
 * are mostly computed with the same ColorMath functions, so the literal results in the first two
 * tests anchor the later ones. Theme and the palette it reads are process-wide instances, so the
 * animation test puts the brightness back when it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "shell/app/RootLocale.h"
#include "shell/kit/BrandingPalette.h"
#include "shell/kit/ColorMath.h"
#include "shell/kit/Theme.h"

using ColorMath::parseHexColor;

// Results are ARGB with the alpha in the top byte, and six digits get alpha FF with or without the
// #. A wrong digit, a wrong length, empty text and no text give no value instead of a default
// colour, which leaves the fallback to the caller.
TEST(ColorMath, ParsesHexColoursAndExpandsTheShortFormAsCss)
{
    struct Case { std::optional<QString> text; std::optional<quint32> expected; };
    const Case cases[] = {
        {QString("#A855F7"), 0xFFA855F7u},
        {QString("A855F7"), 0xFFA855F7u},
        {QString("#80A855F7"), 0x80A855F7u},   // eight digits carry their own alpha
        {QString("#abc"), 0xFFAABBCCu},        // CSS: each digit doubled, opaque
        {QString("#abcd"), 0xAABBCCDDu},       // #ARGB: the alpha first, as in the eight-digit form
        {QString("#8abc"), 0x88AABBCCu},
        {QString("#A855G7"), std::nullopt},
        {QString(""), std::nullopt},
        {std::nullopt, std::nullopt},
        {QString("#"), std::nullopt},
        {QString("#123456789"), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseHexColor(c.text), c.expected) << c.text.value_or("<none>").toStdString();
}

TEST(ColorMath, OpacityLerpAndLighter)
{
    // An opacity up to 1 is a fraction of 255 rounded to nearest: 0.5 gives 127.5, so 128 or 0x80.
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 0.5) >> 24, 0x80u);
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 1) >> 24, 0xFFu);
    // Above 1 the number is taken as the alpha byte itself, so 2 is almost transparent, not
    // opaque. 300 is capped at 255, and a negative opacity ends at 0.
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 2) >> 24, 0x02u);
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 300) >> 24, 0xFFu);
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, -0.2) >> 24, 0x00u);
    // 0.1 * 255 = 25.5 rounds up to 26, 0x1A, and the RGB part stays untouched.
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 0.1), 0x1A123456u);
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 0.15) >> 24, 0x26u);
    EXPECT_EQ(ColorMath::colorWithOpacity(0xFF123456, 0.3) >> 24, 0x4Du);
    // Each channel truncated toward zero.
    EXPECT_EQ(ColorMath::lerp(0xFF000000, 0xFFFFFFFF, 0.5), 0xFF7F7F7Fu);
    EXPECT_EQ(ColorMath::lighter(0xFFA855F7), ColorMath::lerp(0xFFA855F7, 0xFFFFFFFF, 0.3));
    // 0.3 * 255 = 76.5 is cut to 76, 0x4C, while colorWithOpacity rounds the same product up to
    // 0x4D. Sharing one rounding between the two functions would shift colours by one step.
    EXPECT_EQ(ColorMath::lighter(0xFF000000), 0xFF4C4C4Cu);
}

// A branding without colours still yields a full branded palette: the record's presence counts,
// and each missing colour takes its built-in default.
TEST(BrandingPalette, BuildsBrandedSchemesFromAnEmptyBranding)
{
    BrandingPalette palette;
    auto branding = std::make_shared<const AirportBranding>();
    palette.sync(branding);
    ASSERT_TRUE(palette.darkScheme());
    const ColorScheme& d = *palette.darkScheme();
    EXPECT_EQ(d.primary, 0xFFA855F7u);
    EXPECT_EQ(d.secondary, 0xFF06B6D4u);
    EXPECT_EQ(d.tertiary, 0xFF10B981u);
    EXPECT_EQ(d.error, 0xFFEF4444u);
    EXPECT_EQ(d.background, 0xFF0A0A0Fu);
    EXPECT_EQ(d.surfaceVariant, 0xFF12121Au);
    // The container is the primary colour at opacity 0.1, hence alpha 0x1A, and not a solid colour
    // of its own.
    EXPECT_EQ(d.primaryContainer, 0x1AA855F7u);
    EXPECT_EQ(d.outline, ColorMath::colorWithOpacity(0xFF9CA3AF, 0.3));
    const ColorScheme& l = *palette.lightScheme();
    EXPECT_EQ(l.onPrimaryContainer, ColorMath::lerp(0xFFA855F7, 0xFF000000, 0.3));
    EXPECT_EQ(l.errorContainer, 0xFFFEE2E2u);
    EXPECT_EQ(l.background, 0xFFFFFFFFu);
    const AppThemeColors& dc = *palette.darkColors();
    EXPECT_EQ(dc.primaryGradient, (QList<quint32>{0xFFA855F7, 0xFF06B6D4}));
    EXPECT_EQ(dc.accentGradient, (QList<quint32>{0xFFA855F7, 0xFF10B981}));
    EXPECT_EQ(dc.accentForeground, ColorMath::lighter(0xFFA855F7));
    // Tertiary at opacity 0.3: 76.5 rounds up to 77, 0x4D.
    EXPECT_EQ(dc.successBorder, 0x4D10B981u);
    // Members a branding does not touch keep their built-in values.
    EXPECT_EQ(dc.infoForeground, AppThemeColors::dark().infoForeground);
    EXPECT_EQ(dc.glassFill, AppThemeColors::dark().glassFill);
    EXPECT_EQ(palette.lightColors()->warningForeground, ColorMath::lerp(0xFFF59E0B, 0xFF000000, 0.2));
}

TEST(BrandingPalette, GradientStartFallsBackToThePrimaryAndShortFormsCount)
{
    BrandingPalette palette;
    auto b = std::make_shared<AirportBranding>();
    b->primaryColor = "#123456";
    b->secondaryColor = QString("#abc");
    palette.sync(b);
    // No gradient start is set here, so the primary colour takes its place, and the short #abc is
    // expanded to AABBCC on the way.
    EXPECT_EQ(palette.darkColors()->primaryGradient, (QList<quint32>{0xFF123456, 0xFFAABBCC}));
}

TEST(BrandingPalette, SyncRebuildsOnAnotherRecordOnlyAndClearsWithNone)
{
    BrandingPalette palette;
    int notified = 0;
    QObject::connect(&palette, &BrandingPalette::changed, [&] { ++notified; });
    auto record = std::make_shared<const AirportBranding>();
    palette.sync(record);
    // The same pointer again is no change, so nothing is rebuilt and no signal goes out. Records
    // are told apart by identity, not by contents, so a changed branding has to arrive as a new
    // record.
    palette.sync(record);
    EXPECT_EQ(notified, 1);
    palette.sync(std::make_shared<const AirportBranding>(*record));  // equal contents, another record
    EXPECT_EQ(notified, 2);
    palette.sync(nullptr);
    EXPECT_EQ(notified, 3);
    EXPECT_FALSE(palette.darkScheme());
    // With no branding the getters for a brightness still answer, now from the built-in palettes,
    // although darkScheme() itself is null. The argument means light: false asks for dark.
    EXPECT_EQ(palette.schemeFor(false), ColorScheme::defaultDarkScheme());
    EXPECT_EQ(palette.colorsFor(true), AppThemeColors::light());
}

TEST(AppThemeColors, LerpBlendsColoursAndSwitchesGradientsAtHalfWay)
{
    const AppThemeColors& a = AppThemeColors::light();
    const AppThemeColors& b = AppThemeColors::dark();
    // Without a target there is nothing to blend towards, so the start colours come back
    // unchanged.
    EXPECT_EQ(a.lerp(nullptr, 0.7), a);
    const AppThemeColors early = a.lerp(&b, 0.4);
    EXPECT_EQ(early.backgroundGradient, a.backgroundGradient);
    EXPECT_EQ(early.textMuted, ColorMath::lerp(a.textMuted, b.textMuted, 0.4));
    // Half-way already belongs to the target: 0.4 keeps the old gradient, 0.5 takes the new one.
    const AppThemeColors late = a.lerp(&b, 0.5);
    EXPECT_EQ(late.backgroundGradient, b.backgroundGradient);
    // NaN is not less than 0.5, so a NaN position lands on the target's gradient as well.
    EXPECT_EQ(a.lerp(&b, std::numeric_limits<double>::quiet_NaN()).glassGradientColors, b.glassGradientColors);
}

// A theme change moves every colour linearly over 200 ms from what was shown (gradients switch half-way),
// then shows the new theme's own colours exactly; a change made without animation shows them at once.
TEST(Theme, ANewThemeIsAnimatedInOver200MsAndThenShownExactly)
{
    FakeClock clock;
    Theme& theme = Theme::instance();
    // Kept for the last line, because later tests in this process see the same Theme object.
    const bool wasLight = theme.isLightTheme();
    theme.setMode(QStringLiteral("light"), false);
    ASSERT_FALSE(theme.isAnimating());
    const ColorScheme light = theme.scheme();
    const AppThemeColors lightColors = theme.colors();
    const QRgb lightText = theme.text().rgba();
    // If both schemes were equal, the waits below could not tell a new frame from an old one.
    ASSERT_NE(light, BrandingPalette::instance().schemeFor(false));

    theme.setMode(QStringLiteral("dark"));
    EXPECT_TRUE(theme.isAnimating());
    EXPECT_FALSE(theme.isLightTheme());  // the brightness itself is the new one at once
    EXPECT_EQ(theme.scheme().surface, light.surface) << "the first frame still shows the old colours";

    const ColorScheme dark = BrandingPalette::instance().schemeFor(false);
    const AppThemeColors darkColors = BrandingPalette::instance().colorsFor(false);
    clock.advanceMs(50);
    // Progress is read from the fake clock, but frames arrive through the event loop, so the test
    // waits for one. The clock stands still meanwhile, so a late frame still shows exactly 50 /
    // 200 = 0.25.
    ASSERT_TRUE(waitUntil([&] { return theme.scheme().surface != light.surface; }));
    EXPECT_EQ(theme.scheme().surface, ColorMath::lerp(light.surface, dark.surface, 0.25));
    EXPECT_EQ(theme.colors().glassFill, ColorMath::lerp(lightColors.glassFill, darkColors.glassFill, 0.25));
    EXPECT_EQ(theme.text().rgba(), ColorMath::lerp(lightText, 0xFFFFFFFF, 0.25));
    EXPECT_EQ(theme.colors().backgroundGradient, lightColors.backgroundGradient);
    EXPECT_TRUE(theme.isAnimating());

    clock.advanceMs(100);
    // The surface already differs from the light one, so the gradient's switch is what shows that
    // a frame past half-way has run. At 150 / 200 the blend is 0.75.
    ASSERT_TRUE(waitUntil([&] { return theme.colors().backgroundGradient == darkColors.backgroundGradient; }));
    EXPECT_EQ(theme.scheme().surface, ColorMath::lerp(light.surface, dark.surface, 0.75));

    clock.advanceMs(50);
    ASSERT_TRUE(waitUntil([&] { return !theme.isAnimating(); }));
    EXPECT_EQ(theme.scheme(), dark);
    EXPECT_EQ(theme.colors(), darkColors);
    EXPECT_EQ(theme.text().rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(theme.scaffoldBackground().rgba(), 0xFF0A0E1Au);

    // Without animation (the stored theme at start, a picture): the new colours at once.
    theme.setMode(QStringLiteral("light"), false);
    EXPECT_FALSE(theme.isAnimating());
    EXPECT_EQ(theme.scheme(), light);
    EXPECT_EQ(theme.colors(), lightColors);

    // A change back during an animation starts from what is on screen and still ends exactly.
    theme.setMode(QStringLiteral("dark"));
    clock.advanceMs(100);
    ASSERT_TRUE(waitUntil([&] { return theme.scheme().surface != light.surface; }));
    const quint32 halfway = theme.scheme().surface;
    theme.setMode(QStringLiteral("light"));
    // Turning back must not jump: the first frame equals the blend on screen, not the dark theme's
    // colour. The new animation then takes its own full 200 ms.
    EXPECT_EQ(theme.scheme().surface, halfway);
    clock.advanceMs(200);
    ASSERT_TRUE(waitUntil([&] { return !theme.isAnimating(); }));
    EXPECT_EQ(theme.scheme(), light);
    EXPECT_EQ(theme.colors(), lightColors);

    theme.setMode(wasLight ? QStringLiteral("light") : QStringLiteral("dark"), false);
}

TEST(RootLocale, ResolvesOnlyExactSupportedCodes)
{
    EXPECT_EQ(RootLocale::resolveLocale(QString("zh_TW"))->territory(), QLocale::Taiwan);
    EXPECT_EQ(RootLocale::resolveLocale(QString("de"))->language(), QLocale::German);
    // The separator and the case must match the supported code; a near miss gives no locale
    // instead of a guess.
    EXPECT_FALSE(RootLocale::resolveLocale(QString("zh-TW")));
    EXPECT_FALSE(RootLocale::resolveLocale(QString("EN")));
    EXPECT_FALSE(RootLocale::resolveLocale(QString("auto")));
    EXPECT_FALSE(RootLocale::resolveLocale(std::nullopt));
    // System languages are matched more loosely than the setting: ar-EG finds ar, and when nothing
    // in the list is supported the answer is en.
    EXPECT_EQ(RootLocale::effectiveCode(std::nullopt, {"ar-EG", "en-US"}), "ar");
    EXPECT_EQ(RootLocale::effectiveCode(QString("auto"), {"xx"}), "en");
    EXPECT_TRUE(RootLocale::isRightToLeft("ar"));
}
