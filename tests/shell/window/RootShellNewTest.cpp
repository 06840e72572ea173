/*
 * Checks the signed-in shell's state object: tabs and side pages, links, theme, language, version
 * texts and its link between the node list and the connection. ShellFixture builds the shell
 * without a connection or a list and records what it reports through its hooks.
 * SmartConnectFixture gives it both, over a fake engine and two fixed nodes. Settings, branding,
 * capabilities, runtime information and toasts are process-wide singletons, so tests set them
 * there and wait for results that arrive later.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "backend/provider/AirportService.h"
#include "foundation/AppRuntimeInfo.h"
#include "foundation/AtomicFile.h"
#include "foundation/AwaitLatch.h"
#include "foundation/SettingsService.h"
#include "shell/kit/ToastCenter.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNewState.h"
#include "shell/window/FakeConnectionEngine.h"
#include "shell/window/ShellTestSupport.h"

namespace {

// The members the hooks write to are declared before shell, so they are destroyed after it. The
// scope comes first and therefore outlives everything else in the fixture.
struct ShellFixture : ::testing::Test {
    ShellSettingsScope scope;
    QStringList crumbs;
    QList<QUrl> opened;
    bool shownLight = true;
    std::unique_ptr<RootShellNewState> shell;

    void SetUp() override
    {
        RootShellNewState::Hooks hooks;
        hooks.breadcrumb = [this](const QString& c) { crumbs << c; };
        hooks.platformOpener = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        // Read anew on each call, so a test can change shownLight at any time to pretend that the
        // screen turned dark.
        hooks.shownLight = [this] { return shownLight; };
        shell = std::make_unique<RootShellNewState>(nullptr, nullptr, nullptr, hooks);
    }
    // Waits for the tab fade to end. Tab changes made during a fade are ignored, so a test must
    // settle before it reads or changes the tab again.
    void settle() { ASSERT_TRUE(waitUntil([&] { return !shell->navigation()->isTabTransitioning(); })); }
    // Sets the branding on the shared AirportService, from which the shell takes its name and
    // links; nullopt leaves a link out of the configuration.
    void applyBranding(std::optional<QString> help, std::optional<QString> terms, std::optional<QString> privacy)
    {
        AirportConfig config;
        config.airportId = "AIRPORT_TEST";
        config.branding.appName = "Aurora";
        config.branding.helpUrl = help;
        config.branding.termsUrl = terms;
        config.branding.privacyUrl = privacy;
        AirportService::instance().applyConfig(config);
    }
};

using Page = ShellNavigation::SubPage;

}  // namespace

TEST_F(ShellFixture, PlanStoreToCheckoutAndBackHomeOnSuccess)
{
    shell->onTabChanged(1);
    shell->onTabChanged(2);  // within the fade: dropped
    settle();
    EXPECT_EQ(shell->navigation()->tabIndex(), 1);

    shell->openPlanStore();
    EXPECT_EQ(shell->navigation()->subPage(), Page::planStore);
    EXPECT_EQ(shell->navigation()->tabIndex(), 1);  // a side page keeps the tab
    const QVariantMap plan{{"id", 3}, {"name", "Standard"}};
    shell->openCheckout(plan);
    EXPECT_EQ(shell->navigation()->subPage(), Page::checkout);
    EXPECT_EQ(shell->checkoutPlan().toMap().value("name").toString(), "Standard");
    EXPECT_EQ(crumbs, (QStringList{"Subscription", "PlanStore"}));  // checkout records nothing

    // The side page closes at once, but the return to the first tab goes through the fade, hence
    // the wait before the index is read.
    shell->onCheckoutSuccess();
    EXPECT_EQ(shell->navigation()->subPage(), Page::none);
    settle();
    EXPECT_EQ(shell->navigation()->tabIndex(), 0);
    EXPECT_EQ(crumbs.last(), "Home");
}

TEST_F(ShellFixture, ChangePasswordIsOfferedOnlyWhereThePanelAllowsIt)
{
    QSignalSpy asked(shell.get(), &RootShellNewState::changePasswordRequested);
    EXPECT_TRUE(shell->canChangePassword());  // before any capability map is known
    shell->openChangePassword();
    EXPECT_EQ(asked.size(), 1);

    ApiMemoryCache::instance().setCapabilities(ApiMemoryCache::instance().ticket(), Json{{"change_pwd", false}});
    EXPECT_FALSE(shell->canChangePassword());
    // openChangePassword checks the capability itself, so a call made while the entry is refused
    // emits nothing and the count stays at 1.
    shell->openChangePassword();
    ApiMemoryCache::instance().setCapabilities(ApiMemoryCache::instance().ticket(), Json{{"invite", true}});  // missing counts as no
    shell->openChangePassword();
    EXPECT_EQ(asked.size(), 1);

    ApiMemoryCache::instance().setCapabilities(ApiMemoryCache::instance().ticket(), Json{{"change_pwd", true}});
    shell->openChangePassword();
    EXPECT_EQ(asked.size(), 2);

    QSignalSpy toasts(&ToastCenter::instance(), &ToastCenter::toast);
    // False means that the password was not changed, so there is nothing to confirm.
    shell->onPasswordDialogDone(false);
    EXPECT_EQ(toasts.size(), 0);
    shell->onPasswordDialogDone(true);
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0][0].toString(), "Password changed successfully");
    EXPECT_EQ(toasts[0][1].toInt(), int(ToastCenter::Success));
}

TEST_F(ShellFixture, HelpTermsAndPrivacyOpenOnlyWhenConfiguredAndOnlyAsWebLinks)
{
    // Blanks around an address are trimmed before use. Of the three links only help is left, so
    // the three open calls below lead to one opened page.
    applyBranding(QStringLiteral("  https://aurora.example/help  "), QStringLiteral("   "), std::nullopt);
    EXPECT_EQ(shell->brandName(), "Aurora");
    EXPECT_TRUE(shell->hasHelpUrl());
    EXPECT_FALSE(shell->hasTermsUrl());  // blanks count as not configured
    EXPECT_FALSE(shell->hasPrivacyUrl());
    shell->openHelpUrl();
    shell->openTermsUrl();
    shell->openPrivacyUrl();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString(), "https://aurora.example/help");

    QSignalSpy changed(shell.get(), &RootShellNewState::changed);
    applyBranding(QStringLiteral("http://aurora.example/help"), QStringLiteral("https://127.0.0.1/terms"),
                  QStringLiteral("https://aurora.example/privacy"));
    EXPECT_GE(changed.size(), 1);  // a new configuration makes its entries appear
    EXPECT_TRUE(shell->hasPrivacyUrl());
    shell->openHelpUrl();   // not https: refused
    shell->openTermsUrl();  // a local address: refused
    shell->openPrivacyUrl();
    // The list still holds the help page from the first part; only the privacy link was added.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].toString(), "https://aurora.example/privacy");
}

// Unlike the branding links, a download may use plain http. Other schemes, private addresses,
// relative names and empty text are refused.
TEST_F(ShellFixture, DownloadLinksAreWebLinksOnly)
{
    for (const char* url : {"file:///etc/passwd", "vabrix://update", "https://192.168.1.2/setup.exe", "setup.exe", ""})
        shell->openDownloadUrl(url);
    EXPECT_TRUE(opened.isEmpty());
    shell->openDownloadUrl("http://downloads.example/setup.exe");
    shell->openDownloadUrl("https://downloads.example/setup.exe?a=1&b=%PATH%");
    ASSERT_EQ(opened.size(), 2);
    // "%PA" is no valid percent escape, so each percent sign is itself encoded as %25 and the text
    // reaches the opener literally.
    EXPECT_EQ(opened[1].toString(QUrl::FullyEncoded), "https://downloads.example/setup.exe?a=1&b=%25PATH%25");
}

TEST_F(ShellFixture, TheThemeTileStoresTheOppositeOfWhatIsShown)
{
    EXPECT_EQ(shell->themeTileText(), "Theme: Light Mode");
    runTask(SettingsService::instance().setThemeByName("system"));
    // With "system" stored, the setting alone does not tell what the user sees. The toggle
    // therefore goes by shownLight: light on screen stores dark, and dark on screen stores light.
    shownLight = true;  // the system shows light
    shell->toggleTheme();
    // toggleTheme returns no task to await, so the test polls until the setting has changed.
    ASSERT_TRUE(waitUntil([] { return SettingsService::instance().themeMode() == AppThemeMode::dark; }));
    EXPECT_EQ(shell->themeModeName(), "dark");

    shownLight = false;
    EXPECT_EQ(shell->themeTileText(), "Theme: Dark Mode");
    runTask(SettingsService::instance().setThemeByName("system"));  // a dark desktop
    shell->toggleTheme();
    ASSERT_TRUE(waitUntil([] { return SettingsService::instance().themeMode() == AppThemeMode::light; }));
}

TEST_F(ShellFixture, AThemeOrNotificationChangeThatCannotBeSavedSaysSoAndKeepsTheStoredValue)
{
    runTask(SettingsService::instance().setThemeByName("dark"));
    runTask(SettingsService::instance().setNotifications(true));
    // Each change asks for something other than the stored dark theme and enabled notifications,
    // so a value that slipped through would show in the checks below.
    const std::function<void()> changes[] = {
        [this] { shell->setTheme("light"); },
        [this] { shownLight = false; shell->toggleTheme(); },  // dark on screen: the toggle asks for light
        [this] { shell->setNotifications(false); },
    };
    // Set only after the two starting values have been saved, since those saves would fail as
    // well.
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });  // a full disk
    int n = 0;
    for (const auto& change : changes) {
        SCOPED_TRACE(n++);
        // New spies for each pass start counting at zero, so each change must produce its own
        // single toast and its own signal.
        QSignalSpy toasts(&ToastCenter::instance(), &ToastCenter::toast);
        QSignalSpy shellChanged(shell.get(), &RootShellNewState::changed);
        change();
        ASSERT_TRUE(waitUntil([&] { return toasts.size() == 1; }));
        EXPECT_EQ(toasts[0][0].toString(), qtTrId("settingsSaveFailed"));
        EXPECT_EQ(toasts[0][1].toInt(), int(ToastCenter::Error));
        EXPECT_GE(shellChanged.size(), 1);  // the control is drawn again from the stored value
        EXPECT_EQ(SettingsService::instance().themeMode(), AppThemeMode::dark);
        EXPECT_EQ(SettingsService::instance().notifications(), true);
        ToastCenter::instance().clearHistory();
    }
    // The replaced step belongs to the class, not to this test; left in place it would make later
    // saves in the process fail.
    AtomicFile::setReplaceStepForTest({});
}

TEST_F(ShellFixture, ChoosingALanguageConfirmsItWithAToast)
{
    QSignalSpy toasts(&ToastCenter::instance(), &ToastCenter::toast);
    shell->setLanguage("auto");
    // The toast arrives some time after setLanguage returns, so the stored code is read only once
    // it is there.
    ASSERT_TRUE(waitUntil([&] { return toasts.size() == 1; }));
    EXPECT_EQ(toasts[0][0].toString(), "Language set to: auto");
    EXPECT_EQ(shell->languageCode(), "auto");

}

TEST_F(ShellFixture, TheVersionFooterShowsWhatIsInstalled)
{
    // The runtime information is shared by the process, so it is kept here and published again at
    // the end. In between, a missing core version shows as "--".
    const RuntimeInfo before = AppRuntimeInfo::instance().current();
    AppRuntimeInfo::instance().publish(RuntimeInfo{"1.4.2", "87", std::nullopt});
    EXPECT_EQ(shell->versionText(), "Version 1.4.2  Build 87");
    EXPECT_EQ(shell->coreVersionText(), "Core --");
    AppRuntimeInfo::instance().publish(RuntimeInfo{"1.4.2", "87", QString("0.9.1")});
    EXPECT_EQ(shell->coreVersionText(), "Core 0.9.1");
    AppRuntimeInfo::instance().publish(before);
}

namespace {

// Two measured nodes, as a loaded list holds them.
class MeasuredNodes : public NodeListBackend {
public:
    QList<ServerNode> list;
    MeasuredNodes()
    {
        for (const auto& [name, latency] : {std::pair{"Slow", 300}, std::pair{"Fast", 40}}) {
            ServerNode n;
            n.name = QString::fromLatin1(name);
            n.address = QStringLiteral("127.0.0.1");
            // The nodes share address and protocol, so the port keeps them apart: 1300 for Slow
            // and 1040 for Fast.
            n.port = quint16(latency + 1000);
            n.protocol = QStringLiteral("vless");
            n.latencyMs = latency;
            list << n;
        }
    }
    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() override
    {
        co_return std::make_pair(std::optional<QList<ServerNode>>(list), false);
    }
    QCoro::Task<QList<ServerNode>> fetchNodes(bool) override { co_return list; }
    QCoro::Task<void> clearCache() override { co_return; }
    // Never calls back, so the latencies stay at 300 and 40 and smart connect has a fixed best
    // choice, Fast.
    QCoro::Task<void> testBatch(QList<ServerNode>, std::function<void(const ServerNode&, int)>) override { co_return; }
};

// Order matters here: connection refers to backend, list refers to nodes and its callback appends
// to toasts, and shell points to connection and list. Each is declared after what it uses and so
// is destroyed before it.
struct SmartConnectFixture : ::testing::Test {
    ShellSettingsScope scope;
    FakeConnectionEngine backend;
    ConnectionMixin connection{backend};
    MeasuredNodes nodes;
    QList<std::pair<NodeListController::ToastKind, QString>> toasts;
    NodeListController list{nodes, {}, [this](NodeListController::ToastKind k, const QString& t) { toasts.append({k, t}); }};
    std::unique_ptr<RootShellNewState> shell;

    void SetUp() override
    {
        // Feeds the fake engine's tunnel state back into the connection, which learns in this way
        // whether it is up.
        backend.report = [this](bool up) { connection.onTunnelStateChanged(up); };
        RootShellNewState::Hooks hooks;
        hooks.shownLight = [] { return true; };
        // The list is built without any link to the connection. The shell receives both and joins
        // them, which lets a smart connect on the list reach the engine.
        shell = std::make_unique<RootShellNewState>(&connection, &list, nullptr, hooks);
        ASSERT_TRUE(runTask(list.loadNodes()));
    }
};

}  // namespace

TEST_F(SmartConnectFixture, WhileAConnectRunsSmartConnectSaysItDidNotSwitchAndTheConnectKeepsItsNode)
{
    AwaitLatch gate;
    // Holds the engine's connect open until gate.set(), so the connection stays busy for as long
    // as the test needs.
    backend.connectGate = &gate;
    connection.setSelectedNode(nodes.list.first());
    // The task starts running when it is called, not when it is awaited, so the connection is busy
    // on the next line. The task is kept and finished further down.
    auto connecting = connection.toggleConnection();
    ASSERT_TRUE(connection.isBusy());
    runTask(list.smartConnect());
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_EQ(toasts.last().first, NodeListController::Warning);
    EXPECT_EQ(toasts.last().second, NodeListLabels().smartConnectBusy.arg("Fast"));
    for (const auto& t : toasts)
        EXPECT_NE(t.first, NodeListController::Success) << t.second.toStdString();
    // The list may have no selection or still Slow; it must not show Fast, which the connection
    // did not take.
    EXPECT_FALSE(list.selectedNode() && list.selectedNode()->name == "Fast");
    // Lets the held connect finish. It must end on Slow, and the engine must have seen a single
    // connect, so the refused press was not queued for later.
    gate.set();
    runTask(std::move(connecting));
    EXPECT_EQ(connection.selectedNodeName(), "Slow");
    EXPECT_EQ(backend.connectedNames(), QStringList{"Slow"});

    // Once nothing runs, the same press switches and says so.
    toasts.clear();
    // The gate stays set, so this connect passes straight through. Fast wins with 40 ms against
    // 300.
    runTask(list.smartConnect());
    // The switch may still be running when smartConnect returns, so the test waits until the
    // connection is idle on the new node.
    ASSERT_TRUE(waitUntil([&] { return !connection.isBusy() && connection.selectedNodeName() == "Fast"; }));
    EXPECT_EQ(toasts.last().first, NodeListController::Success);
    EXPECT_EQ(toasts.last().second, "Smart Connect: Fast (40ms)");
    EXPECT_EQ(list.selectedNode()->name, "Fast");
    EXPECT_EQ(backend.connectedNames(), (QStringList{"Slow", "Fast"})) << "the switch did not reach the engine";
    EXPECT_TRUE(connection.isConnected());
}
