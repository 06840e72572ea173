// The services the running client must have connected, seen from outside as a user's session shows
// them: the configuration the core receives on a rule-mode connect (the provider's rules, the
// subscription's metadata), the client's agent on the rule download, the core's version in the window,
// the session that survives a quit during its check, the window and tray that a sign-out hands back to
// the signed-out client.
#include <QFile>
#include <QProcess>

#include "GuiTestFixture.h"

namespace {

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

class SessionWiringGuiTest : public ClientGuiTest {
protected:
    // The window's state as the automation socket reports it after the action ("hide", "close" or none).
    Json window(const char* action = "")
    {
        return command(Json{{"cmd", "window"}, {"action", action}});
    }
    bool windowShown() { return window()["visible"] == true; }
    bool trayEntry(const char* entry) { return command(Json{{"cmd", "tray"}, {"entry", entry}})["ok"] == true; }
    // The client's error output (sanitizer reports, the toolkit's warnings) goes to a file the test reads.
    QString errorOutputPath() const { return m_home.path() + "/client-stderr.txt"; }
    // The process ends on its own with code 0, with no sanitizer report (a leak included) on its way out.
    void expectACleanExit()
    {
        ASSERT_TRUE(m_client.waitForFinished(60000)) << "the client is still running";
        const QString output = readAll(errorOutputPath());
        EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit) << output.right(4000).toStdString();
        EXPECT_EQ(m_client.exitCode(), 0) << output.right(4000).toStdString();
        EXPECT_FALSE(output.contains("Sanitizer")) << output.right(8000).toStdString();
        m_socket.abort();
    }
    // A client on a desktop with a notification area (the stand-in one of development builds), signed in
    // with the demo account, its window hiding to the tray on a close.
    bool startSignedInWithATray()
    {
        m_errorFile = errorOutputPath();
        {
            const ScopedEnv tray("VABRIX_STANDIN_TRAY", "1");
            startClient(panelUrl());
        }
        if (!signInWithDemoAccount())
            return false;
        return waitUntil([&] { const Json w = window(); return w["closeToTray"] == true && w["trayIcon"] == true; },
                         std::chrono::seconds(30));
    }
    bool signOut()
    {
        tap("navProfile");
        return visible("profilePage") && signOutFromProfile();
    }
    bool nodesShown()
    {
        if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20))
            && visible("nodeSheetHandle", std::chrono::seconds(5)))
            tap("nodeSheetHandle");
        return waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60));
    }
};

TEST_F(SessionWiringGuiTest, ARuleModeConnectHandsTheCoreTheProvidersRulesAndTheSubscriptionsMetadata)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    // The provider's lists as a panel sends them: domain rules carry their kind ("domain:", "full:"), a bare
    // name would be no rule the core reads.
    const Json lists = Json::array({Json::array({"domain:direct-wiring.vabrix.test"}), Json::array({"10.77.0.0/16"}),
                                    Json::array({"full:blocked-wiring.vabrix.test"}),
                                    Json::array({"domain:proxied-wiring.vabrix.test"})});
    const Json extra = Json{{"h2_profiles", Json{{"version", 7}, {"profiles", Json{{"marker", "h2-wiring-marker"}}}}},
                            {"tessel", Json{{"marker", "tessel-wiring-marker"}}}};
    ASSERT_TRUE(controlPanel(Json{{"rules_lists", lists}, {"rules_version", "2026.12.25"}, {"user_sub_extra", extra}}));
    const std::shared_ptr<void> restore(nullptr, [](void*) {
        controlPanel(Json{{"rules_lists", nullptr}, {"rules_version", nullptr}, {"user_sub_extra", nullptr}});
    });
    const QString copy = m_home.path() + "/core-received.json";
    const ScopedEnv keep("OZM_STANDIN_CONFIG_COPY", copy.toUtf8());

    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(nodesShown());
    // Rule mode (the default), once the provider's rules are in and the account's record is loaded.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(m_home.path() + "/support/routing_rules.bin"); },
                          std::chrono::seconds(60))) << "the provider's rules never arrived";
    // The rules came through the client's platform HTTP client, which the set-up gave the client's agent.
    EXPECT_EQ(panel(QStringLiteral("/__state")).value("last_rules_agent", std::string()), "Vabrix/1.3.13 (windows)");
    ASSERT_TRUE(waitUntil([&] {
        const Json r = command(Json{{"cmd", "get"}, {"object", "homePage"}, {"property", "shell.account.hasSubscription"}});
        return r.contains("value") && r["value"] == true;
    }, std::chrono::seconds(60))) << "the account's record never loaded";
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(90)))
        << text("connectionStatusText").toStdString();

    const QString config = readAll(copy);
    ASSERT_FALSE(config.isEmpty()) << "the core received no configuration";
    // Each rule in the routing section, under its matcher and with the target its list means.
    const std::optional<Json> document = json::parse(config.toUtf8());
    ASSERT_TRUE(document && document->contains("R")) << config.left(2000).toStdString();
    const auto targetOf = [&](const char* matcher, const char* rule) -> std::string {
        for (const Json& r : (*document)["R"].value("rl", Json::array()))
            if (r.contains(matcher) && r[matcher].is_array())
                for (const Json& entry : r[matcher])
                    if (entry == rule)
                        return r.value("ot", std::string("(none)"));
        return "(missing)";
    };
    EXPECT_EQ(targetOf("do", "domain:direct-wiring.vabrix.test"), "d0");
    EXPECT_EQ(targetOf("ip", "10.77.0.0/16"), "d0");
    EXPECT_EQ(targetOf("do", "full:blocked-wiring.vabrix.test"), "x0");
    EXPECT_EQ(targetOf("do", "domain:proxied-wiring.vabrix.test"), "p0");
    EXPECT_TRUE(config.contains(QLatin1String("h2-wiring-marker"))) << config.right(2000).toStdString();
    EXPECT_TRUE(readAll(copy + ".tessel").contains(QLatin1String("tessel-wiring-marker")));
    // The window shows the version the core reports, not a placeholder.
    EXPECT_TRUE(waitUntil([&] { return text("sidebarCoreVersion") == QStringLiteral("Core 2.10.1-standin"); },
                          std::chrono::seconds(30))) << text("sidebarCoreVersion").toStdString();
    tap("navProfile");
    ASSERT_TRUE(visible("profilePage"));
    EXPECT_TRUE(waitUntil([&] { return text("profileCoreRow", "value") == QStringLiteral("2.10.1-standin"); },
                          std::chrono::seconds(30))) << text("profileCoreRow", "value").toStdString();
}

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

TEST_F(SessionWiringGuiTest, TheCloseButtonHidesTheSignedInWindowToTheTrayAndEndsTheClientOnceSignedOut)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(startSignedInWithATray()) << json::toBytes(window()).toStdString();
    // Signed in, a close hides the window to the tray, which brings it back.
    EXPECT_EQ(window("close")["visible"], false);
    ASSERT_TRUE(trayEntry("icon"));
    ASSERT_TRUE(waitUntil([&] { return windowShown(); }, std::chrono::seconds(10))) << "the tray did not bring the window back";

    ASSERT_TRUE(signOut());
    // Signed out, the window closes as any window does, and with it the client, as before any sign-in.
    EXPECT_EQ(window()["closeToTray"], false);
    window("close");
    expectACleanExit();
}

TEST_F(SessionWiringGuiTest, AfterSignOutTheTrayBringsTheWindowBackAndItsQuitEndsTheClient)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(startSignedInWithATray()) << json::toBytes(window()).toStdString();
    ASSERT_TRUE(signOut());

    EXPECT_EQ(window("hide")["visible"], false);
    ASSERT_TRUE(trayEntry("icon"));
    EXPECT_TRUE(waitUntil([&] { return windowShown(); }, std::chrono::seconds(10))) << "a tray click did nothing";
    EXPECT_TRUE(visible("submitButton", std::chrono::seconds(5)));
    // The middle entry has no account to connect: it brings up the sign-in window instead.
    window("hide");
    ASSERT_TRUE(trayEntry("connect"));
    EXPECT_TRUE(waitUntil([&] { return windowShown(); }, std::chrono::seconds(10))) << "the connect entry did nothing";

    ASSERT_TRUE(trayEntry("quit"));
    expectACleanExit();
}
