/*
 * Tests DebugModeController with a scripted backend, recorded crash triggers and a real
 * SecureLogger, so nothing is sent to a panel. The fixture opens the controller and collects its
 * toasts as "kind: text". A test sets the backend's verify or log function, then goes through the
 * gesture and the code dialog, or calls enableDebugMode or loadLogs directly. It compares the
 * actions the backend received with the state of the controller and the log session. That session
 * lives in the shared logger, so some tests start it there and skip the dialog.
 */
#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

#include "ToolsTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Errors.h"
#include "foundation/SecureLogger.h"
#include "screens/tools/DebugModeController.h"

namespace {

// The first part is the expiry in epoch seconds, so a negative argument makes a token that has
// already run out. The other two parts are fixed and fit the pattern the local session accepts.
QString freshToken(qint64 secondsFromNow = 600)
{
    return QStringLiteral("%1.ab12cd34.0123456789abcdef").arg(QDateTime::currentSecsSinceEpoch() + secondsFromNow);
}

// The backend's debug actions, scripted per action.
class FakeDebugBackend : public DebugBackend {
public:
    std::function<DebugAccessGrant(const QString&)> verify = [](const QString&) { return DebugAccessGrant{}; };
    std::function<Json(const QString& token, const QString& action)> log = [](const QString&, const QString&) { return Json::object(); };
    QStringList codes;
    QStringList actions;
    QCoro::Task<DebugAccessGrant> verifyDebugCode(QString code) override
    {
        // Noted before the script runs, so a call whose script throws is still listed.
        codes << code;
        DebugAccessGrant g = verify(code);
        co_return g;
    }
    QCoro::Task<Json> debugLog(QString token, QString action) override
    {
        actions << action;
        Json reply = log(token, action);
        co_return reply;
    }
};

// Notes the triggers instead of crashing; exported plays a core with or without them.
class RecordingCrash : public CrashTriggers {
public:
    bool exported = true;
    QList<CrashKind> fired;
    bool available() override { return exported; }
    void trigger(CrashKind kind) override { fired << kind; }
};

// The lifetime is set apart from the expiry inside the token, so a test can make the two differ.
DebugAccessGrant grantFor(const QString& token, qint64 seconds = 600)
{
    DebugAccessGrant g;
    g.valid = true;
    g.debugToken = token;
    g.expiresIn = std::chrono::seconds(seconds);
    return g;
}

class DebugModeTest : public ::testing::Test {
protected:
    DebugModeTest()
    {
        DebugModeController::Seams seams;
        // The fixture keeps its own pointers to the fakes, so a test can change their scripts
        // after the controller is built.
        seams.backend = backend;
        seams.crash = crash;
        seams.clipboard = clipboard;
        seams.logger = &logger;
        controller = std::make_unique<DebugModeController>(seams);
        QObject::connect(controller.get(), &DebugModeController::toast, [this](const QString& kind, const QString& text) {
            toasts << kind + ": " + text;
        });
        controller->open();
    }
    // Ends the session while all members still exist. They are then destroyed in reverse order:
    // the controller before the logger it points to, and root last.
    ~DebugModeTest() override { logger.stopSession(false); }

    void gesture()
    {
        for (int i = 0; i < 5; ++i)
            controller->onTitleTap();
        for (int i = 0; i < 3; ++i)
            controller->onSubtitleTap();
    }

    TempAppRoot root;
    // In force before the controller is built and for the whole test: the page's 5 s poll comes
    // down to 50 ms.
    ScaledTimeouts time{0.01};
    LanguageScope language{"en"};
    SecureLogger logger;
    std::shared_ptr<FakeDebugBackend> backend = std::make_shared<FakeDebugBackend>();
    std::shared_ptr<RecordingCrash> crash = std::make_shared<RecordingCrash>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::unique_ptr<DebugModeController> controller;
    QStringList toasts;
};

}  // namespace

TEST_F(DebugModeTest, FiveTitleTapsThenThreeSubtitleTapsOpenTheDialog)
{
    controller->onSubtitleTap();  // before the title taps: nothing
    EXPECT_EQ(controller->subtitleTapCount(), 0);
    for (int i = 0; i < 5; ++i)
        controller->onTitleTap();
    // Five taps leave the count at 6, and it stays there on further title taps; from then on the
    // subtitle taps count.
    EXPECT_EQ(controller->titleTapCount(), 6);
    controller->onTitleTap();
    EXPECT_EQ(controller->titleTapCount(), 6);
    controller->onSubtitleTap();
    controller->onSubtitleTap();
    EXPECT_FALSE(controller->verifyOpen());
    controller->onSubtitleTap();
    EXPECT_TRUE(controller->verifyOpen());
    // Opening the dialog resets both counts, so the next gesture starts from the beginning.
    EXPECT_EQ(controller->titleTapCount(), 0);
    EXPECT_EQ(controller->subtitleTapCount(), 0);
    // One toast comes from the completed title taps and one from each of the first two subtitle
    // taps. The early subtitle tap, the extra title tap and the tap that opens the dialog add
    // none.
    EXPECT_EQ(toasts, (QStringList{"info: Tap the subtitle 3 times to verify debug access.", "info: 2 more tap(s)", "info: 1 more tap(s)"}));
}

TEST_F(DebugModeTest, GestureToastsInChinese)
{
    // Switched after the controller was built and opened, so the toasts have to take the language
    // in force at the time of the tap.
    LanguageScope chinese("zh_TW");
    gesture();
    ASSERT_EQ(toasts.size(), 3);
    EXPECT_EQ(toasts[0], QString::fromUtf8("info: 继续点击副标题 3 次以验证调试权限"));
    EXPECT_EQ(toasts[1], QString::fromUtf8("info: 还需点击副标题 2 次"));
}

TEST_F(DebugModeTest, ShortCodeIsRefusedWithoutARequest)
{
    gesture();
    // Five digits are one short: the controller refuses them itself, and the dialog stays open for
    // another try.
    runTask(controller->submitDebugCode("12345"));
    EXPECT_EQ(controller->verifyError(), "Enter the 6-digit code.");
    EXPECT_TRUE(backend->codes.isEmpty());
    EXPECT_TRUE(controller->verifyOpen());
}

TEST_F(DebugModeTest, UnusableGrantsShowInvalidWithTheRemainingTries)
{
    gesture();
    struct Case {
        const char* name;
        DebugAccessGrant grant;
        QString error;
    };
    DebugAccessGrant zero = grantFor(freshToken());
    // The lifetime is removed, not set to 0; a valid grant with a good token is still unusable
    // without one.
    zero.expiresIn.reset();
    DebugAccessGrant badToken = grantFor("not-a-token");
    DebugAccessGrant invalid = grantFor(freshToken());
    invalid.valid = false;
    // Only this grant carries a number of tries, so only its message ends with them.
    invalid.remainingTries = 2;
    const Case cases[] = {{"no lifetime", zero, "The code is invalid or expired."},
                          {"bad token", badToken, "The code is invalid or expired."},
                          {"refused, tries left", invalid, "The code is invalid or expired. (2 tries left)"}};
    // The rounds share one dialog, so each refusal has to leave it open and no longer busy for the
    // next.
    for (const Case& c : cases) {
        backend->verify = [&](const QString&) { return c.grant; };
        runTask(controller->submitDebugCode("123456"));
        EXPECT_EQ(controller->verifyError(), c.error) << c.name;
        EXPECT_TRUE(controller->verifyOpen()) << c.name;
        EXPECT_FALSE(controller->verifyBusy()) << c.name;
    }
    // No grant got as far as an "enable".
    EXPECT_TRUE(backend->actions.isEmpty());
}

TEST_F(DebugModeTest, BackendRefusalIsDescribedInTheDialog)
{
    gesture();
    // The dialog shows only what follows "Invalid parameters: ".
    backend->verify = [](const QString&) -> DebugAccessGrant { throw EncryptedHttpException("Invalid parameters: code format", 4001); };
    runTask(controller->submitDebugCode("123456"));
    EXPECT_EQ(controller->verifyError(), "code format");
    // The wording depends on the error's type: an invalid argument becomes the hint about the
    // code, a state error gets "Bad state: " in front, and an empty message falls back to a
    // general one.
    EXPECT_EQ(DebugModeController::describeDebugError(InvalidArgumentError("code is required")), "Enter the 6-digit code.");
    EXPECT_EQ(DebugModeController::describeDebugError(StateError("missing debug token grant")), "Bad state: missing debug token grant");
    EXPECT_EQ(DebugModeController::describeDebugError(GeneralError("")), "2FA verification failed.");
}

TEST_F(DebugModeTest, UsableGrantEnablesPollsAndDisables)
{
    const QString token = freshToken();
    // The token runs out after 600 s but the grant says 900, so the 15 minutes on the card below
    // (900 / 60) can come only from the grant.
    backend->verify = [&](const QString&) { return grantFor(token, 900); };
    backend->log = [](const QString&, const QString& action) {
        if (action == "tail")
            return Json{{"logs", Json::array({"remote line 1", "remote line 2"})}};
        return Json::object();
    };
    gesture();
    // The spaces are trimmed before the code is sent.
    runTask(controller->submitDebugCode(" 246810 "));
    EXPECT_EQ(backend->codes, QStringList{"246810"});
    EXPECT_FALSE(controller->verifyOpen());
    ASSERT_TRUE(waitUntil([&] { return toasts.contains("success: Debug mode enabled."); }));
    EXPECT_TRUE(controller->debugEnabled());
    EXPECT_TRUE(logger.isSessionOpen());
    EXPECT_TRUE(controller->isPolling());
    ASSERT_TRUE(waitUntil([&] { return controller->logText().contains("== Remote tail ==\nremote line 1\nremote line 2"); }));
    EXPECT_TRUE(controller->crashTestsShown());
    // The card states the lifetime the backend granted (15 min), not a fixed hour.
    EXPECT_TRUE(controller->statusCardText().contains("(about 15 min)")) << controller->statusCardText().toStdString();

    for (int i = 0; i < 5; ++i)
        controller->onTitleTap();  // ignored while on
    EXPECT_EQ(controller->titleTapCount(), 0);

    runTask(controller->disableDebugMode());
    EXPECT_EQ(backend->actions.first(), "enable");
    // No tail follows the disable: polling has stopped by then.
    EXPECT_EQ(backend->actions.last(), "disable");
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_FALSE(controller->debugEnabled());
    EXPECT_FALSE(controller->isPolling());
    EXPECT_FALSE(controller->crashTestsShown());
}

TEST_F(DebugModeTest, EnableRetriesOnceAfterTokenRejection)
{
    int rejections = 1;
    backend->log = [&](const QString&, const QString& action) -> Json {
        // The count goes down only on "enable", as the test before it fails for other actions.
        // With 1 the first try throws and the second passes; with 2 both throw.
        if (action == "enable" && rejections-- > 0)
            throw EncryptedHttpException("token not active yet", 4003);
        return Json::object();
    };
    runTask(controller->enableDebugMode(grantFor(freshToken())));
    EXPECT_TRUE(logger.isSessionOpen());
    // Only the first two are compared, because a successful enable may already be followed by a
    // tail.
    EXPECT_EQ(backend->actions.mid(0, 2), (QStringList{"enable", "enable"}));
    // Closed by hand, so that the check after the second run speaks of that run alone.
    logger.stopSession(false);

    rejections = 2;
    backend->actions.clear();
    EXPECT_THROW(runTask(controller->enableDebugMode(grantFor(freshToken()))), EncryptedHttpException);
    EXPECT_FALSE(logger.isSessionOpen());
    // The whole list is compared here: there is no third try, and no "disable" for logging that
    // was never turned on.
    EXPECT_EQ(backend->actions, (QStringList{"enable", "enable"}));
}

TEST_F(DebugModeTest, ExpiredTokenFailsBeforeAnythingIsSent)
{
    // The grant's own lifetime is still 600 s, so it is the time inside the token that is refused.
    EXPECT_THROW(runTask(controller->enableDebugMode(grantFor(freshToken(-60)))), StateError);
    EXPECT_TRUE(backend->actions.isEmpty());
    DebugAccessGrant none;
    EXPECT_THROW(runTask(controller->enableDebugMode(none)), StateError);
}

TEST_F(DebugModeTest, FailedLocalStartTurnsTheBackendLoggingOffAgain)
{
    // A token the backend accepts but the local session refuses (it fails the token pattern).
    DebugAccessGrant g = grantFor(QString::number(QDateTime::currentSecsSinceEpoch() + 600) + ".zz.yy");
    // The error of the local start reaches the caller even though a "disable" is sent in between.
    EXPECT_THROW(runTask(controller->enableDebugMode(g)), InvalidArgumentError);
    // The backend is enabled before the local session starts, so a failed start has to undo it, or
    // the backend would go on logging with no session here.
    EXPECT_EQ(backend->actions, (QStringList{"enable", "disable"}));
    EXPECT_FALSE(logger.isSessionOpen());
}

TEST_F(DebugModeTest, TailMergesLocalAndRemoteAndHandlesRejection)
{
    const QString token = freshToken();
    // Started on the logger directly, so no "enable" is sent and loadLogs can be tested alone.
    logger.startSession(token, std::chrono::minutes(10));
    logger.log("[Probe] local line");
    // Selects the reply: the first tail is empty with a message, the second fails with 5000, and
    // later ones are rejected with 4003.
    int tails = 0;
    backend->log = [&](const QString&, const QString& action) -> Json {
        if (action != "tail")
            return Json::object();
        ++tails;
        if (tails == 1)
            return Json{{"logs", Json::array()}, {"message", "nothing yet"}};
        if (tails == 2)
            throw EncryptedHttpException("backend busy", 5000);
        throw EncryptedHttpException("debug token rejected", 4003);
    };
    runTask(controller->loadLogs());
    const QString path = logger.logFilePath().value_or("");
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(controller->logText().startsWith("Log file: " + path + "\n\n== App logs ==\n")) << controller->logText().toStdString();
    EXPECT_TRUE(controller->logText().contains("[Probe] local line"));
    // The backend's message stands in only when there are no lines at all, and here there is a
    // local one.
    EXPECT_FALSE(controller->logText().contains("nothing yet"));
    // The merged text is also kept in the logger, where a page opened later finds it.
    EXPECT_EQ(logger.logText(), controller->logText());

    runTask(controller->loadLogs());
    // An ordinary failure is only added to the text, and the session goes on to the next load.
    EXPECT_TRUE(controller->logText().endsWith("== Remote tail error ==\nbackend busy")) << controller->logText().toStdString();

    runTask(controller->loadLogs());
    // A 4003 means the token no longer counts, so the local session ends as well.
    EXPECT_FALSE(logger.isSessionOpen());
    EXPECT_FALSE(controller->debugEnabled());
    EXPECT_FALSE(controller->logsLoading());
}

TEST_F(DebugModeTest, EmptyTailWithoutLocalLinesShowsTheBackendMessage)
{
    logger.startSession(freshToken(), std::chrono::minutes(10));
    backend->log = [](const QString&, const QString&) { return Json{{"logs", Json::array()}, {"message", "no lines"}}; };
    controller->clearLogs();  // drops the session's own first line
    runTask(controller->loadLogs());
    EXPECT_TRUE(controller->logText().endsWith("\n\nno lines")) << controller->logText().toStdString();
    controller->clearLogs();
    EXPECT_TRUE(controller->logText().endsWith("\n\n(cleared)"));
    EXPECT_FALSE(logger.logText().isEmpty());  // the shared text keeps the last merge
    // Clearing empties the session's file but leaves it in place.
    QFile file(logger.logFilePath().value_or(""));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), 0);
}

TEST_F(DebugModeTest, ReopenedPageFindsTheRunningSessionAndItsLastText)
{
    logger.startSession(freshToken(), std::chrono::minutes(10));
    logger.setLogText("earlier merge");
    // Closed so that the tail awaited below comes from the second controller.
    controller->close();
    DebugModeController::Seams seams;
    seams.backend = backend;
    seams.crash = crash;
    seams.logger = &logger;
    DebugModeController again(seams);
    again.open();
    // The new controller never saw a grant: it takes its state from the session open in the shared
    // logger.
    EXPECT_TRUE(again.debugEnabled());
    EXPECT_TRUE(again.isPolling());
    EXPECT_TRUE(waitUntil([&] { return backend->actions.contains("tail"); }));
}

TEST_F(DebugModeTest, LockedStatusTextAndTraditionalChinesePairs)
{
    EXPECT_EQ(controller->logText(),
              "Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed.");
    LanguageScope chinese("zh_TW");
    EXPECT_EQ(controller->text("debugOn"), QString::fromUtf8("调试中"));
    EXPECT_EQ(controller->crashConfirmButton(int(CrashKind::segfault)), QString::fromUtf8("触发 SIGSEGV"));
    // For Arabic these strings are expected in English. The button then has the general wording,
    // while the Chinese one names the signal.
    LanguageScope arabic("ar");
    EXPECT_EQ(controller->text("debugOn"), "Debug On");
    EXPECT_EQ(controller->crashConfirmButton(int(CrashKind::segfault)), "Crash now");
    EXPECT_EQ(controller->crashConfirmTitle(int(CrashKind::panic)), "Trigger Rust panic now?");
}

TEST_F(DebugModeTest, CrashTriggerFiresOnlyWhenConfirmedOnACoreThatExportsIt)
{
    logger.startSession(freshToken(), std::chrono::minutes(10));
    // The session was started behind the controller's back; opening the page again makes it take
    // notice.
    controller->close();
    controller->open();
    EXPECT_TRUE(controller->crashTestsShown());
    // Cancelling neither fires the trigger nor leaves a line in the log.
    controller->confirmCrash(int(CrashKind::divzero), false);
    EXPECT_TRUE(crash->fired.isEmpty());
    EXPECT_FALSE(logger.readLocalLog().contains("Debug crash trigger confirmed"));
    controller->confirmCrash(int(CrashKind::divzero), true);
    // The fake returns, which is why the log can still be read afterwards; a real trigger ends the
    // process.
    EXPECT_EQ(crash->fired, QList<CrashKind>{CrashKind::divzero});
    EXPECT_TRUE(logger.readLocalLog().contains(QString::fromUtf8("[Tools] Debug crash trigger confirmed: SIGFPE — invoking now")));

    crash->exported = false;
    EXPECT_FALSE(controller->crashTestsShown());
    // Even a confirmed trigger is ignored once the core does not offer it, so the count stays at
    // 1.
    controller->confirmCrash(int(CrashKind::panic), true);
    EXPECT_EQ(crash->fired.size(), 1);
}
