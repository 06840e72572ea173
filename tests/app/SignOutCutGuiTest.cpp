// Sign-out as a clean cut, seen from outside on the real client: a piece of the first session is held in
// the middle (a backend action the signed-in shell sends, or a step of a connect), the user signs out,
// then signs in with a second account. After the sign-out no tunnel is left and the desktop holds exactly the
// user's own proxy settings of before (set in the emulated registry beforehand; their server is never
// contacted); the second session shows and sends nothing of the first account, and its own requests go out
// and are answered.
#include <optional>
#include <ostream>

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include "GuiTestFixture.h"

namespace {

constexpr const char* kFirstEmail = "demo@vabrix.test";
constexpr const char* kSecondEmail = "second@vabrix.test";
constexpr int kStallMs = 6000;

enum class Held { action, coreStart, healthWait, proxySet };

struct CutCase {
    const char* name;
    Held held;
    const char* action = "";  // the backend action held (Held::action)
    bool onInvitePage = false;  // the action goes out when the invite page opens
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class SignOutCutGuiTest : public ClientGuiTest, public ::testing::WithParamInterface<CutCase> {
protected:
    void TearDown() override
    {
        controlPanel(Json{{"stall_actions", nullptr}});
        ClientGuiTest::TearDown();
    }

    bool signIn(const char* email, const char* password)
    {
        if (!visible("submitButton"))
            return false;
        type("emailField", email);
        type("passwordField", password);
        tap("submitButton");
        return visible(kSignedInObject);
    }
    bool signOut()
    {
        tap("navProfile");
        return visible("profilePage") && signOutFromProfile();
    }
    Json panelState() { return panel("/__state"); }
    int counter(const std::string& key)
    {
        const Json state = panelState();
        if (!state.contains("counters") || !state["counters"].contains(key) || !state["counters"][key].is_number_integer())
            return 0;
        return state["counters"][key].get<int>();
    }
    // The user's own proxy, as behind a company or school proxy: what every ending must leave in place.
    static Json usersOwnValues()
    {
        Json values = Json::object();
        values["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 1}};
        values["ProxyServer"] = Json{{"type", "REG_SZ"}, {"data", "10.0.0.1:8080"}};
        values["ProxyOverride"] = Json{{"type", "REG_SZ"}, {"data", "*.corp.example;intranet;<local>"}};
        values["AutoConfigURL"] = Json{{"type", "REG_SZ"}, {"data", "http://wpad.corp.example/proxy.pac"}};
        return values;
    }
    // The queries the panel received from the last sign-in (the second account's) on.
    Json queriesOfTheSecondSession()
    {
        const Json log = panelState().value("query_log", Json::array());
        Json out = Json::array();
        for (const Json& q : log) {
            if (q.value("a", "") == "auth.login")
                out = Json::array();
            out.push_back(q);
        }
        return out;
    }
};

TEST_P(SignOutCutGuiTest, WhatIsHeldWhenTheUserSignsOutStaysWithTheFirstAccount)
{
    const CutCase c = GetParam();
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(controlPanel(Json{{"reset", true}, {"fresh_account", true}}));
    const QString configCopy = m_home.path() + "/core-config.json";
    std::optional<ScopedEnv> coreDelay;
    if (c.held == Held::coreStart)
        holdCoreStart(std::chrono::milliseconds(kStallMs));
    else if (c.held == Held::healthWait)
        coreDelay.emplace("OZM_STANDIN_NO_LISTEN", "1");
    else if (c.held == Held::proxySet)
        coreDelay.emplace("VABRIX_WINSYS_REG_ADD_DELAY_MS", "1500");
    const ScopedEnv copy("OZM_STANDIN_CONFIG_COPY", configCopy.toUtf8());
    // The panel's counters run on over the suite: each row counts from where they stand now.
    const int stalledBefore = counter(std::string("stalled:") + c.action);
    const int answeredBefore = counter(std::string("answered_after_stall:") + c.action);
    if (c.held == Held::action && !c.onInvitePage)
        ASSERT_TRUE(controlPanel(Json{{"stall_actions", Json{{c.action, kStallMs}}}}));
    seedRegistry(usersOwnValues());
    startClient(panelUrl());
    coreDelay.reset();
    ASSERT_TRUE(signIn(kFirstEmail, "demo-password-1")) << "the first account did not sign in";
    const int socks = storedPort("settings_local_socks_port");
    ASSERT_GT(socks, 0);

    // The first session, held in the middle.
    if (c.held == Held::action) {
        if (c.onInvitePage) {
            ASSERT_TRUE(controlPanel(Json{{"stall_actions", Json{{c.action, kStallMs}}}}));
            tap("navInvite");
            ASSERT_TRUE(visible("invitePageNew"));
        }
        ASSERT_TRUE(waitUntil([&] { return counter(std::string("stalled:") + c.action) > stalledBefore; },
                              std::chrono::seconds(60)))
            << c.action << " was never sent";
    } else {
        ASSERT_TRUE(showNodes());
        tap("connectButton");
        if (c.held == Held::proxySet) {
            // The core runs and answers; the proxy is being written, one slow value at a time.
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(configCopy) && listening(socks); }, std::chrono::seconds(60)));
        } else {
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(configCopy); }, std::chrono::seconds(60)))
                << "the core was never started";
        }
    }

    ASSERT_TRUE(signOut()) << "the sign-in screen did not come back";
    // The sign-in screen comes back only once the connect that was under way has been ended, and the
    // user's own settings are back exactly.
    EXPECT_EQ(internetSettings(), usersOwnValues()) << json::toBytes(internetSettings()).toStdString();
    EXPECT_FALSE(listening(socks)) << "the first session's SOCKS port still serves";

    ASSERT_TRUE(controlPanel(Json{{"stall_actions", nullptr}}));
    ASSERT_TRUE(signIn(kSecondEmail, "second-password-2")) << "the second account did not sign in";
    if (c.held == Held::action) {
        // The first session's held answer comes back while the second session runs (unless the client
        // gave the request up, which is as good).
        waitUntil([&] { return counter(std::string("answered_after_stall:") + c.action) > answeredBefore; },
                  std::chrono::seconds(20));
    }

    // Shown: the second account's nodes, user, devices and invite code, and nothing of the first's.
    ASSERT_TRUE(showNodes());
    ASSERT_TRUE(waitUntil([&] {
        const QStringList names = nodeNames();
        return !names.isEmpty() && names.filter("Second").size() == names.size();
    }, std::chrono::seconds(30))) << nodeNames().join(", ").toStdString();
    EXPECT_TRUE(nodeNames().filter("Demo").isEmpty()) << nodeNames().join(", ").toStdString();
    EXPECT_EQ(internetSettings(), usersOwnValues()) << "the second session's start changed the user's proxy settings";
    EXPECT_FALSE(listening(socks)) << "the second session's start found the first one's core running";
    EXPECT_EQ(text("connectionStatusText").startsWith("Connected"), false) << text("connectionStatusText").toStdString();

    tap("navProfile");
    ASSERT_TRUE(visible("profilePage"));
    EXPECT_TRUE(waitUntil([&] { return text("profileEmail") == kSecondEmail; }, std::chrono::seconds(30)))
        << text("profileEmail").toStdString();
    tap("profileDevicesRow");
    ASSERT_TRUE(visible("deviceManagementPage"));
    EXPECT_TRUE(visible("deviceCard_second-device-tablet", std::chrono::seconds(30)));
    EXPECT_EQ(count("deviceCard_demo-device-laptop"), 0) << "the first account's devices are shown";

    tap("navInvite");
    ASSERT_TRUE(visible("invitePageNew"));
    EXPECT_TRUE(waitUntil([&] { return text("inviteCodeText") == "SECOND77"; }, std::chrono::seconds(30)))
        << text("inviteCodeText").toStdString();

    // Sent: every query of the second session acts for the second account, and the action that was held
    // went out again for it and was answered.
    const Json sent = queriesOfTheSecondSession();
    bool ownRequest = c.held != Held::action;
    for (const Json& q : sent) {
        const std::string account = q.value("account", "");
        EXPECT_NE(account, kFirstEmail) << "sent for the first account in the second session: " << q.dump();
        if (q.value("token", false))
            EXPECT_EQ(account, kSecondEmail) << "a session token the panel no longer knows: " << q.dump();
        if (c.held == Held::action && q.value("a", "") == c.action && account == kSecondEmail)
            ownRequest = true;
    }
    EXPECT_TRUE(ownRequest) << "the second session did not send its own " << c.action;
}

INSTANTIATE_TEST_SUITE_P(
    HeldPieces, SignOutCutGuiTest,
    ::testing::Values(CutCase{"UserInfo", Held::action, "user.info"}, CutCase{"UserSub", Held::action, "user.sub"},
                      CutCase{"DeviceList", Held::action, "device.list"},
                      CutCase{"DeviceRegister", Held::action, "device.register"},
                      CutCase{"Notices", Held::action, "notice.list"}, CutCase{"Plans", Held::action, "plan.list"},
                      CutCase{"RoutingRules", Held::action, "user.routing_rules"},
                      CutCase{"InviteInfo", Held::action, "invite.info", true},
                      CutCase{"CoreStart", Held::coreStart}, CutCase{"HealthWait", Held::healthWait},
                      CutCase{"ProxySet", Held::proxySet}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A core that refuses to stop at sign-out is said in the window, not hidden behind the sign-in screen.
class SignOutStuckCoreGuiTest : public ClientGuiTest {};

TEST_F(SignOutStuckCoreGuiTest, ACoreThatDoesNotStopIsShownAfterTheSignOut)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    setCoreSwitch("END_FAIL", "9:engine busy");
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount());
    if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20))
        && visible("nodeSheetHandle", std::chrono::seconds(5)))
        tap("nodeSheetHandle");
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(60)));
    tap("connectButton");
    ASSERT_TRUE(waitUntil([&] { return text("connectionStatusText").startsWith("Connected"); }, std::chrono::seconds(60)));

    tap("navProfile");
    ASSERT_TRUE(visible("profilePage"));
    ASSERT_TRUE(signOutFromProfile());
    // Every toast shown (the failed disconnect may have one of its own).
    auto toasts = [&] {
        QStringList shown;
        for (int i = 0; i < count("toast"); ++i) {
            const Json r = command(Json{{"cmd", "get"}, {"object", "toast"}, {"index", i}, {"property", "text"}});
            if (r.contains("value") && r["value"].is_string())
                shown << json::qstr(r["value"].get<std::string>());
        }
        return shown;
    };
    EXPECT_TRUE(waitUntil([&] { return !toasts().filter("the connection could not be stopped").isEmpty(); },
                          std::chrono::seconds(30)))
        << toasts().join(" | ").toStdString();

    // The core may stop again: the quit of the fixture ends it as usual.
    setCoreSwitch("END_FAIL", {});
}
