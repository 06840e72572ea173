// The client with its support folder on a file system that is full, driven as a user would: a sign-in, the
// route mode, the theme, the language and the notifications, then a sign-out. For each, what the screen shows,
// what the engine uses and what is on disk agree, and the message is the catalogue's own.
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include "GuiTestFixture.h"


class FullDiskGuiTest : public ClientGuiTest {
protected:
    Json stored()
    {
        QFile f(supportFolder() + "/preferences.json");
        if (!f.open(QIODevice::ReadOnly))
            return Json::object();
        return json::parse(f.readAll()).value_or(Json::object());
    }
    Json valueOf(const char* object, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"property", property}});
        return r.contains("value") ? r["value"] : Json();
    }
    // Waits for the toast to say one of texts: in the client's record, and read on screen.
    ::testing::AssertionResult toastSays(const QStringList& texts)
    {
        const ToastSeen seen = waitForToast(texts, -1, std::chrono::seconds(20));
        if (seen.text.isEmpty())
            return ::testing::AssertionFailure() << "no such toast was shown";
        if (!seen.onScreen)
            return ::testing::AssertionFailure() << "\"" << seen.text.toStdString() << "\" was recorded, never read on screen";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(FullDiskGuiTest, SignInSettingsAndSignOutAgreeOnScreenInTheEngineAndOnDisk)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    if (!mountSmallSupportFolder())
        GTEST_SKIP() << "needs a small file system of its own (root and tmpfs)";
    std::vector<std::unique_ptr<DroppingNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(std::make_unique<DroppingNode>());
    ASSERT_TRUE(controlPanel(Json{{"node_ports", Json::array({nodes[0]->port(), nodes[1]->port(), nodes[2]->port()})}}));
    const ScopedEnv configCopy("OZM_STANDIN_CONFIG_COPY", (m_home.path() + "/core-config.json").toUtf8());
    const QStringList saveFailed = catalogueTexts("settingsSaveFailed");
    const QStringList signInFailed = catalogueTexts("signInSaveFailed");
    ASSERT_FALSE(saveFailed.isEmpty());
    ASSERT_FALSE(signInFailed.isEmpty());

    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));

    // A sign-in whose session cannot be kept: the screen says so in its own words and stays; nothing is kept.
    // (The key exchange of the start-up is let finish first, so the sign-in's own save is the one that fails.)
    waitUntil([&] { return stored().contains("secure_security_master_key"); }, std::chrono::seconds(60));
    fillSupportFolder();
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    EXPECT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(signInFailed.contains(text("statusText"))) << text("statusText").toStdString();
    EXPECT_FALSE(text("statusText").contains("auth_v2_session_token"));
    EXPECT_FALSE(visible(kSignedInObject, std::chrono::seconds(3)));
    EXPECT_FALSE(stored().contains("secure_auth_v2_session_token"));

    releaseSupportFolder();
    ASSERT_TRUE(signInWithDemoAccount()) << "the shell did not appear once the disk had room";
    ASSERT_TRUE(stored().contains("secure_auth_v2_session_token"));
    ASSERT_TRUE(visible("homePage"));
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(60)));
    ASSERT_TRUE(valueOf("homePage", "home.globalMode") == false);

    // The route mode: the switch stays on rule, the disk holds rule, and the next connect runs rule.
    fillSupportFolder();
    tap("routeModeGlobal");
    EXPECT_TRUE(toastSays(saveFailed)) << text("toast").toStdString();
    EXPECT_TRUE(valueOf("homePage", "home.globalMode") == false);
    EXPECT_NE(stored().value("settings_route_mode", std::string()), "global");

    // The general settings: the theme, the language and the notifications keep what is stored.
    tap("navProfile");
    ASSERT_TRUE(visible("profilePage"));
    tap("profileSettingsRow");
    ASSERT_TRUE(visible("generalSettingsPage"));
    const Json themeBefore = valueOf("generalSettingsPage", "selectedTheme");
    const char* otherTheme = themeBefore == "light" ? "themeOption_dark" : "themeOption_light";
    const struct {
        const char* control;
        const char* property;
        const char* key;
    } controls[] = {
        {otherTheme, "selectedTheme", "settings_theme"},
        {"languageOption_ja", "selectedLanguage", "settings_language"},
        {"notificationsSwitch", "notificationsOn", "settings_notifications"},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.control);
        const Json before = valueOf("generalSettingsPage", c.property);
        const Json onDisk = stored().value(c.key, Json());
        tap(c.control);
        // The same notice again within half a minute is not repeated; whatever the toast shows is that notice.
        EXPECT_TRUE(waitUntil([&] { return stored().value(c.key, Json()) == onDisk; }, std::chrono::seconds(5)));
        // Read once: a toast is on screen for two seconds, and a second read may find it gone.
        const QString shown = text("toast");
        EXPECT_TRUE(shown.isEmpty() || saveFailed.contains(shown))
            << shown.toStdString() << "\nthe toasts shown: " << command(Json{{"cmd", "toasts"}}).dump();
        EXPECT_EQ(valueOf("generalSettingsPage", c.property), before);
        EXPECT_EQ(stored().value(c.key, Json()), onDisk);
    }
    EXPECT_TRUE(visible(kSignedInObject)) << "a save that failed ended the window";

    // With room again, the next connect runs in the mode the switch shows.
    releaseSupportFolder();
    tap("sidePageBack");
    tap("navHome");
    ASSERT_TRUE(visible("homePage"));
    tap("connectButton");
    EXPECT_TRUE(waitUntil([&] { return valueOf("homePage", "home.connected") == true; }, std::chrono::seconds(90)));
    EXPECT_EQ(coreRouteMode(), QStringLiteral("rule"));
    tap("connectButton");
    EXPECT_TRUE(waitUntil([&] { return valueOf("homePage", "home.connected") == false; }, std::chrono::seconds(60)));

    // A sign-out on a full disk: whatever the screen shows, the disk agrees with it.
    fillSupportFolder();
    tap("navProfile");
    ASSERT_TRUE(visible("logoutButton"));
    tap("logoutButton");
    const bool signedOut = visible("submitButton", std::chrono::seconds(30));
    // A token the full disk could not remove is disowned by the sign-out's marker (an empty file, which needs
    // no room), so the next start finishes the removal instead of reading the session back. The removals run
    // behind the switch to the sign-in screen, so the disk follows the screen shortly after.
    if (signedOut)
        EXPECT_TRUE(waitUntil([&] {
            return !stored().contains("secure_auth_v2_session_token") || QFile::exists(supportFolder() + "/signout_pending");
        }, std::chrono::seconds(30))) << "signed out on screen, still signed in on disk";
    else
        EXPECT_TRUE(stored().contains("secure_auth_v2_session_token"));
    releaseSupportFolder();
}

TEST_F(FullDiskGuiTest, APreferencesFileThatCannotBeOpenedIsKeptAsideAndTheUserIsTold)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    // Something of that name that no process can open as a file (a file of another user would do, but these
    // tests may run as root, which reads every file).
    const QString path = supportFolder() + "/preferences.json";
    ASSERT_TRUE(QDir().mkpath(path));
    {
        QFile f(path + "/kept");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("whole");
    }
    startClient(panelUrl());
    EXPECT_TRUE(toastSays(catalogueTexts("preferencesSetAside"))) << text("toast").toStdString();
    ASSERT_TRUE(visible("submitButton"));
    const QStringList aside = QDir(supportFolder()).entryList({"preferences.json.unreadable.*"}, QDir::AllEntries);
    ASSERT_EQ(aside.size(), 1) << QDir(supportFolder()).entryList().join(", ").toStdString();
    QFile kept(supportFolder() + "/" + aside.first() + "/kept");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("whole"));
}

// A first start on a full disk: the installation's salt, under which every secret is sealed, cannot be
// stored, and the sign-in says so in the catalogue's words about the free disk space, in no error's text.
TEST_F(FullDiskGuiTest, AFirstStartOnAFullDiskSaysToFreeDiskSpaceAtSignIn)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    if (!mountSmallSupportFolder())
        GTEST_SKIP() << "needs a small file system of its own (root and tmpfs)";
    const QStringList signInFailed = catalogueTexts("signInSaveFailed");
    ASSERT_FALSE(signInFailed.isEmpty());
    fillSupportFolder();

    startClient(panelUrl());
    ASSERT_TRUE(visible("submitButton"));
    type("emailField", "demo@vabrix.test");
    type("passwordField", "demo-password-1");
    tap("submitButton");
    EXPECT_TRUE(waitUntil([&] { return !text("statusText").isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(signInFailed.contains(text("statusText"))) << text("statusText").toStdString();
    EXPECT_FALSE(visible(kSignedInObject, std::chrono::seconds(3)));
    EXPECT_FALSE(stored().contains("secure_install_salt_v2"));
}
