/*
 * Tests the tray in two settings: without an icon, where its texts, signals and desktop notifier
 * must still work, and with a fake platform icon that records what it is given. State reaches the
 * tray from a ConnectionMixin through follow() and from an AppLanguage through followLanguage();
 * both end in the tooltip and the menu entries. Requests go the other way, from a menu click or
 * icon activation to the tray's signals. The fakes stand for Qt's platform classes, so a test can
 * read the menu and click its entries.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <qpa/qplatformmenu.h>
#include <qpa/qplatformsystemtrayicon.h>

#include "shell/window/ConnectionMixin.h"
#include "shell/window/FakeConnectionEngine.h"
#include "shell/window/Tray.h"
#include "shell/l10n/AppLanguage.h"
#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"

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
    // "connect" and "disconnect" both ask for the same toggle, which makes two; "other" matches no
    // entry and raises nothing. The second show request counted below comes from activateIcon().
    for (const char* key : {"show", "connect", "disconnect", "quit", "other"})
        tray.onTrayMenuItemClick(key);
    tray.activateIcon();
    EXPECT_EQ(show.size(), 2);
    EXPECT_EQ(toggle.size(), 2);
    EXPECT_EQ(quit.size(), 1);
}

TEST(Tray, TheTooltipAndTheConnectEntryFollowTheRealConnectionState)
{
    FakeClock clock;
    FakeConnectionEngine backend;
    ConnectionMixin connection(backend);
    // Passes the tunnel states the engine reports on to the connection, which is the one the tray
    // follows.
    backend.report = [&connection](bool up) { connection.onTunnelStateChanged(up); };
    Tray tray;
    Tray::Texts texts;
    texts.title = "Aurora";
    texts.connect = "Connect";
    texts.disconnect = "Disconnect";
    texts.connected = "Connected";
    texts.disconnected = "Disconnected";
    texts.quit = "Quit";
    tray.updateLabels(texts);
    tray.follow(&connection);
    // The title replaces "Show Window" as the text of the first entry.
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Connect", "Quit"}));
    EXPECT_EQ(tray.connectEntryKey(), "connect");

    ServerNode node;
    node.name = "Local A";
    node.address = "127.0.0.1";
    node.port = 1080;
    connection.setSelectedNode(node);
    runTask(connection.toggleConnection());
    EXPECT_EQ(tray.tooltip(), "Aurora - Connected");
    EXPECT_EQ(tray.entryTexts()[1], "Disconnect");
    // The key changes together with the text, so a click on the entry carries the action it shows.
    EXPECT_EQ(tray.connectEntryKey(), "disconnect");

    // The core ends the session on its own, well after the connect: the engine says so and the tray follows.
    clock.advanceMs(1000);
    backend.endOnItsOwn();
    // Polled, so the test does not rely on the change having reached the tray when endOnItsOwn()
    // returns.
    EXPECT_TRUE(waitUntil([&] { return tray.tooltip() == "Aurora - Disconnected"; })) << tray.tooltip().toStdString();
    EXPECT_EQ(tray.entryTexts()[1], "Connect");

    tray.follow(nullptr);  // no longer following: a later change leaves the tray as it was
    clock.advanceMs(1000);
    runTask(connection.toggleConnection());
    // Makes sure that the connection really changed; otherwise the unchanged tooltip below would
    // prove nothing.
    ASSERT_TRUE(connection.isConnected());
    EXPECT_EQ(tray.tooltip(), "Aurora - Disconnected");
}

TEST(Tray, NotificationsWithoutATrayGoToTheDesktopNotifier)
{
    Tray tray;
    tray.init();
    QStringList shown;
    // The notifier captures this by reference, so changing it later changes the notifier's answer.
    bool accepts = true;
    tray.setNotifier([&](const QString& title, const QString& body) {
        shown << title + "|" + body;
        return accepts;
    });
    EXPECT_TRUE(tray.notify("VPN disconnected", "Connection dropped while the window was hidden."));
    EXPECT_EQ(shown, QStringList{"VPN disconnected|Connection dropped while the window was hidden."});
    accepts = false;  // no notification service either: reported, not pretended
    // With no icon, the result of notify() is the notifier's own answer.
    EXPECT_FALSE(tray.notify("VPN disconnected", "again"));
}

TEST(Tray, ALanguageSwitchRetranslatesTheMenuAndTheTooltip)
{
    AppLanguage language;
    ASSERT_TRUE(language.switchTo("en"));
    FakeConnectionEngine backend;
    ConnectionMixin connection(backend);
    Tray tray;
    tray.init();  // offscreen: the texts and requests work without an icon
    tray.updateLabels(Tray::textsOf(language.current(), "Aurora"));
    tray.follow(&connection);
    tray.followLanguage(&language);
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Connect", "Quit"}));

    ASSERT_TRUE(language.switchTo("zh"));
    // The title was passed in as it is, so it survives the switch while the other two entries are
    // translated.
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", QString::fromUtf8("连接"), QString::fromUtf8("退出")}));
    EXPECT_EQ(tray.tooltip(), "Aurora - " + language.current().text("disconnected"));
    connection.adoptConnected();  // the state and the language both hold
    // The tooltip is built from the current state and the current language together: neither
    // change may reset the other.
    EXPECT_EQ(tray.tooltip(), "Aurora - " + language.current().text("connected"));
    EXPECT_EQ(tray.entryTexts()[1], language.current().text("disconnect"));

    ASSERT_TRUE(language.switchTo("en"));
    EXPECT_EQ(tray.tooltip(), "Aurora - Connected");
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Aurora", "Disconnect", "Quit"}));

    tray.followLanguage(nullptr);  // no longer following: a later switch leaves the texts as they were
    ASSERT_TRUE(language.switchTo("zh"));
    // The last followed language was English, so its texts remain although the language is now
    // "zh".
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
    // No title was ever supplied through updateLabels(), so the first entry keeps its built-in
    // text while the others are translated.
    EXPECT_EQ(tray.entryTexts(), (QStringList{"Show Window", QString::fromUtf8("连接"), QString::fromUtf8("退出")}));
    ASSERT_TRUE(language.switchTo("en"));
}

namespace {

// The platform's menu entry and menu as the tray drives them: what they were told, kept to read back.
class FakeTrayItem : public QPlatformMenuItem {
public:
    QString text;
    bool separator = false;
    bool enabled = false;
    bool visible = false;
    quintptr itemTag = 0;
    void setTag(quintptr tag) override { itemTag = tag; }
    quintptr tag() const override { return itemTag; }
    void setText(const QString& t) override { text = t; }
    void setIcon(const QIcon&) override {}
    void setMenu(QPlatformMenu*) override {}
    void setVisible(bool v) override { visible = v; }
    void setIsSeparator(bool s) override { separator = s; }
    void setFont(const QFont&) override {}
    void setRole(MenuRole) override {}
    void setCheckable(bool) override {}
    void setChecked(bool) override {}
    void setShortcut(const QKeySequence&) override {}
    void setEnabled(bool e) override { enabled = e; }
    void setIconSize(int) override {}
    // Stands for the user's click by emitting the signal that the platform's entry emits.
    void trigger() { emit activated(); }
};

class FakeTrayMenu : public QPlatformMenu {
public:
    // In display order. The menu holds plain pointers and deletes none of them, so removing an
    // entry only takes it off the list.
    QList<QPlatformMenuItem*> items;
    void insertMenuItem(QPlatformMenuItem* item, QPlatformMenuItem* before) override
    {
        // Without a successor, or with one that is not in the menu, the position is -1 and the
        // entry goes to the end. With entries A and B and before set to B, the position is 1 and
        // the order becomes A, new, B.
        const qsizetype at = before ? items.indexOf(before) : -1;
        items.insert(at < 0 ? items.size() : at, item);
    }
    void removeMenuItem(QPlatformMenuItem* item) override { items.removeAll(item); }
    void syncMenuItem(QPlatformMenuItem*) override {}
    void syncSeparatorsCollapsible(bool) override {}
    void setText(const QString&) override {}
    void setIcon(const QIcon&) override {}
    void setEnabled(bool) override {}
    void setVisible(bool) override {}
    // value() gives null for a position outside the list, where at() would assert.
    QPlatformMenuItem* menuItemAt(int position) const override { return items.value(position); }
    QPlatformMenuItem* menuItemForTag(quintptr tag) const override
    {
        for (QPlatformMenuItem* item : items)
            if (item->tag() == tag)
                return item;
        return nullptr;
    }
    // Entries made here are FakeTrayItem objects, which is what the static casts in shown() and
    // entry() depend on.
    QPlatformMenuItem* createMenuItem() const override { return new FakeTrayItem; }
    // The visible entries' texts, a separator as "-".
    QStringList shown() const
    {
        QStringList out;
        for (QPlatformMenuItem* item : items) {
            auto* fake = static_cast<FakeTrayItem*>(item);
            // Both flags start false, so an entry appears only if the tray made it visible and
            // enabled it; this holds for separators too.
            if (fake->visible && fake->enabled)
                out << (fake->separator ? QStringLiteral("-") : fake->text);
        }
        return out;
    }
    // Finds the first entry with exactly this text, hidden or not, and gives null if there is
    // none. The tests call trigger() on the result directly, so the text must match the current
    // state and language.
    FakeTrayItem* entry(const QString& text) const
    {
        for (QPlatformMenuItem* item : items)
            if (static_cast<FakeTrayItem*>(item)->text == text)
                return static_cast<FakeTrayItem*>(item);
        return nullptr;
    }
};

// A desktop tray as the platform's status-notifier icon is to the tray: it shows the menu it is handed.
class FakeTrayIcon : public QPlatformSystemTrayIcon {
public:
    bool available = true;
    int inits = 0;
    bool iconSet = false;
    QString tooltip;
    // Becomes null by itself when the menu is deleted, so the fake never holds a dangling menu.
    QPointer<QPlatformMenu> menu;
    QStringList messages;
    void init() override { ++inits; }
    void cleanup() override {}
    // Counts each call, a null icon included, to tell one setting of the icon from two.
    int iconSets = 0;
    void updateIcon(const QIcon& icon) override
    {
        iconSet = !icon.isNull();
        ++iconSets;
    }
    void updateToolTip(const QString& t) override { tooltip = t; }
    void updateMenu(QPlatformMenu* m) override { menu = m; }
    QRect geometry() const override { return {}; }
    void showMessage(const QString& title, const QString& msg, const QIcon&, MessageIcon, int) override
    {
        messages << title + "|" + msg;
    }
    bool isSystemTrayAvailable() const override { return available; }
    // Lets the tray send its notifications through the icon rather than through the desktop
    // notifier.
    bool supportsMessages() const override { return true; }
    QPlatformMenu* createMenu() const override { return new FakeTrayMenu; }
    // The cast holds because the menu handed over was made by createMenu(); before any menu has
    // arrived the result is null.
    FakeTrayMenu* shownMenu() const { return static_cast<FakeTrayMenu*>(menu.data()); }
};

}  // namespace

TEST(Tray, OnADesktopTrayThePlatformsIconShowsTheMenuAndTheTooltipAndAnswersClicks)
{
    FakeConnectionEngine backend;
    ConnectionMixin connection(backend);
    // The tray takes the icon over, so the test only watches it through a QPointer and does not
    // delete it.
    QPointer<FakeTrayIcon> icon = new FakeTrayIcon;
    Tray tray;
    tray.setIconFactory([&icon] { return icon.data(); });
    Tray::Texts texts;
    texts.title = "Aurora";
    // Only the title is set; the other texts keep their defaults, which the menu below shows as
    // "Connect" and "Quit".
    tray.updateLabels(texts);
    tray.follow(&connection);
    tray.init();
    ASSERT_TRUE(tray.hasIcon());
    EXPECT_EQ(icon->inits, 1);
    EXPECT_TRUE(icon->iconSet);
    EXPECT_EQ(icon->tooltip, "Aurora - Disconnected");
    ASSERT_TRUE(icon->shownMenu());
    EXPECT_EQ(icon->shownMenu()->shown(), (QStringList{"Aurora", "-", "Connect", "-", "Quit"}));

    QSignalSpy show(&tray, &Tray::showWindowRequested);
    QSignalSpy toggle(&tray, &Tray::toggleConnectionRequested);
    QSignalSpy quit(&tray, &Tray::quitRequested);
    emit icon->activated(QPlatformSystemTrayIcon::Trigger);
    emit icon->activated(QPlatformSystemTrayIcon::Context);  // the platform opens the menu itself
    // Only the Trigger activation asks for the window; Context must not add a second request.
    EXPECT_EQ(show.size(), 1);
    icon->shownMenu()->entry("Aurora")->trigger();
    icon->shownMenu()->entry("Connect")->trigger();
    EXPECT_EQ(show.size(), 2);
    EXPECT_EQ(toggle.size(), 1);

    // A new state hands the icon a new menu; the one it showed before is gone.
    QPointer<QPlatformMenu> before = icon->menu;
    connection.adoptConnected();
    // Holding the old menu in a QPointer shows that it was deleted and not merely replaced.
    // Entries looked up earlier must therefore be fetched again from shownMenu().
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(icon->tooltip, "Aurora - Connected");
    EXPECT_EQ(icon->shownMenu()->shown(), (QStringList{"Aurora", "-", "Disconnect", "-", "Quit"}));
    icon->shownMenu()->entry("Quit")->trigger();
    EXPECT_EQ(quit.size(), 1);

    // Its own message shows a notification; the desktop notifier is not asked.
    bool notifierAsked = false;
    // The assignment sets the flag and also returns true, so even a wrongly asked notifier would
    // accept; the flag gives it away.
    tray.setNotifier([&](const QString&, const QString&) { return notifierAsked = true; });
    EXPECT_TRUE(tray.notify("VPN disconnected", "dropped"));
    EXPECT_EQ(icon->messages, QStringList{"VPN disconnected|dropped"});
    EXPECT_FALSE(notifierAsked);

    tray.init();  // again: the same icon, its menu rebuilt
    // A repeated init() must not initialise the platform icon a second time.
    EXPECT_EQ(icon->inits, 1);
    EXPECT_EQ(icon->shownMenu()->shown(), (QStringList{"Aurora", "-", "Disconnect", "-", "Quit"}));
}

TEST(Tray, AnIconWhoseDesktopHasNoTrayIsDroppedAndTheTrayWorksWithoutIt)
{
    QPointer<FakeTrayIcon> icon = new FakeTrayIcon;
    // Set before init(), where the tray finds out whether the desktop has a tray at all.
    icon->available = false;
    Tray tray;
    tray.setIconFactory([&icon] { return icon.data(); });
    // Lines captured by an earlier test would spoil the count of exactly one message below.
    Log::clearCaptured();
    Log::setCapture(true);
    tray.init();
    EXPECT_FALSE(tray.hasIcon());
    // The tray deleted the icon it could not use, which cleared the QPointer.
    EXPECT_TRUE(icon.isNull());
    EXPECT_EQ(Log::captured().filter("No system tray on this desktop").size(), 1);
    QSignalSpy show(&tray, &Tray::showWindowRequested);
    tray.onTrayMenuItemClick("show");
    EXPECT_EQ(show.size(), 1);
    Log::setCapture(false);
}

TEST(Tray, WithoutAnIconFileItSaysSoListsTheFoldersAndSetsTheDrawnIconTwice)
{
    const double previous = Timing::scale();
    // Shortens the delay before the icon is set again; the scale is shared by the process, so the
    // old one is put back afterwards.
    Timing::setScale(0.01);
    QPointer<FakeTrayIcon> icon = new FakeTrayIcon;
    Tray tray;
    tray.setIconFactory([&icon] { return icon.data(); });
    Log::clearCaptured();
    Log::setCapture(true);
    tray.init();
    ASSERT_TRUE(tray.hasIcon());
    EXPECT_TRUE(icon->iconSet);
    // Right after init() the icon has been set once; the repeat comes later, from the event loop
    // that waitUntil() runs.
    EXPECT_EQ(icon->iconSets, 1);
    // No icon file beside the test program: the lines a reader of the console needs.
    EXPECT_EQ(Log::captured().filter("[Tray] CRITICAL: No icon file found in any candidate path!").size(), 1);
    const QStringList candidates = Log::captured().filter("[Tray] Candidates were: ");
    ASSERT_EQ(candidates.size(), 1);
    EXPECT_TRUE(candidates.first().contains("app_icon.ico")) << candidates.first().toStdString();
    // The same icon once more a moment later, for a notification area that missed the first.
    EXPECT_TRUE(waitUntil([&] { return icon->iconSets == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(icon->iconSet);
    Log::setCapture(false);
    Timing::setScale(previous);

    // The folder listing: folders by name, icon files with their path, the icon folders opened.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath("data/assets/icons")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("plugins/icons")));
    // One file for each outcome: an icon inside the opened folders, a text file to leave out, an
    // icon at the top level, and an icon below a folder that is not opened.
    for (const char* file : {"data/assets/icons/app_icon.png", "data/assets/readme.txt", "logo.ico", "plugins/icons/x.png"}) {
        QFile f(dir.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Each level indents by two spaces. The "plugins" folder is listed but not opened, so x.png is
    // missing although its own folder is called "icons", and readme.txt is left out because it is
    // no icon file.
    EXPECT_EQ(Tray::listIconFolder(dir.path()),
              (QStringList{"D: data", "  D: assets", "    D: icons",
                           "      F: app_icon.png (" + dir.filePath("data/assets/icons/app_icon.png") + ")",
                           "F: logo.ico (" + dir.filePath("logo.ico") + ")", "D: plugins"}));
}
