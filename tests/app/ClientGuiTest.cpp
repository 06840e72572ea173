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
    ASSERT_TRUE(controlPanel(Json{{"qr_confirm", sid.toStdString()}})) << "the panel did not take the confirmation";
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
