#include <gtest/gtest.h>

#include <QSignalSpy>

#include "shell/window/ConnectionController.h"
#include "shell/window/ShellFakes.h"
#include "shell/window/Tray.h"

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
