#include <functional>

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/BuildPaths.h"
#include "common/TestSupport.h"
#include "engine/CommandRunner.h"
#include "engine/CoreStateError.h"
#include "engine/OzmCore.h"
#include "foundation/AppPaths.h"
#include "foundation/Log.h"
#include "subscription/CoreConfigBuilder.h"
#include "subscription/ServerNode.h"

#ifdef OZM_STANDIN_FULL_PATH

namespace {

QString capturedText() { return Log::captured().join("\n"); }

// As an object it turns the capture off even when an ASSERT returns early. Creating it also drops
// older lines, so its place in a test decides which calls are seen.
struct CoreLogCapture {
    CoreLogCapture()
    {
        Log::setCapture(true);
        Log::clearCaptured();
    }
    ~CoreLogCapture() { Log::setCapture(false); }
};

// A real configuration document from the subscription builders, for a node the stand-in never dials
// (it passes traffic straight to the destination).
QString coreConfigDocument(int socksPort, int httpPort)
{
    ServerNode node;
    node.name = "loopback";
    node.address = "127.0.0.1";
    node.port = 9;
    node.protocol = "vmess";
    node.credential = "0a1b2c3d-0000-4000-8000-000000000001";
    node.alterId = "0";
    node.network = "tcp";
    node.security = "auto";
    const Json doc = CoreConfigBuilder::buildConfigDocument(false, false, std::nullopt, httpPort, std::nullopt, true, node,
                                                            RouteMode::global, std::nullopt, socksPort);
    return json::toText(doc);
}

}  // namespace

class OzmCoreEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(OzmCoreEndToEnd, LoadsStartsProxiesCountsAndStops)
{
    TempAppRoot root;
    // The same run has to pass on the core without the optional groups, so nothing used below may
    // depend on one of them.
    StandinAppFolder app(QString::fromUtf8(GetParam()));
    OzmCore core;
    core.setApplicationDir(app.path());
    ASSERT_TRUE(runTaskOrThrow(core.initialize()));
    EXPECT_EQ(core.libraryPath(), app.libraryPath());
    EXPECT_FALSE(core.version().isEmpty());
    ASSERT_EQ(core.init(AppPaths::ensure(root.file("core-data"))), 0);
    EXPECT_FALSE(core.isRunning());

    // The ports are only known to have been free a moment ago, so they are picked right before the
    // start that takes them.
    const auto [socksPort, httpPort] = twoFreeLoopbackPorts();
    ASSERT_EQ(runTaskOrThrow(core.start(coreConfigDocument(socksPort, httpPort))), 0) << core.lastError().value_or("").toStdString();
    EXPECT_TRUE(core.isRunning());

    const QByteArray body(64 * 1024, 'v');
    LocalHttpServer server(body);
    // The byte counters are compared with these first readings, so the test does not rely on them
    // starting at zero.
    const qint64 up0 = core.queryUploadBytes();
    const qint64 down0 = core.queryDownloadBytes();

    EXPECT_EQ(fetchThrough(QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", socksPort), server.url()), body);
    const qint64 down1 = core.queryDownloadBytes();
    // The body is 65536 bytes. It is a lower bound, since the counter may include the HTTP headers
    // too.
    EXPECT_GE(down1 - down0, body.size());
    EXPECT_GT(core.queryUploadBytes(), up0);

    EXPECT_EQ(fetchThrough(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", httpPort), server.url()), body);
    // Measured from down1, so the bytes of the SOCKS fetch cannot hide an HTTP proxy that is not
    // counted.
    EXPECT_GE(core.queryDownloadBytes() - down1, body.size());
    // Exactly two requests: each fetch reached the server once, and none was repeated.
    EXPECT_EQ(server.requests(), 2);

    EXPECT_EQ(runTaskOrThrow(core.stop()), 0);
    EXPECT_FALSE(core.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Variants, OzmCoreEndToEnd,
                         ::testing::Values(OZM_STANDIN_FULL_PATH
#ifdef OZM_STANDIN_MINIMAL_PATH
                                           , OZM_STANDIN_MINIMAL_PATH
#endif
                                           ));

// The counterpart of the tests with reduced cores: it shows that the flags can all be true, so a
// false there comes from the missing functions and not from a flag that is never set.
TEST(OzmCore, TheFullCoreHasEveryCapability)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_FULL_PATH);
    OzmCore core;
    core.setApplicationDir(app.path());
    CoreLogCapture capture;
    ASSERT_TRUE(runTaskOrThrow(core.initialize()));
    for (bool flag : {core.hasStructuredLatencyProbe(), core.hasRuntimeContract(), core.hasCoreFileLog(), core.hasTessel(),
                      core.hasNativeTun(), core.hasLiveBypassUpdate(), core.hasCrashHandler(), core.hasFileBasedStart(),
                      core.hasDebugCrashTriggers(), core.hasAsyncTunStart(), core.hasInPlaceSwap(),
                      core.hasSessionTermination(), core.hasEmbeddedCored()})
        EXPECT_TRUE(flag);
    const QString logText = capturedText();
    // The flags alone do not show that the self-tests ran, so their log lines are checked as well.
    // For the embedded part, passing means a port of -1, as nothing has been started yet.
    EXPECT_TRUE(logText.contains("[OzmCore] In-place outbound swap self-test passed"));
    EXPECT_TRUE(logText.contains("[OzmCore] Session termination self-test passed"));
    EXPECT_TRUE(logText.contains("[OzmCore] Embedded cored self-test passed: listening_port=-1 pre-start (not running)"));
    EXPECT_TRUE(core.queryCapabilities().has_value());
    EXPECT_EQ(core.coredListeningPort(), -1);
}

#ifdef OZM_STANDIN_MINIMAL_PATH
TEST(OzmCore, ACoreWithoutTheOptionalGroupsAnswersEveryWrapperWithItsFixedCode)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_MINIMAL_PATH);
    OzmCore core;
    core.setApplicationDir(app.path());
    ASSERT_TRUE(runTaskOrThrow(core.initialize()));

    const std::pair<const char*, bool> flags[] = {
        {"structured latency probe", core.hasStructuredLatencyProbe()}, {"runtime contract", core.hasRuntimeContract()},
        {"core file log", core.hasCoreFileLog()}, {"Tessel", core.hasTessel()}, {"native TUN", core.hasNativeTun()},
        {"live bypass", core.hasLiveBypassUpdate()}, {"crash handler", core.hasCrashHandler()},
        {"file start", core.hasFileBasedStart()}, {"debug triggers", core.hasDebugCrashTriggers()},
        {"async TUN", core.hasAsyncTunStart()}, {"in-place swap", core.hasInPlaceSwap()},
        {"session termination", core.hasSessionTermination()}, {"embedded cored", core.hasEmbeddedCored()}};
    for (const auto& [name, flag] : flags)
        EXPECT_FALSE(flag) << name;

    // The capture starts after initialize, so the lines checked below come from the wrappers and
    // not from the load.
    CoreLogCapture capture;
    const std::pair<const char*, std::function<qint64()>> codes[] = {
        {"setCrashDir", [&] { return core.setCrashDir("/tmp/x"); }},
        {"setCoreFileLogEnabled", [&] { return core.setCoreFileLogEnabled(true); }},
        {"tesselSubscribe", [&] { return core.tesselSubscribe("{}"); }},
        {"updateNativeTunBypass", [&] { return core.updateNativeTunBypass({"10.0.0.1"}); }},
        {"swapOutbound", [&] { return core.swapOutbound("{}"); }},
        {"setActiveOutbound", [&] { return core.setActiveOutbound("p0"); }},
        {"terminateOutboundSessions", [&] { return core.terminateOutboundSessions("p0"); }},
        {"coredStart", [&] { return core.coredStart(); }},
        {"coredStop", [&] { return core.coredStop(); }},
        {"coredListeningPort", [&] { return core.coredListeningPort(); }},
        {"startNativeTunAsync", [&] { return core.startNativeTunAsync({"10.0.0.1"}); }},
        {"tunNativeStartStatus", [&] { return core.tunNativeStartStatus(1); }},
        {"startNativeTun", [&] { return runTaskOrThrow(core.startNativeTun({"10.0.0.1"})); }},
    };
    // Callers tell a missing group by these codes: -2 from every wrapper in the list except
    // setCrashDir, which answers -1. Asynchronous startNativeTun follows the same rule and does
    // not raise.
    for (const auto& [name, call] : codes)
        EXPECT_EQ(call(), std::string_view(name) == "setCrashDir" ? -1 : -2) << name;
    // Queries have no code to give, so a missing group shows as an empty optional.
    EXPECT_FALSE(core.queryCapabilities());
    EXPECT_FALSE(core.queryRuntimeStatus());
    EXPECT_FALSE(core.tesselStatus());
    EXPECT_FALSE(core.probeTun());
    // These two return nothing; on a core without the group they must simply come back without
    // raising.
    core.tunNativeStartForget(1);
    runTaskOrThrow(core.stopNativeTun());

    const QString logText = capturedText();
    for (const char* line : {"[OzmCore] setCrashDir skipped — core lacks ozm_set_crash_dir",
                             "[OzmCore] Optional core file log FFI not available", "[OzmCore] Tessel FFI not available",
                             "[OzmCore] updateNativeTunBypass: FFI symbol not bound (older core) — returning -2 synthetic "
                             "(core_err=(symbol missing)) to trigger caller fallback",
                             "[OzmCore] Async TUN start unavailable on this core; caller should fall back to sync startNativeTun",
                             "[OzmCore] Native desktop TUN FFI not available"})
        EXPECT_TRUE(logText.contains(QString::fromUtf8(line))) << line;
    EXPECT_FALSE(logText.contains("(worker isolate)")) << "no worker is started for a missing TUN pair";

    // These four have no fixed code for a missing group and raise instead, so a caller has to
    // check the flag named in the message first.
    const std::pair<std::function<void()>, const char*> raising[] = {
        {[&] { core.debugTriggerPanic(); }, "debugTriggerPanic called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers"},
        {[&] { core.debugTriggerSegfault(); }, "debugTriggerSegfault called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers"},
        {[&] { core.debugTriggerDivzero(); }, "debugTriggerDivzero called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers"},
        {[&] { runTaskOrThrow(core.startFromFile("/tmp/config.json")); }, "startFromFile called on a core without ozm_begin_file support; gate with hasFileBasedStart"},
    };
    for (const auto& [call, text] : raising) {
        try {
            call();
            // Reached only when the call did not raise; without this line a wrapper that silently
            // returned would pass.
            ADD_FAILURE() << "expected: " << text;
        } catch (const CoreStateError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(text));
        }
    }
}
#endif

#ifdef OZM_STANDIN_PARTIAL_PATH
TEST(OzmCore, AGroupMissingOneSymbolIsAbsentAsAWhole)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_PARTIAL_PATH);
    OzmCore core;
    core.setApplicationDir(app.path());
    ASSERT_TRUE(runTaskOrThrow(core.initialize()));
    // A group is bound as a whole or not at all. If a flag were true with one function missing,
    // its wrapper could end in a call through a null pointer.
    for (bool flag : {core.hasStructuredLatencyProbe(), core.hasRuntimeContract(), core.hasCoreFileLog(), core.hasTessel(),
                      core.hasNativeTun(), core.hasLiveBypassUpdate(), core.hasCrashHandler(), core.hasFileBasedStart(),
                      core.hasDebugCrashTriggers(), core.hasAsyncTunStart(), core.hasInPlaceSwap(),
                      core.hasSessionTermination(), core.hasEmbeddedCored()})
        EXPECT_FALSE(flag);
    EXPECT_EQ(core.setActiveOutbound("p0"), -2) << "half a group is never called";
}
#endif

#ifdef OZM_STANDIN_NOQLOG_PATH
TEST(OzmCore, AMissingRequiredSymbolFailsTheLoadCleanly)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_NOQLOG_PATH);
    OzmCore core;
    core.setApplicationDir(app.path());
    CoreLogCapture capture;
    // A missing required function is a failed load, not a missing capability: initialize answers
    // false and does not raise, and the log names the function.
    EXPECT_FALSE(runTaskOrThrow(core.initialize()));
    EXPECT_TRUE(capturedText().contains("[OzmCore] Failed to load library: "));
    EXPECT_TRUE(capturedText().contains("ozm_qlog"));
    EXPECT_FALSE(core.isInitialized());
    EXPECT_FALSE(core.libraryPath());
    // Everything bound before the missing function was noticed has to be dropped, or a flag would
    // claim a core that is not there.
    EXPECT_FALSE(core.hasInPlaceSwap()) << "no optional slot survives a failed load";
    EXPECT_FALSE(core.hasRuntimeContract());
    try {
        core.version();
        FAIL() << "expected the state error";
    } catch (const CoreStateError& e) {
        EXPECT_EQ(e.message(), QString("RustFfiBindings not initialized. Call initialize() first."));
    }
    // The asynchronous wrappers raise the same error, but through the task, so it is
    // runTaskOrThrow that brings it out here.
    EXPECT_THROW(runTaskOrThrow(core.stop()), CoreStateError);

    // A retry searches and binds again from the start.
    Log::clearCaptured();
    EXPECT_FALSE(runTaskOrThrow(core.initialize()));
    // A failed attempt is not remembered: the search line appears again, whereas after a success
    // the next initialize logs nothing.
    EXPECT_TRUE(capturedText().contains("[OzmCore] Searching for ozmcore.dll in"));
}
#endif

TEST(OzmCore, ASecondInitializeNeitherSearchesNorSelfTestsAgain)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_FULL_PATH);
    OzmCore core;
    core.setApplicationDir(app.path());
    ASSERT_TRUE(runTaskOrThrow(core.initialize()));
    // Capturing starts only after the first initialize. Searching, binding and the self-tests each
    // write to the log, so an empty log means that none of them ran a second time.
    CoreLogCapture capture;
    EXPECT_TRUE(runTaskOrThrow(core.initialize()));
    EXPECT_TRUE(Log::captured().isEmpty()) << capturedText().toStdString();
}

TEST(OzmCore, SearchesTheApplicationFoldersInOrder)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_FULL_PATH);  // candidate: the folder itself
    // Two valid copies exist, one in the application folder and one in its data/ozm-rt folder. The
    // second wins because its folder comes third in the list and the application folder itself
    // fourth.
    const QString runtimeCopy = app.path() + "/data/ozm-rt/ozmcore.dll";
    QDir().mkpath(app.path() + "/data/ozm-rt");
    ASSERT_TRUE(QFile::copy(app.libraryPath(), runtimeCopy));
    OzmCore core;
    core.setApplicationDir(app.path());
    EXPECT_EQ(runTaskOrThrow(core.findLibrary()), runtimeCopy);

    const QStringList folders = core.candidateFolders();
    // The order is part of the contract, since the first folder that holds the library decides
    // which copy is loaded. The support folder comes last, so it counts only when the application
    // brings no copy.
    EXPECT_EQ(folders, (QStringList{app.path() + "/data/vabrix_assets/assets/bin/windows",
                                    app.path() + "/data/vabrix_assets/assets/bin", app.path() + "/data/ozm-rt",
                                    app.path(), AppPaths::supportDir() + "/bin"}));
}

TEST(OzmCore, ALibraryPlantedInTheWorkingFolderIsNeverLoaded)
{
    TempAppRoot root;
    QTemporaryDir emptyApp;
    QTemporaryDir working;
    // The working folder itself and three folders below it, two of which have the same relative
    // names as real candidates. A search that used relative paths would find a copy there.
    const QStringList planted{"", "/assets/bin/windows", "/assets/bin", "/target/release"};
    for (const QString& sub : planted) {
        QDir().mkpath(working.path() + sub);
        ASSERT_TRUE(QFile::copy(OZM_STANDIN_FULL_PATH, working.path() + sub + "/ozmcore.dll"));
    }
    const QString previous = QDir::currentPath();
    // The working folder is changed before the core object is created, so a path worked out in its
    // constructor would be caught too.
    ASSERT_TRUE(QDir::setCurrent(working.path()));

    OzmCore core;
    core.setApplicationDir(emptyApp.path());
    for (const QString& folder : core.candidateFolders())
        EXPECT_FALSE(folder.startsWith(working.path())) << folder.toStdString();
    const std::optional<QString> found = runTaskOrThrow(core.findLibrary());
    // Put back before the result is checked, so later tests do not run inside a temporary folder
    // that is about to be removed.
    QDir::setCurrent(previous);
    // Either nothing, or the bare name through the system's own search; never a planted path.
    if (found)
        EXPECT_EQ(*found, QString("ozmcore.dll"));
}

TEST(OzmCore, WrappersRefuseBeforeInitialize)
{
    OzmCore core;
    // No library is needed here. Direct and asynchronous wrappers are both in the list, and even a
    // plain question such as isRunning raises: answering false would hide that no core is loaded.
    const std::function<void()> calls[] = {
        [&] { core.isRunning(); }, [&] { core.init("/tmp"); }, [&] { core.queryCapabilities(); },
        [&] { core.lastError(); }, [&] { runTaskOrThrow(core.start("{}")); }, [&] { runTaskOrThrow(core.startNativeTun({})); }};
    for (const auto& call : calls)
        EXPECT_THROW(call(), CoreStateError);
}

TEST(OzmCore, AFailedStartHandsOutTheCoresErrorOnce)
{
    TempAppRoot root;
    StandinAppFolder app(OZM_STANDIN_FULL_PATH);
    OzmCore core;
    core.setApplicationDir(app.path());
    ASSERT_TRUE(runTaskOrThrow(core.initialize()));
    ASSERT_EQ(core.init(AppPaths::ensure(root.file("core-data"))), 0);

    // A document the core rejects gives a code other than 0 and raises nothing; the reason is
    // fetched separately through lastError.
    const int code = runTaskOrThrow(core.start("this is not a configuration document"));
    EXPECT_NE(code, 0);
    const std::optional<QString> first = core.lastError();
    // An ASSERT, because the next line dereferences the text.
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->trimmed().isEmpty());
    EXPECT_FALSE(core.isRunning());

}

#endif  // OZM_STANDIN_FULL_PATH

namespace {
// Answers every command with a fixed result and remembers what it was asked to run.
class FakeRunner : public CommandRunner {
public:
    CommandResult answer;
    QString program;
    QStringList arguments;
    // It never suspends and ignores the time limit, so the answer is there at once. The recorded
    // values are those of the latest call only.
    QCoro::Task<CommandResult> run(QString p, QStringList a, std::chrono::milliseconds) override
    {
        program = p;
        arguments = a;
        co_return answer;
    }
};
}  // namespace

TEST(OzmCoreSignature, AsksPowerShellWithTheEscapedPathAndOnlyLogs)
{
    Log::setCapture(true);
    Log::clearCaptured();
    FakeRunner runner;
    runner.answer.started = true;
    runner.answer.exitCode = 0;
    // The line ending is part of what the command prints, so the status has to be trimmed before
    // it is compared.
    runner.answer.standardOutput = "Valid\r\n";
    // Backtick, dollar and double quote are the characters that act inside a double-quoted
    // PowerShell string: a dollar would start a variable and a quote would end the path. Each gets
    // a backtick in front, so a`b$c"d becomes a``b`$c`"d. Backticks have to be doubled before the
    // others are escaped, or the newly added ones would be doubled as well.
    const QString path = R"(C:\Apps\a`b$c"d\ozmcore.dll)";
    EXPECT_TRUE(runTaskOrThrow(OzmCore::verifyLibrarySignature(runner, path)));
    EXPECT_EQ(runner.program, QString("powershell"));
    EXPECT_EQ(runner.arguments, (QStringList{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                             R"((Get-AuthenticodeSignature "C:\Apps\a``b`$c`"d\ozmcore.dll").Status)"}));

    // Any status text is logged as it came; this one makes the check answer false without raising.
    runner.answer.standardOutput = "NotSigned\n";
    EXPECT_FALSE(runTaskOrThrow(OzmCore::verifyLibrarySignature(runner, path)));
    // The output and exit code of the previous answer are still set, so this shows that they are
    // ignored when the command never started and that the error text is logged instead.
    runner.answer.started = false;
    runner.answer.error = "no powershell";
    EXPECT_FALSE(runTaskOrThrow(OzmCore::verifyLibrarySignature(runner, path)));
    const QString logText = Log::captured().join("\n");
    Log::setCapture(false);
    EXPECT_TRUE(logText.contains("[OzmCore] DLL signature valid: " + path));
    EXPECT_TRUE(logText.contains("[OzmCore] DLL signature status: NotSigned"));
    EXPECT_TRUE(logText.contains("[OzmCore] DLL signature check unavailable: no powershell"));
}
