#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "CrashTestSupport.h"
#include "FakeCrashServices.h"
#include "SecureStoreFixture.h"
#include "common/BuildPaths.h"
#include "common/TestSupport.h"
#include "engine/OzmCore.h"
#include "foundation/AppPaths.h"
#include "foundation/CrashDumpEnc.h"
#include "foundation/CrashReport.h"
#include "foundation/SecureLogger.h"
#include "foundation/ServiceSlot.h"
#include "screens/tools/DebugModeController.h"
#include "screens/tools/ToolsSystemSeams.h"

#ifdef OZM_STANDIN_FULL_PATH

namespace {

class NoBackend : public DebugBackend {
public:
    QCoro::Task<DebugAccessGrant> verifyDebugCode(QString) override { co_return DebugAccessGrant{}; }
    QCoro::Task<Json> debugLog(QString, QString) override { co_return Json::object(); }
};

constexpr const char* kChildKind = "VABRIX_CRASH_CHILD_KIND";
constexpr const char* kChildRoot = "VABRIX_CRASH_CHILD_ROOT";
constexpr const char* kChildCoreDir = "VABRIX_CRASH_CHILD_CORE_DIR";

}  // namespace

// The client side of the crash test, run only as the child process the test below starts: the client's
// folders, the stand-in core with its crash folder set as at start-up, and the crash card's
// confirmation answered first with cancel, then with confirm.
TEST(CrashTriggerChild, AnswersTheConfirmationAsTheParentAsks)
{
    if (!qEnvironmentVariableIsSet(kChildKind))
        GTEST_SKIP() << "runs only as the child of the crash trigger test";
    AppPaths::setRoot(qEnvironmentVariable(kChildRoot));
    OzmCore core;
    core.setApplicationDir(qEnvironmentVariable(kChildCoreDir));
    ASSERT_TRUE(runTask(core.initialize()));
    ServiceSlot<OzmCore>::setOverride(&core);
    ASSERT_EQ(core.setCrashDir(CrashReport::instance().nativeCrashDirNow()), 0);
    SecureLogger logger;
    DebugModeController::Seams seams;
    seams.backend = std::make_shared<NoBackend>();
    seams.crash = std::make_shared<CoreCrashTriggers>();
    seams.logger = &logger;
    DebugModeController controller(seams);
    const int kind = qEnvironmentVariableIntValue(kChildKind);
    controller.confirmCrash(kind, false);  // cancelled: nothing happens
    controller.confirmCrash(kind, true);
    ServiceSlot<OzmCore>::setOverride(nullptr);
    FAIL() << "the confirmed trigger returned";
}

// Each confirmed button ends a child client process through the stand-in core; the next start finds
// the dump in the native crash folder, encrypts it, decodes it and hands it to the uploader.
TEST(CrashTriggerTest, ConfirmedTriggerEndsTheChildClientAndTheNextStartFindsTheDump)
{
    struct Case {
        CrashKind kind;
        const char* crashType;
        const char* dumpText;
    };
    for (const Case& c : {Case{CrashKind::panic, "native_rust_panic", "panicked at"},
                          Case{CrashKind::segfault, "native_signal", "ozmcore fatal signal SIGSEGV"},
                          Case{CrashKind::divzero, "native_signal", "ozmcore fatal signal SIGFPE"}}) {
        SCOPED_TRACE(c.dumpText);
        TempAppRoot root;
        QTemporaryDir app;
        ASSERT_TRUE(QFile::copy(OZM_STANDIN_FULL_PATH, app.filePath("ozmcore.dll")));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildKind, QString::number(int(c.kind)));
        env.insert(kChildRoot, root.path());
        env.insert(kChildCoreDir, app.path());
        // The stand-in core's own handlers write the dump; the sanitizer is told to stay out of the way.
        env.insert("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_sigfpe=0:handle_abort=0:abort_on_error=0");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=CrashTriggerChild.*"});
        ASSERT_TRUE(child.waitForStarted(30'000));
        if (!child.waitForFinished(120'000)) {
            child.kill();
            child.waitForFinished(10'000);
            FAIL() << "the child did not end";
        }
        const QString output = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();

        // The next start of the client.
        CrashServicesScope services;
        Installation installation(root);
        CrashDumpEnc dumps(&installation.open());
        ServiceSlot<CrashDumpEnc>::setOverride(&dumps);
        FakeCrashUploader uploader;
        const QString folder = CrashReport::instance().nativeCrashDirNow();
        ASSERT_EQ(CrashDumpEnc::plainDumps(folder).size(), 1) << output.toStdString();
        runTask(CrashReport::instance().collectNativeDumps());
        ServiceSlot<CrashDumpEnc>::reset();
        ASSERT_EQ(uploader.sent.size(), 1u);
        EXPECT_EQ(uploader.sent[0]["crash_type"], c.crashType);
        const QString trace = QString::fromStdString(uploader.sent[0]["stack_trace"].get<std::string>());
        EXPECT_TRUE(trace.contains(c.dumpText)) << trace.toStdString();
        EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    }
}

TEST(CrashTriggerTest, ProductionCoreShowsNoCrashCard)
{
    OzmCore core;  // never initialised: nothing bound
    ServiceSlot<OzmCore>::setOverride(&core);
    CoreCrashTriggers triggers;
    EXPECT_FALSE(triggers.available());
    ServiceSlot<OzmCore>::setOverride(nullptr);
}

#endif
