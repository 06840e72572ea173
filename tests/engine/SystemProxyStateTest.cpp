#include <csignal>
#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "WinRegistryStandin.h"
#include "common/TestSupport.h"
#include "engine/ProxyRecordNotSavedError.h"
#include "engine/ProxyStateRecoveryError.h"
#include "engine/SystemProxyState.h"
#include "engine/SystemProxySwitch.h"
#include "foundation/AppPaths.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"

namespace {
// The rules below send this with exit code 1 to play a refused command. The text stays English in
// the Chinese runs too.
const QByteArray kDenied = "ERROR: Access is denied.\r\n";

// The user's own settings before the client touches anything.
void seedUserSettings()
{
    // AutoDetect is left out on purpose, so a restore also has to handle a value that did not
    // exist. ProxyServer is filled in while ProxyEnable is 0: a restore that only switched the
    // proxy off would lose the address.
    seedRegistry({{"ProxyEnable", "REG_DWORD", "0"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"},
                  {"ProxyOverride", "REG_SZ", "corp.local;<local>"}, {"AutoConfigURL", "REG_SZ", "http://wpad.corp/proxy.pac"}});
}

// What a client left behind when it died while connected.
void seedOwnedProxy()
{
    // The port is the one a connect records as httpPort when no other is set, so this server
    // counts as the client's own. The override "x" is a marker: clearing the proxy must leave it
    // as it is.
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "127.0.0.1:21081"}, {"ProxyOverride", "REG_SZ", "x"}});
}

// Every case runs with reg speaking English and Chinese: nothing may depend on the words it prints.
class SystemProxyStateTest : public ::testing::TestWithParam<WinRegistryStandin::Language> {
protected:
    // Language and log capture are process-wide, not part of the fixture. Captured lines are
    // cleared so that a message from an earlier case cannot satisfy logged() in this one.
    void SetUp() override
    {
        WinRegistryStandin::setLanguage(GetParam());
        Log::setCapture(true);
        Log::clearCaptured();
    }
    // Undoes the process-wide settings, so tests outside this suite, such as the crash test, do
    // not inherit the last language used here.
    void TearDown() override
    {
        Log::setCapture(false);
        WinRegistryStandin::setLanguage(std::nullopt);
    }

    // Matches by substring, so a test can name the fixed start of a message and ignore the error
    // text that follows it.
    bool logged(const QString& text) const
    {
        for (const QString& line : Log::captured())
            if (line.contains(text))
                return true;
        return false;
    }
    // Covers the current key and both legacy keys, because a leftover in one of them would still
    // be there for the next recovery. It looks at the shared store only, not at the separate
    // stores that two tests below build for themselves.
    bool noRecords() const
    {
        auto& prefs = PreferencesStore::instance();
        return !prefs.contains(SystemProxyState::kStateKey) && !prefs.contains(SystemProxyState::kLegacyOwnerKey) &&
               !prefs.contains(SystemProxyState::kLegacySnapshotKey);
    }
    // Runs recovery and answers the error it raised, if any.
    std::optional<ProxyStateRecoveryError> recoverFailing()
    {
        // Only the recovery error is turned into a value; another exception type escapes and fails
        // the test. An empty answer means that recovery returned, and whether it returned true or
        // false is lost here.
        try {
            runTask(state.recoverDesktopProxyState());
        } catch (const ProxyStateRecoveryError& e) {
            return e;
        }
        return std::nullopt;
    }

    // The order of these members matters: the temporary root is in place before anything that may
    // use the preferences, and the runner and the switch exist before the objects that are given
    // their addresses. Destruction runs the other way round, so no pointer outlives its target.
    TempAppRoot root;
    ScriptedRunner runner;
    RunnerOverride use{&runner};
    SystemProxySwitch proxy;
    SystemProxyState state{&proxy};
};
}  // namespace

// Each TEST_P runs twice, once per language. The generated suffix has to be unique and
// alphanumeric for gtest, hence the plain words.
INSTANTIATE_TEST_SUITE_P(RegLanguages, SystemProxyStateTest,
                         ::testing::Values(WinRegistryStandin::Language::english, WinRegistryStandin::Language::chinese),
                         [](const auto& info) { return info.param == WinRegistryStandin::Language::chinese ? "Chinese" : "English"; });

TEST_P(SystemProxyStateTest, ConnectRecordsTheSettingsAndDisconnectPutsThemBackExactly)
{
    seedUserSettings();
    // The whole view is kept, not single values, so an extra value left behind after the
    // disconnect fails the comparison as well as a missing one.
    const auto before = registryView();
    runTask(state.setSystemProxy(true));

    // value() throws when no record was stored, so a missing record fails the test here instead of
    // being parsed as something else.
    const Json record = Json::parse(PreferencesStore::instance().getString(SystemProxyState::kStateKey).value().toStdString());
    EXPECT_EQ(record["schema"], 2);
    EXPECT_EQ(record["owner"]["httpPort"], 21081);
    EXPECT_EQ(record["owner"]["socksPort"], 21080);
    const Json values = record["snapshot"]["windows"];
    // The names are compared in stored order, which is not alphabetical: sorted keys would start
    // with AutoConfigURL. The record therefore has to keep the order in which the values were put
    // in.
    std::vector<std::string> names;
    for (const auto& [name, _] : values.items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"}));
    // The record holds what reg prints, so the seeded "0" is stored as "0x0", while registryView()
    // shows DWORDs in decimal. An absent value has neither type nor data, which keeps it apart
    // from a value that exists but is empty.
    EXPECT_EQ(values["ProxyEnable"], Json::parse(R"({"exists":true,"type":"REG_DWORD","data":"0x0"})"));
    EXPECT_EQ(values["AutoDetect"], Json::parse(R"({"exists":false})"));
    EXPECT_EQ(registryView().value("ProxyServer"), "REG_SZ 127.0.0.1:21081");
    EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 1");

    // Something creates AutoDetect meanwhile: it did not exist before, so it goes.
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "127.0.0.1:21081"}, {"AutoDetect", "REG_DWORD", "1"}});
    runTask(state.setSystemProxy(false));
    EXPECT_EQ(registryView(), before);
    EXPECT_TRUE(noRecords());
}

TEST_P(SystemProxyStateTest, ASecondConnectKeepsTheOldestSnapshot)
{
    seedUserSettings();
    const auto before = registryView();
    runTask(state.setSystemProxy(true));
    runTask(state.setSystemProxy(true));  // after a crash, before any recovery
    runTask(state.setSystemProxy(false));
    EXPECT_EQ(registryView(), before);
}

TEST_P(SystemProxyStateTest, AFailedReadAtConnectRecordsNothingAndChangesNothing)
{
    seedUserSettings();
    const auto before = registryView();
    // A rule that returns a result replaces the command's outcome; nullopt leaves the command to
    // its usual answer. Here just one kind of read is refused, so the connect lacks one of the
    // five values it must record.
    runner.rule = [](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (isReg(c, "query", "AutoConfigURL"))
            return ScriptedRunner::exited(1, {}, kDenied);
        return std::nullopt;
    };
    EXPECT_ANY_THROW(runTask(state.setSystemProxy(true)));
    EXPECT_TRUE(logged("[RustCore] Set system route error: "));
    EXPECT_TRUE(noRecords());
    EXPECT_EQ(registryView(), before);
    // The equal view above is not enough: a write that was rolled back would give the same view.
    // The list of commands shows that no write was tried at all.
    for (const auto& call : runner.calls)
        EXPECT_FALSE(isRegWrite(call)) << call.arguments.join(' ').toStdString();
}

TEST_P(SystemProxyStateTest, ABrokenRecordIsReportedAndTheOwnedProxyCleared)
{
    // The texts fail at different depths: not JSON, not an object, no snapshot, a snapshot of the
    // wrong type, a snapshot for another platform and one for an unknown platform. The macOS one
    // is well formed and even names an owner, yet it holds nothing that could be restored here.
    const std::vector<std::string> broken = {
        "{not json",
        "[1, 2]",
        R"({"schema": 2})",
        R"({"schema": 2, "snapshot": {"platform": "windows", "windows": "garbage"}})",
        R"({"schema": 2, "owner": {"httpPort": 21081}, "snapshot": {"platform": "macos", "services": []}})",
        R"({"schema": 2, "snapshot": {"platform": "beos"}})",
    };
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        // Seeded again in each round, because the round before has switched the proxy off and
        // deleted the server.
        seedOwnedProxy();
        PreferencesStore::instance().setString(SystemProxyState::kStateKey, QString::fromStdString(text));
        const auto error = recoverFailing();
        ASSERT_TRUE(error) << "a record that restores nothing must not count as recovered";
        EXPECT_TRUE(error->ownedProxyCleared());
        const auto view = registryView();
        // Clearing switches the proxy off and deletes the server, and goes no further: the
        // override marker is still there. The record goes too, since its proxy is gone and it has
        // nothing to restore.
        EXPECT_EQ(view.value("ProxyEnable"), "REG_DWORD 0");
        EXPECT_FALSE(view.contains("ProxyServer"));
        EXPECT_EQ(view.value("ProxyOverride"), "REG_SZ x");
        EXPECT_TRUE(noRecords());
    }
    // Checked once after the loop, so it proves that the message was logged in at least one round,
    // not in each.
    EXPECT_TRUE(logged("[RustCore] Corrupt composite proxy state: "));
}

TEST_P(SystemProxyStateTest, ABrokenRecordLeavesAnotherProgramsProxyAlone)
{
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"}});
    const auto before = registryView();
    PreferencesStore::instance().setString(SystemProxyState::kStateKey, "{not json");
    ASSERT_TRUE(recoverFailing());
    EXPECT_EQ(registryView(), before);
    EXPECT_TRUE(noRecords());
}

TEST_P(SystemProxyStateTest, AFailedRestoreStillClearsTheOwnedProxy)
{
    seedUserSettings();
    // The connect runs before the rule is set, so it succeeds and leaves a good record for the
    // recovery to fail on.
    runTask(state.setSystemProxy(true));
    // The restore's write is refused; the clearing after it goes through.
    auto writes = std::make_shared<int>(0);
    // The count sits behind a shared pointer because a by-value capture is const inside the
    // lambda, and because copies of the rule must share one count.
    runner.rule = [writes](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        // Only commands that write ProxyServer are counted. The restore's write sees 0 and is
        // refused; the clearing sees 1 and is let through.
        if (writesValue(c, "ProxyServer") && (*writes)++ == 0)
            return ScriptedRunner::exited(1, {}, kDenied);
        return std::nullopt;
    };
    const auto error = recoverFailing();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->ownedProxyCleared());
    // The error lists the values in the order of the refused write. A restore begins with
    // ProxyEnable and ProxyServer, whereas a connect begins with AutoConfigURL, so the text also
    // tells which write failed.
    EXPECT_TRUE(error->message().contains("Write Windows proxy registry values ProxyEnable, ProxyServer")) << error->toString().toStdString();
    EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 0");
    EXPECT_FALSE(registryView().contains("ProxyServer"));
    EXPECT_TRUE(noRecords());
}

TEST_P(SystemProxyStateTest, WhenNothingCanBeWrittenTheRecordWaitsForTheNextAttempt)
{
    seedUserSettings();
    const auto before = registryView();
    runTask(state.setSystemProxy(true));
    // Reads still work here, so recovery can see that the proxy is the client's own but can
    // neither restore nor clear it.
    runner.rule = [](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (c.program == "reg" && c.arguments.value(0) != "query")
            return ScriptedRunner::exited(1, {}, kDenied);
        return std::nullopt;
    };
    const auto error = recoverFailing();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->ownedProxyCleared());
    // With the client's proxy still in the registry, the record is the one place that holds the
    // user's settings. Dropping it now would make the second recovery below impossible.
    EXPECT_TRUE(PreferencesStore::instance().contains(SystemProxyState::kStateKey));

    runner.rule = nullptr;
    EXPECT_TRUE(runTask(state.recoverDesktopProxyState()));
    EXPECT_EQ(registryView(), before);
    EXPECT_TRUE(noRecords());
}

// Only the record says what is the client's: a teardown without one changes nothing, whatever the
// registry holds (the user's own company proxy, or one that merely looks like the client's).
TEST_P(SystemProxyStateTest, ATeardownWithoutARecordLeavesTheDesktopAlone)
{
    const std::vector<QList<std::tuple<QString, QString, QString>>> desktops = {
        {{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"},
         {"ProxyOverride", "REG_SZ", "corp.local;<local>"}, {"AutoConfigURL", "REG_SZ", "http://wpad.corp/proxy.pac"}},
        {{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "127.0.0.1:21081"}},
    };
    for (const auto& desktop : desktops) {
        seedRegistry(desktop);
        const auto before = registryView();
        // Emptied in each round, so that a desktop is judged by its own commands alone.
        runner.calls.clear();
        runTask(state.setSystemProxy(false));
        EXPECT_EQ(registryView(), before);
        for (const auto& call : runner.calls)
            EXPECT_FALSE(isRegWrite(call)) << call.arguments.join(' ').toStdString();
    }
}

TEST_P(SystemProxyStateTest, AFailedRestoreThatCannotReadTheRegistryKeepsTheRecordAndWritesNothingMore)
{
    seedUserSettings();
    const auto user = registryView();
    runTask(state.setSystemProxy(true));
    // Two views are needed: the failed recovery must leave the connected state as it is, and the
    // later one must bring back the user's.
    const auto applied = registryView();
    runner.calls.clear();
    // The restore's write is refused, and from then on the registry cannot be read either.
    auto broken = std::make_shared<bool>(false);
    // The flag turns on with the first write, so a listing made before the restore's write still
    // succeeds. Recovery thus gets as far as writing, and fails to read only when it looks at
    // whose proxy is there.
    runner.rule = [broken](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (isRegWrite(c)) {
            *broken = true;
            return ScriptedRunner::exited(1, {}, kDenied);
        }
        if (*broken && isKeyListing(c))
            return ScriptedRunner::exited(1, {}, kDenied);
        return std::nullopt;
    };
    const auto error = recoverFailing();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->ownedProxyCleared());
    EXPECT_EQ(registryView(), applied);
    // The one import is the refused restore. A second would mean that the proxy was cleared
    // without knowing whose it is.
    EXPECT_EQ(runner.callsOf("reg", "import").size(), 1);
    // The user's own settings are still to be put back at the next attempt.
    ASSERT_TRUE(PreferencesStore::instance().contains(SystemProxyState::kStateKey));
    runner.rule = nullptr;
    EXPECT_TRUE(runTask(state.recoverDesktopProxyState()));
    EXPECT_EQ(registryView(), user);
}

// The record is on disk before the desktop changes: when the preferences file does not take it, the
// connect fails with its own error and the registry is exactly as it was.
TEST_P(SystemProxyStateTest, ARecordThatCannotBeSavedLeavesTheDesktopUntouched)
{
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"},
                  {"ProxyOverride", "REG_SZ", "corp.local;<local>"}, {"AutoConfigURL", "REG_SZ", "http://wpad.corp/proxy.pac"}});
    const auto before = registryView();
    // A file where the folder should be: no write reaches the disk, for root too.
    QFile blocker(root.file("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // This state has a store of its own but shares the fixture's switch, so its registry commands
    // still land in the runner and can be checked.
    PreferencesStore unwritable(root.file("blocker") + "/preferences.json");
    SystemProxyState full(&proxy, &unwritable);
    EXPECT_THROW(runTask(full.setSystemProxy(true)), ProxyRecordNotSavedError);
    EXPECT_EQ(registryView(), before);
    for (const auto& call : runner.calls)
        EXPECT_FALSE(isRegWrite(call)) << call.arguments.join(' ').toStdString();
    // A record held only in memory would be gone after a crash, so the connect must refuse to go
    // on and not settle for that.
    EXPECT_FALSE(logged("kept in memory only"));
    // The teardown that follows finds no record and leaves the user's settings alone.
    runTask(full.setSystemProxy(false));
    EXPECT_EQ(registryView(), before);
}

// The same refusal from a folder that takes no writes (bound onto itself read-only): the error says so, so the
// screen can name the read-only folder instead of a full disk.
TEST_P(SystemProxyStateTest, ARecordRefusedByAReadOnlyFolderSaysTheFolderIsReadOnly)
{
#ifdef Q_OS_LINUX
    // Mounting needs root's rights, so an ordinary user's run skips the case.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a mount of its own (root)";
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"}});
    const auto before = registryView();
    const QString folder = root.file("readonly");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray path = QFile::encodeName(folder);
    // Binding the folder onto itself makes it a mount point, which can then be made read-only
    // without touching the file system around it. This takes two calls, because Linux ignores the
    // read-only flag on the call that creates the bind.
    ASSERT_EQ(::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr), 0);
    // A shared_ptr runs its deleter even for a null pointer, which makes it a scope guard. It
    // stands between the two mounts so that a failed remount is undone as well, and it fires
    // before the fixture's temporary root is destroyed.
    const std::shared_ptr<void> unmount(nullptr, [path](void*) { ::umount2(path.constData(), MNT_DETACH); });
    ASSERT_EQ(::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    PreferencesStore readOnly(folder + "/preferences.json");
    SystemProxyState state(&proxy, &readOnly);
    try {
        runTask(state.setSystemProxy(true));
        // This records the failure without leaving the test, so the registry check after the catch
        // still runs.
        ADD_FAILURE() << "the connect went on without its record";
    } catch (const ProxyRecordNotSavedError& e) {
        EXPECT_TRUE(e.readOnly());
        EXPECT_EQ(e.message(), QString::fromLatin1(ProxyRecordNotSavedError::kReadOnlyText));
    }
    EXPECT_EQ(registryView(), before);
#else
    GTEST_SKIP() << "needs Linux mounts";
#endif
}

// A connect reads the five values once and writes them with one command; a disconnect likewise.
TEST_P(SystemProxyStateTest, AConnectAndADisconnectRunThreeRegistryCommandsEach)
{
    seedUserSettings();
    runTask(state.setSystemProxy(true));
    // Filtered by program, so that commands for other tools do not enter the count.
    const auto connectCalls = runner.callsOf("reg");
    runner.calls.clear();
    runTask(state.setSystemProxy(false));
    const auto disconnectCalls = runner.callsOf("reg");
    const auto verbs = [](const QList<ScriptedRunner::Call>& calls) {
        QStringList out;
        for (const auto& c : calls)
            out << c.arguments.value(0);
        return out;
    };
    // Read (the record, the bypass list and the rollback), write, read back.
    EXPECT_EQ(verbs(connectCalls), (QStringList{"query", "import", "query"}));
    // Read (what to delete), write, read (WinInet follows the registry).
    EXPECT_EQ(verbs(disconnectCalls), (QStringList{"query", "import", "query"}));
    ASSERT_EQ(connectCalls.size(), 3);
    // ProxyEnable comes last, so the proxy is switched on after its server and bypass list have
    // been written.
    EXPECT_EQ(importedNames(connectCalls[1]), (QStringList{"AutoConfigURL", "AutoDetect", "ProxyServer", "ProxyOverride", "ProxyEnable"}));
}

TEST_P(SystemProxyStateTest, OnlyTheFiveProxyValuesAreWrittenBackFromARecord)
{
    seedOwnedProxy();
    // Two entries of the record are not proxy values, and one of them looks like a registry path.
    // They must be passed over without spoiling the restore of the two proper ones, which still
    // returns true.
    PreferencesStore::instance().setString(SystemProxyState::kStateKey, R"({"schema": 2, "snapshot": {"platform": "windows", "windows": {
        "ProxyEnable": {"exists": true, "type": "REG_DWORD", "data": "0x0"},
        "ProxyServer": {"exists": false},
        "DisableCachingOfSSLPages": {"exists": true, "type": "REG_DWORD", "data": "0x1"},
        "..\\..\\Run\\evil": {"exists": true, "type": "REG_SZ", "data": "calc.exe"}}}})");
    EXPECT_TRUE(runTask(state.recoverDesktopProxyState()));
    for (const auto& call : runner.callsOf("reg")) {
        if (isKeyListing(call))  // a listing reads, names nothing and writes nothing
            continue;
        // An import carries its names in the file it loads. Other commands have the form "reg add
        // KEY /v NAME", which puts the name at index 3.
        const QStringList names = call.arguments.value(0) == "import" ? importedNames(call) : QStringList{call.arguments.value(3)};
        for (const QString& name : names)
            EXPECT_TRUE(SystemProxySwitch::proxyValueNames().contains(name)) << call.arguments.join(' ').toStdString();
    }
    const auto view = registryView();
    EXPECT_EQ(view.value("ProxyEnable"), "REG_DWORD 0");
    EXPECT_FALSE(view.contains("ProxyServer"));
    EXPECT_FALSE(view.contains("DisableCachingOfSSLPages"));
}

TEST_P(SystemProxyStateTest, AnOwnerOnlyRecordClearsTheProxyOfItsPort)
{
    const std::vector<std::pair<std::string, QString>> cases = {
        {R"({"schema": 2, "owner": {"platform": "windows", "httpPort": "21081"}})", "127.0.0.1:21081"},
        {R"({"schema": 2, "owner": {"platform": "windows"}})", "127.0.0.1:9999"},
    };
    for (const auto& [text, server] : cases) {
        seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", server}});
        PreferencesStore::instance().setString(SystemProxyState::kStateKey, QString::fromStdString(text));
        EXPECT_TRUE(runTask(state.recoverDesktopProxyState()));
        EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 0");
        EXPECT_FALSE(registryView().contains("ProxyServer")) << text;
        EXPECT_TRUE(noRecords());
    }
}

TEST_P(SystemProxyStateTest, LegacyRecordsAreRestoredAndAnOrphanSnapshotIsDropped)
{
    // A snapshot without its owner record is dropped, not applied, and recovery returns false
    // because it restored nothing.
    PreferencesStore::instance().setString(SystemProxyState::kLegacySnapshotKey, R"({"platform": "windows", "windows": {}})");
    EXPECT_FALSE(runTask(state.recoverDesktopProxyState()));
    EXPECT_TRUE(noRecords());
    EXPECT_TRUE(logged("[RustCore] Orphan legacy snapshot without owner, clearing"));

    seedOwnedProxy();
    PreferencesStore::instance().setString(SystemProxyState::kLegacyOwnerKey, R"({"platform": "windows", "httpPort": 21081})");
    PreferencesStore::instance().setString(SystemProxyState::kLegacySnapshotKey, R"({"platform": "windows", "windows": {
        "ProxyEnable": {"exists": true, "type": "REG_DWORD", "data": "0x0"}, "ProxyServer": {"exists": true, "type": "REG_SZ", "data": "10.1.1.1:3128"}}})");
    // The old pair of keys leads to the same restore as the newer record. The server comes back
    // although the proxy is off, since the two values are restored independently.
    EXPECT_TRUE(runTask(state.recoverDesktopProxyState()));
    EXPECT_EQ(registryView().value("ProxyServer"), "REG_SZ 10.1.1.1:3128");
    EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 0");
    EXPECT_TRUE(noRecords());
}

// The child half of the crash test: sets the proxy through the real code, says so, and waits to be killed.
TEST(SystemProxyCrashChild, SetsTheProxyThenWaits)
{
    // A normal run of the test program has no such variable and skips this test; without that the
    // endless loop below would hang the whole run.
    const QString childRoot = qEnvironmentVariable("VABRIX_PROXY_CRASH_CHILD_ROOT");
    if (childRoot.isEmpty())
        GTEST_SKIP() << "only runs as the child of SystemProxyCrash";
    // Must come before the connect, so that the record is written under the parent's temporary
    // root, where the parent looks for it.
    AppPaths::setRoot(childRoot);
    SystemProxyState state;
    runTask(state.setSystemProxy(true));
    // Written after the connect has returned, so once the parent sees this file both the record
    // and the registry are in place.
    QFile ready(childRoot + "/child.ready");
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    // Never returns, so no destructor runs and nothing here can undo the proxy.
    for (;;)
        QThread::sleep(1);
}

TEST(SystemProxyCrash, AClientKilledWhileConnectedIsPutRightAtTheNextStart)
{
    TempAppRoot root;
    seedUserSettings();
    const auto before = registryView();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VABRIX_PROXY_CRASH_CHILD_ROOT", root.path());
    env.insert("VABRIX_WINSYS_LANGUAGE", "zh");  // the child's reg speaks Chinese, this process's English
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same test program again, with a filter that picks the child test alone.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SystemProxyCrashChild.SetsTheProxyThenWaits"});
    ASSERT_TRUE(child.waitForStarted(10'000));
    const bool ready = waitUntil([&] { return QFile::exists(root.file("child.ready")); }, std::chrono::seconds(60));
    if (!ready) {
        // The child is stopped and waited for before FAIL() leaves the function, so it does not
        // outlive the test.
        child.kill();
        child.waitForFinished();
        FAIL() << "the child never set the proxy";
    }
    EXPECT_EQ(registryView().value("ProxyServer"), "REG_SZ 127.0.0.1:21081");
    ::kill(pid_t(child.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the child had no chance to restore anything or to drop its
    // record.
    ASSERT_TRUE(child.waitForFinished(10'000));
    // QProcess reports death by a signal as a crash. A normal exit would mean that the child had
    // ended by itself and the test proved nothing about a kill.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // The next start: a fresh process state reading what the killed one left on disk.
    PreferencesStore::instance().reload();
    ASSERT_TRUE(PreferencesStore::instance().contains(SystemProxyState::kStateKey));
    SystemProxyState state;
    EXPECT_TRUE(runTask(state.recoverDesktopProxyState()));
    EXPECT_EQ(registryView(), before);
    EXPECT_FALSE(PreferencesStore::instance().contains(SystemProxyState::kStateKey));
}
