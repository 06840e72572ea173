/*
 * Drives DebugModeController against the local panel through PanelDebugBackend, with a real
 * SecureLogger but a fake clipboard and fake crash triggers. SetUp makes a fresh account and opens
 * the controller; a test then initialises the transport, makes the tap gesture and submits a code.
 * Enabling and polling go on after the submit returns, so their results are waited for in the
 * toasts and the log text. The panel's own event list confirms what reached it.
 */
#include <QDateTime>
#include <QFile>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "QueryTestSupport.h"
#include "ToolsTestSupport.h"
#include "foundation/SecureLogger.h"
#include "screens/tools/DebugModeController.h"
#include "screens/tools/ToolsSystemSeams.h"
#include "subscription/services/PanelPeer.h"

namespace {

// Offers the triggers but does nothing, so a trigger cannot end the test process.
class FakeCrash : public CrashTriggers {
public:
    bool available() override { return true; }
    void trigger(CrashKind) override {}
};

// The hidden debug mode against the local panel: gesture, code, grant, the remote tail and the local
// decrypted log, disable.
class DebugModePanelTest : public ::testing::Test, protected PanelStack {
protected:
    // Lets work still queued in the global pool finish before the suite goes away.
    static void TearDownTestSuite() { QThreadPool::globalInstance()->waitForDone(); }

    void SetUp() override
    {
        // A fatal failure here skips the test body but still runs TearDown, which therefore has to
        // cope with a controller that was never made.
        ASSERT_TRUE(peer().isRunning()) << "the local panel did not start";
        freshAccount();
        fx.write("device_id", "dev-tools-1");

        DebugModeController::Seams seams;
        seams.backend = std::make_shared<PanelDebugBackend>(&api);
        seams.crash = std::make_shared<FakeCrash>();
        seams.clipboard = clipboard;
        seams.logger = &logger;
        {
            // Only the page's own 5 s poll is shortened (to 250 ms): the query stack keeps its real limits.
            ScaledTimeouts pollScale(0.05);
            // The scale applies only while the constructor runs, so this relies on the controller
            // fixing its poll interval there.
            controller = std::make_unique<DebugModeController>(seams);
        }
        // Connected before open(), so a toast raised while opening is caught too.
        QObject::connect(controller.get(), &DebugModeController::toast,
                         [this](const QString& kind, const QString& text) { toasts << kind + ": " + text; });
        controller->open();
    }
    void TearDown() override
    {
        // The controller goes first, because it holds a pointer to the logger and polls through
        // the panel connection that is wound down next.
        controller.reset();
        logger.stopSession(false);
        runTask(middleware.settle());
        spinFor(std::chrono::milliseconds(200));  // closed connections are deleted later
    }

    void control(const Json& change) { peer().control(change); }
    QStringList debugEvents()
    {
        QStringList out;
        for (const Json& e : peer().state().value("debug_events", Json::array()))
            out << QString::fromStdString(e.get<std::string>());
        return out;
    }

    void gesture()
    {
        for (int i = 0; i < 5; ++i)
            controller->onTitleTap();
        for (int i = 0; i < 3; ++i)
            controller->onSubtitleTap();
    }

    LanguageScope language{"en"};
    // Declared before the controller, so it is destroyed after it.
    SecureLogger logger;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::unique_ptr<DebugModeController> controller;
    QStringList toasts;
};

}  // namespace

TEST_F(DebugModePanelTest, GestureCodeGrantTailAndLocalLogThenDisable)
{
    runTask(transport.ensureInitialized(true));
    gesture();
    ASSERT_TRUE(controller->verifyOpen());

    // A wrong code first: the dialog stays open with the backend's remaining tries.
    runTask(controller->submitDebugCode("111111"));
    EXPECT_TRUE(controller->verifyOpen());
    EXPECT_EQ(controller->verifyError(), "The code is invalid or expired. (4 tries left)");

    // The dialog is closed once this returns, while the success toast may come later, hence the
    // wait below.
    runTask(controller->submitDebugCode("246810"));
    EXPECT_FALSE(controller->verifyOpen());
    ASSERT_TRUE(waitUntil([&] { return toasts.contains("success: Debug mode enabled."); }, std::chrono::seconds(15)))
        << toasts.join(" / ").toStdString();
    EXPECT_TRUE(controller->debugEnabled());
    EXPECT_TRUE(logger.isSessionOpen());
    EXPECT_TRUE(controller->statusCardText().contains("(about 10 min)")) << controller->statusCardText().toStdString();

    logger.log("[Probe] written while debugging");
    // The poll brings the panel's lines and the decrypted local ones together.
    ASSERT_TRUE(waitUntil([&] {
        const QString t = controller->logText();
        return t.contains("== Remote tail ==\n[panel] debug logging enabled") && t.contains("[Probe] written while debugging");
    }, std::chrono::seconds(15))) << controller->logText().toStdString();
    EXPECT_TRUE(controller->logText().startsWith("Log file: " + controller->logFilePath() + "\n\n== App logs ==\n"));
    EXPECT_TRUE(controller->copyLog());
    EXPECT_EQ(clipboard->text, controller->logText().trimmed());
    // The file holds only ciphertext.
    QFile file(controller->logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("written while debugging"));

    // A load still under way could send its tail after the disable, and "disable" would then not
    // be the last event.
    ASSERT_TRUE(waitUntil([&] { return !controller->logsLoading(); }, std::chrono::seconds(10)));
    runTask(controller->disableDebugMode());
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_FALSE(controller->debugEnabled());
    EXPECT_FALSE(controller->isPolling());
    const QStringList events = debugEvents();
    ASSERT_FALSE(events.isEmpty());
    // The wrong code sent earlier leaves no event: the list begins with the enable.
    EXPECT_EQ(events.first(), "enable");
    EXPECT_TRUE(events.contains("tail"));
    EXPECT_EQ(events.last(), "disable");
}

TEST_F(DebugModePanelTest, EnableRejectedTwiceFailsWithAnErrorToast)
{
    runTask(transport.ensureInitialized(true));
    // Two refusals use up both tries that enabling makes; after a single one the retry would get
    // through.
    control(Json{{"debug_enable_4003", 2}});
    gesture();
    runTask(controller->submitDebugCode("246810"));
    // The gesture has already left info toasts, so the wait looks for an error as the last one.
    ASSERT_TRUE(waitUntil([&] { return !toasts.isEmpty() && toasts.last().startsWith("error: "); }, std::chrono::seconds(15)))
        << toasts.join(" / ").toStdString();
    EXPECT_EQ(toasts.last(), "error: debug token rejected");
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_FALSE(controller->debugEnabled());
}
