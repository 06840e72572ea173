/*
 * Drives the path from the platform's light or dark report to the shared Theme, with the platform
 * replaced by a value the test sets. The fixture's follow() builds a SystemBrightness from two
 * functions: one that reads that value, and one that records each report and passes it on to
 * Theme. A ThemeChange event sent to a window makes it read again. Theme belongs to the whole
 * process, so its state has to be put back after each test.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>
#include <qpa/qplatformtheme.h>

#include "shell/kit/Theme.h"
#include "shell/window/SystemBrightness.h"

namespace {

// The theme is the process's own: each test leaves it as it found it.
struct SystemThemeFixture : ::testing::Test {
    // Read while the fixture is built, before the test body changes the mode, so TearDown can
    // restore it.
    bool wasLight = Theme::instance().isLightTheme();
    std::optional<bool> platform;  // what the injected platform reports
    // Holds only what came through the callback; the starting value that follow() sets is not in
    // it, so its size counts changes.
    QList<std::optional<bool>> heard;

    void TearDown() override
    {
        // Without this the last injected brightness would stay in the shared Theme for the next
        // test.
        Theme::instance().setSystemLight(std::nullopt, false);
        Theme::instance().setMode(wasLight ? QStringLiteral("light") : QStringLiteral("dark"), false);
    }
    // The callbacks capture the fixture, so the returned object must not outlive it; the tests
    // keep it in a local.
    std::unique_ptr<SystemBrightness> follow()
    {
        auto b = std::make_unique<SystemBrightness>(
            [this](std::optional<bool> light) {
                heard << light;
                Theme::instance().setSystemLight(light, false);
            },
            [this] { return platform; });
        // The starting brightness is handed over here because the callback reports changes only.
        Theme::instance().setSystemLight(b->current(), false);
        return b;
    }
    // What the platform does when its theme switches: every window hears of it.
    static void platformSwitches(QWindow& window)
    {
        // sendEvent delivers before it returns, so the checks can follow directly without running
        // an event loop.
        QEvent change(QEvent::ThemeChange);
        QCoreApplication::sendEvent(&window, &change);
    }
};

}  // namespace

TEST_F(SystemThemeFixture, SystemShowsThePlatformsBrightnessAndSwitchesWithIt)
{
    QWindow window;
    struct Case {
        std::optional<bool> platform;
        bool shownLight;
    };
    // The last case shows that a platform reporting nothing counts as light.
    const Case cases[] = {{false, false}, {true, true}, {std::nullopt, true}};
    for (const Case& start : cases) {
        SCOPED_TRACE(start.platform ? (*start.platform ? "light platform" : "dark platform") : "silent platform");
        platform = start.platform;
        heard.clear();
        auto brightness = follow();
        Theme::instance().setMode(QStringLiteral("system"), false);
        EXPECT_EQ(Theme::instance().isLightTheme(), start.shownLight);

        // The platform switches: the theme follows, once per change.
        platform = !start.shownLight;
        platformSwitches(window);
        EXPECT_EQ(Theme::instance().isLightTheme(), !start.shownLight);
        // A second event with the same platform value adds no report: heard stays at one entry.
        platformSwitches(window);
        EXPECT_EQ(heard.size(), 1);

        // A chosen brightness stays what it is whatever the platform does.
        Theme::instance().setMode(QStringLiteral("light"), false);
        platform = false;
        platformSwitches(window);
        EXPECT_TRUE(Theme::instance().isLightTheme());
        Theme::instance().setMode(QStringLiteral("dark"), false);
        platform = true;
        platformSwitches(window);
        EXPECT_FALSE(Theme::instance().isLightTheme());
        // And "System" again shows the platform as it is now.
        Theme::instance().setMode(QStringLiteral("system"), false);
        // The platform turned light while the mode was "dark"; that value was kept, so all three
        // rounds end light.
        EXPECT_TRUE(Theme::instance().isLightTheme());
    }
}

TEST_F(SystemThemeFixture, AnInstanceGoneHearsNoMore)
{
    QWindow window;
    platform = true;
    auto brightness = follow();
    // The platform value changes after this, so an object still listening would have something to
    // report.
    brightness.reset();
    platform = false;
    platformSwitches(window);
    EXPECT_TRUE(heard.isEmpty());
}

TEST(SystemBrightness, ThePlatformAppearanceIsReadAsLightDarkOrNothing)
{
    EXPECT_EQ(SystemBrightness::fromAppearance(int(QPlatformTheme::Appearance::Light)), std::optional<bool>(true));
    EXPECT_EQ(SystemBrightness::fromAppearance(int(QPlatformTheme::Appearance::Dark)), std::optional<bool>(false));
    EXPECT_EQ(SystemBrightness::fromAppearance(int(QPlatformTheme::Appearance::Unknown)), std::nullopt);
    // A number that matches none of the three named values reads as nothing, like Unknown.
    EXPECT_EQ(SystemBrightness::fromAppearance(77), std::nullopt);
}
