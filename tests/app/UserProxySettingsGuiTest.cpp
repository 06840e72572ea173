// The user's own proxy settings, as behind a company or school proxy, set in the emulated registry before the
// client ever starts: whatever way a session ends (a disconnect, a quit, a kill and the next start, a sign-out
// or a kick-out), the registry afterwards holds exactly those four values; a connect whose record cannot be
// saved never touches them and says why; a connect pressed while a crashed run's record is put back waits
// for it and says so. The proxy server 10.0.0.1:8080 is only a value in the emulated registry: nothing
// contacts it.
#include <optional>
#include <ostream>

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include "GuiTestFixture.h"

// A namespace of its own: the test sources are compiled in batches, several files to a unit.
namespace userproxysettings {

enum class Ending { disconnect, quit, killThenStart, killThenStartRefused, recordNotSaved, slowRecoveryConnectAtOnce,
                    signOutDuringConnect, kickOut };

struct Row {
    const char* name;
    Ending ending;
};

void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

Json usersOwnValues()
{
    Json values = Json::object();
    values["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 1}};
    values["ProxyServer"] = Json{{"type", "REG_SZ"}, {"data", "10.0.0.1:8080"}};
    values["ProxyOverride"] = Json{{"type", "REG_SZ"}, {"data", "*.corp.example;intranet;<local>"}};
    values["AutoConfigURL"] = Json{{"type", "REG_SZ"}, {"data", "http://wpad.corp.example/proxy.pac"}};
    return values;
}

class UserProxySettingsGuiTest : public ClientGuiTest, public ::testing::WithParamInterface<Row> {
protected:
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        controlPanel(Json{{"kick", nullptr}, {"inner_code", nullptr}});
    }

    QString status() { return text("connectionStatusText"); }
    bool connectedOnScreen(std::chrono::seconds limit = std::chrono::seconds(90))
    {
        return waitUntil([&] { return status().startsWith("Connected"); }, limit);
    }
    bool pointsAtClient()
    {
        return internetSettings().value("ProxyServer", Json::object()).value("data", std::string()).rfind("127.0.0.1:", 0) == 0;
    }
    // Signs in, connects and waits until the desktop points at the client.
    void connectOnce()
    {
        ASSERT_TRUE(signInWithDemoAccount());
        ASSERT_TRUE(showNodes());
        tap("connectButton");
        ASSERT_TRUE(connectedOnScreen()) << status().toStdString();
        ASSERT_TRUE(waitUntil([&] { return pointsAtClient(); }, std::chrono::seconds(10)))
            << json::toBytes(internetSettings()).toStdString();
    }
    void killClient()
    {
        m_client.kill();
        ASSERT_TRUE(m_client.waitForFinished(30000));
        m_socket.abort();
    }
    bool quitClient()
    {
        command(Json{{"cmd", "quit"}});
        const bool ended = m_client.waitForFinished(60000);
        m_socket.abort();
        return ended && m_client.exitStatus() == QProcess::NormalExit && m_client.exitCode() == 0;
    }
    bool holdsUsersValues(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return waitUntil([&] { return internetSettings() == usersOwnValues(); }, limit);
    }
};

TEST_P(UserProxySettingsGuiTest, TheRegistryEndsWithExactlyTheUsersOwnValues)
{
    const Row row = GetParam();
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(controlPanel(Json{{"reset", true}, {"kick", nullptr}, {"inner_code", nullptr}}));
    if (row.ending == Ending::recordNotSaved && !mountSmallSupportFolder())
        GTEST_SKIP() << "needs a small file system of its own (root and tmpfs)";
    const Json user = usersOwnValues();
    seedRegistry(user);
    std::optional<ScopedEnv> fast;
    if (row.ending == Ending::kickOut)
        fast.emplace("VABRIX_TIME_SCALE", "0.1");  // the heartbeat's half minute passes in a few seconds
    std::optional<ScopedEnv> slowWrites;
    if (row.ending == Ending::signOutDuringConnect)
        slowWrites.emplace("VABRIX_WINSYS_REG_ADD_DELAY_MS", "1500");
    startClient(panelUrl());
    slowWrites.reset();

    switch (row.ending) {
    case Ending::disconnect:
        connectOnce();
        tap("connectButton");
        EXPECT_TRUE(waitUntil([&] { return status().startsWith("Disconnected"); }, std::chrono::seconds(60))) << status().toStdString();
        break;
    case Ending::quit:
        connectOnce();
        EXPECT_TRUE(quitClient()) << "the quit did not end the client cleanly";
        break;
    case Ending::killThenStart:
    case Ending::killThenStartRefused:
    case Ending::slowRecoveryConnectAtOnce: {
        connectOnce();
        killClient();
        ASSERT_NE(internetSettings(), user) << "the killed client's proxy should still be set";
        if (row.ending == Ending::killThenStartRefused)
            ASSERT_TRUE(controlPanel(Json{{"inner_code", Json{{"*", 2002}}}}));
        std::optional<ScopedEnv> slow;
        if (row.ending == Ending::slowRecoveryConnectAtOnce)
            slow.emplace("VABRIX_WINSYS_REG_ADD_DELAY_MS", "4000");
        startClient(panelUrl());
        if (row.ending == Ending::killThenStartRefused) {
            EXPECT_TRUE(visible("submitButton")) << "the refused session did not end";
            break;
        }
        ASSERT_TRUE(visible(kSignedInObject)) << "the kept session did not come back";
        if (row.ending == Ending::killThenStart)
            break;
        // Connect at once, while the crashed run's record is being put back one slow write at a time.
        ASSERT_TRUE(showNodes());
        const QStringList waiting = catalogueTexts("restoringProxySettings");
        ASSERT_FALSE(waiting.isEmpty());
        // The recovery's one write takes 4 s: still under way unless the window took longer to show.
        const bool recoveryUnderWay = pointsAtClient();
        tap("connectButton");
        if (recoveryUnderWay)
            EXPECT_TRUE(waitUntil([&] { return waiting.contains(text("connectionWaitText")); }, std::chrono::seconds(10)))
                << "the connect did not say what it waits for: " << status().toStdString();
        ASSERT_TRUE(connectedOnScreen(std::chrono::seconds(120))) << status().toStdString();
        EXPECT_TRUE(pointsAtClient());
        tap("connectButton");
        EXPECT_TRUE(waitUntil([&] { return status().startsWith("Disconnected"); }, std::chrono::seconds(60))) << status().toStdString();
        break;
    }
    case Ending::recordNotSaved: {
        ASSERT_TRUE(signInWithDemoAccount());
        fillSupportFolder();
        ASSERT_TRUE(showNodes());
        tap("connectButton");
        const QStringList because = catalogueTexts("proxySettingsNotRecorded");
        ASSERT_FALSE(because.isEmpty());
        EXPECT_TRUE(waitUntil([&] {
            const QString shown = text("connectionFailureText");
            return std::any_of(because.begin(), because.end(), [&](const QString& b) { return shown.contains(b); });
        }, std::chrono::seconds(90))) << text("connectionFailureText").toStdString();
        // Never touched: not even for a moment (the registry file would have changed).
        EXPECT_EQ(internetSettings(), user);
        releaseSupportFolder();
        break;
    }
    case Ending::signOutDuringConnect: {
        ASSERT_TRUE(signInWithDemoAccount());
        ASSERT_TRUE(showNodes());
        tap("connectButton");
        // The core answers; the proxy is being written, slowly.
        ASSERT_TRUE(waitUntil([&] { return status().startsWith("Connecting"); }, std::chrono::seconds(30)));
        tap("navProfile");
        ASSERT_TRUE(visible("profilePage"));
        ASSERT_TRUE(signOutFromProfile()) << "the sign-in screen did not come back";
        break;
    }
    case Ending::kickOut:
        connectOnce();
        ASSERT_TRUE(controlPanel(Json{{"kick", {{"device_id", "*"}, {"form", "inner"}}}}));
        EXPECT_TRUE(visible("submitButton")) << "the kicked session did not go back to the sign-in screen";
        break;
    }
    EXPECT_TRUE(holdsUsersValues()) << json::toBytes(internetSettings()).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, UserProxySettingsGuiTest,
    ::testing::Values(Row{"ConnectDisconnect", Ending::disconnect}, Row{"QuitWhileConnected", Ending::quit},
                      Row{"KillWhileConnectedThenStart", Ending::killThenStart},
                      Row{"KillWhileConnectedThenStartWithTheSessionRefused", Ending::killThenStartRefused},
                      Row{"RecordCannotBeSaved", Ending::recordNotSaved},
                      Row{"SlowRecoveryAfterACrashWithConnectPressedAtOnce", Ending::slowRecoveryConnectAtOnce},
                      Row{"SignOutDuringAHeldConnect", Ending::signOutDuringConnect},
                      Row{"KickOutWhileConnected", Ending::kickOut}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace userproxysettings
