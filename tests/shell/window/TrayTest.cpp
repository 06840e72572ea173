#include <gtest/gtest.h>

#include <QSignalSpy>

#include "shell/window/ConnectionController.h"
#include "shell/window/ShellFakes.h"
#include "shell/window/Tray.h"
#include "shell/l10n/AppLanguage.h"

TEST(Tray, WithoutADesktopTrayItKeepsItsTextsAndRequests)
{
    Tray tray;
    tray.init();  // offscreen: no tray, logged, no icon
    EXPECT_FALSE(tray.hasIcon());
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Show Window", "Connect", "Quit"}));
    EXPECT_EQ(tray.tooltip(), "Vabrix - Disconnected");

    QSignalSpy show(&tray, &Tray::showWindowRequested);
    QSignalSpy toggle(&tray, &Tray::toggleConnectionRequested);
    QSignalSpy quit(&tray, &Tray::quitRequested);
    for (const char* key : {"show", "connect", "disconnect", "quit", "other"})
        tray.activateEntry(key);
    tray.activateIcon();
    EXPECT_EQ(show.size(), 2);
    EXPECT_EQ(toggle.size(), 2);
    EXPECT_EQ(quit.size(), 1);
}

TEST(Tray, TheTooltipAndTheConnectEntryFollowTheRealConnectionState)
{
    FakeShellConnection backend;
    ConnectionController connection(backend);
    Tray tray;
    Tray::Texts texts;
    texts.title = "Aurora";
    texts.connect = "Connect";
    texts.disconnect = "Disconnect";
    texts.connected = "Connected";
    texts.disconnected = "Disconnected";
    texts.quit = "Quit";
    tray.setTexts(texts);
    tray.follow(&connection);
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Connect", "Quit"}));
    EXPECT_EQ(tray.connectEntryKey(), "connect");

    connection.adoptConnected();
    EXPECT_EQ(tray.tooltip(), "Aurora - Connected");
    EXPECT_EQ(tray.entryTexts()[1], "Disconnect");
    EXPECT_EQ(tray.connectEntryKey(), "disconnect");

    connection.markDropped();
    EXPECT_EQ(tray.tooltip(), "Aurora - Disconnected");
    EXPECT_EQ(tray.entryTexts()[1], "Connect");

    tray.follow(nullptr);  // no longer following: a later change leaves the tray as it was
    connection.adoptConnected();
    EXPECT_EQ(tray.tooltip(), "Aurora - Disconnected");
}

TEST(Tray, NotificationsWithoutATrayGoToTheDesktopNotifier)
{
    Tray tray;
    tray.init();
    QStringList shown;
    bool accepts = true;
    tray.setNotifier([&](const QString& title, const QString& body) {
        shown << title + "|" + body;
        return accepts;
    });
    EXPECT_TRUE(tray.notify("VPN disconnected", "Connection dropped while the window was hidden."));
    EXPECT_EQ(shown, QStringList{"VPN disconnected|Connection dropped while the window was hidden."});
    accepts = false;  // no notification service either: reported, not pretended
    EXPECT_FALSE(tray.notify("VPN disconnected", "again"));
}

TEST(Tray, ALanguageSwitchRetranslatesTheMenuAndTheTooltip)
{
    AppLanguage language;
    ASSERT_TRUE(language.switchTo("en"));
    FakeShellConnection backend;
    ConnectionController connection(backend);
    Tray tray;
    tray.init();  // offscreen: the texts and requests work without an icon
    tray.setTexts(Tray::textsOf(language.current(), "Aurora"));
    tray.follow(&connection);
    tray.followLanguage(&language);
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Connect", "Quit"}));

    ASSERT_TRUE(language.switchTo("zh"));
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", QString::fromUtf8("连接"), QString::fromUtf8("退出")}));
    EXPECT_EQ(tray.tooltip(), "Aurora - " + language.current().text("disconnected"));
    connection.adoptConnected();  // the state and the language both hold
    EXPECT_EQ(tray.tooltip(), "Aurora - " + language.current().text("connected"));
    EXPECT_EQ(tray.entryTexts()[1], language.current().text("disconnect"));

    ASSERT_TRUE(language.switchTo("en"));
    EXPECT_EQ(tray.tooltip(), "Aurora - Connected");
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Disconnect", "Quit"}));

    tray.followLanguage(nullptr);  // no longer following: a later switch leaves the texts as they were
    ASSERT_TRUE(language.switchTo("zh"));
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Disconnect", "Quit"}));
    ASSERT_TRUE(language.switchTo("en"));
}

TEST(Tray, ALanguageSwitchBeforeTheShellsTextsKeepsTheShowEntry)
{
    AppLanguage language;
    ASSERT_TRUE(language.switchTo("en"));
    Tray tray;
    tray.followLanguage(&language);
    ASSERT_TRUE(language.switchTo("zh"));
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Show Window", QString::fromUtf8("连接"), QString::fromUtf8("退出")}));
    ASSERT_TRUE(language.switchTo("en"));
}
