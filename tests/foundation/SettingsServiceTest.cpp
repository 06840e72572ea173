/*
 * Runs SettingsService on a real PreferencesStore whose file lies under a temporary root, so one
 * test can compare getters, stored keys, captured log lines and change notifications. A test
 * typically presets keys in the store, runs init() to completion, then calls getters or setters
 * and checks their traces. Write failures are produced by replacing a step of AtomicFile or by a
 * path that cannot be created. Log capture and the AtomicFile hook are state outside the fixture,
 * so they have to be put back for later tests.
 */
#include <exception>
#include <functional>

#include <QFile>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/AtomicFile.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SettingsService.h"

namespace {

// Turns a task that may throw into one that ends normally, leaving the exception in error. The
// task is taken by value and so lives in the coroutine frame, but error is a reference: the
// caller's variable must outlive the coroutine.
QCoro::Task<void> capturing(QCoro::Task<void> task, std::exception_ptr& error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
}

// runTask() never returns when the task throws (the nested loop is never quit); this one rethrows.
void runOrThrow(QCoro::Task<void>&& task)
{
    // Stays null when the task succeeds. It may live on this stack frame because runTask() blocks
    // until the wrapper has finished writing to it.
    std::exception_ptr error;
    runTask(capturing(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own root, store
// and service and with a notification count of zero.
class SettingsServiceTest : public ::testing::Test {
protected:
    SettingsServiceTest() : prefs(root.file("prefs.json")), settings(&prefs)
    {
        Log::setCapture(true);
        // Drops lines captured earlier, since the tests compare exact line counts and sometimes
        // the whole captured list.
        Log::clearCaptured();
        QObject::connect(&settings, &SettingsService::changed, [this] { ++notifications; });
    }
    ~SettingsServiceTest() override
    {
        Log::setCapture(false);
        Log::clearCaptured();
    }

    // Counts lines that contain the text, not occurrences: contains() adds 0 or 1 per line. The
    // count covers what was captured since the last clear, so a test that expects 1 also proves
    // the line was not repeated.
    int countLines(const QString& text) const
    {
        int n = 0;
        for (const auto& line : Log::captured())
            n += line.contains(text);
        return n;
    }

    // The declaration order matters: prefs takes its path from root and settings takes the address
    // of prefs. Destruction runs in reverse, so the service goes before the store it points to.
    TempAppRoot root;
    PreferencesStore prefs;
    SettingsService settings;
    // Running total for the whole test. Expected values therefore add up over successive setters
    // unless a test sets it back to zero itself.
    int notifications = 0;
};

}  // namespace

TEST_F(SettingsServiceTest, FreshInstallationGivesTheDefaults)
{
    runTask(settings.init());
    EXPECT_FALSE(settings.language().has_value());
    EXPECT_EQ(settings.themeMode(), AppThemeMode::dark);
    EXPECT_EQ(settings.routeMode(), "rule");
    EXPECT_FALSE(settings.isGlobalRouteMode());
    EXPECT_EQ(settings.tunnelMode(), TunnelMode::systemProxy);
    EXPECT_EQ(settings.localSocksPort(), 21080);
    EXPECT_EQ(settings.localHttpPort(), 21081);
    EXPECT_TRUE(settings.localProxyEnabled());
    EXPECT_FALSE(settings.lanProxyEnabled());
    EXPECT_FALSE(settings.hardCutoverOnSwitch());
    EXPECT_TRUE(settings.crashReportAllowed());
    EXPECT_FALSE(settings.intranetDnsAllowed());
    EXPECT_TRUE(settings.favoriteNodes().isEmpty());
    EXPECT_TRUE(settings.connectionHistory().isEmpty());
    EXPECT_EQ(notifications, 0) << "loading does not notify";
    // Values without a stored key are logged as null, even tunnelMode, whose getter gives
    // systemProxy. Theme and routeMode are logged with their effective defaults instead.
    EXPECT_EQ(countLines("[SettingsService] Loaded settings: language=null, theme=AppThemeMode.dark, autoConnect=null, "
                         "killSwitch=null, notifications=null, crashReport=null, routeMode=rule, tunnelMode=null"),
              1);
}

TEST_F(SettingsServiceTest, StoreDependentGettersGiveDefaultsUntilTheStoreIsObtained)
{
    prefs.setInt(SettingsService::kLocalSocksPortKey, 30000);
    prefs.setBool(SettingsService::kLanProxyEnabledKey, true);
    // The store already holds 30000 and true, but init() has not run yet, so these getters must
    // still answer with the defaults.
    EXPECT_EQ(settings.localSocksPort(), 21080);
    EXPECT_FALSE(settings.lanProxyEnabled());
    runTask(settings.init());
    EXPECT_EQ(settings.localSocksPort(), 30000);
    EXPECT_TRUE(settings.lanProxyEnabled());
}

TEST_F(SettingsServiceTest, EachKeyIsReadByItsRule)
{
    // Holds a raw JSON value, so that a key can also be given a type its typed setter would never
    // store.
    struct Case {
        const char* key;
        Json stored;
        std::function<void(const SettingsService&)> expect;
    };
    // Covers three kinds of rule. An unknown or wrongly typed theme becomes dark, and the tunnel
    // mode matches case-sensitively, so "TUN" gives systemProxy. Route mode and language pass
    // unknown text through unchanged. A text under a boolean key counts as absent, hence
    // has_value() is false for "yes". The repeated "a" in the favourites collapses in the set.
    const Case cases[] = {
        {"settings_theme", "blue", [](auto& s) { EXPECT_EQ(s.themeMode(), AppThemeMode::dark); }},
        {"settings_theme", "light", [](auto& s) { EXPECT_EQ(s.themeMode(), AppThemeMode::light); }},
        {"settings_theme", "system", [](auto& s) { EXPECT_EQ(s.themeMode(), AppThemeMode::system); }},
        {"settings_theme", 1, [](auto& s) { EXPECT_EQ(s.themeMode(), AppThemeMode::dark); }},
        {"settings_tunnel_mode", "", [](auto& s) { EXPECT_EQ(s.tunnelMode(), TunnelMode::systemProxy); }},
        {"settings_tunnel_mode", "TUN", [](auto& s) { EXPECT_EQ(s.tunnelMode(), TunnelMode::systemProxy); }},
        {"settings_tunnel_mode", "tun", [](auto& s) { EXPECT_EQ(s.tunnelMode(), TunnelMode::tun); }},
        {"settings_route_mode", "global", [](auto& s) { EXPECT_TRUE(s.isGlobalRouteMode()); }},
        {"settings_route_mode", "weird", [](auto& s) { EXPECT_EQ(s.routeMode(), "weird"); }},
        {"settings_language", "xx", [](auto& s) { EXPECT_EQ(s.language(), QString("xx")); }},
        {"settings_crash_report", false, [](auto& s) { EXPECT_FALSE(s.crashReportAllowed()); }},
        {"settings_crash_report", true, [](auto& s) { EXPECT_TRUE(s.crashReportAllowed()); }},
        {"settings_allow_intranet_dns", true, [](auto& s) { EXPECT_TRUE(s.intranetDnsAllowed()); }},
        {"settings_allow_intranet_dns", "yes", [](auto& s) { EXPECT_FALSE(s.allowIntranetDns().has_value()); }},
        {"settings_favorite_nodes", Json::array({"a", "b", "a"}),
         [](auto& s) { EXPECT_EQ(s.favoriteNodes(), (QSet<QString>{"a", "b"})); }},
        {"settings_last_used_node", "n1", [](auto& s) { EXPECT_EQ(s.lastUsedNode(), QString("n1")); }},
        {"settings_local_proxy_enabled", false, [](auto& s) { EXPECT_FALSE(s.localProxyEnabled()); }},
        {"settings_hard_cutover_on_switch", true, [](auto& s) { EXPECT_TRUE(s.hardCutoverOnSwitch()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        // Each case must see its own key alone. The service object is reused, so init() also has
        // to replace what the previous case loaded: the theme 1 must give dark although "system"
        // was loaded just before.
        prefs.clear();
        prefs.set(c.key, c.stored);
        runTask(settings.init());
        c.expect(settings);
    }
}

TEST_F(SettingsServiceTest, LoadLogLineNamesTheStoredValues)
{
    prefs.setString("settings_language", "ja");
    prefs.setString("settings_theme", "light");
    prefs.setBool("settings_crash_report", false);
    prefs.setString("settings_tunnel_mode", "tun");
    runTask(settings.init());
    // A stored false is logged as false, distinct from the null of an absent key. The tunnel mode
    // is stored as "tun" but logged in its enum form.
    EXPECT_EQ(countLines("[SettingsService] Loaded settings: language=ja, theme=AppThemeMode.light, autoConnect=null, "
                         "killSwitch=null, notifications=null, crashReport=false, routeMode=rule, tunnelMode=TunnelMode.tun"),
              1);
}

TEST_F(SettingsServiceTest, StoredPortsFallBackToDefaultsWhenOutOfRangeOrColliding)
{
    // A null socks or http means that the key is left out of the store. The last two fields are
    // the numbers of warnings expected from one call of each getter.
    struct Case {
        Json socks, http;
        int wantSocks, wantHttp;
        int rangeLines, collideLines;
    };
    // Both ends of the range are valid, as 1024 and 65535 show. With 80 only the SOCKS port falls
    // back, with one range line. With 30000 twice each getter finds the collision by itself, so
    // both fall back and two lines appear. A value of the wrong type falls back without a warning.
    const Case cases[] = {
        {nullptr, nullptr, 21080, 21081, 0, 0},
        {30000, 30001, 30000, 30001, 0, 0},
        {1024, 65535, 1024, 65535, 0, 0},
        {80, nullptr, 21080, 21081, 1, 0},
        {30000, 65536, 30000, 21081, 1, 0},
        {30000, 30000, 21080, 21081, 0, 2},
        {"30000", 30001, 21080, 30001, 0, 0},   // a text is not a stored integer
        {30000.0, 30001, 21080, 30001, 0, 0},   // nor is a real
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socks.dump() + " / " + c.http.dump());
        prefs.clear();
        if (!c.socks.is_null())
            prefs.set(SettingsService::kLocalSocksPortKey, c.socks);
        if (!c.http.is_null())
            prefs.set(SettingsService::kLocalHttpPortKey, c.http);
        runTask(settings.init());
        // Discards what init() logged, so the counts below cover just the two getter calls.
        Log::clearCaptured();
        EXPECT_EQ(settings.localSocksPort(), c.wantSocks);
        EXPECT_EQ(settings.localHttpPort(), c.wantHttp);
        EXPECT_EQ(countLines("out of [1024, 65535]"), c.rangeLines);
        EXPECT_EQ(countLines("collides with sibling"), c.collideLines);
    }
}

TEST_F(SettingsServiceTest, PortFallbackLinesHaveTheirExactText)
{
    runTask(settings.init());
    // Written straight to the store after init(): the port getter reads the store when called, so
    // the new value takes effect without another load.
    prefs.setInt(SettingsService::kLocalSocksPortKey, 80);
    Log::clearCaptured();
    settings.localSocksPort();
    // Comparing the whole list also proves that the getter logs nothing besides this line.
    EXPECT_EQ(Log::captured(),
              QStringList{"[SettingsService] settings_local_socks_port stored value 80 out of [1024, 65535] — falling "
                          "back to default 21080. Possible prefs tampering or interrupted migration."});
    // Both ports are now in range and equal, so the collision is the sole reason for the fallback.
    // Asking through the HTTP getter puts the HTTP key first in the text and gives the HTTP
    // default.
    prefs.setInt(SettingsService::kLocalSocksPortKey, 30000);
    prefs.setInt(SettingsService::kLocalHttpPortKey, 30000);
    Log::clearCaptured();
    settings.localHttpPort();
    EXPECT_EQ(Log::captured(),
              QStringList{"[SettingsService] settings_local_http_port (30000) collides with sibling "
                          "settings_local_socks_port — prefs are inconsistent, falling back to default 21081. User "
                          "should re-set ports via Settings → Local Proxy."});
}

TEST_F(SettingsServiceTest, SetLocalProxyPortsRefusesBadPairsWithTheirTexts)
{
    struct Case {
        int socks, http;
        const char* error;
    };
    // The pair 80 and 80 is both equal and out of range, and the range error wins; 1080 twice is
    // in range and so reaches the equality check.
    const Case cases[] = {
        {1080, 1080, "socksPort and httpPort must differ (both are 1080)"},
        {80, 80, "socksPort out of range: 80 (must be 1024-65535)"},
        {1023, 2000, "socksPort out of range: 1023 (must be 1024-65535)"},
        {65536, 2000, "socksPort out of range: 65536 (must be 1024-65535)"},
        {2000, 70000, "httpPort out of range: 70000 (must be 1024-65535)"},
        {2000, 0, "httpPort out of range: 0 (must be 1024-65535)"},
    };
    runTask(settings.init());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            runOrThrow(settings.setLocalProxyPorts(c.socks, c.http));
            // Reached only if the setter did not throw; without it a wrongly accepted pair would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // A refused pair must leave no half behind, even where one of the two ports was valid, as in
    // 2000 and 70000.
    EXPECT_FALSE(prefs.contains(SettingsService::kLocalSocksPortKey));
    EXPECT_FALSE(prefs.contains(SettingsService::kLocalHttpPortKey));
    EXPECT_EQ(notifications, 0);

    runTask(settings.setLocalProxyPorts(1024, 65535));
    EXPECT_EQ(settings.localSocksPort(), 1024);
    EXPECT_EQ(settings.localHttpPort(), 65535);
    EXPECT_EQ(countLines("[SettingsService] Local proxy ports overridden: SOCKS=1024, HTTP=65535 (takes effect on next "
                         "reconnect)"),
              1);
    EXPECT_EQ(notifications, 1);

    // Resetting removes the keys instead of storing the default numbers, so the getters fall back
    // by their normal rule.
    runTask(settings.resetLocalProxyPorts());
    EXPECT_FALSE(prefs.contains(SettingsService::kLocalSocksPortKey));
    EXPECT_EQ(settings.localSocksPort(), 21080);
    EXPECT_EQ(countLines("[SettingsService] Local proxy ports reset to defaults"), 1);
    EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsServiceTest, AFailedWriteFailsTheSetterAndTheShownValueStaysTheStoredOne)
{
    runTask(settings.init());
    runTask(settings.setLanguage("en"));
    runTask(settings.setTheme(AppThemeMode::dark));
    runTask(settings.setNotifications(true));
    runTask(settings.setRouteMode("rule"));
    runTask(settings.setLastUsedNode("a"));
    // Flattens the visible settings into strings so that one comparison covers them all. An absent
    // optional shows as "-", "off" or 0, depending on the field.
    const auto shown = [this] {
        return QStringList{settings.language().value_or("-"), QString::number(int(settings.themeMode())),
                           settings.notifications() == true ? "on" : "off", settings.routeMode(),
                           QString::number(int(settings.tunnelMode())), settings.lastUsedNode().value_or("-"),
                           QStringList(settings.favoriteNodes().values()).join(','),
                           QString::number(int(settings.allowIntranetDns().value_or(false)))};
    };
    const QStringList before = shown();
    // Each setter asks for something that differs from the state set up above, so none can succeed
    // merely because there was nothing to write.
    const std::function<QCoro::Task<void>(SettingsService&)> setters[] = {
        [](auto& s) { return s.setLanguage("de"); },
        [](auto& s) { return s.setLanguage("auto"); },
        [](auto& s) { return s.setTheme(AppThemeMode::light); },
        [](auto& s) { return s.setNotifications(false); },
        [](auto& s) { return s.setAllowIntranetDns(true); },
        [](auto& s) { return s.setRouteMode("global"); },
        [](auto& s) { return s.setTunnelMode(TunnelMode::tun); },
        [](auto& s) { return s.setLastUsedNode("b"); },
        [](auto& s) { return s.toggleFavoriteNode("n1"); },
    };
    // The hook makes the replace step report failure. It stays in force for all later writes until
    // it is reset after the loop.
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });  // a full disk
    int n = 0;
    for (const auto& set : setters) {
        SCOPED_TRACE(n++);
        // The setup calls have already notified, so the count restarts for each setter.
        notifications = 0;
        EXPECT_THROW(runTask(set(settings)), GeneralError);
        EXPECT_EQ(shown(), before);
        EXPECT_EQ(notifications, 0);
    }
    AtomicFile::setReplaceStepForTest({});
    // A second service on the same store object shows that the store's own values were kept too,
    // not just those held by the first service.
    SettingsService reopened(&prefs);
    runTask(reopened.init());
    EXPECT_EQ(reopened.themeMode(), AppThemeMode::dark);
    EXPECT_EQ(reopened.language(), QString("en"));
}

// A listener that re-reads the store on notification must already see the value and the log line.
TEST_F(SettingsServiceTest, SettersStoreThenLogThenNotify)
{
    // Pairs a setter with the raw value and the exact log line that must both exist by the time
    // changed is emitted.
    struct Case {
        std::function<QCoro::Task<void>(SettingsService&)> set;
        const char* key;
        Json stored;
        const char* line;
    };
    const Case cases[] = {
        {[](auto& s) { return s.setLanguage("de"); }, "settings_language", "de", "[SettingsService] Language set to: de"},
        {[](auto& s) { return s.setTheme(AppThemeMode::light); }, "settings_theme", "light",
         "[SettingsService] Theme set to: AppThemeMode.light"},
        {[](auto& s) { return s.setThemeByName("purple"); }, "settings_theme", "dark",
         "[SettingsService] Theme set to: AppThemeMode.dark"},
        {[](auto& s) { return s.setNotifications(false); }, "settings_notifications", false,
         "[SettingsService] Notifications set to: false"},
        {[](auto& s) { return s.setAllowIntranetDns(true); }, "settings_allow_intranet_dns", true,
         "[SettingsService] AllowIntranetDns set to: true"},
        {[](auto& s) { return s.setRouteMode("global"); }, "settings_route_mode", "global",
         "[SettingsService] RouteMode set to: global"},
        {[](auto& s) { return s.setTunnelMode(TunnelMode::tun); }, "settings_tunnel_mode", "tun",
         "[SettingsService] TunnelMode set to: tun"},
        {[](auto& s) { return s.setLocalProxyEnabled(false); }, "settings_local_proxy_enabled", false,
         "[SettingsService] Local proxy listener disabled (takes effect on next reconnect)"},
        {[](auto& s) { return s.setLanProxyEnabled(true); }, "settings_lan_proxy_enabled", true,
         "[SettingsService] LAN proxy exposure ENABLED (takes effect on next reconnect)"},
        {[](auto& s) { return s.setHardCutoverOnSwitch(true); }, "settings_hard_cutover_on_switch", true,
         "[SettingsService] hardCutoverOnNodeSwitch set to: true"},
    };
    runTask(settings.init());
    runTask(settings.setTheme(AppThemeMode::system));  // so that selecting dark by name is a change
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Ensures that the line found in the handler was written by this setter and not by an
        // earlier case.
        Log::clearCaptured();
        // The checks inside the handler run only if the signal arrives, so this flag keeps a
        // missing notification from passing silently.
        bool seen = false;
        auto connection = QObject::connect(&settings, &SettingsService::changed, [&] {
            seen = true;
            EXPECT_EQ(prefs.get(c.key), c.stored);
            EXPECT_TRUE(Log::captured().contains(c.line)) << Log::captured().join('\n').toStdString();
        });
        runTask(c.set(settings));
        // The handler refers to locals of this iteration and must be gone before they are.
        QObject::disconnect(connection);
        EXPECT_TRUE(seen);
    }
    // A second store loads from the file, which proves that the value reached the disk and not
    // just the memory of prefs.
    PreferencesStore reopened(prefs.filePath());
    EXPECT_EQ(reopened.getString("settings_route_mode"), QString("global"));
}

TEST_F(SettingsServiceTest, SettersThatChangeNothingStayQuiet)
{
    runTask(settings.init());
    // These values equal the effective defaults while no key is stored. The setters must treat
    // that as no change, so the store stays empty.
    runTask(settings.setTheme(AppThemeMode::dark));
    runTask(settings.setRouteMode("rule"));
    runTask(settings.setTunnelMode(TunnelMode::systemProxy));
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(prefs.keys().isEmpty());
    // Filters on the setter wording because init() itself logs a line.
    EXPECT_TRUE(Log::captured().filter("set to").isEmpty());

    runTask(settings.setLastUsedNode("node-7"));
    EXPECT_EQ(prefs.getString("settings_last_used_node"), QString("node-7"));
    EXPECT_EQ(notifications, 0) << "remembering the node does not notify";
}

TEST_F(SettingsServiceTest, LanguageAutoRemovesTheKeyAndStillNotifies)
{
    runTask(settings.init());
    runTask(settings.setLanguage("fr"));
    runTask(settings.setLanguage("auto"));
    EXPECT_FALSE(settings.language().has_value());
    EXPECT_FALSE(prefs.contains("settings_language"));
    EXPECT_EQ(countLines("[SettingsService] Language set to: auto (follow system)"), 1);
    // The key is already absent here. The total of 3 comes from "fr", the first "auto" and this
    // one.
    runTask(settings.setLanguage("auto"));
    EXPECT_EQ(notifications, 3) << "notifies also when nothing changed";
}

TEST_F(SettingsServiceTest, ToggleFavoriteNodeAddsRemovesAndStoresTheSet)
{
    runTask(settings.init());
    runTask(settings.toggleFavoriteNode("b"));
    runTask(settings.toggleFavoriteNode("a"));
    // "b" was added first, yet the stored list is a, b: it does not follow the order of insertion.
    EXPECT_EQ(prefs.getStringList("settings_favorite_nodes"), (QStringList{"a", "b"}));
    runTask(settings.toggleFavoriteNode("b"));
    EXPECT_EQ(settings.favoriteNodes(), QSet<QString>{"a"});
    EXPECT_EQ(prefs.getStringList("settings_favorite_nodes"), QStringList{"a"});
    EXPECT_EQ(notifications, 3);
}

TEST_F(SettingsServiceTest, AFailedWriteFailsTheSetter)
{
    {
        // Creates a regular file where the path below needs a directory, so the preferences file
        // cannot be created. The inner scope closes the file first.
        QFile blocker(root.file("blocker"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    PreferencesStore unwritable(root.file("blocker/prefs.json"));
    SettingsService s(&unwritable);
    // Loading must still work when the file does not exist; just the writes fail.
    runTask(s.init());
    EXPECT_THROW(runOrThrow(s.setRouteMode("global")), GeneralError);
    EXPECT_THROW(runOrThrow(s.setLocalProxyPorts(30000, 30001)), GeneralError);
}

TEST_F(SettingsServiceTest, HistoryAndPortChangesThatCannotBeSavedLeaveMemoryAndDiskAsTheyWere)
{
    runTask(settings.init());
    ConnectionHistoryEntry entry;
    entry.date = QDateTime(QDate(2026, 3, 1), QTime(9, 0));
    entry.node = "A";
    entry.durationSeconds = 60;
    runTask(settings.addConnectionHistory(entry));
    runTask(settings.setLocalProxyPorts(30000, 30001));
    // Taken as a baseline because the setup calls may have notified already.
    const int before = notifications;
    // Keeps the raw bytes, so the final comparison detects any rewrite that changes the file, even
    // one with equivalent values.
    const QByteArray disk = [&] {
        QFile f(prefs.filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });  // a full disk
    // A different node name makes an entry that wrongly stayed in memory recognisable. The lambdas
    // capture entry by reference and so add "B".
    entry.node = "B";
    const std::function<QCoro::Task<void>()> changes[] = {
        [&] { return settings.addConnectionHistory(entry); },
        [&] { return settings.removeHistoryEntry(0); },
        [&] { return settings.clearConnectionHistory(); },
        [&] { return settings.setLocalProxyPorts(30002, 30003); },
        [&] { return settings.resetLocalProxyPorts(); },
    };
    int n = 0;
    // State is not rebuilt between changes: each one must leave entry "A" and ports 30000 and
    // 30001 in place for the next.
    for (const auto& change : changes) {
        SCOPED_TRACE(n++);
        EXPECT_THROW(runOrThrow(change()), GeneralError);
        // An assertion that ends the test, because the next line indexes the first entry and needs
        // the list to be non-empty.
        ASSERT_EQ(settings.connectionHistory().size(), 1);
        EXPECT_EQ(settings.connectionHistory()[0].node, "A");
        EXPECT_EQ(settings.localSocksPort(), 30000);
        EXPECT_EQ(settings.localHttpPort(), 30001);
    }
    AtomicFile::setReplaceStepForTest({});
    EXPECT_EQ(notifications, before) << "nothing that was not stored is announced";
    QFile f(prefs.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), disk);
}
