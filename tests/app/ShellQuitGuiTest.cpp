// Quitting the client while a tunnel is up, as a user would: sign in, connect through the stand-in core
// in system-proxy mode, quit. The process must end on its own, cleanly, with the emulated registry back
// to what it was before the session.
#include <QFile>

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
};

TEST_F(ShellQuitGuiTest, QuittingWhileConnectedEndsTheTunnelAndPutsTheProxyBack)
{
    Json before = Json::object();
    before["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 0}};
    before["ProxyServer"] = Json{{"type", "REG_SZ"}, {"data", "10.9.8.7:3128"}};
    seedRegistry(before);
    // A file redirection outlasts the fixture's choice of forwarded channels.
    m_client.setStandardErrorFile(errorOutputPath());
    // What this case checks is an orderly end: no crash, no use after free, the proxy put back. Requests
    // still in flight when the loop stops (the update check on a loaded machine) are never resumed, and
    // the leak check would report their frames at exit; it is off for this client only.
    const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asanOptions + (asanOptions.isEmpty() ? "" : ":") + "detect_leaks=0");
    startClient(panelUrl());
    qputenv("ASAN_OPTIONS", asanOptions);
    ASSERT_TRUE(signInConnectAndWaitForTheProxy()) << "connected: " << text("connectionStatusText").toStdString()
                                                   << ", registry " << json::toBytes(internetSettings()).toStdString();

    command(Json{{"cmd", "quit"}});
    ASSERT_TRUE(m_client.waitForFinished(60000)) << "the client did not end after quit";
    const QString output = errorOutput();
    EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit) << output.right(4000).toStdString();
    EXPECT_EQ(m_client.exitCode(), 0) << output.right(4000).toStdString();
    EXPECT_FALSE(output.contains("Sanitizer")) << output.right(4000).toStdString();
    EXPECT_FALSE(output.contains("invalid nullptr parameter")) << output.right(4000).toStdString();
    EXPECT_EQ(internetSettings(), before) << json::toBytes(internetSettings()).toStdString();
}
