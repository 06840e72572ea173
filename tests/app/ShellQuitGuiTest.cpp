// Quitting the client while a tunnel is up, as a user would: sign in, connect through the stand-in core
// in system-proxy mode, quit. The process must end on its own, cleanly, with the emulated registry back
// to what it was before the session.
#include <memory>
#include <optional>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "GuiTestFixture.h"

class ShellQuitGuiTest : public ClientGuiTest {
protected:
    // The client's error output (sanitizer reports, the toolkit's warnings) goes to a file the test reads.
    QString errorOutputPath() const { return m_home.path() + "/client-stderr.txt"; }
    QString errorOutput() const
    {
        QFile f(errorOutputPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool signInConnectAndWaitForTheProxy()
    {
        if (!signInWithDemoAccount())
            return false;
        if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20))
            && visible("nodeSheetHandle", std::chrono::seconds(5)))
            tap("nodeSheetHandle");
        if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60)))
            return false;
        tap("connectButton");
        if (!waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(60)))
            return false;
        return waitUntil([&] {
            const Json now = internetSettings();
            return now.contains("ProxyEnable") && now["ProxyEnable"]["data"] == 1;
        }, std::chrono::seconds(10));
    }
    int stalled(const char* action)
    {
        const Json state = panel("/__state");
        const std::string key = std::string("stalled:") + action;
        if (!state.contains("counters") || !state["counters"].contains(key) || !state["counters"][key].is_number_integer())
            return 0;
        return state["counters"][key].get<int>();
    }
    // The user's own proxy settings before the client starts (a proxy they had set and turned off), which
    // every ending must put back; answers what was seeded.
    Json seedUsersOwnProxy()
    {
        Json before = Json::object();
        before["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 0}};
        before["ProxyServer"] = Json{{"type", "REG_SZ"}, {"data", "10.9.8.7:3128"}};
        seedRegistry(before);
        return before;
    }
    void expectAnOrderlyEnd()
    {
        ASSERT_TRUE(m_client.waitForFinished(60000)) << "the client did not end after quit";
        const QString output = errorOutput();
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit) << output.right(4000).toStdString();
        EXPECT_EQ(m_client.exitCode(), 0) << output.right(4000).toStdString();
        EXPECT_FALSE(output.contains("Sanitizer")) << output.right(8000).toStdString();
        EXPECT_FALSE(output.contains("invalid nullptr parameter")) << output.right(4000).toStdString();
    }
};

TEST_F(ShellQuitGuiTest, QuittingWhileConnectedEndsTheTunnelAndPutsTheProxyBack)
{
    const Json before = seedUsersOwnProxy();
    m_errorFile = errorOutputPath();
    // What this case checks is an orderly end: no crash, no use after free, no leak (requests still in
    // flight at quit, such as the update check on a loaded machine, are cancelled and unwind), the proxy
    // put back.
    startClient(panelUrl());
    ASSERT_TRUE(signInConnectAndWaitForTheProxy()) << "connected: " << text("connectionStatusText").toStdString()
                                                   << ", registry " << json::toBytes(internetSettings()).toStdString();

    command(Json{{"cmd", "quit"}});
    expectAnOrderlyEnd();
    EXPECT_EQ(internetSettings(), before) << json::toBytes(internetSettings()).toStdString();
}

TEST_F(ShellQuitGuiTest, SigtermWhileConnectedEndsTheTunnelPutsTheProxyBackAndExitsZero)
{
    // What a desktop session sends at logout and shutdown, and what `kill` sends.
    const Json before = seedUsersOwnProxy();
    m_errorFile = errorOutputPath();
    startClient(panelUrl());
    ASSERT_TRUE(signInConnectAndWaitForTheProxy()) << "connected: " << text("connectionStatusText").toStdString()
                                                   << ", registry " << json::toBytes(internetSettings()).toStdString();

    ASSERT_EQ(::kill(pid_t(m_client.processId()), SIGTERM), 0);
    expectAnOrderlyEnd();
    EXPECT_EQ(internetSettings(), before) << json::toBytes(internetSettings()).toStdString();
}

TEST_F(ShellQuitGuiTest, QuittingRightAfterSignInWhileTheUpdateCheckAndAccountLoadsRunEndsCleanly)
{
    // The panel holds these answers, so the requests are surely still in flight when the user quits: they
    // are cancelled, their coroutines unwind and nothing is left for the leak check at exit.
    // (Not user.info: the sign-in itself waits for it.)
    const Json held = Json{{"app.check_update", 60000}, {"plan.list", 60000}, {"notice.list", 60000}};
    ASSERT_FALSE(panel("/__control", Json{{"stall_actions", held}}).empty());
    const std::shared_ptr<void> release(nullptr, [this](void*) { panel("/__control", Json{{"stall_actions", nullptr}}); });
    m_errorFile = errorOutputPath();
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    EXPECT_TRUE(waitUntil([&] { return stalled("app.check_update") >= 1 && stalled("plan.list") >= 1; },
                          std::chrono::seconds(60)));

    command(Json{{"cmd", "quit"}});
    expectAnOrderlyEnd();
    // The cancelled requests are "no result", not failures: nothing is filed as a crash report.
    const QStringList reports = QDir(m_home.path() + "/documents/crash_logs").entryList({"*.json"}, QDir::Files);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(", ").toStdString();
}

TEST_F(ShellQuitGuiTest, QuittingJustAfterARouteChangeWhileConnectedEndsCleanly)
{
    // The route change rebuilds the session in the new mode and then lets it settle for a moment; a quit in
    // that moment must wait for the switch to end, not leave it suspended for the leak check at exit.
    m_errorFile = errorOutputPath();
    // The core takes a moment to start, so the rebuild's connecting state is seen before it is connected again.
    holdCoreStart(std::chrono::milliseconds(1500));
    startClient(panelUrl());
    ASSERT_TRUE(signInConnectAndWaitForTheProxy()) << "connected: " << text("connectionStatusText").toStdString();
    ASSERT_TRUE(visible("routeModeGlobal"));
    tap("routeModeGlobal");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connecting"); }, std::chrono::seconds(30)))
        << text("connectionStatusText").toStdString();
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(60)))
        << text("connectionStatusText").toStdString();

    command(Json{{"cmd", "quit"}});
    expectAnOrderlyEnd();
}
