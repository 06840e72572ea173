// The real client used without a mouse: the sign-in form and the home page walked by Tab alone and
// acted on by the keyboard, the sign-in form's "Remember account" pressed as a screen reader does, and a
// dialog that takes the focus, closes on Escape and gives the focus back.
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
