// The real client used without a mouse: the sign-in form and the home page walked by Tab alone and
// acted on by the keyboard, the sign-in form's "Remember account" pressed as a screen reader does, and a
// dialog that takes the focus, closes on Escape and gives the focus back.
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "GuiTestFixture.h"
#include "common/UserTextScan.h"

class KeyboardAndReaderGuiTest : public ClientGuiTest {
protected:
    // The names the focus visits, from where it is, Tab after Tab, until it comes back round; the stops
    // that do not show the focus go to `unshown`.
    QStringList tabRound(QStringList* unshown = nullptr, int limit = 80)
    {
        QStringList visited;
        for (int i = 0; i < limit; ++i) {
            key("Tab");
            const Json at = command(Json{{"cmd", "focused"}});
            const QString now = at.contains("object") && at["object"].is_string() ? json::qstr(at["object"].get<std::string>()) : QString();
            if (!visited.isEmpty() && now == visited.constFirst())
                break;
            visited << now;
            if (unshown && at.value("shown", false) != true)
                *unshown << now;
        }
        return visited;
    }
    // Whether `expected` appears in the round `visited` in this order (other stops may come between). A
    // round has no start of its own: it is read from the first expected stop, wherever the focus began.
    static bool inOrder(const QStringList& visited, const QStringList& expected)
    {
        const qsizetype first = expected.isEmpty() ? 0 : visited.indexOf(expected.constFirst());
        if (first < 0)
            return false;
        const QStringList round = visited.mid(first) + visited.mid(0, first);
        qsizetype at = 0;
        for (const QString& name : expected) {
            at = round.indexOf(name, at);
            if (at < 0)
                return false;
            ++at;
        }
        return true;
    }
    // Tab until the focus is on `stop` (the nearest named item around it); whether it got there.
    bool tabTo(const char* stop, int limit = 80)
    {
        for (int i = 0; i < limit && focused() != stop; ++i)
            key("Tab");
        return focused() == stop;
    }
    // Which of the objects of that name a screen reader hears as focused; -1 for none.
    int focusedIndex(const char* object)
    {
        for (int i = 0; i < count(object); ++i)
            if (reader(object, i)["focused"] == true)
                return i;
        return -1;
    }
    QString textAt(const char* object, int index, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") && r["value"].is_string() ? json::qstr(r["value"].get<std::string>()) : QString();
    }
    // One Tab stop as a user and a reader meet it.
    struct Stop {
        QString object;   // the nearest named item
        QString name;     // what a reader calls it
        bool shown = false;   // the focus ring (or a caret) is drawn
        bool inView = false;  // the control is on screen, not below the fold or outside the window
    };
    // The stops from where the focus is, Tab after Tab, until the walk comes back to its first stop.
    QList<Stop> walkStops(int limit = 80)
    {
        QList<Stop> stops;
        for (int i = 0; i < limit; ++i) {
            key("Tab");
            const Json at = command(Json{{"cmd", "focused"}});
            Stop stop;
            stop.object = at.contains("object") && at["object"].is_string() ? json::qstr(at["object"].get<std::string>()) : QString();
            stop.name = at.contains("name") && at["name"].is_string() ? json::qstr(at["name"].get<std::string>()) : QString();
            stop.shown = at.value("shown", false) == true;
            stop.inView = at.value("inView", false) == true;
            if (!stops.isEmpty() && stop.object == stops.constFirst().object && stop.name == stops.constFirst().name)
                break;
            stops << stop;
        }
        return stops;
    }
    // What is wrong with a walk: a stop off screen or without its ring, a stop without a name, two stops of one
    // name in one region (the side bar's controls are a region of their own, beside the page's), a name with
    // words of another language than the interface's (outside texts taken out first; a language is offered by
    // its own name, in its own script).
    static QStringList walkFaults(const QList<Stop>& stops, const QString& locale, const QStringList& outside = {})
    {
        QStringList faults;
        QStringList names;
        QStringList sidebarNames;
        for (const Stop& stop : stops) {
            const bool inSidebar = stop.object.startsWith("nav") || stop.object == "themeTile";
            const QString where = stop.object + " \"" + stop.name + "\"";
            if (!stop.inView)
                faults << "off screen: " + where;
            if (!stop.shown)
                faults << "no ring: " + where;
            if (stop.name.trimmed().isEmpty())
                faults << "no name: " + where;
            else if ((inSidebar ? sidebarNames : names).contains(stop.name))
                faults << "name repeated: " + where;
            (inSidebar ? sidebarNames : names) << stop.name;
            QString own = stop.name;
            for (const QString& text : outside)
                own.remove(text);
            if (stop.object.startsWith("languageOption_"))
                own = own.section(": ", 0, 0);
            if (const QStringList foreign = usertext::foreignScript(own, locale); !foreign.isEmpty())
                faults << "not in " + locale + " (" + foreign.join(" ") + "): " + where;
        }
        return faults;
    }
    // The texts on screen with characters or words of another language than the interface's, as "object: text"
    // (outside texts taken out first).
    QStringList screenFaults(const QString& locale, const QStringList& outside = {})
    {
        QStringList faults;
        for (const ScreenText& shown : screenTexts()) {
            QString own = withoutPingReport(shown.text);
            for (const QString& text : outside)
                own.remove(text);
            if (const QStringList foreign = usertext::foreignScript(own, locale); !foreign.isEmpty())
                faults << shown.object + " (" + foreign.join(" ") + "): \"" + shown.text + "\"";
        }
        return faults;
    }
    // A text without the lines of a ping report: when ping gives no time, the card shows TCP times in ping's own
    // format, the same in every language as the system's ping output is.
    static QString withoutPingReport(const QString& text)
    {
        static const QRegularExpression report(QStringLiteral(
            "^(PING \\S+ \\(\\S+\\): TCP/443|tcp_seq=\\d+: (time=\\d+ ms|timeout)|--- \\S+ ping statistics ---"
            "|\\d+ packets transmitted, \\d+ received, \\d+% packet loss|rtt min/avg/max = [0-9./]+ ms)$"));
        static const QRegularExpression isolates(QStringLiteral("[\\x{2066}-\\x{2069}]"));
        QStringList kept;
        for (const QString& line : QString(text).remove(isolates).split(QLatin1Char('\n')))
            if (!report.match(line).hasMatch())
                kept << line;
        return kept.join(QLatin1Char('\n'));
    }
    // A dialog's node in the reader's tree, by its name; empty when the reader finds none.
    Json readerDialog(const QString& name)
    {
        for (const Json& node : readerFind(name))
            if (node.value("role", -1) == int(QAccessible::Dialog) && json::qstr(node.value("name", std::string())) == name)
                return node;
        return Json();
    }
    void seedLanguage(const char* language)
    {
        QDir().mkpath(m_home.path() + "/support");
        QFile out(m_home.path() + "/support/preferences.json");
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(json::toBytes(Json{{"settings_language", language}}));
    }
    // What a screen reader finds in the window's tree whose name holds the text.
    Json readerFind(const QString& text) { return command(Json{{"cmd", "readerFind"}, {"text", json::utf8(text)}})["nodes"]; }
    std::optional<Json> preferences()
    {
        QFile f(m_home.path() + "/support/preferences.json");
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return json::parse(f.readAll());
    }
};

TEST_F(KeyboardAndReaderGuiTest, SignInIsWalkedByTabAloneAndRememberPressedByTheReaderIsStored)
{
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));
    QStringList unshown;
    const QStringList round = tabRound(&unshown);
    EXPECT_TRUE(inOrder(round, {"loginTab", "emailField", "passwordField", "passwordEye", "rememberMe", "forgotPassword",
                                "submitButton", "qrLoginButton"}))
        << round.join(", ").toStdString();
    EXPECT_TRUE(unshown.isEmpty()) << "the focus does not show on " << unshown.join(", ").toStdString();
    // Having passed the password's eye once, Tab into the field lands on its text again, not on the eye.
    for (int i = 0; i < 20 && focused() != "emailField"; ++i)
        key("Tab");
    ASSERT_EQ(focused(), "emailField");
    key("Tab");
    EXPECT_EQ(focused(), "passwordField");

    // What a screen reader's action does to the box is what a click does: the choice is stored at sign-in.
    ASSERT_EQ(command(Json{{"cmd", "get"}, {"object", "rememberMe"}, {"property", "checked"}})["value"], false);
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "rememberMe"}})["ok"], true);
    EXPECT_EQ(command(Json{{"cmd", "get"}, {"object", "rememberMe"}, {"property", "checked"}})["value"], true);
    EXPECT_EQ(reader("rememberMe")["checked"], true) << reader("rememberMe").dump();

    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    // The panel holds the sign-in answer for a while: the busy button is unavailable to a reader too.
    ASSERT_TRUE(controlPanel(Json{{"stall_actions", Json{{"auth.login", 15000}}}}));
    const std::shared_ptr<void> release(nullptr, [](void*) { controlPanel(Json{{"stall_actions", nullptr}}); });
    // From the password field to the button by Tab, and Enter signs in.
    for (int i = 0; i < 10 && focused() != "submitButton"; ++i)
        key("Tab");
    ASSERT_EQ(focused(), "submitButton");
    EXPECT_EQ(reader("submitButton")["disabled"], false);
    key("Return");
    EXPECT_TRUE(waitUntil([&] { return reader("submitButton")["disabled"] == true; }, std::chrono::seconds(10)))
        << reader("submitButton").dump();
    ASSERT_TRUE(visible(kSignedInObject)) << text("statusText").toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const std::optional<Json> prefs = preferences();
        return prefs && prefs->contains("remember_me") && (*prefs)["remember_me"] == true;
    }, std::chrono::seconds(20))) << (preferences() ? json::toBytes(*preferences()).toStdString() : std::string("no preferences"));
}

TEST_F(KeyboardAndReaderGuiTest, TheHomePageIsWalkedByTabAloneAndSpaceConnects)
{
    seedRegistry(Json::object());
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(visible("connectButton"));
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60)));
    // Every control a pointer can use, in reading order: the side bar top to bottom, then the page from
    // the top (history, the connect button and the route modes) down to the node sheet and its rows.
    QStringList unshown;
    const QStringList round = tabRound(&unshown);
    EXPECT_TRUE(inOrder(round, {"navHome", "navSubscription", "navInvite", "navAnnouncements", "navProfile", "themeTile",
                                "connectionHistoryButton", "connectButton", "routeModeRule", "nodeSheetHandle", "smartConnectButton", "refreshNodesButton", "testLatencyButton",
                                "nodeSearchField", "nodeTile", "nodeFavoriteStar"}))
        << round.join(", ").toStdString();
    EXPECT_TRUE(unshown.isEmpty()) << "the focus does not show on " << unshown.join(", ").toStdString();

    for (int i = 0; i < 80 && focused() != "connectButton"; ++i)
        key("Tab");
    ASSERT_EQ(focused(), "connectButton");
    // The ring is on the button's inner stop; the reader hears the button itself as focused.
    EXPECT_EQ(reader("connectButton")["focused"], true) << reader("connectButton").dump();
    key("Space");
    EXPECT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(60)))
        << text("connectionStatusText").toStdString();
}

TEST_F(KeyboardAndReaderGuiTest, ADialogOpenedByTheKeyboardTakesTheFocusClosesOnEscapeAndGivesItBack)
{
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    const auto tabTo = [&](const char* stop) {
        for (int i = 0; i < 80 && focused() != stop; ++i)
            key("Tab");
        return focused() == stop;
    };
    ASSERT_TRUE(tabTo("navProfile"));
    key("Return");
    ASSERT_TRUE(visible("profileDevicesRow"));
    ASSERT_TRUE(tabTo("profileDevicesRow"));
    key("Return");
    ASSERT_TRUE(visible("deviceManagementPage"));
    // The panel's other demo device offers its removal, behind a confirmation.
    const char* removeLaptop = "removeDeviceButton_demo-device-laptop";
    ASSERT_TRUE(visible(removeLaptop));
    ASSERT_TRUE(tabTo(removeLaptop));
    key("Space");
    ASSERT_TRUE(visible("removeDeviceDialog"));
    EXPECT_TRUE(waitUntil([&] { return focused() != removeLaptop; }, std::chrono::seconds(10))) << "the dialog did not take the focus";
    // While it is open, Tab goes round its own buttons only.
    QStringList inside;
    for (int i = 0; i < 6; ++i) {
        key("Tab");
        inside << focused();
    }
    for (const QString& stop : inside)
        EXPECT_TRUE(stop == "cancelRemoveDeviceButton" || stop == "confirmRemoveDeviceButton") << inside.join(", ").toStdString();
    EXPECT_TRUE(inside.contains("cancelRemoveDeviceButton") && inside.contains("confirmRemoveDeviceButton"))
        << inside.join(", ").toStdString();
    key("Escape");
    EXPECT_TRUE(waitUntil([&] { return command(Json{{"cmd", "find"}, {"object", "removeDeviceDialog"}})["ok"] == false; },
                          std::chrono::seconds(10))) << "Escape did not close the dialog";
    EXPECT_TRUE(waitUntil([&] { return focused() == removeLaptop; }, std::chrono::seconds(10))) << focused().toStdString();
    // Escape answered nothing: the device is still there.
    EXPECT_TRUE(visible("deviceCard_demo-device-laptop", std::chrono::seconds(2))) << "Escape removed the device";
}

TEST_F(KeyboardAndReaderGuiTest, TheProfilesThemeIconsSwitchTheThemeByTheReadersPressAndByTheKeyboard)
{
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    tap("navProfile");
    ASSERT_TRUE(visible("profileTheme_light"));
    const auto theme = [&] { return text("profileThemeRow", "themeModeName"); };
    ASSERT_NE(theme(), "light");
    // The row only shows the choice: its icons are the controls, available and focusable.
    EXPECT_EQ(reader("profileTheme_light")["disabled"], false) << reader("profileTheme_light").dump();
    EXPECT_EQ(reader("profileTheme_light")["focusable"], true) << reader("profileTheme_light").dump();
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "profileTheme_light"}})["ok"], true);
    EXPECT_TRUE(waitUntil([&] { return theme() == "light"; }, std::chrono::seconds(10))) << theme().toStdString();
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "profileTheme_system"}})["ok"], true);
    EXPECT_TRUE(waitUntil([&] { return theme() == "system"; }, std::chrono::seconds(10))) << theme().toStdString();
    // And by the keyboard: Tab to the theme in use (the row's one stop), then the arrow to the dark icon before it.
    ASSERT_TRUE(tabTo("profileTheme_system"));
    key("Left");
    EXPECT_TRUE(waitUntil([&] { return theme() == "dark"; }, std::chrono::seconds(10))) << theme().toStdString();
}

TEST_F(KeyboardAndReaderGuiTest, APlanIsBoughtByTheKeyboardAloneUpToThePaymentDialog)
{
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(tabTo("navSubscription"));
    key("Return");
    ASSERT_TRUE(visible("subscriptionPage"));
    ASSERT_TRUE(visible("viewAllPlansButton", std::chrono::seconds(60)));
    // The plans on sale are stops of their own, named with their plan and price as one figure.
    ASSERT_TRUE(waitUntil([&] { return count("subscriptionPlanChip") >= 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(tabTo("subscriptionPlanChip"));
    const QString chip = json::qstr(reader("subscriptionPlanChip", std::max(0, focusedIndex("subscriptionPlanChip")))["name"].get<std::string>());
    EXPECT_TRUE(chip.contains(QString::fromUtf8("¥")) && chip.contains(", ")) << chip.toStdString();
    ASSERT_TRUE(tabTo("viewAllPlansButton"));
    key("Return");
    ASSERT_TRUE(visible("planStorePage"));
    ASSERT_TRUE(waitUntil([&] { return count("planCard") >= 4; }, std::chrono::seconds(60))) << count("planCard");

    // Tab from card to card (the reader hears the one with the ring as focused) to the monthly plan.
    ASSERT_TRUE(tabTo("planCard"));
    QStringList passed;
    for (int i = 0; i < 10; ++i) {
        const int at = focusedIndex("planCard");
        ASSERT_GE(at, 0) << "the reader hears no plan card as focused";
        passed << textAt("planCard", at, "planName");
        if (passed.constLast() == "Demo Monthly")
            break;
        key("Tab");
    }
    ASSERT_EQ(passed.constLast(), "Demo Monthly") << passed.join(", ").toStdString();
    key("Return");
    ASSERT_TRUE(visible("v2BoardOrderScreen"));
    // The page opened by Enter has the focus on its first control.
    EXPECT_TRUE(waitUntil([&] { return focused() == "sidePageBack"; }, std::chrono::seconds(10))) << focused().toStdString();
    ASSERT_TRUE(waitUntil([&] { return text("checkoutPlanName") == "Demo Monthly"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return text("checkoutBalanceText") == QString::fromUtf8("¥12.00"); }, std::chrono::seconds(60)))
        << text("checkoutBalanceText").toStdString();

    // The monthly period by Tab and Space, then the pay button by Tab and Enter: the balance does not
    // cover the plan, so the payment method dialog opens.
    ASSERT_TRUE(tabTo("checkoutPeriodChip"));
    for (int i = 0; i < 6 && textAt("checkoutPeriodChip", std::max(0, focusedIndex("checkoutPeriodChip")), "periodKey") != "month_price"; ++i)
        key("Tab");
    ASSERT_EQ(textAt("checkoutPeriodChip", std::max(0, focusedIndex("checkoutPeriodChip")), "periodKey"), "month_price");
    // The periods are one choice: the arrows move it (and the focus with it), and a reader hears the chosen one
    // as a checked radio button.
    const int monthly = focusedIndex("checkoutPeriodChip");
    EXPECT_EQ(reader("checkoutPeriodChip", monthly)["role"], int(QAccessible::RadioButton)) << reader("checkoutPeriodChip", monthly).dump();
    EXPECT_EQ(reader("checkoutPeriodChip", monthly)["checked"], true);
    // The group is one stop: Tab leaves it from the chosen period, and Backtab comes back to that period.
    const auto leavesAndComesBack = [&](int chosen) {
        key("Tab");
        EXPECT_NE(focused().toStdString(), "checkoutPeriodChip") << "Tab stayed in the periods, on " << focusedIndex("checkoutPeriodChip");
        key("Backtab");
        EXPECT_EQ(focusedIndex("checkoutPeriodChip"), chosen) << focused().toStdString();
    };
    leavesAndComesBack(monthly);
    key("Right");
    EXPECT_TRUE(waitUntil([&] { return focusedIndex("checkoutPeriodChip") == monthly + 1; }, std::chrono::seconds(5)))
        << focusedIndex("checkoutPeriodChip");
    EXPECT_EQ(reader("checkoutPeriodChip", monthly + 1)["checked"], true) << reader("checkoutPeriodChip", monthly + 1).dump();
    EXPECT_EQ(reader("checkoutPeriodChip", monthly)["checked"], false);
    leavesAndComesBack(monthly + 1);
    key("Left");
    EXPECT_TRUE(waitUntil([&] { return focusedIndex("checkoutPeriodChip") == monthly; }, std::chrono::seconds(5)));
    ASSERT_EQ(textAt("checkoutPeriodChip", std::max(0, focusedIndex("checkoutPeriodChip")), "periodKey"), "month_price");
    // The period the choice left behind is no stop either, though it held the focus when the choice moved.
    leavesAndComesBack(monthly);
    key("Space");
    ASSERT_TRUE(tabTo("checkoutPayButton"));
    ASSERT_TRUE(waitUntil([&] { return reader("checkoutPayButton")["disabled"] == false; }, std::chrono::seconds(30)));
    key("Return");
    EXPECT_TRUE(waitUntil([&] {
        return command(Json{{"cmd", "get"}, {"object", "paymentMethodDialog"}, {"property", "opened"}})["value"] == true;
    }, std::chrono::seconds(60)));
    // A reader hears the dialog by its name.
    EXPECT_TRUE(waitUntil([&] { return !readerDialog("Payment method").is_null(); }, std::chrono::seconds(10)))
        << readerFind("Payment method").dump();
}

// Every other group of exclusive choices, likewise: the route modes, the profile's theme icons, and the settings'
// themes and languages. The choice in use is the group's one stop; Tab leaves the group from it; an arrow moves
// the focus and the choice together (a language chosen so remakes the page in it, and the focus stays on it).
TEST_F(KeyboardAndReaderGuiTest, EveryGroupOfChoicesIsOneStopThatTheArrowsMove)
{
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60)));
    const auto is = [&](const char* object, const char* name, const char* value) {
        return [this, object, name, value] { return property(object, name) == value; };
    };
    const auto isTrue = [&](bool expected) {
        return [this, expected] { return property("homePage", "home.globalMode") == expected; };
    };
    struct Group {
        const char* title;
        std::function<void()> open;
        QStringList members;  // in reading order
        QList<std::function<bool()>> chosen;  // whether each member is the choice in use
        int moves;
    };
    const Group groups[] = {
        {"route modes", [] {}, {"routeModeGlobal", "routeModeRule"}, {isTrue(true), isTrue(false)}, 1},
        {"profile themes", [&] { tap("navProfile"); ASSERT_TRUE(visible("profileTheme_dark")); },
         {"profileTheme_dark", "profileTheme_system", "profileTheme_light"},
         {is("profileThemeRow", "themeModeName", "dark"), is("profileThemeRow", "themeModeName", "system"),
          is("profileThemeRow", "themeModeName", "light")}, 1},
        {"settings themes", [&] { tap("profileSettingsRow"); ASSERT_TRUE(visible("themeOption_dark")); },
         {"themeOption_dark", "themeOption_light", "themeOption_system"},
         {is("generalSettingsPage", "selectedTheme", "dark"), is("generalSettingsPage", "selectedTheme", "light"),
          is("generalSettingsPage", "selectedTheme", "system")}, 1},
        {"languages", [] {}, {"languageOption_auto", "languageOption_en", "languageOption_zh"},
         {is("generalSettingsPage", "selectedLanguage", "auto"), is("generalSettingsPage", "selectedLanguage", "en"),
          is("generalSettingsPage", "selectedLanguage", "zh")}, 2},
    };
    for (const Group& g : groups) {
        SCOPED_TRACE(g.title);
        g.open();
        int at = -1;
        for (int i = 0; i < g.members.size() && at < 0; ++i)
            if (g.chosen[i]())
                at = i;
        ASSERT_GE(at, 0) << "no choice in use";
        const QByteArray start = g.members[at].toUtf8();
        ASSERT_TRUE(tabTo(start.constData())) << focused().toStdString();
        key("Tab");
        EXPECT_FALSE(g.members.contains(focused())) << "Tab stayed in the group, on " << focused().toStdString();
        key("Backtab");
        ASSERT_EQ(focused(), g.members[at]);
        for (int m = 0; m < g.moves && at + 1 < g.members.size(); ++m) {
            key("Right");
            const int next = at + 1;
            EXPECT_TRUE(waitUntil([&] { return g.chosen[next](); }, std::chrono::seconds(10))) << "the choice did not move";
            EXPECT_TRUE(waitUntil([&] { return focused() == g.members[next]; }, std::chrono::seconds(10)))
                << focused().toStdString();
            EXPECT_FALSE(g.chosen[at]());
            at = next;
        }
        // The member left behind is no stop: from the one before the group, Tab lands on the new choice.
        key("Backtab");
        EXPECT_FALSE(g.members.contains(focused())) << focused().toStdString();
        key("Tab");
        EXPECT_EQ(focused(), g.members[at]);
    }
}

TEST_F(KeyboardAndReaderGuiTest, TheSpeedTestsModesAreOneStopThatTheArrowsMove)
{
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    tap("navProfile");
    ASSERT_TRUE(visible("profileToolsRow"));
    tap("profileToolsRow");
    ASSERT_TRUE(visible("toolsPage"));
    const auto chosen = [&](const char* chip) { return reader(chip)["checked"] == true; };
    ASSERT_TRUE(chosen("speedModeStandardChip")) << reader("speedModeStandardChip").dump();
    EXPECT_EQ(reader("speedModeStandardChip")["role"], int(QAccessible::RadioButton));
    // The chosen mode is the group's one stop: Tab comes to it and leaves the group from it.
    ASSERT_TRUE(tabTo("speedModeStandardChip"));
    key("Tab");
    EXPECT_FALSE(focused().startsWith("speedMode")) << focused().toStdString();
    key("Backtab");
    ASSERT_EQ(focused(), "speedModeStandardChip");
    // The arrows move the choice and the focus with it; the mode left behind is no stop.
    key("Right");
    EXPECT_TRUE(waitUntil([&] { return focused() == "speedModeAccurateChip"; }, std::chrono::seconds(5))) << focused().toStdString();
    EXPECT_TRUE(chosen("speedModeAccurateChip"));
    EXPECT_FALSE(chosen("speedModeStandardChip"));
    key("Backtab");
    EXPECT_FALSE(focused().startsWith("speedMode")) << focused().toStdString();
    key("Tab");
    EXPECT_EQ(focused(), "speedModeAccurateChip");
    key("Left");
    key("Left");
    EXPECT_TRUE(waitUntil([&] { return focused() == "speedModeQuickChip"; }, std::chrono::seconds(5))) << focused().toStdString();
    EXPECT_EQ(command(Json{{"cmd", "get"}, {"object", "toolsPage"}, {"property", "tools.speedMode"}})["value"], 0);
}

TEST_F(KeyboardAndReaderGuiTest, AToastIsInTheReadersTreeAsAnAlert)
{
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    tap("navProfile");
    ASSERT_TRUE(visible("profileSettingsRow"));
    tap("profileSettingsRow");
    ASSERT_TRUE(visible("languageOption_zh"));
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "languageOption_zh"}})["ok"], true);
    // The toast says it once, in the language just chosen, as an alert a reader speaks when it shows. It is made
    // at no strength and fades in, so a reader asked in its first frame finds it not yet shown.
    Json nodes;
    ASSERT_TRUE(waitUntil([&] {
        nodes = readerFind(QString::fromUtf8("语言已设置为：zh"));
        return nodes.is_array() && !nodes.empty() && nodes[0]["invisible"] == false;
    }, std::chrono::seconds(20))) << nodes.dump();
    EXPECT_EQ(nodes.size(), 1u) << nodes.dump();
    EXPECT_EQ(nodes[0]["role"], int(QAccessible::AlertMessage)) << nodes.dump();
}

// The screens walked by Tab alone in each interface language: every stop on screen with its ring, named once,
// in the interface's words; a side page opened by Enter has the focus on its first control and gives it back
// to its opener when it closes; a dialog opened by Enter is heard by its name and its repeated controls by
// names of their own.
class KeyboardWalkGuiTest : public KeyboardAndReaderGuiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyboardWalkGuiTest, EveryStopIsOnScreenNamedOnceInTheInterfaceLanguageAndPagesTakeAndGiveBackTheFocus)
{
    const QString locale = QString::fromLatin1(GetParam());
    seedLanguage(GetParam());
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    const QStringList outside = {"demo@vabrix.test", "Demo", "demo"};

    // Profile, below the fold too.
    ASSERT_TRUE(tabTo("navProfile"));
    key("Return");
    ASSERT_TRUE(visible("profileOrdersRow"));
    const QList<Stop> profile = walkStops();
    EXPECT_GE(profile.size(), 10);
    for (const QString& fault : walkFaults(profile, locale, outside))
        ADD_FAILURE() << "profile: " << fault.toStdString();

    // Order History by Enter takes the focus; its back button gives it back to the row.
    ASSERT_TRUE(tabTo("profileOrdersRow"));
    key("Return");
    ASSERT_TRUE(visible("sidePageView"));
    EXPECT_TRUE(waitUntil([&] { return focused() == "sidePageBack"; }, std::chrono::seconds(10))) << focused().toStdString();
    key("Return");
    EXPECT_TRUE(waitUntil([&] { return focused() == "profileOrdersRow"; }, std::chrono::seconds(15))) << focused().toStdString();

    // The settings page and its change-password dialog.
    ASSERT_TRUE(tabTo("profileSettingsRow"));
    key("Return");
    EXPECT_TRUE(waitUntil([&] { return focused() == "sidePageBack"; }, std::chrono::seconds(10))) << focused().toStdString();
    for (const QString& fault : walkFaults(walkStops(), locale, outside))
        ADD_FAILURE() << "settings: " << fault.toStdString();
    if (visible("changePasswordTile", std::chrono::seconds(5))) {
        ASSERT_TRUE(tabTo("changePasswordTile"));
        key("Return");
        ASSERT_TRUE(visible("changePasswordDialog"));
        EXPECT_TRUE(waitUntil([&] { return focused() == "currentPasswordField"; }, std::chrono::seconds(10))) << focused().toStdString();
        const QList<Stop> dialog = walkStops(20);
        for (const QString& fault : walkFaults(dialog, locale))
            ADD_FAILURE() << "change password: " << fault.toStdString();
        if (locale == "en") {
            EXPECT_FALSE(readerDialog("Change Password").is_null()) << readerFind("Change Password").dump();
            QStringList names;
            for (const Stop& stop : dialog)
                names << stop.name;
            for (const char* eye : {"Show current password", "Show new password", "Show confirmed password"})
                EXPECT_TRUE(names.contains(eye)) << eye << " not in " << names.join(", ").toStdString();
        }
        key("Escape");
        EXPECT_TRUE(waitUntil([&] { return focused() == "changePasswordTile"; }, std::chrono::seconds(10))) << focused().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, KeyboardWalkGuiTest, ::testing::Values("en", "zh", "ar"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The sign-in's failures, each said in the interface language: the backend cut off (a partition), a key
// exchange answered with junk, a reply that fails its checks. No character of another language reaches the
// status line, whatever the transport or the backend wrote.
class SignInFailureLanguageGuiTest : public KeyboardAndReaderGuiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignInFailureLanguageGuiTest, EveryFailureIsSaidInTheInterfaceLanguage)
{
    const QString locale = QString::fromLatin1(GetParam());
    seedLanguage(GetParam());
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));
    const std::shared_ptr<void> release(nullptr, [](void*) { controlPanel(Json{{"reset", true}}); });
    struct Case { const char* what; Json switches; };
    const Case cases[] = {
        {"partition", Json{{"down", true}}},
        {"key exchange junk", Json{{"forget_keys", true}, {"status", Json{{"key_register", 502}}}}},
        {"tampered reply", Json{{"tamper", true}}},
        {"clock off by a day", Json{{"clock_skew_s", 86400}}},
    };
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(locale.toStdString() + " " + c.what);
        ASSERT_TRUE(controlPanel(Json{{"reset", true}}));
        ASSERT_TRUE(controlPanel(c.switches));
        tap("submitButton");
        // The sign-in runs (the button unavailable), then ends in a status line with the button available again.
        waitUntil([&] { return reader("submitButton")["disabled"] == true; }, std::chrono::seconds(10));
        QString shown;
        ASSERT_TRUE(waitUntil([&] {
            shown = text("statusText");
            return !shown.isEmpty() && reader("submitButton")["disabled"] == false;
        }, std::chrono::seconds(60))) << shown.toStdString();
        ASSERT_FALSE(visible(kSignedInObject, std::chrono::seconds(0))) << "signed in despite the failure";
        EXPECT_EQ(usertext::foreignScript(shown, locale), QStringList()) << shown.toStdString();
        EXPECT_TRUE(usertext::leaks(shown).isEmpty()) << shown.toStdString();
        // And the whole screen around it: the typed address is the user's own.
        EXPECT_EQ(screenFaults(locale, {"demo@vabrix.test"}), QStringList());
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, SignInFailureLanguageGuiTest, ::testing::Values("en", "zh", "ar"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The failures met while signed in, each said in the interface language on the whole screen: a clock off by a
// day (the backend refuses every request's time) at a node refresh, a ping that gives no reply time, and a speed
// test whose hosts cannot be reached. The backend's own words and the system's never make the sentence.
class SignedInFailureLanguageGuiTest : public KeyboardAndReaderGuiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignedInFailureLanguageGuiTest, EveryFailureOnScreenIsInTheInterfaceLanguage)
{
    const QString locale = QString::fromLatin1(GetParam());
    // A ping that answers nothing and ends with exit code 2, found first on the client's path.
    QTemporaryDir bin;
    QFile ping(bin.path() + "/ping");
    ASSERT_TRUE(ping.open(QIODevice::WriteOnly));
    ping.write("#!/bin/sh\necho 'ping: sendmsg: Operation not permitted' >&2\nexit 2\n");
    ping.close();
    ping.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const ScopedEnv path("PATH", QFile::encodeName(bin.path()) + ":" + qgetenv("PATH"));
    // The speed test's public hosts are never reached: the client looks up no name outside this machine.
    const ScopedEnv loopback("VABRIX_LOOPBACK_ONLY", "1");
    seedLanguage(GetParam());
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    const std::shared_ptr<void> release(nullptr, [](void*) { controlPanel(Json{{"reset", true}}); });
    // Outside texts: the account, the typed host, the tools' test domain and the core's own version.
    QStringList outside = {"demo@vabrix.test", "Demo", "demo", "127.0.0.1", "example.com"};
    if (const QString core = text("sidebarCoreVersion").section(QLatin1Char(' '), -1); !core.isEmpty())
        outside << core;
    const auto expectScreenInLanguage = [&](const char* what) {
        for (const QString& fault : screenFaults(locale, outside))
            ADD_FAILURE() << locale.toStdString() << " " << what << ": " << fault.toStdString();
    };

    // The clock: the refresh's failure is a toast, read while it shows.
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(controlPanel(Json{{"clock_skew_s", 86400}}));
    tap("refreshNodesButton");
    ASSERT_TRUE(waitUntil([&] { return count("toast") >= 1; }, std::chrono::seconds(60))) << "no toast for the refused refresh";
    expectScreenInLanguage("clock off");
    for (const QString& toast : toastsOnScreen())
        EXPECT_TRUE(usertext::leaks(toast).isEmpty()) << toast.toStdString();
    ASSERT_TRUE(controlPanel(Json{{"reset", true}}));

    // The tools: each failure run by the keyboard, so the card is scrolled into view.
    ASSERT_TRUE(tabTo("navProfile"));
    key("Return");
    ASSERT_TRUE(visible("profileToolsRow"));
    ASSERT_TRUE(tabTo("profileToolsRow"));
    key("Return");
    ASSERT_TRUE(visible("toolsPage"));
    type("pingHostField", "127.0.0.1");
    ASSERT_TRUE(tabTo("pingRunButton"));
    key("Space");
    const auto result = [&](const char* card) { return text(card, "resultText"); };
    ASSERT_TRUE(waitUntil([&] { return result("pingCard").contains("ping statistics"); }, std::chrono::seconds(60)))
        << result("pingCard").toStdString();
    EXPECT_EQ(usertext::foreignScript(withoutPingReport(result("pingCard")).remove("127.0.0.1"), locale), QStringList())
        << result("pingCard").toStdString();
    expectScreenInLanguage("ping");

    const QString idle = result("speedTestCard");
    ASSERT_TRUE(tabTo("speedTestRunButton"));
    key("Space");
    ASSERT_TRUE(waitUntil([&] {
        return command(Json{{"cmd", "get"}, {"object", "speedTestCard"}, {"property", "busy"}})["value"] == false
            && result("speedTestCard") != idle;
    }, std::chrono::seconds(60))) << result("speedTestCard").toStdString();
    EXPECT_EQ(usertext::foreignScript(result("speedTestCard"), locale), QStringList()) << result("speedTestCard").toStdString();
    EXPECT_TRUE(usertext::leaks(result("speedTestCard")).isEmpty()) << result("speedTestCard").toStdString();
    expectScreenInLanguage("speed test");
}

INSTANTIATE_TEST_SUITE_P(Languages, SignedInFailureLanguageGuiTest, ::testing::Values("en", "zh", "ar"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
