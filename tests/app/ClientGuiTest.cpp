#include "GuiTestFixture.h"

TEST_F(ClientGuiTest, SignsInWithTheDemoAccountAndAWrongPasswordIsExplained)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton")) << "no sign-in screen";
    grab("gui-sign-in");
    type("emailField", "demo@vabrix.test");
    type("passwordField", "not-the-password");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(text("statusText"), QString::fromUtf8("邮箱或密码错误")) << text("statusText").toStdString();
    grab("gui-wrong-password");

    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(visible(kSignedInObject)) << "not signed in";
    grab("gui-signed-in");
}

TEST_F(ClientGuiTest, SignsInByADesktopQrCodeThatThePanelConfirms)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(visible("qrLoginButton"));
    tap("qrLoginButton");
    // A creation that failed (the start-up may still be preparing the device) is retried by refreshing.
    ASSERT_TRUE(waitUntil([&] {
        if (!text("qrStatus").isEmpty())
            tap("qrRefresh");
        return text("qrCode", "content").startsWith("korvalenx://qr-login?sid=");
    }, std::chrono::seconds(60))) << text("qrStatus").toStdString();
    grab("gui-qr-login");
    const QString sid = text("qrCode", "content").section("sid=", 1);
    // The signed-in phone's confirmation, through the panel's control route.
    QProcess confirm;
    confirm.start("python3", {"-c",
        "import json,ssl,sys,urllib.request as u;"
        "c=ssl.create_default_context(cafile=sys.argv[2]);"
        "r=u.Request(sys.argv[1]+'/__control',data=json.dumps({'qr_confirm':sys.argv[3]}).encode(),"
        "headers={'Content-Type':'application/json'});u.urlopen(r,context=c).read()",
        panelUrl(), s_state->path() + "/ca.pem", sid});
    ASSERT_TRUE(confirm.waitForFinished(20000));
    EXPECT_EQ(confirm.exitCode(), 0);
    ASSERT_TRUE(visible(kSignedInObject)) << "the confirmed QR login did not sign in";
}

TEST_F(ClientGuiTest, ADeadBackendIsExplainedWithoutItsAddress)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString dead = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    startClient(dead);
    ASSERT_TRUE(visible("submitButton"));
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(120)));
    const QString status = text("statusText");
    EXPECT_TRUE(status.startsWith(QString::fromUtf8("中间件连接异常"))) << status.toStdString();
    EXPECT_FALSE(status.contains("127.0.0.1")) << status.toStdString();
    grab("gui-dead-backend");
}
