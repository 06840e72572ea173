// The signed-in shell driven as a user would, against the local panel and the stand-in core: the demo
// subscription's nodes, a system-proxy connect (the emulated registry shows the proxy on), live rates, a
// node switch, the disconnect (registry restored) and the sign-out.
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include "GuiTestFixture.h"

class ShellGuiTest : public ClientGuiTest {
protected:
    // The signed-in window of the shell.
    static constexpr const char* kMainShell = "mainShell";

    bool signInToShell()
    {
        if (!visible("submitButton"))
            return false;
        type("emailField", "demo@vabrix.test");
        type("passwordField", "demo-password-1");
        tap("submitButton");
        return visible(kMainShell);
    }
    QString propertyOf(const char* object, int index, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") && r["value"].is_string() ? json::qstr(r["value"].get<std::string>()) : QString();
    }
    bool propertyTrue(const char* object, int index, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") && r["value"].is_boolean() && r["value"].get<bool>();
    }
    void tapAt(const char* object, int index) { command(Json{{"cmd", "tap"}, {"object", object}, {"index", index}}); }
    bool textBecomes(const char* object, const std::function<bool(const QString&)>& wanted,
                     std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return waitUntil([&] { return wanted(text(object)); }, limit);
    }
    static int proxyPort(const Json& settings)
    {
        if (!settings.contains("ProxyServer") || !settings["ProxyServer"]["data"].is_string())
            return 0;
        return json::qstr(settings["ProxyServer"]["data"].get<std::string>()).section(':', -1).toInt();
    }
};

// The whole path of a user through the signed-in window, in system-proxy mode through the stand-in core.
TEST_F(ShellGuiTest, SignInConnectWatchTrafficSwitchNodeDisconnectAndSignOut)
{
    Json before = Json::object();
    before["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 0}};
    before["ProxyServer"] = Json{{"type", "REG_SZ"}, {"data", "10.9.8.7:3128"}};
    seedRegistry(before);
    startClient(panelUrl());
    ASSERT_TRUE(signInToShell()) << "the shell did not appear after sign-in";
    ASSERT_TRUE(visible("homePage"));

    // The demo subscription's three nodes appear as tiles (the sheet is opened when they are not shown).
    if (!waitUntil([&] { return count("nodeTile") >= 3; }, std::chrono::seconds(20)) && visible("nodeSheetHandle", std::chrono::seconds(5)))
        tap("nodeSheetHandle");
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 3; }, std::chrono::seconds(60)));
    QStringList names;
    for (int i = 0; i < count("nodeTile"); ++i)
        names << propertyOf("nodeTile", i, "nodeName");
    EXPECT_TRUE(names.contains("Demo Trojan Loopback")) << names.join(", ").toStdString();
    grab("shell-nodes");

    // Connect in system-proxy mode (the default) through the stand-in core.
    tap("connectButton");
    ASSERT_TRUE(textBecomes("connectionStatusText", [](const QString& t) { return t.startsWith("Connected"); }))
        << text("connectionStatusText").toStdString() << " / " << text("homePage", "shell.connection.statusText").toStdString()
        << " / busy " << json::toBytes(command(Json{{"cmd", "get"}, {"object", "homePage"}, {"property", "shell.connection.busy"}})).toStdString();
    Json during;
    ASSERT_TRUE(waitUntil([&] {
        during = internetSettings();
        return during.contains("ProxyEnable") && during["ProxyEnable"]["data"] == 1;
    }, std::chrono::seconds(10))) << "the registry does not show the proxy on";
    const int port = proxyPort(during);
    ASSERT_GT(port, 0);

    // Live rates: traffic through the session's proxy changes the shown rates.
    LocalPage page(QByteArray(256 * 1024, 'x'));
    const QString upBefore = text("uploadRate");
    const QString downBefore = text("downloadRate");
    EXPECT_TRUE(waitUntil([&] {
        fetchThrough(port, page.port());
        return text("uploadRate") != upBefore || text("downloadRate") != downBefore;
    }, std::chrono::seconds(30))) << "the rates stayed at " << downBefore.toStdString();
    grab("shell-connected");

    // Switch node: tapping another tile connects it.
    int other = -1;
    for (int i = 0; i < count("nodeTile"); ++i)
        if (!propertyTrue("nodeTile", i, "selected")) {
            other = i;
            break;
        }
    ASSERT_GE(other, 0);
    const QString otherName = propertyOf("nodeTile", other, "nodeName");
    tapAt("nodeTile", other);
    // The tile of the node that carries the connection is the selected one, and the session is up again.
    // The list may put the node in use first, so the tile is found again by its name.
    const auto selectedName = [&] {
        for (int i = 0; i < count("nodeTile"); ++i)
            if (propertyTrue("nodeTile", i, "selected"))
                return propertyOf("nodeTile", i, "nodeName");
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] {
        return selectedName() == otherName && text("connectionStatusText").startsWith("Connected");
    }, std::chrono::seconds(60))) << otherName.toStdString() << " / " << selectedName().toStdString() << ": "
                                  << text("connectionStatusText").toStdString();
    EXPECT_TRUE(waitUntil([&] {
        const Json now = internetSettings();
        return now.contains("ProxyEnable") && now["ProxyEnable"]["data"] == 1;
    }, std::chrono::seconds(10))) << "the proxy is off after the switch";

    // Disconnect: the registry is what it was.
    tap("connectButton");
    ASSERT_TRUE(textBecomes("connectionStatusText", [](const QString& t) { return t.startsWith("Disconnected"); }))
        << text("connectionStatusText").toStdString();
    EXPECT_TRUE(waitUntil([&] { return internetSettings() == before; }, std::chrono::seconds(10)))
        << json::toBytes(internetSettings()).toStdString();

    // Sign out from the profile page: its button signs out at once.
    tap("navProfile");
    ASSERT_TRUE(visible("profilePage"));
    EXPECT_TRUE(signOutFromProfile()) << "the sign-in screen did not come back";
    EXPECT_TRUE(waitUntil([&] { return command(Json{{"cmd", "find"}, {"object", kMainShell}})["ok"] == false; },
                          std::chrono::seconds(20)));
}
