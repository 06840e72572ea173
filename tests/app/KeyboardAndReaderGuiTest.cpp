// The real client used without a mouse: the sign-in form and the home page walked by Tab alone and
// acted on by the keyboard, the sign-in form's "Remember account" pressed as a screen reader does, and a
// dialog that takes the focus, closes on Escape and gives the focus back.
#include <QAccessible>
#include <QFile>

#include <memory>

#include "GuiTestFixture.h"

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
                                "connectionHistoryButton", "connectButton", "routeModeGlobal", "routeModeRule",
                                "nodeSheetHandle", "smartConnectButton", "refreshNodesButton", "testLatencyButton",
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
    const auto theme = [&] { return text("profileThemeRow", "themeName"); };
    ASSERT_NE(theme(), "light");
    // The row only shows the choice: its icons are the controls, available and focusable.
    EXPECT_EQ(reader("profileTheme_light")["disabled"], false) << reader("profileTheme_light").dump();
    EXPECT_EQ(reader("profileTheme_light")["focusable"], true) << reader("profileTheme_light").dump();
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "profileTheme_light"}})["ok"], true);
    EXPECT_TRUE(waitUntil([&] { return theme() == "light"; }, std::chrono::seconds(10))) << theme().toStdString();
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "profileTheme_system"}})["ok"], true);
    EXPECT_TRUE(waitUntil([&] { return theme() == "system"; }, std::chrono::seconds(10))) << theme().toStdString();
    // And by the keyboard: Tab to the dark icon, Enter.
    ASSERT_TRUE(tabTo("profileTheme_dark"));
    key("Return");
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
    ASSERT_TRUE(waitUntil([&] { return text("checkoutPlanName") == "Demo Monthly"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return text("checkoutBalanceText") == QString::fromUtf8("¥12.00"); }, std::chrono::seconds(60)))
        << text("checkoutBalanceText").toStdString();

    // The monthly period by Tab and Space, then the pay button by Tab and Enter: the balance does not
    // cover the plan, so the payment method dialog opens.
    ASSERT_TRUE(tabTo("checkoutPeriodChip"));
    for (int i = 0; i < 6 && textAt("checkoutPeriodChip", std::max(0, focusedIndex("checkoutPeriodChip")), "periodKey") != "month_price"; ++i)
        key("Tab");
    ASSERT_EQ(textAt("checkoutPeriodChip", std::max(0, focusedIndex("checkoutPeriodChip")), "periodKey"), "month_price");
    key("Space");
    ASSERT_TRUE(tabTo("checkoutPayButton"));
    ASSERT_TRUE(waitUntil([&] { return reader("checkoutPayButton")["disabled"] == false; }, std::chrono::seconds(30)));
    key("Return");
    EXPECT_TRUE(waitUntil([&] {
        return command(Json{{"cmd", "get"}, {"object", "paymentMethodDialog"}, {"property", "opened"}})["value"] == true;
    }, std::chrono::seconds(60)));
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
    // The toast says it once, as an alert a reader speaks when it shows. It is made at no strength and fades
    // in, so a reader asked in its first frame finds it not yet shown.
    Json nodes;
    ASSERT_TRUE(waitUntil([&] {
        nodes = readerFind("Language set to: zh");
        return nodes.is_array() && !nodes.empty() && nodes[0]["invisible"] == false;
    }, std::chrono::seconds(20))) << nodes.dump();
    EXPECT_EQ(nodes.size(), 1u) << nodes.dump();
    EXPECT_EQ(nodes[0]["role"], int(QAccessible::AlertMessage)) << nodes.dump();
}
