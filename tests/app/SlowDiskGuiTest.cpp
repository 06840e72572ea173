// The client on a disk whose synced writes take as long as a test likes, as a busy disk's do: a sign-in
// while the preferences file's save is held, then a connect while its saves (the core's configuration, the
// system proxy's record) are. The window goes on answering the whole time, and each step
// ends, with what it keeps on disk, once the disk lets the saves through.
#include <QFile>

#include <memory>
#include <vector>

#include "GuiTestFixture.h"

class SlowDiskGuiTest : public ClientGuiTest {
protected:
    void TearDown() override
    {
        release();
        ClientGuiTest::TearDown();
    }
    // The client started within its life holds each synced save of a file whose name matches `match` while the
    // hold file exists. The preload stands in for the disk; the sanitizers' runtime then no longer comes first in
    // the list of libraries, which it checks unless told otherwise.
    struct SyncHold {
        SyncHold(const QString& holdFile, const char* match)
            : asanOrder("ASAN_OPTIONS", asanWithoutLinkOrder()), preload("LD_PRELOAD", QByteArray(VABRIX_SYNC_HOLD_LIBRARY)),
              file("VABRIX_SYNC_HOLD_FILE", QFile::encodeName(holdFile)), names("VABRIX_SYNC_HOLD_MATCH", match)
        {
        }
        static QByteArray asanWithoutLinkOrder()
        {
            const QByteArray asan = qgetenv("ASAN_OPTIONS");
            return asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0";
        }
        ScopedEnv asanOrder, preload, file, names;
    };
    QString holdFile() const { return m_home.path() + "/hold-syncs"; }
    void hold()
    {
        QFile::remove(holdFile() + ".held");
        QFile f(holdFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    void release() { QFile::remove(holdFile()); }
    bool aSaveIsHeld() { return waitUntil([&] { return QFile::exists(holdFile() + ".held"); }, std::chrono::seconds(60)); }
    Json stored()
    {
        QFile f(m_home.path() + "/support/preferences.json");
        if (!f.open(QIODevice::ReadOnly))
            return Json::object();
        return json::parse(f.readAll()).value_or(Json::object());
    }
};

TEST_F(SlowDiskGuiTest, ASignInAndAConnectWhoseSavesAreHeldLeaveTheWindowAnsweringAndEndOnceTheDiskLetsThemThrough)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    std::vector<std::unique_ptr<DroppingNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(std::make_unique<DroppingNode>());
    ASSERT_TRUE(controlPanel(Json{{"node_ports", Json::array({nodes[0]->port(), nodes[1]->port(), nodes[2]->port()})}}));
    const SyncHold syncs(holdFile(), "/support/preferences.json.tmp.|/tmp/vabrix_cfg_");

    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));
    // The start's own saves (the installation's salt and keys) are through before the disk slows down.
    ASSERT_TRUE(waitUntil([&] { return stored().contains("secure_security_master_key"); }, std::chrono::seconds(60)));

    hold();
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    ASSERT_TRUE(aSaveIsHeld()) << "the sign-in saved nothing";
    // While the disk holds the save, the window still answers: a question, and typing.
    EXPECT_EQ(text("emailField"), QStringLiteral("demo@vabrix.test"));
    EXPECT_TRUE(command(Json{{"cmd", "find"}, {"object", "submitButton"}})["ok"] == true
                || command(Json{{"cmd", "find"}, {"object", kSignedInObject}})["ok"] == true);
    EXPECT_FALSE(stored().contains("secure_auth_v2_session_token")) << "the held save reached the disk";

    release();
    ASSERT_TRUE(visible(kSignedInObject)) << "the sign-in did not end once the disk let its save through";
    EXPECT_TRUE(waitUntil([&] { return stored().contains("secure_auth_v2_session_token"); }, std::chrono::seconds(30)));

    // A connect on the slow disk: while its saves wait, the page says it is connecting and still answers.
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(60)));
    hold();
    tap("connectButton");
    ASSERT_TRUE(aSaveIsHeld()) << "the connect saved nothing";
    EXPECT_TRUE(text("connectionStatusText").startsWith("Connecting")) << text("connectionStatusText").toStdString();
    EXPECT_EQ(text("connectButton", "label"), QStringLiteral("Connecting"));
    release();
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(90)))
        << text("connectionStatusText").toStdString();
    // The system proxy's record, which a crash would need to put the user's own settings back, is on disk.
    EXPECT_TRUE(waitUntil([&] { return stored().contains("rust_core_desktop_proxy_state_v2"); }, std::chrono::seconds(30)));
}

// The panel ends the device's session while the disk holds every save: the window answers while the
// session's removal waits, goes back to the sign-in screen with the session gone from the disk once the
// saves are let through, and the quit that follows ends cleanly.
TEST_F(SlowDiskGuiTest, AKickOnASlowDiskAnswersMeanwhileThenSignsOutAndQuitsCleanly)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(controlPanel(Json{{"kick", nullptr}}));
    const SyncHold syncs(holdFile(), "/support/preferences.json.tmp.");
    // The heartbeat's half minute passes in a few seconds.
    const ScopedEnv fast("VABRIX_TIME_SCALE", "0.1");

    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(waitUntil([&] { return stored().contains("secure_auth_v2_session_token"); }, std::chrono::seconds(30)));

    hold();
    ASSERT_TRUE(controlPanel(Json{{"kick", {{"device_id", "*"}, {"form", "inner"}}}}));
    ASSERT_TRUE(aSaveIsHeld()) << "the kick saved nothing";
    // The session's removal waits for the disk; the window answers meanwhile.
    EXPECT_TRUE(command(Json{{"cmd", "find"}, {"object", kSignedInObject}})["ok"] == true
                || command(Json{{"cmd", "find"}, {"object", "submitButton"}})["ok"] == true);
    EXPECT_TRUE(stored().contains("secure_auth_v2_session_token")) << "the held removal reached the disk";

    release();
    ASSERT_TRUE(visible("submitButton")) << "the kicked session did not go back to the sign-in screen";
    EXPECT_TRUE(waitUntil([&] { return !stored().contains("secure_auth_v2_session_token"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(controlPanel(Json{{"kick", nullptr}}));
    // The quit (TearDown) must end the client cleanly, with nothing left running at exit.
}

// The route mode switched while the disk holds every save: the window answers, the switch waits for the
// save it asked for (the next connect must not run in a mode a restart would not show), and the mode is on
// the disk and on screen once the disk lets the save through.
TEST_F(SlowDiskGuiTest, TheRouteModeSwitchedOnASlowDiskLeavesTheWindowAnsweringAndIsKept)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    const SyncHold syncs(holdFile(), "/support/preferences.json.tmp.");

    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(visible("routeModeGlobal"));
    ASSERT_NE(stored().value("settings_route_mode", ""), "global");

    hold();
    tap("routeModeGlobal");
    ASSERT_TRUE(aSaveIsHeld()) << "the switch saved nothing";
    EXPECT_TRUE(command(Json{{"cmd", "find"}, {"object", "routeModeRule"}})["ok"] == true);
    EXPECT_NE(stored().value("settings_route_mode", ""), "global") << "the held save reached the disk";

    release();
    EXPECT_TRUE(waitUntil([&] { return stored().value("settings_route_mode", "") == "global"; }, std::chrono::seconds(30)));
    const Json selected = Json{{"cmd", "get"}, {"object", "routeModeGlobal"}, {"property", "selected"}};
    EXPECT_TRUE(waitUntil([&] { return command(selected).value("value", Json()) == true; }, std::chrono::seconds(30)));
}

// Every setting changed while the disk holds its save: the window answers meanwhile, the screen and the disk
// keep the old value until the save is through (what is shown is what a restart would show), and both have the
// new one once the disk lets it through.
TEST_F(SlowDiskGuiTest, EverySettingChangedOnASlowDiskLeavesTheWindowAnsweringAndIsKeptOnceTheSaveIsThrough)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    const SyncHold syncs(holdFile(), "/support/preferences.json.tmp.");

    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    ASSERT_TRUE(waitUntil([&] { return stored().contains("secure_auth_v2_session_token"); }, std::chrono::seconds(30)));
    tap("navProfile");
    ASSERT_TRUE(visible("profilePage"));

    struct Setting {
        const char* control;  // what the user presses
        const char* page;     // the object whose property shows the value
        const char* property;
        const char* key;      // where the value is kept
    };
    const auto change = [&](const Setting& s) {
        SCOPED_TRACE(s.control);
        const Json shownBefore = property(s.page, s.property);
        const Json keptBefore = stored().value(s.key, Json());
        hold();
        tap(s.control);
        ASSERT_TRUE(aSaveIsHeld()) << "the change saved nothing";
        // The window answers while the save waits for the disk, and shows what the disk still holds.
        EXPECT_TRUE(command(Json{{"cmd", "find"}, {"object", s.page}})["ok"] == true) << "the window stopped answering";
        EXPECT_EQ(property(s.page, s.property), shownBefore) << "the screen shows a value the disk does not hold yet";
        EXPECT_EQ(stored().value(s.key, Json()), keptBefore) << "the held save reached the disk";
        release();
        EXPECT_TRUE(waitUntil([&] { return stored().value(s.key, Json()) != keptBefore; }, std::chrono::seconds(30)))
            << "the change was not kept once the disk let it through";
        EXPECT_TRUE(waitUntil([&] { return property(s.page, s.property) != shownBefore; }, std::chrono::seconds(30)))
            << "the screen did not follow the kept change";
    };

    // The connection settings on the profile page.
    for (const Setting& s : {Setting{"allowIntranetDnsSwitch", "allowIntranetDnsSwitch", "checked", "settings_allow_intranet_dns"},
                             Setting{"localProxySwitch", "localProxySwitch", "checked", "settings_local_proxy_enabled"}})
        change(s);
    if (property("hardCutSwitch", "enabledState") == true)
        change(Setting{"hardCutSwitch", "hardCutSwitch", "checked", "settings_hard_cutover_on_switch"});

    // The general settings.
    tap("profileSettingsRow");
    ASSERT_TRUE(visible("generalSettingsPage"));
    const char* otherTheme = property("generalSettingsPage", "selectedTheme") == "light" ? "themeOption_dark" : "themeOption_light";
    for (const Setting& s : {Setting{otherTheme, "generalSettingsPage", "selectedTheme", "settings_theme"},
                             Setting{"notificationsSwitch", "generalSettingsPage", "notificationsOn", "settings_notifications"},
                             Setting{"languageOption_ja", "generalSettingsPage", "selectedLanguage", "settings_language"}})
        change(s);
    EXPECT_TRUE(visible(kSignedInObject)) << "a held save ended the window";
}
