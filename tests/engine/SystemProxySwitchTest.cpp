#include <csignal>
#include <cerrno>

#include <QElapsedTimer>
#include <QtEndian>
#include <QFile>

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "WinRegistryStandin.h"
#include "common/TestSupport.h"
#include "engine/ProcessError.h"
#include "engine/ProxyBypass.h"
#include "engine/SystemProxySwitch.h"
#include "engine/WinInetOptionList.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {
// Sent with exit code 1 to play a refused command; one test also looks for its wording inside the
// raised error.
const QByteArray kSwitchDenied = "ERROR: Access is denied.\r\n";

// Every case runs with reg speaking English and Chinese: nothing may depend on the words it prints.
class SystemProxySwitchTest : public ::testing::TestWithParam<WinRegistryStandin::Language> {
protected:
    // The language and the captured log belong to the process, so both are set afresh before each
    // case, and old lines are dropped.
    void SetUp() override
    {
        WinRegistryStandin::setLanguage(GetParam());
        Log::setCapture(true);
        Log::clearCaptured();
    }
    // Puts the process-wide settings back for the plain TEST cases in this program, which do not
    // set them.
    void TearDown() override
    {
        Log::setCapture(false);
        WinRegistryStandin::setLanguage(std::nullopt);
    }

    // Looks for part of a line, so the variable end of a message need not be spelled out.
    bool logged(const QString& text) const
    {
        for (const QString& line : Log::captured())
            if (line.contains(text))
                return true;
        return false;
    }

    // Declared in order of dependence: the override is given the address of the runner, so the
    // runner has to exist first and be destroyed after it.
    TempAppRoot root;
    ScriptedRunner runner;
    RunnerOverride use{&runner};
    SystemProxySwitch proxy;
};

// Gives the built-in tail that a merge should produce when the user already has the entry. The
// entry then stays at the user's place in the list and must not turn up again among the built-ins.
QStringList builtInsWithout(const QString& entry)
{
    QStringList list = builtInProxyBypass({});
    list.removeAll(entry);
    return list;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(RegLanguages, SystemProxySwitchTest,
                         ::testing::Values(WinRegistryStandin::Language::english, WinRegistryStandin::Language::chinese),
                         [](const auto& info) { return info.param == WinRegistryStandin::Language::chinese ? "Chinese" : "English"; });

TEST(ProxyBypass, KeepsTheUsersEntriesFirstAndDropsPortsAndIpv6)
{
    // Traced: "foo.example:8080" loses its port, " <local>" is trimmed, "FOO.example" is the first
    // entry again in other letters, the empty part is skipped and "[::1]" is dropped. What remains
    // is foo.example and <local>, followed by the built-ins without <local>.
    const QString merged = mergeProxyBypass("foo.example:8080; <local>;FOO.example;;[::1]", {});
    EXPECT_EQ(merged, (QStringList{"foo.example", "<local>"} + builtInsWithout("<local>")).join(';'));
}

TEST(ProxyBypass, EmptyExistingGivesTheBuiltInListThenEachBackendHostOnce)
{
    const QStringList builtIn = builtInProxyBypass({});
    ASSERT_EQ(builtIn.size(), 39);
    EXPECT_EQ(builtIn.mid(0, 3), (QStringList{"<local>", "localhost", "127.*"}));
    EXPECT_EQ(builtIn.last(), "100.64.*");
    // Five addresses add two hosts. API.example.com is lowered to api.example.com, the second
    // address is the same host with a port, localhost is in the built-in list already and
    // "::bad::" yields no host, so only b.example.net is left to add.
    const QStringList urls = {"https://API.example.com/v1", "https://api.example.com:8443", "https://localhost:9", "::bad::", "https://b.example.net"};
    EXPECT_EQ(mergeProxyBypass("", urls), (builtIn + QStringList{"api.example.com", "b.example.net"}).join(';'));
}

TEST(ProxyBypass, ParsesPrintedDwords)
{
    // Text that is no number gives nullopt, not 0, so the caller can tell "unreadable" from "off".
    // Spaces around the number and a capital X are accepted.
    const std::vector<std::pair<QString, std::optional<long long>>> cases = {
        {"0x1", 1}, {"0X1f", 31}, {" 12 ", 12}, {"", std::nullopt}, {"0xzz", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseRegistryDword(text), expected) << text.toStdString();
    // A record may lack its data field, so a JSON null must be answered with nullopt too and not
    // raise an error.
    EXPECT_EQ(parseRegistryDword(Json()), std::nullopt);
}

TEST_P(SystemProxySwitchTest, ReadsValuesInTheRegistryToolsFormat)
{
    // The DWORD is seeded as "1" but read as "0x1", the form reg prints. Records keep that form,
    // and writing has to accept it again.
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"}, {"ProxyOverride", "REG_SZ", ""}});
    EXPECT_EQ(runTask(proxy.queryRegistryValue("ProxyEnable")), RegistryValueRecord::value("REG_DWORD", "0x1"));
    EXPECT_EQ(runTask(proxy.queryRegistryValue("ProxyServer")), RegistryValueRecord::value("REG_SZ", "10.0.0.1:8080"));
    // An empty value still exists: restoring it must not delete it.
    EXPECT_EQ(runTask(proxy.queryRegistryValue("ProxyOverride")), RegistryValueRecord::value("REG_SZ", ""));
    EXPECT_EQ(runTask(proxy.queryRegistryValue("AutoConfigURL")), RegistryValueRecord::absent());
}

TEST_P(SystemProxySwitchTest, AFailedReadIsAnErrorNotAMissingValue)
{
    // The reads in turn: refused, hung, not started.
    auto reads = std::make_shared<int>(0);
    runner.rule = [reads](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        // Only listings are counted, so another command in between would not shift the order of
        // the three failures.
        if (!isKeyListing(c))
            return std::nullopt;
        switch ((*reads)++) {
        case 0: return ScriptedRunner::exited(1, {}, kSwitchDenied);
        case 1: {
            // The exit code is left unset here, yet the error below says exit=1: a timed-out
            // command is reported as a failed one, with the time limit as its error text.
            CommandResult hung;
            hung.started = true;
            hung.timedOut = true;
            return hung;
        }
        default: {
            CommandResult missing;
            missing.error = "No such file or directory";
            return missing;
        }
        }
    };
    try {
        runTask(proxy.queryRegistryValue("ProxyServer"));
        FAIL() << "a denied read must fail";
    } catch (const ProcessError& e) {
        // The message names the value that was asked for although the command lists the whole key,
        // and it carries reg's own error text along.
        EXPECT_TRUE(e.message().contains("Read Windows proxy registry value ProxyServer")) << e.toString().toStdString();
        EXPECT_TRUE(e.message().contains("Access is denied"));
    }
    try {
        runTask(proxy.queryRegistryValue("ProxyOverride"));
        FAIL() << "a timed-out read must fail";
    } catch (const ProcessError& e) {
        EXPECT_TRUE(e.message().contains("exit=1, stderr=reg timed out after 10s")) << e.toString().toStdString();
    }
    // A reg that cannot be started must not pass for a missing value either, or a restore based on
    // it would delete the user's setting.
    EXPECT_THROW(runTask(proxy.queryRegistryValue("AutoDetect")), ProcessError);
}

TEST_P(SystemProxySwitchTest, AMissingValueIsToldByTheKeysListingNotByRegsWords)
{
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}});
    EXPECT_EQ(runTask(proxy.queryRegistryValue("ProxyServer")), RegistryValueRecord::absent());
    // One command settles it: the listing succeeded and holds no such value. A query for the
    // single value would fail both when it is missing and when access is refused, and only its
    // wording would tell the two apart.
    ASSERT_EQ(runner.calls.size(), 1);
    EXPECT_TRUE(isKeyListing(runner.calls[0]));
    // One listing reads all five values.
    runner.calls.clear();
    const SystemProxySwitch::ProxyValues values = runTask(proxy.readProxyValues());
    EXPECT_EQ(runner.calls.size(), 1);
    EXPECT_EQ(values.value("ProxyEnable"), RegistryValueRecord::value("REG_DWORD", "0x1"));
    // The result answers for a value that was not listed, so callers need not handle a missing
    // name separately.
    EXPECT_EQ(values.value("AutoDetect"), RegistryValueRecord::absent());
    // A listing that fails itself tells nothing: the read fails.
    runner.rule = [](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (isKeyListing(c))
            return ScriptedRunner::exited(1, {}, WinRegistryStandin::accessDeniedText());
        return std::nullopt;
    };
    EXPECT_THROW(runTask(proxy.queryRegistryValue("AutoConfigURL")), ProcessError);
}

TEST(SystemProxySwitchListing, FindsAValueLineOfTheKeyOnly)
{
    const QString key = WinRegistryStandin::kInternetSettingsKey;
    // Each line is a trap for a simple search: ProxyServerBackup starts with a wanted name,
    // ProxyOverride has a type but no data, the address holds two spaces that must survive, and
    // the real ProxyServer line stands under the Connections subkey.
    const QString listing = key + "\r\n    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServerBackup    REG_SZ    10.0.0.9:1\r\n"
                            "    ProxyOverride    REG_SZ\r\n    AutoConfigURL    REG_SZ    http://wpad/a  b.pac\r\n\r\n" +
                            key + "\\Connections\r\n    ProxyServer    REG_SZ    10.0.0.2:3128\r\n";
    struct Case {
        QString name;
        std::optional<RegistryValueRecord> expected;
    };
    // Names match without regard to case, as registry names do. A name that is not found gives
    // nullopt, while an empty value gives a record with empty data.
    const std::vector<Case> cases = {
        {"ProxyEnable", RegistryValueRecord::value("REG_DWORD", "0x1")},
        {"proxyenable", RegistryValueRecord::value("REG_DWORD", "0x1")},
        {"ProxyOverride", RegistryValueRecord::value("REG_SZ", "")},
        {"AutoConfigURL", RegistryValueRecord::value("REG_SZ", "http://wpad/a  b.pac")},
        {"ProxyServer", std::nullopt},  // only a subkey holds one, and only a longer name starts with it
        {"AutoDetect", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemProxySwitch::valueInListing(listing, c.name), c.expected) << c.name.toStdString();
}

// Whether the proxy is the client's is read from the registry; what cannot be read is never written over.
TEST_P(SystemProxySwitchTest, AnUnreadableRegistryIsNeverWrittenOver)
{
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "127.0.0.1:21081"}});
    runner.rule = [](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (isKeyListing(c))
            return ScriptedRunner::exited(1, {}, kSwitchDenied);
        return std::nullopt;
    };
    // Server and port match the client's, so with a readable registry this call would clear them.
    // As the listing is refused, it has to fail before its first write.
    EXPECT_THROW(runTask(proxy.clearOwnedWindowsProxy(21081)), ProcessError);
    EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 1");
    for (const auto& call : runner.calls)
        EXPECT_FALSE(isRegWrite(call)) << call.arguments.join(' ').toStdString();
}

TEST_P(SystemProxySwitchTest, AFullyRolledBackApplyLeavesTheUsersProxyInPlace)
{
    seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"}});
    auto imports = std::make_shared<int>(0);
    // The apply's write is the first to name ProxyOverride and is refused; later ones, such as the
    // rollback's, are let through.
    runner.rule = [imports](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (writesValue(c, "ProxyOverride") && (*imports)++ == 0)
            return ScriptedRunner::exited(1, {}, kSwitchDenied);
        return std::nullopt;
    };
    EXPECT_THROW(runTask(proxy.applyWindowsProxy(true)), ProcessError);
    // Clearing afterwards finds another proxy than the client's, and leaves it on.
    runTask(proxy.clearOwnedWindowsProxy(21081));
    EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 1");
    EXPECT_EQ(registryView().value("ProxyServer"), "REG_SZ 10.0.0.1:8080");
}

namespace {
// Runs every command as a real child that hangs, so the limit and the kill are the real ones.
class HangingRunner : public CommandRunner {
public:
    QString pidFile;
    // The requested program and its arguments are ignored, but the caller's time limit is passed
    // on, since that limit is what the test measures.
    QCoro::Task<CommandResult> run(QString, QStringList, std::chrono::milliseconds timeout) override
    {
        // The shell writes its own process id, and exec then turns that same process into sleep.
        // The id in the file is therefore that of the process which must be killed, with no child
        // of the shell left over.
        const QStringList arguments = QStringList() << "-c" << "echo $$ > '" + pidFile + "'; exec sleep 30";
        co_return co_await CommandRunner::runWithEnvironment("/bin/sh", arguments, QHash<QString, QString>(), timeout);
    }
};
}  // namespace

TEST_P(SystemProxySwitchTest, AHungCommandIsKilledAtItsLimitAndFailsWithTheTimeOutText)
{
    HangingRunner hanging;
    hanging.pidFile = root.file("child.pid");
    proxy.setRunner(&hanging);
    // The scale applies to the whole process and is put back below. For this reason the try block
    // uses ADD_FAILURE and not FAIL, which would return early and leave later tests with the
    // shortened limits.
    const double previousScale = Timing::scale();
    Timing::setScale(0.03);  // the 10 s limit becomes 300 ms
    QElapsedTimer clock;
    clock.start();
    try {
        runTask(proxy.writeRegistryValue("ProxyEnable", RegistryValueRecord::value("REG_DWORD", "0x1")));
        ADD_FAILURE() << "a hung reg import must fail";
    } catch (const ProcessError& e) {
        EXPECT_EQ(e.executable(), "reg");
        // The text keeps the nominal 10 s although the scaled wait was 300 ms.
        EXPECT_TRUE(e.message().startsWith("Write Windows proxy registry values ProxyEnable, exit=1, stderr=reg timed out after 10s"))
            << e.toString().toStdString();
    }
    // The child would sleep for 30 s, so staying below 5 s shows that the limit ended it. The wide
    // margin over 300 ms allows for a slow machine.
    EXPECT_LT(clock.elapsed(), 5000);
    // The same limit holds for a read.
    EXPECT_THROW(runTask(proxy.queryRegistryValue("ProxyEnable")), ProcessError);
    Timing::setScale(previousScale);

    // The redirection overwrites the file at each start, so this is the id of the last child, the
    // one from the read.
    QFile pid(hanging.pidFile);
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(pid.readAll().trimmed().toLongLong());
    ASSERT_GT(child, 0);
    errno = 0;
    // Signal 0 sends nothing and merely tests whether the process exists. A killed child that
    // nobody waited for would still be found, so ESRCH shows that it was reaped as well.
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the hung child is still alive";
}

TEST_P(SystemProxySwitchTest, ApplyPointsTheProxyAtTheLocalPortAndFallsBackToPowerShellForWinInet)
{
    seedRegistry({{"ProxyEnable", "REG_DWORD", "0"}, {"ProxyOverride", "REG_SZ", "corp.local:80;<local>"},
                  {"AutoConfigURL", "REG_SZ", "http://wpad.corp/proxy.pac"}, {"AutoDetect", "REG_DWORD", "1"}});
    // The first port is the one that ends up in ProxyServer. Both differ from the usual ones, so a
    // fixed port in the code would be noticed.
    proxy.setPorts(31081, 31080);
    proxy.setApiBaseUrlsSource([] { return QStringList{"https://api.vabrix.test/v1"}; });
    runTask(proxy.applyWindowsProxy(true));

    const auto view = registryView();
    EXPECT_EQ(view.value("ProxyEnable"), "REG_DWORD 1");
    EXPECT_EQ(view.value("ProxyServer"), "REG_SZ 127.0.0.1:31081");
    // The user's corp.local loses its port 80 and stays in front, the built-ins follow without a
    // second <local>, and the host of the API address comes last.
    EXPECT_EQ(view.value("ProxyOverride"),
              "REG_SZ " + (QStringList{"corp.local", "<local>"} + builtInsWithout("<local>") + QStringList{"api.vabrix.test"}).join(';'));
    // Automatic detection is switched off and the script address is deleted, so that neither
    // competes with the manual proxy.
    EXPECT_EQ(view.value("AutoDetect"), "REG_DWORD 0");
    EXPECT_FALSE(view.contains("AutoConfigURL"));

    // wininet.dll cannot be bound here: the script carries the settings instead.
    EXPECT_TRUE(logged("[RustCore] wininet FFI apply failed, falling back to PowerShell"));
    bool scriptSeen = false;
    for (const auto& call : runner.callsOf("powershell")) {
        const QString script = call.arguments.value(2);
        // The match stops right after the user's two entries, so the check does not depend on the
        // rest of the list. The script has to carry the same server and merged list as the
        // registry.
        if (script.contains("[WinInetProxyConfig]::SetManualProxy($true, '127.0.0.1:31081', 'corp.local;<local>;"))
            scriptSeen = true;
        EXPECT_EQ(call.arguments.mid(0, 2), (QStringList{"-NoProfile", "-Command"}));
    }
    EXPECT_TRUE(scriptSeen);
}

TEST_P(SystemProxySwitchTest, AFailedWriteRollsEveryValueBack)
{
    // ProxyOverride is absent at first, so the rollback also has to cope with a value that has no
    // earlier data.
    seedRegistry({{"ProxyEnable", "REG_DWORD", "0"}, {"ProxyServer", "REG_SZ", "10.0.0.1:8080"},
                  {"AutoConfigURL", "REG_SZ", "http://wpad.corp/proxy.pac"}, {"AutoDetect", "REG_DWORD", "1"}});
    const auto before = registryView();
    // The write goes half way (the values before ProxyOverride take effect), then the registry refuses.
    auto imports = std::make_shared<int>(0);
    runner.rule = [imports](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (writesValue(c, "ProxyOverride") && (*imports)++ == 0) {
            // Plays the half-finished import: AutoConfigURL is gone, AutoDetect is 0 and
            // ProxyServer is the client's, while ProxyEnable, which is written last, still has its
            // old 0.
            seedRegistry({{"ProxyEnable", "REG_DWORD", "0"}, {"ProxyServer", "REG_SZ", "127.0.0.1:21081"}, {"AutoDetect", "REG_DWORD", "0"}});
            return ScriptedRunner::exited(1, {}, kSwitchDenied);
        }
        return std::nullopt;
    };
    try {
        runTask(proxy.applyWindowsProxy(true));
        FAIL() << "the failed write must reach the caller";
    } catch (const ProcessError& e) {
        // The caller gets the error of the write that failed, with the names in write order, and
        // not one from the rollback.
        EXPECT_TRUE(e.message().startsWith("Write Windows proxy registry values AutoConfigURL, AutoDetect, ProxyServer, ProxyOverride, "
                                           "ProxyEnable, exit=1"))
            << e.toString().toStdString();
    }
    EXPECT_EQ(registryView(), before);
    EXPECT_TRUE(logged("[RustCore] Registry write failed, rolling back: "));
}

TEST_P(SystemProxySwitchTest, AWriteThatDoesNotStickFailsTheReadBackCheck)
{
    runner.rule = [](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        if (!writesValue(c, "ProxyServer"))
            return std::nullopt;
        // Claims success for every value, but ProxyServer does not stick.
        const auto reply = WinRegistryStandin::answer(c.program, c.arguments);
        Json values = WinRegistryStandin::internetSettings();
        values.erase("ProxyServer");
        WinRegistryStandin::setInternetSettings(values);
        return ScriptedRunner::exited(reply ? reply->exitCode : 1);
    };
    try {
        runTask(proxy.applyWindowsProxy(true));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Windows ProxyServer mismatch after apply: expected=127.0.0.1:21081 actual=");
    }
}

TEST_P(SystemProxySwitchTest, ClearingRemovesOnlyTheClientsOwnServer)
{
    struct Case {
        std::optional<int> port;
        QString server;
        bool removed;
    };
    const std::vector<Case> cases = {{std::nullopt, "127.0.0.1:9999", true}, {std::nullopt, "10.0.0.1:8080", false},
                                     {21081, "127.0.0.1:9999", false}, {21081, "127.0.0.1:21081", true}};
    for (const Case& c : cases) {
        seedRegistry({{"ProxyEnable", "REG_DWORD", "1"}, {"ProxyServer", "REG_SZ", c.server}, {"ProxyOverride", "REG_SZ", "x"}});
        runTask(proxy.clearOwnedWindowsProxy(c.port));
        const auto view = registryView();
        // Another proxy than the client's stays switched on: only the client's own is switched off.
        EXPECT_EQ(view.value("ProxyEnable"), c.removed ? "REG_DWORD 0" : "REG_DWORD 1") << c.server.toStdString();
        EXPECT_EQ(view.contains("ProxyServer"), !c.removed) << c.server.toStdString();
        EXPECT_EQ(view.value("ProxyOverride"), "REG_SZ x");
    }
}

TEST_P(SystemProxySwitchTest, WritesPrintedHexDwordsInDecimal)
{
    runTask(proxy.writeRegistryValue("ProxyEnable", RegistryValueRecord::value("REG_DWORD", "0x1")));
    // "0xzz" is no number, so 0 is written in its place: for a switch such as AutoDetect this
    // means off.
    runTask(proxy.writeRegistryValue("AutoDetect", RegistryValueRecord::value("REG_DWORD", "0xzz")));
    const auto imports = runner.callsOf("reg", "import");
    ASSERT_EQ(imports.size(), 2);
    // Import data gives a DWORD as eight hex digits, while reg add further down takes it in
    // decimal, so "0x2" becomes "2" there.
    EXPECT_TRUE(imports[0].entries.contains("\"ProxyEnable\"=dword:00000001\r\n")) << imports[0].entries.toStdString();
    EXPECT_TRUE(imports[1].entries.contains("\"AutoDetect\"=dword:00000000\r\n"));
    EXPECT_EQ(registryView().value("ProxyEnable"), "REG_DWORD 1");
    // A type reg import is not given here goes through reg add, the DWORD rule unchanged.
    SystemProxySwitch::ValueWrites writes;
    writes.append({"AutoDetect", RegistryValueRecord::value("REG_DWORD", "0x2")});
    // One value of a type that the import form does not take sends the whole batch through reg
    // add, which is why AutoDetect gets a command of its own as well.
    writes.append({"AutoConfigURL", RegistryValueRecord::value("REG_EXPAND_SZ", "%PAC%")});
    runTask(proxy.writeProxyValues(writes, {}));
    const auto adds = runner.callsOf("reg", "add");
    ASSERT_EQ(adds.size(), 2);
    // The /f at the end makes reg overwrite without asking; nobody is there to answer a prompt.
    EXPECT_EQ(adds[0].arguments, (QStringList{"add", SystemProxySwitch::kInternetSettingsKey, "/v", "AutoDetect", "/t", "REG_DWORD", "/d", "2", "/f"}));
    EXPECT_EQ(adds[1].arguments.value(5), "REG_EXPAND_SZ");
    // Deleting a value that is not there writes nothing.
    runner.calls.clear();
    runTask(proxy.writeRegistryValue("ProxyServer", RegistryValueRecord::absent()));
    for (const auto& call : runner.calls)
        EXPECT_FALSE(isRegWrite(call));
}

TEST(SystemProxySwitchEntries, WritesTheValuesInTheirOrderAsRegImportReadsThem)
{
    SystemProxySwitch::ProxyValues current;
    // These are the values as they stand now. They are needed because a deletion is written only
    // for a value that exists.
    current.byName.insert("AutoConfigURL", RegistryValueRecord::value("REG_SZ", "http://wpad/p.pac"));
    SystemProxySwitch::ValueWrites writes;
    writes.append({"AutoConfigURL", RegistryValueRecord::absent()});
    writes.append({"AutoDetect", RegistryValueRecord::absent()});  // absent now: nothing to delete
    // Backslashes and quotes have to be escaped in the import form, so a\b "c" becomes a\\b \"c\"
    // there.
    writes.append({"ProxyServer", RegistryValueRecord::value("REG_SZ", "a\\b \"c\"")});
    // The largest DWORD, which does not fit a signed 32-bit number and has to come out as
    // ffffffff.
    writes.append({"ProxyEnable", RegistryValueRecord::value("REG_DWORD", "4294967295")});
    const std::optional<QByteArray> bytes = SystemProxySwitch::registrationEntries(writes, current);
    ASSERT_TRUE(bytes);
    // The data starts with the two-byte mark of little-endian UTF-16. The next line skips it and
    // halves the remaining byte count to get the number of characters.
    ASSERT_TRUE(bytes->startsWith("\xff\xfe"));
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes->constData() + 2), (bytes->size() - 2) / 2);
    EXPECT_EQ(text, "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
                    "\"AutoConfigURL\"=-\r\n"
                    "\"ProxyServer\"=\"a\\\\b \\\"c\\\"\"\r\n"
                    "\"ProxyEnable\"=dword:ffffffff\r\n\r\n");
    // What the file form cannot carry is left to one command per value.
    SystemProxySwitch::ValueWrites multiline;
    multiline.append({"ProxyOverride", RegistryValueRecord::value("REG_SZ", "a\nb")});
    // The two special answers differ: nullopt means that this form cannot carry the values and
    // another way is needed, while empty data, as checked below, means that there is nothing to
    // do.
    EXPECT_FALSE(SystemProxySwitch::registrationEntries(multiline, current));
    // Nothing to change: no entries at all.
    SystemProxySwitch::ValueWrites none;
    none.append({"AutoDetect", RegistryValueRecord::absent()});
    EXPECT_EQ(SystemProxySwitch::registrationEntries(none, current), QByteArray());
}

TEST_P(SystemProxySwitchTest, PutsBackMacSocksProxiesWithNetworksetup)
{
    runner.rule = [](const ScriptedRunner::Call& c) -> std::optional<CommandResult> {
        // Commands for services other than Wi-Fi exit with 4. The restore must not raise an error
        // for that.
        if (c.program == "networksetup")
            return ScriptedRunner::exited(c.arguments.value(1) == "Wi-Fi" ? 0 : 4);
        return std::nullopt;
    };
    // The port may be a string or a number. The blank service name is skipped altogether, and
    // Ethernet has no server, so it gets the state command alone: two commands for Wi-Fi and one
    // for Ethernet make three.
    const Json services = Json::parse(R"([
        {"service": "Wi-Fi", "server": "10.0.0.2", "port": "1080", "enabled": true},
        {"service": "  ", "server": "10.0.0.3", "port": 1},
        {"service": "Ethernet", "server": "", "port": 0, "enabled": "true"}])");
    runTask(proxy.restoreMacSocksProxies(services));
    const auto calls = runner.callsOf("networksetup");
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].arguments, (QStringList{"-setsocksfirewallproxy", "Wi-Fi", "10.0.0.2", "1080"}));
    // The state is set after the server, so that the service ends in the recorded state whatever
    // setting the server does to it.
    EXPECT_EQ(calls[1].arguments, (QStringList{"-setsocksfirewallproxystate", "Wi-Fi", "on"}));
    EXPECT_EQ(calls[2].arguments, (QStringList{"-setsocksfirewallproxystate", "Ethernet", "off"}));
    // The C locale keeps the tool's output the same whatever language the user has chosen.
    for (const auto& call : calls)
        EXPECT_EQ(call.environment.value("LC_ALL"), "C");
}

TEST(WinInetOptionList, LaysOutTheOptionListAsOn64BitWindows)
{
    const QString server = "127.0.0.1:21081";
    WinInetOptionList list(true, server, "<local>");
    const QByteArray header = list.headerBytes();
    // Pointers take 8 bytes and must be aligned to 8, so four bytes of padding follow the first
    // field: 4 + 4 + 8 + 4 + 4 + 8 = 32.
    ASSERT_EQ(header.size(), 32);
    const auto u32 = [](const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); };
    const auto u64 = [](const QByteArray& b, int at) { return qFromLittleEndian<quint64>(b.constData() + at); };
    EXPECT_EQ(u32(header, 0), 32u);
    EXPECT_EQ(u64(header, 8), 0u);   // the default connection
    EXPECT_EQ(u32(header, 16), 3u);  // three options
    EXPECT_EQ(u32(header, 20), 0u);
    const QByteArray options = list.optionBytes();
    ASSERT_EQ(options.size(), 48);
    // The header's last field is a real address into the list object. Following it must give the
    // same 48 bytes, and it is valid only while the list is alive.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(quintptr(u64(header, 24))), 48), options);
    // An option takes 16 bytes: its number at 0, four bytes of padding and its value at 8. The
    // second option therefore starts at 16 with its value at 24, and the third starts at 32.
    EXPECT_EQ(u32(options, 0), 1u);
    EXPECT_EQ(u64(options, 8), 2u);  // PROXY_TYPE_PROXY
    EXPECT_EQ(u32(options, 16), 2u);
    EXPECT_EQ(u32(options, 32), 3u);
    const auto* text = reinterpret_cast<const char16_t*>(quintptr(u64(options, 24)));
    EXPECT_EQ(QString::fromUtf16(text), server);
    // WinInet is given no length for the text, so the closing null is what ends it.
    EXPECT_EQ(text[server.size()], u'\0');
    // The first option's value is a plain number, so it can be read from a temporary list without
    // following a pointer into it.
    EXPECT_EQ(u64(WinInetOptionList(false, {}, {}).optionBytes(), 8), 1u);  // PROXY_TYPE_DIRECT
}
