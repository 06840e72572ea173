#include <chrono>
#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "ToolsTestSupport.h"
#include "common/TestSupport.h"
#include "engine/OzmCore.h"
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

}  // namespace

// Each confirmed button ends a child client process through the stand-in core; the crash folder the
// next start reads holds its dump.
TEST(CrashTriggerTest, ConfirmedTriggerEndsTheProcessAndLeavesTheDumpForTheNextStart)
{
    struct Case {
        CrashKind kind;
        const char* prefix;
    };
    for (const Case& c : {Case{CrashKind::panic, "rust-panic-"}, Case{CrashKind::segfault, "signal-crash-"},
                          Case{CrashKind::divzero, "signal-crash-"}}) {
        TempAppRoot root;
        QTemporaryDir app;
        ASSERT_TRUE(QFile::copy(OZM_STANDIN_FULL_PATH, app.filePath("ozmcore.dll")));
        OzmCore core;
        core.setApplicationDir(app.path());
        ASSERT_TRUE(runTask(core.initialize()));
        ServiceSlot<OzmCore>::setOverride(&core);
        SecureLogger logger;
        DebugModeController::Seams seams;
        seams.backend = std::make_shared<NoBackend>();
        seams.crash = std::make_shared<CoreCrashTriggers>();
        seams.logger = &logger;
        DebugModeController controller(seams);
        const QString crashDir = CrashReport::instance().nativeCrashDirNow();
        ASSERT_FALSE(crashDir.isEmpty());

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (core.setCrashDir(crashDir) != 0)
                _exit(3);
            controller.confirmCrash(int(c.kind), false);  // cancelled: nothing happens
            controller.confirmCrash(int(c.kind), true);
            _exit(0);  // not reached when the trigger works
        }
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 400 && done == 0; ++i) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ServiceSlot<OzmCore>::setOverride(nullptr);
        ASSERT_NE(done, 0) << c.prefix << " did not end the process";
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3))
            << c.prefix;

        // The next start: a fresh look at the native crash folder.
        ServiceSlot<CrashReport>::reset();
        const QStringList dumps = QDir(CrashReport::instance().nativeCrashDirNow()).entryList({QString(c.prefix) + "*"}, QDir::Files);
        ASSERT_EQ(dumps.size(), 1) << c.prefix;
        EXPECT_GT(QFileInfo(CrashReport::instance().nativeCrashDirNow() + "/" + dumps[0]).size(), 0);
        ServiceSlot<CrashReport>::reset();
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
