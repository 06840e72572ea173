// The paths a user takes — splash, sign-in, the signed-in window and its pages — never load the
// graphical-effects plugin, nor the shader compiler it links: together they cost the client about 9 MB
// and 20 ms at start. Read from the running client's own memory map, so nothing this test executable
// loads can hide or fake a load.
#include <QFile>

#include "GuiTestFixture.h"

class EffectsLibrariesGuiTest : public ClientGuiTest {
protected:
    // The effects libraries mapped into the client, by path; empty when none is.
    QStringList effectsLibraries()
    {
        QStringList found;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(m_client.processId()));
        if (!maps.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "the client's memory map cannot be read";
            return found;
        }
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
            if ((path.contains(QLatin1String("libqtgraphicaleffects")) || path.contains(QLatin1String("libQt6ShaderTools")))
                && !found.contains(path))
                found << path;
        }
        return found;
    }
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
