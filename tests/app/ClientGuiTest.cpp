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
    // The panel's own words, in its language, stand only behind the interface's sentence.
    EXPECT_EQ(text("statusText"), QString::fromUtf8("The service answered: 邮箱或密码错误")) << text("statusText").toStdString();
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

namespace {
// The parameters of every "device.register" the panel received, oldest first.
QList<Json> registrations(const Json& state)
{
    QList<Json> out;
    if (state.contains("device_calls") && state["device_calls"].contains("device.register"))
        for (const Json& call : state["device_calls"]["device.register"])
            out.append(call["params"]);
    return out;
}
}  // namespace

TEST_F(ClientGuiTest, AQrSignInAfterAnotherAccountRegistersTheDeviceForTheNewAccountUnderItsOwnName)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    const qsizetype before = registrations(panel("/__state")).size();
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "not signed in";
    ASSERT_TRUE(waitUntil([&] { return registrations(panel("/__state")).size() > before; }, std::chrono::seconds(60)))
        << "the demo sign-in registered no device";
    const Json demoRegistration = registrations(panel("/__state")).last();
    EXPECT_EQ(demoRegistration.value("user_id", ""), "0b6c7e2e-8b4e-4a49-9c3d-2f0e8f6a1c55");

    // Sign out, then sign in as another account by a QR code that account's phone confirms.
    tap("navProfile");
    ASSERT_TRUE(signOutFromProfile()) << "the sign-in screen did not come back";
    ASSERT_TRUE(visible("qrLoginButton"));
    tap("qrLoginButton");
    ASSERT_TRUE(waitUntil([&] {
        if (!text("qrStatus").isEmpty())
            tap("qrRefresh");
        return text("qrCode", "content").startsWith("korvalenx://qr-login?sid=");
    }, std::chrono::seconds(60))) << text("qrStatus").toStdString();
    const QString sid = text("qrCode", "content").section("sid=", 1);
    const qsizetype registered = registrations(panel("/__state")).size();
    ASSERT_TRUE(controlPanel(Json{{"qr_confirm", Json{{"sid", sid.toStdString()}, {"email", "other@vabrix.test"}}}}));
    ASSERT_TRUE(visible(kSignedInObject)) << "the confirmed QR login did not sign in";

    ASSERT_TRUE(waitUntil([&] { return registrations(panel("/__state")).size() > registered; }, std::chrono::seconds(60)))
        << "the QR sign-in registered no device";
    const Json state = panel("/__state");
    const Json otherRegistration = registrations(state).last();
    // The new account's id, not the previous account's that this device last registered under
    // (the panel makes every other account's uuid from its e-mail).
    EXPECT_EQ(otherRegistration.value("user_id", ""), "1b820fc4-1fb0-5aec-be5d-1f81322cd36c");
    // The code was asked for under the name and id the device registers with.
    ASSERT_TRUE(state.contains("qr_inits") && !state["qr_inits"].empty());
    const Json init = state["qr_inits"].back();
    EXPECT_EQ(init.value("device_name", "?"), otherRegistration.value("device_name", "!"));
    EXPECT_EQ(init.value("device_id", "?"), otherRegistration.value("device_id", "!"));
}

TEST_F(ClientGuiTest, ADeadBackendIsExplainedWithoutItsAddress)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    const ClosedPort deadPort;
    ASSERT_TRUE(deadPort.held());
    const QString dead = deadPort.url();
    startClient(dead);
    ASSERT_TRUE(visible("submitButton"));
    // The window drawn held at start is revealed: a user sees the screen the test reads.
    Json window;
    EXPECT_TRUE(waitUntil([&] {
        window = command(Json{{"cmd", "window"}});
        return window.value("visible", false) && window.value("opacity", 0.0) == 1.0;
    }, std::chrono::seconds(20))) << window.dump();
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(120)));
    const QString status = text("statusText");
    EXPECT_TRUE(status.startsWith("Couldn't connect to the service")) << status.toStdString();
    EXPECT_FALSE(status.contains("127.0.0.1")) << status.toStdString();
    grab("gui-dead-backend");
}

TEST_F(ClientGuiTest, AStoredCrashReportIsSentToThePanelAndThenRemoved)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    // A report the previous run left behind, as the report store writes them.
    const QString marker = "gui-crash-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString folder = m_home.path() + "/documents/crash_logs";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString report = folder + "/crash_1765000000000_0.json";
    {
        QFile f(report);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json::toBytes(Json{{"crash_type", "platform_error"}, {"error_message", "left by the last run"},
                                   {"stack_trace", json::utf8(marker)}, {"timestamp", 1765000000}}));
    }
    const auto received = [&] {
        for (const Json& params : panel("/__state").value("crash_reports", Json::array()))
            if (params.value("stack_trace", "") == marker.toStdString())
                return true;
        return false;
    };
    startClient(panelUrl());
    ASSERT_TRUE(waitUntil(received, std::chrono::seconds(60))) << "the panel never received the report";
    // Removed once sent, so the next start does not send it again.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(report); }, std::chrono::seconds(30)));
}

TEST_F(ClientGuiTest, ASignInAnswerWithoutASessionIsExplainedAndOpensNothing)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(controlPanel(Json{{"login_data", Json::object()}}));
    struct Restore {
        ~Restore() { controlPanel(Json{{"login_data", nullptr}}); }
    } restore;
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(text("statusText"), "The service's reply could not be read. Please try again later.");
    EXPECT_EQ(count(kSignedInObject), 0);
    EXPECT_EQ(count("submitButton"), 1);
    grab("gui-sign-in-without-session");
}

TEST_F(ClientGuiTest, ATamperedSignInReplyIsExplainedInTheInterfaceLanguageAndOpensNothing)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));
    // Only the sign-in's own reply is altered: the start-up has exchanged its key by the time the screen shows.
    ASSERT_TRUE(controlPanel(Json{{"tamper", true}}));
    struct Restore {
        ~Restore() { controlPanel(Json{{"tamper", nullptr}}); }
    } restore;
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(text("statusText"), QStringLiteral("The service's reply could not be trusted and was not used. Please try "
                                                 "again, or contact your provider if this keeps happening."));
    EXPECT_EQ(count(kSignedInObject), 0);
}

TEST_F(ClientGuiTest, ASignInWhileEveryKeyExchangeIsRateLimitedEndsWithTheReasonAfterTheRetries)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    // Every key exchange answers 429, from the start; the client's time runs five times faster, so its three
    // retries (5, 15 and 45 s, each plus up to half again) take a fifth of that.
    ASSERT_TRUE(controlPanel(Json{{"status", Json{{"key_register", 429}}}}));
    struct Restore {
        ~Restore() { controlPanel(Json{{"status", nullptr}}); }
    } restore;
    qputenv("VABRIX_TIME_SCALE", "0.2");
    startClient(panelUrl());
    qunsetenv("VABRIX_TIME_SCALE");
    ASSERT_TRUE(visible("submitButton"));
    const auto exchanges = [] {
        const Json state = panel("/__state");
        return state.contains("counters") ? state["counters"].value("key_register", 0) : -1;
    };
    const int before = exchanges();
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(text("statusText"), QStringLiteral("The service is receiving too many requests right now. Please wait a "
                                                 "few minutes and try again."));
    // At most one exchange and its three retries (fewer when the sign-in joined one already running): the
    // sign-in did not start the exchange over.
    EXPECT_LE(exchanges() - before, 4);
    EXPECT_EQ(count(kSignedInObject), 0);
    EXPECT_EQ(count("submitButton"), 1);
}
