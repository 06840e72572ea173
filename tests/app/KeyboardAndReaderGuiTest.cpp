// The real client used without a mouse: the sign-in form and the home page walked by Tab alone and
// acted on by the keyboard, and the sign-in form's "Remember account" pressed as a screen reader does.
#include <QFile>

#include "GuiTestFixture.h"

class KeyboardAndReaderGuiTest : public ClientGuiTest {
protected:
    QString focused()
    {
        const Json r = command(Json{{"cmd", "focused"}});
        return r.contains("object") && r["object"].is_string() ? json::qstr(r["object"].get<std::string>()) : QString();
    }
    void key(const char* name) { command(Json{{"cmd", "key"}, {"key", name}}); }
    // The names the focus visits, from where it is, Tab after Tab, until it comes back round.
    QStringList tabRound(int limit = 60)
    {
        QStringList visited;
        for (int i = 0; i < limit; ++i) {
            key("Tab");
            const QString now = focused();
            if (!visited.isEmpty() && now == visited.constFirst())
                break;
            visited << now;
        }
        return visited;
    }
    // Whether `expected` appears in `visited` in this order (other stops may come between).
    static bool inOrder(const QStringList& visited, const QStringList& expected)
    {
        qsizetype at = 0;
        for (const QString& name : expected) {
            at = visited.indexOf(name, at);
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
    const QStringList round = tabRound();
    EXPECT_TRUE(inOrder(round, {"loginTab", "emailField", "passwordField", "passwordEye", "rememberMe", "forgotPassword",
                                "submitButton", "qrLoginButton"}))
        << round.join(", ").toStdString();

    // What a screen reader's action does to the box is what a click does: the choice is stored at sign-in.
    ASSERT_EQ(command(Json{{"cmd", "get"}, {"object", "rememberMe"}, {"property", "checked"}})["value"], false);
    ASSERT_EQ(command(Json{{"cmd", "press"}, {"object", "rememberMe"}})["ok"], true);
    EXPECT_EQ(command(Json{{"cmd", "get"}, {"object", "rememberMe"}, {"property", "checked"}})["value"], true);

    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    // From the password field to the button by Tab, and Enter signs in.
    for (int i = 0; i < 10 && focused() != "submitButton"; ++i)
        key("Tab");
    ASSERT_EQ(focused(), "submitButton");
    key("Return");
    ASSERT_TRUE(visible(kSignedInObject));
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
    const QStringList round = tabRound();
    EXPECT_TRUE(inOrder(round, {"connectButton", "routeModeGlobal", "routeModeRule"})) << round.join(", ").toStdString();
    for (const char* stop : {"connectionHistoryButton", "nodeSheetHandle", "nodeSearchField"})
        EXPECT_TRUE(round.contains(stop)) << stop << " is not reached: " << round.join(", ").toStdString();

    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 1 || text("nodeCountText") != ""; }, std::chrono::seconds(60)));
    for (int i = 0; i < 60 && focused() != "connectButton"; ++i)
        key("Tab");
    ASSERT_EQ(focused(), "connectButton");
    key("Space");
    EXPECT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(60)))
        << text("connectionStatusText").toStdString();
}
