// A backend that fails the ways real backends and networks fail never costs a session the backend did not
// refuse, at any moment a session is checked (the start-up check of a validated session, the first start
// after a fresh sign-in, a request while signed in), and the screen says the backend could not be reached;
// a client killed while connected leaves no system proxy on a dead port, even when the next start ends on
// the sign-in screen.
#include <ostream>
#include <string>
#include <vector>

#include <QDir>
#include <QProcess>

#include "GuiTestFixture.h"

namespace {

const QString kUnreachable = QStringLiteral("Couldn't reach the service. Check your connection and try again.");
const QString kUnverified = QStringLiteral(
    "The secure connection could not be verified. Check the system time and any HTTPS scanning by security software.");

// One way for the backend to fail, as the local panel's switches make it.
struct Form {
    const char* name;
    Json switches;
    bool refusal;  // the backend's explicit refusal of the session
    bool tls;      // the screen may name the unverifiable connection instead
};

// The failure forms in three groups, each one test per moment: the connection fails, something other than
// the backend answers, the backend refuses the session.
struct FormGroup {
    const char* name;
    std::vector<Form> forms;
};

std::vector<FormGroup> formGroups()
{
    const Json stalled = Json{{"user.info", 120000}, {"user.sub", 120000}, {"plan.list", 120000}};
    return {
        {"ConnectionFails",
         {{"cut mid-body", Json{{"break", Json{{"query", "cut"}}}}, false, false},
          {"reset", Json{{"break", Json{{"query", "reset"}}}}, false, false},
          {"time-out", Json{{"stall_actions", stalled}}, false, false},
          {"TLS failure", Json{{"tls_fail", true}}, false, true}}},
        {"NotTheBackendAnswers",
         {{"200 maintenance page", Json{{"break", Json{{"query", "html"}}}}, false, false},
          {"503", Json{{"status", Json{{"query", 503}}}}, false, false},
          {"404", Json{{"status", Json{{"query", 404}}}}, false, false}}},
        {"TheBackendRefuses",
         {{"401", Json{{"status", Json{{"query", 401}}}}, true, false},
          {"refusal code", Json{{"inner_code", Json{{"*", 2002}}}}, true, false}}},
    };
}

void PrintTo(const FormGroup& group, std::ostream* out) { *out << group.name; }

Json noFailure()
{
    return Json{{"break", nullptr}, {"status", nullptr}, {"stall_actions", nullptr}, {"tls_fail", nullptr},
                {"inner_code", nullptr}};
}

}  // namespace

class OutageGuiTest : public ClientGuiTest {
protected:
    // The client's limits run at a fraction, so a time-out is met in a few seconds instead of 20.
    void SetUp() override { qputenv("VABRIX_TIME_SCALE", "0.4"); }
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        qunsetenv("VABRIX_TIME_SCALE");
        controlPanel(noFailure());
    }

    // Quits the client as a user does and expects a clean end.
    void quitClient()
    {
        command(Json{{"cmd", "quit"}});
        ASSERT_TRUE(m_client.waitForFinished(60000)) << "the client did not end after quit";
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_client.exitCode(), 0);
        m_socket.abort();
    }
    // A client that never ran on this machine.
    void freshInstallation()
    {
        QDir(m_home.path()).removeRecursively();
        QDir().mkpath(m_home.path());
    }
    void expectScreenSaysUnreachable(const QString& shown, const Form& form)
    {
        if (form.tls)
            EXPECT_TRUE(shown == kUnreachable || shown == kUnverified) << shown.toStdString();
        else
            EXPECT_EQ(shown, kUnreachable);
    }
    // The profile page of a shell that could not load the account.
    void expectProfileSaysUnreachable(const Form& form)
    {
        tap("navProfile");
        ASSERT_TRUE(visible("profilePage"));
        ASSERT_TRUE(waitUntil([&] { return !text("profileErrorText").isEmpty(); }, std::chrono::seconds(60)))
            << "the profile page never said why it has nothing to show";
        expectScreenSaysUnreachable(text("profileErrorText"), form);
    }
    // The start after a failure-free session: the session is kept unless the backend refused it, and the
    // screen tells what happened.
    void startWhileFailing(const Form& form)
    {
        ASSERT_TRUE(controlPanel(form.switches));
        startClient(panelUrl());
        if (form.refusal) {
            EXPECT_TRUE(visible("submitButton")) << "the refused session did not end";
            EXPECT_FALSE(visible(kSignedInObject, std::chrono::seconds(1)));
        } else {
            ASSERT_TRUE(visible(kSignedInObject)) << "the session was lost to a backend that could not answer";
            expectProfileSaysUnreachable(form);
        }
        quitClient();
        ASSERT_TRUE(controlPanel(noFailure()));
    }
};

class OutageTableGuiTest : public OutageGuiTest, public ::testing::WithParamInterface<FormGroup> {};

TEST_P(OutageTableGuiTest, TheStartUpCheckOfAValidatedSessionKeepsItForEveryFailureButARefusal)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    quitClient();
    // Verified by a start-up check as well.
    startClient(panelUrl());
    ASSERT_TRUE(visible(kSignedInObject));
    quitClient();

    for (const Form& form : GetParam().forms) {
        SCOPED_TRACE(form.name);
        startWhileFailing(form);
        if (form.refusal) {
            startClient(panelUrl());
            ASSERT_TRUE(signInWithDemoAccount());
            quitClient();
        }
    }
}

TEST_P(OutageTableGuiTest, TheFirstStartAfterAFreshSignInKeepsTheSessionForEveryFailureButARefusal)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    for (const Form& form : GetParam().forms) {
        SCOPED_TRACE(form.name);
        // A new user: signed in once, never started since.
        freshInstallation();
        startClient(panelUrl());
        ASSERT_TRUE(signInWithDemoAccount());
        quitClient();
        startWhileFailing(form);
    }
}

TEST_P(OutageTableGuiTest, ARequestWhileSignedInEndsTheSessionOnlyOnARefusal)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    for (const Form& form : GetParam().forms) {
        SCOPED_TRACE(form.name);
        tap("navSubscription");
        ASSERT_TRUE(visible("viewAllPlansButton"));
        ASSERT_TRUE(controlPanel(form.switches));
        tap("viewAllPlansButton");
        if (form.refusal) {
            EXPECT_TRUE(visible("submitButton")) << "the refused session did not end";
            ASSERT_TRUE(controlPanel(noFailure()));
            ASSERT_TRUE(signInWithDemoAccount());
            continue;
        }
        ASSERT_TRUE(visible("planStorePage"));
        ASSERT_TRUE(waitUntil([&] { return !text("planStoreRetryMessage").isEmpty(); }, std::chrono::seconds(60)))
            << "the plan store never said why it has nothing to show";
        expectScreenSaysUnreachable(text("planStoreRetryMessage"), form);
        EXPECT_TRUE(visible(kSignedInObject, std::chrono::seconds(2))) << "the session was lost";
        ASSERT_TRUE(controlPanel(noFailure()));
        tap("sidePageBack");
    }
    // The session outlived them all: the next start goes straight to the signed-in window.
    quitClient();
    startClient(panelUrl());
    EXPECT_TRUE(visible(kSignedInObject));
}

INSTANTIATE_TEST_SUITE_P(Forms, OutageTableGuiTest, ::testing::ValuesIn(formGroups()),
                         [](const ::testing::TestParamInfo<FormGroup>& info) { return std::string(info.param.name); });

TEST_F(OutageGuiTest, AfterAKillWhileConnectedTheProxyIsBackBeforeTheSignInScreenShows)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    Json before = Json::object();
    before["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 1}};
    before["ProxyServer"] = Json{{"type", "REG_SZ"}, {"data", "10.9.8.7:3128"}};
    seedRegistry(before);
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20)) && visible("nodeSheetHandle", std::chrono::seconds(5)))
        tap("nodeSheetHandle");
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60)));
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(90)))
        << text("connectionStatusText").toStdString();
    ASSERT_TRUE(waitUntil([&] {
        const Json now = internetSettings();
        return now.value("ProxyServer", Json::object()).value("data", std::string()).rfind("127.0.0.1:", 0) == 0;
    }, std::chrono::seconds(10))) << json::toBytes(internetSettings()).toStdString();

    // Killed while connected: nothing of the client runs, the desktop still points at its port.
    m_client.kill();
    ASSERT_TRUE(m_client.waitForFinished(30000));
    m_socket.abort();
    ASSERT_NE(internetSettings(), before);

    // The next start finds the session refused.
    ASSERT_TRUE(controlPanel(Json{{"inner_code", Json{{"*", 2002}}}}));
    startClient(panelUrl());
    bool shownWhileDead = false;
    ASSERT_TRUE(waitUntil([&] {
        const bool shown = command(Json{{"cmd", "find"}, {"object", "submitButton"}})["ok"] == true;
        if (shown && internetSettings() != before)
            shownWhileDead = true;
        return shown;
    }, std::chrono::seconds(60))) << "the sign-in screen never showed";
    EXPECT_FALSE(shownWhileDead) << "the sign-in screen showed while the desktop's proxy pointed at nothing";
    EXPECT_EQ(internetSettings(), before);
    quitClient();
    EXPECT_EQ(internetSettings(), before) << "the quit left the desktop's proxy changed";
}
