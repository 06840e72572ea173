/*
 * Tests the sign-in screen's controller against fake services that log each request as one line of
 * text. A submit checks its preconditions, sends the request for the current mode and, on a
 * sign-in, emits authenticated. The controller then stays busy until handOverEnded() reports what
 * became of the hand-over, and only a refusal frees the form. Features and capabilities are read
 * live from the fake, so a test changes them in the middle of a run and calls featuresChanged()
 * when the screen should be told.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/Errors.h"
#include "screens/account/AuthScreenController.h"
#include "shell/l10n/AppLocalizations.h"

namespace {
QString u8(const char* s) { return QString::fromUtf8(s); }

// Fakes of the services, recording what the screen sent.
struct FakeAccount {
    AuthScreenServices::Features features;
    // One answer for every capability asked about, whatever its name.
    bool capabilitiesGranted = true;
    QString acceptedPassword = "demo-password-1";
    QStringList calls;
    AuthScreenServices::Remembered stored;
    // Filled when the controller starts watching. Editing features tells nobody, so a test calls
    // this itself, or leaves it out to act before the notice.
    std::function<void()> featuresChanged;  // what the provider's configuration change calls
    // Empty until something is saved, so a test can tell no save from a save of empty values.
    std::optional<AuthScreenServices::Remembered> saved;

    AuthScreenServices services()
    {
        // The lambdas hold a pointer to this fake, so each test declares it before the controller,
        // which is then destroyed first.
        AuthScreenServices s;
        s.features = [this] { return features; };
        s.watchFeatures = [this](QObject*, std::function<void()> onChange) { featuresChanged = std::move(onChange); };
        s.hasCapability = [this](const QString&) { return capabilitiesGranted; };
        s.brandTitle = [] { return QString("Vabrix"); };
        s.airportId = [] { return QString(); };
        s.login = [this](QString e, QString p) -> QCoro::Task<void> {
            // Recorded before the password is checked, so a refused sign-in shows up in calls as
            // well.
            calls << "login:" + e + ":" + p;
            if (p != acceptedPassword)
                throw EncryptedHttpException(u8("邮箱或密码错误"), 4001);
            co_return;
        };
        s.registerAccount = [this](QString e, QString, std::optional<QString> code, std::optional<QString> invite,
                                   std::optional<QString>) -> QCoro::Task<void> {
            calls << "register:" + e + ":" + code.value_or("-") + ":" + invite.value_or("-");
            co_return;
        };
        s.forgetPassword = [this](QString e, std::optional<QString> code, std::optional<QString> pass) -> QCoro::Task<void> {
            calls << "forget:" + e + ":" + code.value_or("-") + ":" + pass.value_or("-");
            co_return;
        };
        s.sendVerifyCode = [this](QString e) -> QCoro::Task<void> {
            calls << "send:" + e;
            co_return;
        };
        s.loadRemembered = [this]() -> QCoro::Task<AuthScreenServices::Remembered> { co_return stored; };
        s.saveRemembered = [this](AuthScreenServices::Remembered r) -> QCoro::Task<void> {
            saved = r;
            co_return;
        };
        s.adoptQrSession = [](QString, Json) -> QCoro::Task<void> { co_return; };
        s.copyToClipboard = [this](const QString& t) { calls << "copy:" + t; };
        return s;
    }
};
}  // namespace

TEST(AuthScreenController, SignsInWithTrimmedInputsAndRemembersTheAccount)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    int authenticated = 0;
    QObject::connect(&c, &AuthScreenController::authenticated, [&] { ++authenticated; });
    // Both inputs carry spaces. The request gets them trimmed, and password() shows the field
    // itself was trimmed too.
    c.setEmail("  demo@vabrix.test ");
    c.setPassword(" demo-password-1 ");
    c.setRememberMe(true);
    runTask(c.submitTask());
    EXPECT_EQ(fake.calls, QStringList{"login:demo@vabrix.test:demo-password-1"});
    EXPECT_EQ(c.password(), "demo-password-1");
    ASSERT_TRUE(fake.saved);
    EXPECT_TRUE(fake.saved->rememberMe);
    EXPECT_EQ(authenticated, 1);
    // Busy until the gate has switched the view: with the view switched this screen is gone, busy to the end.
    EXPECT_TRUE(c.busy());
    c.handOverEnded(true);
    EXPECT_TRUE(c.busy());
}

TEST(AuthScreenController, TapsDuringTheHandOverPauseSendNoSecondSignIn)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    int authenticated = 0;
    QObject::connect(&c, &AuthScreenController::authenticated, [&] { ++authenticated; });
    c.setEmail("demo@vabrix.test");
    c.setPassword("demo-password-1");
    // The task runs at once up to its first suspension, and the fake login never suspends, so the
    // request is already recorded when this returns. The task is kept and finished only after the
    // taps, so they fall into the pause.
    QCoro::Task<void> first = c.submitTask();
    // The session exists; the screen waits out its short pause before handing over.
    ASSERT_EQ(fake.calls.size(), 1);
    EXPECT_TRUE(c.busy()) << "the button is live again during the hand-over";
    // A submit while busy ends without sending and without an error.
    runTask(c.submitTask());  // a tap of the button
    runTask(c.submitTask());  // and Enter
    runTask(std::move(first));
    EXPECT_EQ(fake.calls, QStringList{"login:demo@vabrix.test:demo-password-1"});
    EXPECT_EQ(authenticated, 1);
    // Handed over, the gate still taking it: the button stays dead until the view has switched.
    EXPECT_TRUE(c.busy()) << "the button is live again while the gate takes the hand-over";
    // The first task has ended, but no handOverEnded() has come, so this submit is refused as
    // well.
    runTask(c.submitTask());
    EXPECT_EQ(fake.calls.size(), 1);
    EXPECT_EQ(authenticated, 1);
}

TEST(AuthScreenController, AHandOverTheGateTurnsDownGivesTheScreenBack)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    int authenticated = 0;
    QObject::connect(&c, &AuthScreenController::authenticated, [&] { ++authenticated; });
    c.setEmail("demo@vabrix.test");
    c.setPassword("demo-password-1");
    runTask(c.submitTask());
    ASSERT_EQ(authenticated, 1);
    ASSERT_TRUE(c.busy());
    // The gate turned it down (a session came in another way first): the screen is still shown and takes
    // input again; a repeated answer changes nothing.
    c.handOverEnded(false);
    EXPECT_FALSE(c.busy()) << "the screen is still shown: it takes input again";
    c.handOverEnded(false);
    EXPECT_FALSE(c.busy());
    // Nothing is typed again: the e-mail and password survived the refusal, and the same form
    // signs in a second time.
    runTask(c.submitTask());
    EXPECT_EQ(fake.calls.size(), 2);
    EXPECT_EQ(authenticated, 2);
    EXPECT_TRUE(c.busy());
}

TEST(AuthScreenController, AWrongPasswordShowsTheExplainedErrorAndDetails)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    int authenticated = 0;
    QObject::connect(&c, &AuthScreenController::authenticated, [&] { ++authenticated; });
    c.setEmail("demo@vabrix.test");
    // Anything but acceptedPassword makes the fake throw error 4001.
    c.setPassword("wrong");
    runTask(c.submitTask());
    // The backend's words, inside a sentence of the interface's own.
    EXPECT_EQ(c.statusText(), AppLocalizations::of().explainServiceSaid(u8("邮箱或密码错误")));
    EXPECT_TRUE(c.statusDetails().contains(AppLocalizations::of().explainDetailType("EncryptedHttpException")));
    EXPECT_EQ(authenticated, 0);
    // The account is remembered only after a sign-in that worked.
    EXPECT_FALSE(fake.saved);
    c.copyErrorDetails();
    // The copy is logged after the login line, so it is the last entry.
    EXPECT_TRUE(fake.calls.last().startsWith("copy:"));
}

TEST(AuthScreenController, ModesShowTheirFieldsAndSendOnlyWhatIsGiven)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    c.switchMode(AuthScreenController::Register);
    EXPECT_TRUE(c.showsInviteField());
    EXPECT_FALSE(c.showsEmailCodeField());
    EXPECT_FALSE(c.showsRecaptchaNotice());
    c.setEmail("a@b.c");
    c.setPassword("secret1");
    runTask(c.submitTask());
    // The empty invite field and the code that was not asked for are sent as absent, not as empty
    // text.
    EXPECT_EQ(fake.calls.last(), "register:a@b.c:-:-");
    c.handOverEnded(false);  // the gate's answer: the screen stays, for the next mode

    c.switchMode(AuthScreenController::Reset);
    EXPECT_TRUE(c.showsEmailCodeField());
    EXPECT_TRUE(c.showsPasswordField());
    // No notice is sent here: the fields disappear because the capability is asked for each time.
    fake.capabilitiesGranted = false;
    EXPECT_FALSE(c.showsEmailCodeField());
    EXPECT_FALSE(c.showsPasswordField());
    runTask(c.submitTask());
    // The password typed for the registration does not go along: without its field, the reset
    // carries the e-mail alone.
    EXPECT_EQ(fake.calls.last(), "forget:a@b.c:-:-");
    EXPECT_EQ(c.mode(), AuthScreenController::Login);  // a successful reset returns to sign-in
    EXPECT_EQ(c.statusText(), qtTrId("passwordResetDone"));

    fake.features.enableRegister = false;
    // With registration off, the switch is ignored and the screen stays in sign-in.
    c.switchMode(AuthScreenController::Register);
    EXPECT_EQ(c.mode(), AuthScreenController::Login);
}

TEST(AuthScreenController, RegisterModeFollowsTheProviderTurningRegistrationOff)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    ASSERT_TRUE(fake.featuresChanged) << "the screen does not watch the provider's configuration";
    c.switchMode(AuthScreenController::Register);
    ASSERT_TRUE(c.showsInviteField());
    c.setEmail("a@b.c");
    c.setPassword("secret1");

    // The provider turns registration off: the tab goes and the form returns to sign-in after the frame.
    fake.features.enableRegister = false;
    // Connected only now, so the count leaves out the signals of the steps above.
    int changes = 0;
    QObject::connect(&c, &AuthScreenController::changed, [&] { ++changes; });
    fake.featuresChanged();
    EXPECT_GT(changes, 0);
    EXPECT_FALSE(c.registerEnabled());
    // The tab is gone at once, but the mode changes on a later turn of the event loop, so the test
    // has to wait for it.
    ASSERT_TRUE(waitUntil([&] { return c.mode() == AuthScreenController::Login; }));
    EXPECT_FALSE(c.showsInviteField());
    runTask(c.submitTask());
    // The typed e-mail and password carried over to sign-in. secret1 is not the accepted password,
    // so the fake refuses it and no hand-over is pending when the next part submits.
    EXPECT_EQ(fake.calls, QStringList{"login:a@b.c:secret1"});

    // Even before the notice arrives, a submit in register mode sends no registration.
    fake.features.enableRegister = true;
    c.switchMode(AuthScreenController::Register);
    fake.features.enableRegister = false;
    fake.calls.clear();
    // The submit looks at the feature again itself, so it returns to sign-in without relying on
    // the notice.
    runTask(c.submitTask());
    EXPECT_TRUE(fake.calls.isEmpty()) << fake.calls.join(", ").toStdString();
    EXPECT_EQ(c.mode(), AuthScreenController::Login);
}

TEST(AuthScreenController, RegistrationPreconditionsSendNothing)
{
    FakeAccount fake;
    fake.features.emailVerify = true;
    AuthScreenController c(fake.services(), nullptr);
    c.switchMode(AuthScreenController::Register);
    c.setEmail("a@b.c");
    // The password is empty too, but the missing code is what gets reported.
    runTask(c.submitTask());
    EXPECT_TRUE(fake.calls.isEmpty());
    EXPECT_EQ(c.statusText(), qtTrId("enterEmailVerificationCode"));

    fake.features.emailVerify = false;
    fake.features.recaptchaEnable = true;
    // With reCAPTCHA on, registration stops in both cases: without a site key as not configured,
    // and with one as unsupported here.
    runTask(c.submitTask());
    EXPECT_EQ(c.statusText(), qtTrId("recaptchaNotConfigured"));
    fake.features.recaptchaSiteKey = "site";
    runTask(c.submitTask());
    EXPECT_TRUE(fake.calls.isEmpty());
    EXPECT_EQ(c.statusText(), AppLocalizations::of().recaptchaUnsupported());
}

TEST(AuthScreenController, SendingACodeStartsTheCountdown)
{
    FakeAccount fake;
    AuthScreenController c(fake.services(), nullptr);
    // Without an e-mail no countdown may start either, or the next send would be refused.
    runTask(c.sendEmailCodeTask());
    EXPECT_TRUE(fake.calls.isEmpty());  // no e-mail yet
    c.setEmail(" a@b.c ");
    runTask(c.sendEmailCodeTask());
    EXPECT_EQ(fake.calls, QStringList{"send:a@b.c"});
    // Still the full 60, as the task ends before the first second has passed.
    EXPECT_EQ(c.resendCountdown(), 60);
    EXPECT_EQ(c.sendCodeLabel(), "60s");
    EXPECT_FALSE(c.sendCodeEnabled());
    // The task itself refuses, so a caller that goes round the disabled button sends nothing
    // either.
    runTask(c.sendEmailCodeTask());
    EXPECT_EQ(fake.calls.size(), 1);  // refused while counting down
}

TEST(AuthScreenController, LoadsTheRememberedAccount)
{
    FakeAccount fake;
    // Remembered without a password: the e-mail is filled in and the password is left for the user
    // to type.
    fake.stored = {true, "me@x.y", ""};
    AuthScreenController c(fake.services(), nullptr);
    runTask(c.loadRememberedCredentials());
    EXPECT_TRUE(c.rememberMe());
    EXPECT_EQ(c.email(), "me@x.y");
    EXPECT_TRUE(c.password().isEmpty());
}
