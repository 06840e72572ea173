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
