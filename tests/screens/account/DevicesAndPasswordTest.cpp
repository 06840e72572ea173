/*
 * Runs the controllers for the device list and the password change on fake services whose
 * callbacks a test replaces with coroutines. Asynchronous work is run to its end through the
 * controller's task method, and then the texts, counts and notices are read back. The device tests
 * feed in whole list replies, while the password tests script how the backend answers and check
 * what was sent as well as what is shown. The formatting and validation rules are static and are
 * called directly.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include "AccountFakes.h"
#include "backend/account/CoreApiException.h"
#include "common/TestSupport.h"
#include "screens/account/ChangePasswordController.h"
#include "screens/account/DeviceManagementController.h"

namespace {
// The id doubles as the name. The fixed type "Windows" is what the icon check further down expects
// to see as "desktop_windows".
DeviceEntry device(const char* id, bool online, bool current = false)
{
    DeviceEntry d;
    d.deviceId = id;
    d.deviceName = QString::fromLatin1(id);
    d.deviceType = "Windows";
    d.isOnline = online;
    d.isCurrent = current;
    return d;
}

// Leaving out unlimited is not the same as passing false: with a maximum of 0, no flag means no
// limit, while false means a limit of zero.
DeviceListResult listOf(QList<DeviceEntry> devices, int max, std::optional<bool> unlimited = std::nullopt)
{
    DeviceListResult r;
    r.success = true;
    r.devices = std::move(devices);
    r.maxDevices = max;
    r.unlimited = unlimited;
    return r;
}
}  // namespace

TEST(DeviceManagement, LastActivityTexts)
{
    // A fixed moment keeps the results independent of the real clock.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    const qint64 t = now.toSecsSinceEpoch();
    // Units are rounded down and change exactly at their full length: 3599 s is still "59m" and
    // 3600 s is "1h". A time 300 s in the future reads as "now".
    const std::pair<qint64, QString> cases[] = {
        {t - 59, "now"}, {t + 300, "now"}, {t - 60, "1m"}, {t - 3599, "59m"}, {t - 3600, "1h"},
        {t - 86400, "1d"}, {t - 6 * 86400, "6d"},
    };
    for (const auto& [when, text] : cases)
        EXPECT_EQ(DeviceManagementController::formatLastActive(when, now), text) << when;
    // From seven days on, a month/day date without leading zeros is shown. The expected day is
    // worked out in local time, because the same instant can fall on different days: it is 1/8 in
    // UTC but still 1/7 far enough west.
    const QDate week = QDateTime::fromSecsSinceEpoch(t - 7 * 86400).toLocalTime().date();
    EXPECT_EQ(DeviceManagementController::formatLastActive(t - 7 * 86400, now),
              QStringLiteral("%1/%2").arg(week.month()).arg(week.day()));
    // A time the backend did not send (or sent as something other than seconds) is unknown, not 1/1.
    EXPECT_EQ(DeviceManagementController::formatLastActive(0, now), qtTrId("lastActiveUnknown"));
    EXPECT_EQ(DeviceManagementController::formatLastActive(-5, now), qtTrId("lastActiveUnknown"));
}

TEST(DeviceManagement, TheLimitRuleDecidesTheCountAndTheBar)
{
    struct Case {
        int max;
        std::optional<bool> flag;
        bool unlimited;
        bool bar;
    };
    // A flag that was sent wins over the number, so 5 with true is unlimited. Without a flag, 0
    // and 999 both mean unlimited. A limit of 0 with false stays limited but has no bar, as there
    // is nothing to fill it against.
    const Case cases[] = {{3, std::nullopt, false, true}, {0, std::nullopt, true, false}, {999, std::nullopt, true, false},
                          {0, false, false, false}, {5, true, true, false}};
    for (const Case& k : cases) {
        AccountFakes fake;
        const DeviceListResult reply =
            listOf({device("a", true, true), device("b", true), device("c", false)}, k.max, k.flag);
        // A lambda coroutine reads its captures through the closure, not from its own frame, so
        // the closure has to outlive the running task; fake.devices keeps it.
        fake.devices = [reply]() -> QCoro::Task<DeviceListResult> { co_return reply; };
        DeviceManagementController c(fake.services());
        runTask(c.loadTask());
        EXPECT_EQ(c.unlimited(), k.unlimited) << k.max;
        EXPECT_EQ(c.showsBar(), k.bar) << k.max;
        // The count covers online devices, here a and b but not c, so the first row reads "2 / 3"
        // and the fourth "2 / 0".
        if (!k.unlimited)
            EXPECT_EQ(c.countText(), QStringLiteral("2 / %1").arg(k.max));
    }
}

TEST(DeviceManagement, MoreOnlineThanTheLimitFillsTheBar)
{
    AccountFakes fake;
    // Three online against a limit of two would be 1.5; the fraction is capped at 1 while the list
    // keeps all three rows.
    const DeviceListResult reply = listOf({device("a", true), device("b", true), device("c", true)}, 2);
    fake.devices = [reply]() -> QCoro::Task<DeviceListResult> { co_return reply; };
    DeviceManagementController c(fake.services());
    // Attached before the load so that it watches the rows arrive; in Fatal mode an inconsistent
    // model signal aborts the run.
    QAbstractItemModelTester tester(c.devices(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    runTask(c.loadTask());
    EXPECT_DOUBLE_EQ(c.barFraction(), 1.0);
    EXPECT_EQ(c.devices()->rowCount(), 3);
    EXPECT_EQ(c.devices()->index(0).data(DeviceListModel::IconRole).toString(), "desktop_windows");
}

TEST(DeviceManagement, FailuresShowLocalisedTexts)
{
    AccountFakes fake;
    fake.devices = []() -> QCoro::Task<DeviceListResult> { co_return DeviceListResult::failure(); };
    DeviceManagementController c(fake.services());
    runTask(c.loadTask());
    EXPECT_EQ(c.errorText(), qtTrId("failedToGetDeviceList"));

    // Replaced after the controller was made, so the second load depends on the callback being
    // looked up when it is called.
    fake.devices = []() -> QCoro::Task<DeviceListResult> {
        throw CoreApiException("timed out");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of being delivered through the awaited task.
        co_return DeviceListResult();
    };
    runTask(c.loadTask());
    EXPECT_EQ(c.errorText(), "explained: CoreApiException: timed out");
}

TEST(DeviceManagement, RemovingAnotherDeviceReloadsAndTheCurrentOneIsKept)
{
    AccountFakes fake;
    QList<DeviceEntry> known = {device("this", true, true), device("laptop", false)};
    // Captures the list by reference, so a reload sees what a removal took out.
    fake.devices = [&]() -> QCoro::Task<DeviceListResult> { co_return listOf(known, 3); };
    fake.remove = [&](QString id) -> QCoro::Task<bool> {
        fake.calls << "remove:" + id;
        // The answer is whether the size changed: an id that matches nothing, such as "gone",
        // gives false.
        const auto before = known.size();
        known.removeIf([&](const DeviceEntry& d) { return d.deviceId == id; });
        co_return known.size() != before;
    };
    DeviceManagementController c(fake.services());
    runTask(c.loadTask());
    // The first argument is the id and the second the name for the notice. The current device is
    // refused before the backend is asked, so the call log stays empty.
    runTask(c.removeTask("this", "this"));
    EXPECT_TRUE(fake.calls.isEmpty());
    runTask(c.removeTask("laptop", "Laptop"));
    EXPECT_EQ(fake.calls, QStringList{"remove:laptop"});
    // The removal changed the fake's list, not the controller's, so a count of 1 instead of 2
    // shows that the list was loaded again.
    EXPECT_EQ(c.deviceCount(), 1);
    EXPECT_EQ(fake.successes, QStringList{qtTrId("deviceRemoved").arg("Laptop")});
    runTask(c.removeTask("gone", "Gone"));
    // One entry in all: the refused removal of the current device raised no error notice either.
    EXPECT_EQ(fake.errors, QStringList{qtTrId("failedToRemoveDevice")});
}

TEST(ChangePassword, Validators)
{
    // A validator returns the message to show, or an empty result when the input passes. The
    // current password must merely be present, so a single blank is accepted.
    EXPECT_TRUE(ChangePasswordController::validateCurrent(""));
    EXPECT_FALSE(ChangePasswordController::validateCurrent(" "));
    EXPECT_EQ(ChangePasswordController::validateNew(""), qtTrId("fieldRequired"));
    // Six characters is the minimum: five are refused and six pass.
    EXPECT_EQ(ChangePasswordController::validateNew("12345"), qtTrId("passwordTooShort"));
    EXPECT_FALSE(ChangePasswordController::validateNew("123456"));
    // Long enough on its own, so the blank at the edge is what gets it refused.
    EXPECT_EQ(ChangePasswordController::validateNew(" secret1"), qtTrId("passwordEdgeBlanks"));
    EXPECT_EQ(ChangePasswordController::validateNew("secret1\t"), qtTrId("passwordEdgeBlanks"));
    EXPECT_FALSE(ChangePasswordController::validateNew("sec ret1"));  // inner blanks are fine
    EXPECT_EQ(ChangePasswordController::validateConfirm("secret2", "secret1"), qtTrId("passwordsDoNotMatch"));
    EXPECT_EQ(ChangePasswordController::validateConfirm("Secret1", "secret1"), qtTrId("passwordsDoNotMatch"));
    EXPECT_FALSE(ChangePasswordController::validateConfirm("secret1", "secret1"));
}

TEST(ChangePassword, SubmitShowsTheFailureAndSucceedsOnRetry)
{
    AccountFakes fake;
    fake.changePassword = [&](QString a, QString b) -> QCoro::Task<void> {
        fake.calls << a + ">" + b;
        // The backend's refusal (a plain failure would be a reply that never came, whose outcome is unknown).
        if (a != "old-pass")
            throw GeneralError("wrong password");
        co_return;
    };
    fake.services();
    AccountScreensServices s = fake.services();
    // Hands back the error's own text, so that the expected message below does not depend on the
    // fake's explainer.
    s.explainError = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            return errorText(x);
        }
    };
    ChangePasswordController c(s);
    int ok = 0;
    QObject::connect(&c, &ChangePasswordController::succeeded, [&] { ++ok; });
    c.setCurrentPassword("bad");
    c.setNewPassword("new-pass");
    c.setConfirmPassword("new-pass");
    runTask(c.submitTask());
    EXPECT_EQ(c.submitError(), "wrong password");  // "Exception: " prefix removed
    EXPECT_EQ(ok, 0);

    c.setNewPassword(" new-pass");  // an invalid form keeps the old error, sends nothing
    runTask(c.submitTask());
    EXPECT_EQ(c.submitError(), "wrong password");
    EXPECT_EQ(fake.calls.size(), 1);

    c.setCurrentPassword("old-pass");
    // The confirmation still holds "new-pass" from the first attempt, so the form is valid again
    // without setting it.
    c.setNewPassword("new-pass");
    runTask(c.submitTask());
    EXPECT_TRUE(c.submitError().isEmpty());
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(fake.calls.last(), "old-pass>new-pass");
}

// The change's reply never came: the dialog asks the backend to change the new password into itself, which
// it does only when the new one is in force, and says what that found; it never sends the change again.
TEST(ChangePassword, AChangeWhoseReplyWasLostIsCheckedBeforeItIsOfferedAgain)
{
    // changedAtTheBackend is the truth the controller cannot see after the lost reply;
    // checkAnswers says whether its second call gets through.
    struct Case {
        const char* name;
        bool changedAtTheBackend;
        bool checkAnswers;
        int succeeded;
        const char* error;
    };
    // In the last row the password did change, yet nothing confirms it, so the outcome is reported
    // as unknown and not as a success.
    const Case cases[] = {
        {"changed", true, true, 1, ""},
        {"not changed", false, true, 0, "passwordNotChanged"},
        {"no answer to the check either", true, false, 0, "passwordOutcomeUnknown"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AccountFakes fake;
        QString inForce = QStringLiteral("old-pass");
        fake.changePassword = [&](QString a, QString b) -> QCoro::Task<void> {
            fake.calls << a + ">" + b;
            // The call is logged before this line, so a size of 1 marks the change itself and a
            // larger one the check.
            const bool first = fake.calls.size() == 1;
            // Comes before the password comparison, so a check that is cut off reveals nothing
            // about which password is in force.
            if (!first && !k.checkAnswers)
                throw std::runtime_error("connection reset by peer");
            // In the first row the change has set inForce to "new-pass", so the check passes here.
            // In the second it is still "old-pass", so the check is refused and the dialog knows
            // that nothing changed.
            if (a != inForce)
                throw GeneralError("wrong password");
            if (first && k.changedAtTheBackend)
                inForce = b;
            // The type matters: a GeneralError is the backend's refusal, while this runtime_error
            // stands for a reply that never came.
            if (first)
                throw std::runtime_error("connection reset by peer");  // acted, or not, then the reply was cut
            co_return;
        };
        ChangePasswordController c(fake.services());
        int ok = 0;
        QObject::connect(&c, &ChangePasswordController::succeeded, [&] { ++ok; });
        c.setCurrentPassword("old-pass");
        c.setNewPassword("new-pass");
        c.setConfirmPassword("new-pass");
        runTask(c.submitTask());
        // Exactly one change and one check, in that order, whatever the check found.
        EXPECT_EQ(fake.calls, (QStringList{"old-pass>new-pass", "new-pass>new-pass"}));
        EXPECT_EQ(ok, k.succeeded);
        EXPECT_EQ(c.submitError(), *k.error ? qtTrId(k.error) : QString());
        // Must fall in all three outcomes, the unknown one included, so that the form does not
        // stay busy.
        EXPECT_FALSE(c.submitting());
    }
}
