// The paths a user takes — splash, sign-in, the signed-in window and its pages — never load the
// graphical-effects plugin, nor the shader compiler it links: together they cost the client about 9 MB
// and 20 ms at start. Read from the running client's own memory map, so nothing this test executable
// loads can hide or fake a load.
#include <QFile>

#include "GuiTestFixture.h"

class EffectsLibrariesGuiTest : public ClientGuiTest {
protected:
    // The libraries mapped into the client whose paths hold one of the fragments, by path; empty when none is.
    QStringList mapped(const QStringList& fragments)
    {
        QStringList found;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(m_client.processId()));
        if (!maps.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "the client's memory map cannot be read";
            return found;
        }
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
            for (const QString& fragment : fragments)
                if (path.contains(fragment) && !found.contains(path))
                    found << path;
        }
        return found;
    }
    QStringList effectsLibraries() { return mapped({"libqtgraphicaleffects", "libQt6ShaderTools"}); }
    void openTab(const char* tab, const char* page)
    {
        tap(tab);
        EXPECT_TRUE(visible(page)) << page << " did not appear";
    }
    void openFromProfile(const char* row, const char* page)
    {
        tap(row);
        EXPECT_TRUE(visible(page)) << page << " did not appear";
        tap("sidePageBack");
        EXPECT_TRUE(visible("profilePage"));
    }
};

TEST_F(EffectsLibrariesGuiTest, SplashSignInAndEveryPageLeaveTheEffectsLibrariesUnloaded)
{
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton")) << "the sign-in screen did not appear";
    EXPECT_EQ(effectsLibraries().join(' ').toStdString(), "") << "loaded by the splash or the sign-in screen";

    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(visible("connectButton"));
    openTab("navSubscription", "subscriptionPage");
    openTab("navInvite", "invitePageNew");
    openTab("navAnnouncements", "announcementPage");
    openTab("navProfile", "profilePage");
    openFromProfile("profileDevicesRow", "deviceManagementPage");
    openFromProfile("profileOrdersRow", "orderHistoryPage");
    openFromProfile("profileSettingsRow", "generalSettingsPage");
    openFromProfile("profileToolsRow", "toolsPage");
    openTab("navHome", "homePage");
    EXPECT_EQ(effectsLibraries().join(' ').toStdString(), "") << "loaded by the signed-in window or a page";
}

// The sign-in screen needs neither the widgets (the tray is the platform's own, made once signed in) nor the
// Quick Controls (its fields and check box are the kit's own): together several megabytes and tens of
// milliseconds before the first sign-in. The controls come with the signed-in window; the widgets never do.
TEST_F(EffectsLibrariesGuiTest, TheSignInScreenLoadsNeitherTheWidgetsNorTheControls)
{
    const QStringList widgets{"libQt6Widgets"};
    const QStringList controls{"libQt6QuickTemplates2", "libQt6QuickControls2", "qtquickcontrols2"};
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton")) << "the sign-in screen did not appear";
    // The kit's own field takes the typing and its check box the click.
    type("emailField", "demo@vabrix.test");
    EXPECT_EQ(text("emailField"), "demo@vabrix.test");
    const Json before = command(Json{{"cmd", "get"}, {"object", "rememberMe"}, {"property", "checked"}});
    tap("rememberMe");
    const Json after = command(Json{{"cmd", "get"}, {"object", "rememberMe"}, {"property", "checked"}});
    ASSERT_TRUE(before.contains("value") && before["value"].is_boolean());
    EXPECT_NE(before["value"], after["value"]);
    EXPECT_EQ(mapped(widgets).join(' ').toStdString(), "") << "loaded by the splash or the sign-in screen";
    EXPECT_EQ(mapped(controls).join(' ').toStdString(), "") << "loaded by the splash or the sign-in screen";

    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(visible("connectButton"));
    EXPECT_EQ(mapped(widgets).join(' ').toStdString(), "") << "loaded by the signed-in window or the tray";
}

// The sign-in screen and the signed-in window's home tab are laid out with positioners and anchors, and every
// arc they draw (the spinners', the connect button's) is a picture of the kit's own: neither the layouts
// module nor the shapes module is in the process, through a sign-in whose button shows its spinner. A tab that
// is laid out with layouts brings them once it is opened.
TEST_F(EffectsLibrariesGuiTest, NeitherTheSignInScreenNorTheHomeTabLoadsTheLayoutsOrTheShapes)
{
    const QStringList layouts{"libQt6QuickLayouts", "qquicklayoutsplugin"};
    const QStringList shapes{"libQt6QuickShapes", "qmlshapesplugin"};
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton")) << "the sign-in screen did not appear";
    ASSERT_TRUE(visible("qrLoginButton"));
    EXPECT_EQ(mapped(layouts).join(' ').toStdString(), "") << "loaded by the splash or the sign-in screen";
    EXPECT_EQ(mapped(shapes).join(' ').toStdString(), "") << "loaded by the splash or the sign-in screen";

    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(visible("connectButton"));
    ASSERT_TRUE(visible("nodeSearchField"));
    EXPECT_EQ(mapped(layouts).join(' ').toStdString(), "") << "loaded by the signed-in window or its home tab";
    EXPECT_EQ(mapped(shapes).join(' ').toStdString(), "") << "loaded by the signed-in window or its home tab";

    openTab("navProfile", "profilePage");
    EXPECT_TRUE(waitUntil([&] { return !mapped(layouts).isEmpty(); }, std::chrono::seconds(20)))
        << "the profile tab never loaded its layouts";
}
