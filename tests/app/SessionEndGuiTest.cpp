// Every way a signed-in session ends, at the moments of its connection where the ends used to part ways,
// seen from outside on the real client (the local panel, the stand-in core): after the end the sign-in
// screen shows (or the client exits 0), both local proxy ports are off, nothing says the connection dropped
// or was lost, and a second account that signs in next sees nothing of the first. Each sign-in, however
// often Return is pressed until the shell shows, sends one "auth.login".
#include <optional>

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include "GuiTestFixture.h"

namespace {

constexpr const char* kFirstEmail = "demo@vabrix.test";
constexpr const char* kSecondEmail = "second@vabrix.test";
// What the end must not show: a drop, a lost connection, a raw backend failure.
const char* const kNotShown[] = {"dropped", "Connection lost", "HTTP 401", "Exception"};
// What it must not log: the drop of the connection control, the desktop notification of a lost connection
// (logged where the machine has no notification service).
const char* const kNotLogged[] = {"[ConnectionMixin] Connection dropped", "unexpected disconnect"};

enum class End { signOut, refused401, refused2002, kicked, signOutBackendSilent, quit, trayQuit };
enum class Moment { idle, connecting, connected, stuckCore };

struct EndRow {
    const char* name;
    End end;
    Moment moment;
};

}  // namespace

class SessionEndGuiTest : public ClientGuiTest {
protected:
    void SetUp() override
    {
        ASSERT_GT(s_port, 0) << "the local panel did not start";
        ASSERT_TRUE(controlPanel(Json{{"reset", true}, {"fresh_account", true}}));
        m_errorFile = m_home.path() + "/client-stderr.txt";
    }
    void TearDown() override
    {
        controlPanel(calmPanel());
        clearCoreSwitches();
        ClientGuiTest::TearDown();
    }
    static Json calmPanel()
    {
        return Json{{"status", nullptr}, {"inner_code", nullptr}, {"kick", nullptr}, {"stall_actions", nullptr}};
    }
    void start()
    {
        // The client's log reaches its error output, where the test reads what it must not say.
        const ScopedEnv log("VABRIX_GUI_CLIENT_LOG", "1");
        // The heartbeat (which carries the kick-out) comes in seconds.
        const ScopedEnv fast("VABRIX_TIME_SCALE", "0.1");
        const ScopedEnv tray("VABRIX_STANDIN_TRAY", "1");
        startClient(panelUrl());
    }
    QString clientLog() const
    {
        QFile f(m_errorFile);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    int heartbeats() { return sent("device.heartbeat"); }
    int counter(const std::string& key)
    {
        const Json state = panel("/__state");
        if (!state.contains("counters") || !state["counters"].contains(key) || !state["counters"][key].is_number_integer())
            return 0;
        return state["counters"][key].get<int>();
    }
    int logins() { return sent("auth.login"); }
    int sent(const char* action)
    {
        int n = 0;
        for (const Json& q : panel("/__state").value("query_log", Json::array()))
            if (q.value("a", "") == action)
                ++n;
        return n;
    }
    // Signs in pressing Return again and again until the shell shows: one "auth.login" goes out.
    bool signIn(const char* email, const char* password)
    {
        if (!visible("submitButton"))
            return false;
        const int before = logins();
        type("emailField", email);
        type("passwordField", password);
        for (int i = 0; i < 200 && count(kSignedInObject) == 0; ++i)
            key("Return");
        if (!visible(kSignedInObject))
            return false;
        spinFor(std::chrono::milliseconds(300));  // a late second sign-in would have gone out by now
        EXPECT_EQ(logins() - before, 1) << "one sign-in sent another auth.login";
        return true;
    }
    bool signOut()
    {
        tap("navProfile");
        if (!visible("profilePage") || !visible("logoutButton"))
            return false;
        tap("logoutButton");
        return true;
    }
    bool portsOff() { return !listening(storedPort("settings_local_socks_port")) && !listening(storedPort("settings_local_http_port")); }
    QString statusLine() { return text("connectionStatusText"); }

    // The moment of the connection at which the session ends.
    void reach(Moment moment)
    {
        if (moment == Moment::idle)
            return;
        if (moment == Moment::connecting)
            holdCoreStart(std::chrono::milliseconds(2500));
        ASSERT_TRUE(showNodes());
        tap("connectButton");
        if (moment == Moment::connecting) {
            ASSERT_TRUE(waitUntil([&] { return statusLine().startsWith("Connecting"); }, std::chrono::seconds(20)))
                << statusLine().toStdString();
            return;
        }
        ASSERT_TRUE(waitUntil([&] { return statusLine().startsWith("Connected") && listening(storedPort("settings_local_socks_port")); },
                              std::chrono::seconds(30)))
            << statusLine().toStdString();
        // The core's stop is slower than the control's debounce of the engine's reports, or refused.
        if (moment == Moment::stuckCore)
            setCoreSwitch("END_FAIL", "9:engine busy");
        else
            setCoreSwitch("END_DELAY_MS", "800");
    }
    // The end itself.
    void end(End how)
    {
        switch (how) {
        case End::signOut:
            ASSERT_TRUE(signOut());
            break;
        case End::signOutBackendSilent:
            ASSERT_TRUE(controlPanel(Json{{"stall_actions", Json{{"auth.logout", 20000}}}}));
            ASSERT_TRUE(signOut());
            break;
        case End::refused401:
        case End::refused2002: {
            tap("navSubscription");
            ASSERT_TRUE(visible("viewAllPlansButton"));
            ASSERT_TRUE(controlPanel(how == End::refused401 ? Json{{"status", Json{{"query", 401}}}}
                                                             : Json{{"inner_code", Json{{"*", 2002}}}}));
            tap("viewAllPlansButton");
            break;
        }
        case End::kicked: {
            // With the window hidden to the tray a drop would be a desktop notification.
            command(Json{{"cmd", "window"}, {"action", "hide"}});
            const int before = heartbeats();
            ASSERT_TRUE(controlPanel(Json{{"kick", {{"device_id", "*"}, {"form", "inner"}}}}));
            // The end is the heartbeat the panel answers with the kick-out.
            ASSERT_TRUE(waitUntil([&] { return heartbeats() > before; }, std::chrono::seconds(60)))
                << "no heartbeat reached the panel";
            break;
        }
        case End::quit:
            command(Json{{"cmd", "window"}, {"action", "hide"}});
            command(Json{{"cmd", "quit"}});
            break;
        case End::trayQuit:
            command(Json{{"cmd", "window"}, {"action", "hide"}});
            command(Json{{"cmd", "tray"}, {"entry", "quit"}});
            break;
        }
    }
    void expectNothingSaysItDropped(const QString& where)
    {
        const QString log = clientLog();
        for (const char* word : kNotLogged)
            EXPECT_FALSE(log.contains(QLatin1String(word))) << where.toStdString() << ": the client said " << word;
        const Json r = command(Json{{"cmd", "toasts"}});
        for (const Json& t : r.value("toasts", Json::array())) {
            const QString shown = json::qstr(t.value("text", std::string()));
            for (const char* word : kNotShown)
                EXPECT_FALSE(shown.contains(QLatin1String(word), Qt::CaseInsensitive))
                    << where.toStdString() << ": toast " << shown.toStdString();
        }
    }
};

TEST_F(SessionEndGuiTest, EveryEndInTheSessionLeavesTheSignInScreenNoTunnelAndNothingForTheNextAccount)
{
    const EndRow rows[] = {
        {"sign-out while connected", End::signOut, Moment::connected},
        {"sign-out during a connect", End::signOut, Moment::connecting},
        {"sign-out with a core that refuses to stop", End::signOut, Moment::stuckCore},
        {"sign-out with the backend not answering", End::signOutBackendSilent, Moment::connected},
        {"401 while connected", End::refused401, Moment::connected},
        {"2002 during a connect", End::refused2002, Moment::connecting},
        {"kick-out while connected", End::kicked, Moment::connected},
        {"kick-out while idle", End::kicked, Moment::idle},
    };
    // The accounts take turns: each row's account is the next one after the previous row's end, and must
    // find nothing of it.
    const struct {
        const char* email;
        const char* password;
        const char* nodes;  // what each of its node names carries
    } accounts[] = {{kFirstEmail, "demo-password-1", "Demo"}, {kSecondEmail, "second-password-2", "Second"}};
    start();
    int turn = 0;
    auto signInNext = [&]() -> bool {
        const auto& account = accounts[turn++ % 2];
        if (!signIn(account.email, account.password))
            return false;
        // Its own nodes only, and no connection it did not make.
        if (!showNodes())
            return false;
        EXPECT_TRUE(waitUntil([&] {
            const QStringList names = nodeNames();
            return !names.isEmpty() && names.filter(account.nodes).size() == names.size();
        }, std::chrono::seconds(30))) << account.email << ": " << nodeNames().join(", ").toStdString();
        spinFor(std::chrono::milliseconds(300));
        EXPECT_FALSE(statusLine().startsWith("Connected")) << "an earlier tunnel adopted: " << statusLine().toStdString();
        return true;
    };
    for (const EndRow& row : rows) {
        SCOPED_TRACE(row.name);
        clearCoreSwitches();
        ASSERT_TRUE(controlPanel(calmPanel()));
        ASSERT_TRUE(signInNext()) << "the account did not sign in";
        reach(row.moment);
        if (HasFatalFailure())
            return;

        const int logoutsAnswered = counter("answered_after_stall:auth.logout");
        end(row.end);
        ASSERT_TRUE(waitUntil([&] { return count("submitButton") > 0; }, std::chrono::seconds(15)))
            << "the session did not end";
        if (row.end == End::signOutBackendSilent) {
            // The sign-in screen is up while the backend still holds the sign-out: nothing waited for it.
            EXPECT_GT(counter("stalled:auth.logout"), 0) << "auth.logout was not sent";
            EXPECT_EQ(counter("answered_after_stall:auth.logout"), logoutsAnswered)
                << "the window waited for the backend's sign-out";
        }
        command(Json{{"cmd", "tray"}, {"entry", "icon"}});  // the window back from the tray
        if (row.moment == Moment::stuckCore) {
            EXPECT_TRUE(waitUntil([&] { return toastShown(
                "You are signed out, but the connection could not be stopped. Use Disconnect in the tray menu or "
                "quit the app to end it."); }, std::chrono::seconds(10)));
            EXPECT_FALSE(portsOff()) << "the stuck core's stop was not refused after all";
            // The next session must not take the running core as its own; its stop goes through once the core
            // lets it.
            clearCoreSwitches();
        } else {
            EXPECT_TRUE(waitUntil([&] { return portsOff(); }, std::chrono::seconds(10))) << "the ended session's proxy still serves";
        }
        if (row.end == End::kicked)
            EXPECT_TRUE(waitUntil([&] { return toastShown(
                "Your account has been logged in on another device. You have been logged out.", 2); },
                std::chrono::seconds(10)));
        spinFor(std::chrono::milliseconds(1000));  // past the control's debounce: a late report would show now
        expectNothingSaysItDropped(QString::fromUtf8(row.name));
    }
    ASSERT_TRUE(controlPanel(calmPanel()));
    ASSERT_TRUE(signInNext());
    EXPECT_TRUE(portsOff());
}

TEST_F(SessionEndGuiTest, QuitAndTrayQuitEndTheSessionWithExitZeroAndNoLostConnection)
{
    const EndRow rows[] = {
        {"quit while connected", End::quit, Moment::connected},
        {"tray quit during a connect", End::trayQuit, Moment::connecting},
    };
    bool first = true;
    for (const EndRow& row : rows) {
        SCOPED_TRACE(row.name);
        clearCoreSwitches();
        start();
        if (first) {
            ASSERT_TRUE(signIn(kFirstEmail, "demo-password-1"));
            first = false;
        } else {
            // A quit is no sign-out: the next start finds the session.
            ASSERT_TRUE(visible(kSignedInObject)) << "the quit lost the session";
        }
        const int socks = storedPort("settings_local_socks_port");
        reach(row.moment);
        if (HasFatalFailure())
            return;
        end(row.end);
        ASSERT_TRUE(m_client.waitForFinished(30000)) << "the client did not end";
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_client.exitCode(), 0);
        EXPECT_FALSE(listening(socks));
        const QString log = clientLog();
        for (const char* word : kNotLogged)
            EXPECT_FALSE(log.contains(QLatin1String(word))) << "the client said " << word;
        m_socket.abort();
    }
}

TEST_F(SessionEndGuiTest, OnAFullDiskARefusalAndAKickOutStillEndTheSessionAndSaySo)
{
    if (!mountSmallSupportFolder())
        GTEST_SKIP() << "no small file system can be mounted here";
    const EndRow rows[] = {
        {"401 while connected on a full disk", End::refused401, Moment::connected},
        {"kick-out while idle on a full disk", End::kicked, Moment::idle},
    };
    start();
    for (const EndRow& row : rows) {
        SCOPED_TRACE(row.name);
        releaseSupportFolder();
        clearCoreSwitches();
        ASSERT_TRUE(controlPanel(calmPanel()));
        ASSERT_TRUE(signIn(kFirstEmail, "demo-password-1"));
        reach(row.moment);
        if (HasFatalFailure())
            return;
        fillSupportFolder();
        end(row.end);
        ASSERT_TRUE(waitUntil([&] { return count("submitButton") > 0; }, std::chrono::seconds(15)))
            << "a session that could not be removed from the disk stayed open";
        command(Json{{"cmd", "tray"}, {"entry", "icon"}});
        EXPECT_TRUE(waitUntil([&] { return portsOff(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(waitUntil([&] { return toastShown(
            "You are signed out. Some sign-in data could not be removed from this computer (the disk may be full); it "
            "is not used and will be removed at the next start."); }, std::chrono::seconds(10)));
        spinFor(std::chrono::milliseconds(1000));
        expectNothingSaysItDropped(QString::fromUtf8(row.name));
    }
    releaseSupportFolder();
}
