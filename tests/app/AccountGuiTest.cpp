// The account and connection settings driven as a user would, against the local panel and the stand-in
// core: the profile shows the demo account, the device page removes another device, the local proxy
// ports and LAN sharing change what the next connect listens on, and a changed password signs in.
#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include "GuiTestFixture.h"

namespace {

// Reads from a socket until `enough` says the answer is complete, the peer closes, or the limit passes.
QByteArray readUntil(QTcpSocket& socket, const std::function<bool(const QByteArray&)>& enough)
{
    QByteArray got;
    waitUntil([&] {
        socket.waitForReadyRead(50);
        got += socket.readAll();
        return enough(got) || socket.state() != QAbstractSocket::ConnectedState;
    }, std::chrono::seconds(20));
    return got + socket.readAll();
}

// One plain HTTP request through the HTTP proxy on 127.0.0.1:port; the proxy's status line and body.
QByteArray httpProxyGet(int port, quint16 origin, const QByteArray& proxyAuthorization = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(10000))
        return {};
    const QByteArray target = "http://localhost:" + QByteArray::number(origin) + "/";
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + QByteArray::number(origin)
        + "\r\nConnection: close\r\n";
    if (!proxyAuthorization.isEmpty())
        request += "Proxy-Authorization: " + proxyAuthorization + "\r\n";
    socket.write(request + "\r\n");
    socket.flush();
    return readUntil(socket, [](const QByteArray&) { return false; });
}

// The SOCKS5 greeting on 127.0.0.1:port: the method the listener picks for "no authentication" alone,
// and the sub-negotiation status for user/password (0 = accepted), or -1 where the step failed.
struct SocksAnswers {
    int noAuthMethod = -1;
    int passwordStatus = -1;
};
SocksAnswers socksGreeting(int port, const QByteArray& user, const QByteArray& password)
{
    SocksAnswers out;
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!socket.waitForConnected(10000))
            return out;
        socket.write(QByteArray::fromHex("050100"));
        const QByteArray reply = readUntil(socket, [](const QByteArray& b) { return b.size() >= 2; });
        if (reply.size() >= 2)
            out.noAuthMethod = quint8(reply[1]);
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(10000))
        return out;
    socket.write(QByteArray::fromHex("050102"));
    const QByteArray method = readUntil(socket, [](const QByteArray& b) { return b.size() >= 2; });
    if (method.size() < 2 || quint8(method[1]) != 0x02)
        return out;
    socket.write(QByteArray(1, '\x01') + char(user.size()) + user + char(password.size()) + password);
    const QByteArray status = readUntil(socket, [](const QByteArray& b) { return b.size() >= 2; });
    if (status.size() >= 2)
        out.passwordStatus = quint8(status[1]);
    return out;
}

}  // namespace

class AccountGuiTest : public ClientGuiTest {
protected:
    static constexpr const char* kLaptop = "demo-device-laptop";
    static constexpr const char* kNewPassword = "changed-demo-pass-2";

    void SetUp() override
    {
        // The client asks the core for LAN listeners on every address; the stand-in core keeps them on the
        // loopback address, so nothing a test starts is reachable from beyond this machine.
        qputenv("OZM_STANDIN_LISTEN_OVERRIDE", "127.0.0.1");
    }
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        qunsetenv("OZM_STANDIN_LISTEN_OVERRIDE");
    }

    Json valueOf(const QString& object, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", json::utf8(object)}, {"property", property}});
        return r.contains("value") ? r["value"] : Json();
    }
    bool isTrue(const QString& object, const char* property)
    {
        const Json v = valueOf(object, property);
        return v.is_boolean() && v.get<bool>();
    }
    // A closed dialog stays in the object tree (only its items hide), so closing is seen on its controls.
    bool gone(const QString& object, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return waitUntil([&] { return command(Json{{"cmd", "find"}, {"object", json::utf8(object)}})["ok"] == false; }, limit);
    }
    void tapName(const QString& object) { command(Json{{"cmd", "tap"}, {"object", json::utf8(object)}}); }
    void typeInto(const char* object, const QString& value)
    {
        command(Json{{"cmd", "type"}, {"object", object}, {"text", json::utf8(value)}});
    }
    // A read-only value row shows its text embedded left to right; the value without the marks.
    QString plainText(const char* object)
    {
        QString t = text(object);
        t.remove(QChar(0x202A));
        t.remove(QChar(0x202C));
        return t;
    }

    QSet<QString> panelDeviceIds()
    {
        QSet<QString> ids;
        const Json state = panel("/__state");
        if (state.contains("devices") && state["devices"].is_array())
            for (const Json& d : state["devices"])
                if (d.is_object() && d.contains("device_id") && d["device_id"].is_string())
                    ids.insert(json::qstr(d["device_id"].get<std::string>()));
        return ids;
    }

    // The device ids the client's registrations named, oldest first.
    QStringList registeredIds()
    {
        QStringList ids;
        const Json state = panel("/__state");
        if (state.contains("device_calls") && state["device_calls"].is_object()
            && state["device_calls"].contains("device.register") && state["device_calls"]["device.register"].is_array())
            for (const Json& call : state["device_calls"]["device.register"])
                if (call.is_object() && call.contains("params") && call["params"].is_object()
                    && call["params"].contains("device_id") && call["params"]["device_id"].is_string())
                    ids << json::qstr(call["params"]["device_id"].get<std::string>());
        return ids;
    }
    Json preferences()
    {
        QFile f(m_home.path() + "/support/preferences.json");
        if (!f.open(QIODevice::ReadOnly))
            return Json::object();
        return json::parse(f.readAll()).value_or(Json::object());
    }

    bool signIn(const char* password)
    {
        if (!visible("submitButton"))
            return false;
        type("emailField", "demo@vabrix.test");
        type("passwordField", password);
        tap("submitButton");
        return visible(kSignedInObject);
    }
    bool openProfile()
    {
        tap("navProfile");
        return visible("profilePage");
    }
};

// The ports and LAN dialogs change what the next connect listens on: the stand-in core's listeners come up
// on the new ports of 127.0.0.1 and, with LAN sharing on, refuse a client without the shown credentials.
TEST_F(AccountGuiTest, ChangesTheLocalPortsSharesOnTheLanAndConnectsThroughThem)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(signIn("demo-password-1")) << "not signed in";
    ASSERT_TRUE(openProfile());

    const int seededSocks = storedPort("settings_local_socks_port");
    const int seededHttp = storedPort("settings_local_http_port");
    ASSERT_GT(seededSocks, 0);
    ASSERT_GT(seededHttp, 0);
    // Disconnected, the card shows the ports the next connection will listen on.
    EXPECT_TRUE(waitUntil([&] { return text("localSocksPortText") == QStringLiteral("SOCKS:%1").arg(seededSocks); },
                          std::chrono::seconds(30)))
        << text("localSocksPortText").toStdString();
    EXPECT_EQ(text("localHttpPortText"), QStringLiteral("HTTP:%1").arg(seededHttp));

    // New free ports, apart from each other and from the ones in use.
    int socks = 0;
    int http = 0;
    while (socks < 1024 || socks == seededSocks || socks == seededHttp)
        socks = freePort();
    while (http < 1024 || http == socks || http == seededSocks || http == seededHttp)
        http = freePort();

    tap("localProxyPortsButton");
    ASSERT_TRUE(visible("socksPortField", std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return text("socksPortField") == QString::number(seededSocks); }, std::chrono::seconds(20)));
    typeInto("socksPortField", QString::number(socks));
    typeInto("httpPortField", QString::number(http));
    ASSERT_TRUE(waitUntil([&] { return isTrue("savePortsButton", "tapEnabled"); }, std::chrono::seconds(20)))
        << text("socksPortField").toStdString() << " / " << text("httpPortField").toStdString() << ": "
        << text("socksPortError").toStdString();
    grab("account-ports");
    tap("savePortsButton");
    ASSERT_TRUE(gone("savePortsButton")) << "the ports dialog stayed open: " << text("socksPortError").toStdString();
    EXPECT_EQ(storedPort("settings_local_socks_port"), socks);
    EXPECT_EQ(storedPort("settings_local_http_port"), http);

    // LAN sharing on: credentials are made and shown, the share URLs carry the new ports.
    tap("lanBadge");
    ASSERT_TRUE(visible("lanExposureSwitch", std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return isTrue("applyLanButton", "tapEnabled"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(isTrue("lanExposureSwitch", "checked"));
    grab("account-lan-off");
    tap("lanExposureSwitch");
    ASSERT_TRUE(waitUntil([&] { return isTrue("lanExposureSwitch", "checked") && !plainText("lanUserValue").isEmpty(); },
                          std::chrono::seconds(30))) << "LAN sharing did not turn on";
    tap("lanShowPasswordButton");
    ASSERT_TRUE(waitUntil([&] { return !plainText("lanPasswordValue").contains(QChar(0x2022)); }, std::chrono::seconds(20)));
    const QString user = plainText("lanUserValue");
    const QString password = plainText("lanPasswordValue");
    ASSERT_FALSE(password.isEmpty());
    EXPECT_TRUE(plainText("lanSocksUrl").endsWith(QStringLiteral(":%1").arg(socks))) << plainText("lanSocksUrl").toStdString();
    EXPECT_TRUE(plainText("lanHttpUrl").endsWith(QStringLiteral(":%1").arg(http))) << plainText("lanHttpUrl").toStdString();
    // What a reader hears: each value with its caption, each copy button named after what it copies.
    EXPECT_EQ(command(Json{{"cmd", "reader"}, {"object", "lanSocksUrlCopy"}})["name"], "Copy SOCKS5 URL");
    EXPECT_EQ(command(Json{{"cmd", "reader"}, {"object", "lanUserValueCopy"}})["name"], "Copy Username");
    const Json named = command(Json{{"cmd", "readerFind"}, {"text", json::utf8("Username: " + user)}})["nodes"];
    EXPECT_EQ(named.size(), 1u) << named.dump();
    grab("account-lan");
    tap("applyLanButton");
    ASSERT_TRUE(gone("applyLanButton")) << "the LAN dialog stayed open";
    EXPECT_TRUE(waitUntil([&] { return isTrue("lanBadge", "on"); }, std::chrono::seconds(20)));

    // The next connect listens on the new ports, with the credentials.
    tap("navHome");
    ASSERT_TRUE(visible("homePage"));
    ASSERT_TRUE(visible("connectButton"));
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(90)))
        << text("connectionStatusText").toStdString();

    // The profile's card shows the ports of the connection.
    ASSERT_TRUE(openProfile());
    EXPECT_TRUE(waitUntil([&] { return text("localSocksPortText") == QStringLiteral("SOCKS:%1").arg(socks); },
                          std::chrono::seconds(30))) << text("localSocksPortText").toStdString();
    EXPECT_EQ(text("localHttpPortText"), QStringLiteral("HTTP:%1").arg(http));

    LocalPage origin("served through the shared proxy");
    const QByteArray basic = "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
    EXPECT_TRUE(httpProxyGet(http, origin.port()).startsWith("HTTP/1.1 407")) << "the HTTP listener let a client in without credentials";
    const QByteArray through = httpProxyGet(http, origin.port(), basic);
    EXPECT_TRUE(through.startsWith("HTTP/1.1 200") && through.endsWith("served through the shared proxy"))
        << through.left(200).toStdString();
    const SocksAnswers answers = socksGreeting(socks, user.toUtf8(), password.toUtf8());
    EXPECT_EQ(answers.noAuthMethod, 0xff) << "the SOCKS listener let a client in without credentials";
    EXPECT_EQ(answers.passwordStatus, 0x00) << "the SOCKS listener refused the shown credentials";
    const SocksAnswers wrong = socksGreeting(socks, user.toUtf8(), "not-" + password.toUtf8());
    EXPECT_NE(wrong.passwordStatus, 0x00);

    tap("navHome");
    ASSERT_TRUE(visible("connectButton"));
    tap("connectButton");
    EXPECT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Disconnected"); }, std::chrono::seconds(60)))
        << text("connectionStatusText").toStdString();
}

// The profile and device page show the demo account from the panel; another device is removed there; a
// password changed in the settings is the one that signs in afterwards. It changes the panel's password,
// so it comes last among the cases that share one panel.
TEST_F(AccountGuiTest, SeesTheAccountRemovesAnotherDeviceAndSignsInWithAChangedPassword)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    const QSet<QString> before = panelDeviceIds();
    ASSERT_TRUE(before.contains(kLaptop)) << "the panel does not know the other device";
    const qsizetype registrationsBefore = registeredIds().size();
    startClient(panelUrl());
    ASSERT_TRUE(signIn("demo-password-1")) << "not signed in";

    // The profile shows the demo account.
    ASSERT_TRUE(openProfile());
    EXPECT_TRUE(waitUntil([&] { return text("profileEmail") == "demo@vabrix.test"; }, std::chrono::seconds(60)))
        << text("profileEmail").toStdString() << " / " << text("profileErrorText").toStdString();
    grab("account-profile");

    // This device registered with the panel at sign-in; the device page lists it and the other one.
    QString self;
    ASSERT_TRUE(waitUntil([&] {
        const QStringList ids = registeredIds();
        if (ids.size() > registrationsBefore)
            self = ids.constLast();
        return !self.isEmpty() && panelDeviceIds().contains(self);
    }, std::chrono::seconds(60))) << "this device did not register with the panel";
    EXPECT_NE(self, kLaptop);
    tap("profileDevicesRow");
    ASSERT_TRUE(visible("deviceManagementPage"));
    ASSERT_TRUE(visible("deviceCard_" + self)) << "this device is not listed";
    EXPECT_TRUE(isTrue("deviceCard_" + self, "current"));
    EXPECT_TRUE(gone("removeDeviceButton_" + self, std::chrono::seconds(5))) << "this device offers its own removal";
    ASSERT_TRUE(visible(QStringLiteral("deviceCard_") + kLaptop)) << "the other device is not listed";
    grab("account-devices");

    // Remove the other device, through the confirmation.
    tapName(QStringLiteral("removeDeviceButton_") + kLaptop);
    ASSERT_TRUE(visible("confirmRemoveDeviceButton", std::chrono::seconds(20)));
    tap("confirmRemoveDeviceButton");
    EXPECT_TRUE(gone(QStringLiteral("deviceCard_") + kLaptop, std::chrono::seconds(60))) << "the removed device is still listed";
    EXPECT_TRUE(waitUntil([&] { return !panelDeviceIds().contains(kLaptop); }, std::chrono::seconds(20)))
        << "the panel still knows the removed device";
    EXPECT_TRUE(visible("deviceCard_" + self, std::chrono::seconds(20)));

    // Change the password from the settings: a wrong current password is explained, the right one works.
    tap("sidePageBack");
    ASSERT_TRUE(visible("profilePage"));
    tap("profileSettingsRow");
    ASSERT_TRUE(visible("generalSettingsPage"));
    ASSERT_TRUE(visible("changePasswordTile", std::chrono::seconds(30))) << "the panel's password change is not offered";
    grab("account-settings");
    tap("changePasswordTile");
    ASSERT_TRUE(visible("changePasswordDialog", std::chrono::seconds(20)));
    ASSERT_TRUE(visible("currentPasswordField", std::chrono::seconds(20)));
    typeInto("currentPasswordField", "not-the-password");
    typeInto("newPasswordField", kNewPassword);
    typeInto("confirmPasswordField", kNewPassword);
    tap("changePasswordSubmit");
    ASSERT_TRUE(waitUntil([&] { return !text("changePasswordError").isEmpty(); }, std::chrono::seconds(60)))
        << "a wrong current password was not explained";
    EXPECT_TRUE(visible("changePasswordSubmit", std::chrono::seconds(5)));
    typeInto("currentPasswordField", "demo-password-1");
    tap("changePasswordSubmit");
    ASSERT_TRUE(gone("changePasswordSubmit", std::chrono::seconds(60))) << text("changePasswordError").toStdString();

    // Sign out, then the old password fails and the new one signs in.
    tap("sidePageBack");
    ASSERT_TRUE(openProfile());
    ASSERT_TRUE(signOutFromProfile()) << "the sign-in screen did not come back";
    ASSERT_TRUE(gone(kSignedInObject));
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    // The panel's own words, inside the interface's sentence.
    EXPECT_TRUE(waitUntil([&] { return text("statusText") == QString::fromUtf8("The service answered: 邮箱或密码错误"); },
                          std::chrono::seconds(60)))
        << "the old password was not refused: " << text("statusText").toStdString();
    ASSERT_TRUE(signIn(kNewPassword)) << "the new password did not sign in";
    ASSERT_TRUE(openProfile());
    EXPECT_TRUE(waitUntil([&] { return text("profileEmail") == "demo@vabrix.test"; }, std::chrono::seconds(60)));
}
