// The services the running client must have connected, seen from outside as a user's session shows
// them: the configuration the core receives on a rule-mode connect (the provider's rules, the
// subscription's metadata), the core's version in the window, the session that survives a quit during
// its check, and the window and tray after a sign-out.
#include <QFile>

#include "GuiTestFixture.h"

namespace {

// Sets an environment variable for the clients started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name) { qputenv(name, value); }
    ~ScopedEnv() { qunsetenv(m_name); }

private:
    const char* m_name;
};

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

class SessionWiringGuiTest : public ClientGuiTest {
protected:
    bool nodesShown()
    {
        if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20))
            && visible("nodeSheetHandle", std::chrono::seconds(5)))
            tap("nodeSheetHandle");
        return waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60));
    }
};

TEST_F(SessionWiringGuiTest, QuittingDuringTheSessionCheckKeepsTheSessionForTheNextStart)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    command(Json{{"cmd", "quit"}});
    ASSERT_TRUE(m_client.waitForFinished(60000));
    m_socket.abort();

    // The next start's session check hangs; the user closes the client during the splash.
    ASSERT_TRUE(controlPanel(Json{{"stall_actions", Json{{"user.info", 60000}}}}));
    const std::shared_ptr<void> release(nullptr, [](void*) { controlPanel(Json{{"stall_actions", nullptr}}); });
    const int before = panel("/__state")["counters"].value("stalled:user.info", 0);
    startClient(panelUrl());
    ASSERT_TRUE(waitUntil([&] { return panel("/__state")["counters"].value("stalled:user.info", 0) > before; },
                          std::chrono::seconds(60))) << "the session check never reached the backend";
    command(Json{{"cmd", "quit"}});
    ASSERT_TRUE(m_client.waitForFinished(60000)) << "the client did not end during its session check";
    m_socket.abort();

    // The stored session is still there: the third start goes straight to the signed-in window.
    ASSERT_TRUE(controlPanel(Json{{"stall_actions", nullptr}}));
    startClient(panelUrl());
    EXPECT_TRUE(visible(kSignedInObject)) << "the quit during the check signed the user out";
    EXPECT_FALSE(visible("submitButton", std::chrono::seconds(1)));
}
