/*
 * Drives the startup tracer through marks, failure reports, completion and the watchdog, and
 * checks what comes out: the trail in memory, breadcrumbs, captured log lines and report files.
 * The tracer is a single shared instance, yet the tests count its lines from zero, so each one
 * depends on starting with an empty trail. Reports are awaited with runTask(), while the watchdog
 * and uploads need the event loop to turn, through waitUntil() or spinFor(). A scaled clock
 * setting makes the 25 s watchdog testable in milliseconds.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "CrashTestSupport.h"
#include "FakeCrashServices.h"
#include "common/TestSupport.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/CrashReport.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/StartupTracer.h"

namespace {
class StartupTracerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setCapture(true);
        // Captured lines are process-wide and outlast a test, so old ones are dropped before this
        // test searches them.
        Log::clearCaptured();
    }
    void TearDown() override { Log::setCapture(false); }

    StartupTracer& tracer() { return StartupTracer::instance(); }

    // Declared before the scope, so the temporary root is built first and destroyed last, and
    // exists for as long as the scope does.
    TempAppRoot root;
    CrashServicesScope scope;
};
}  // namespace

TEST_F(StartupTracerTest, StepLinesCarryElapsedTimeStepAndTrimmedDetail)
{
    // The three marks cover no detail, a detail that is blank after trimming, and one padded with
    // spaces and a newline. The blank one must leave no empty third field.
    tracer().mark("settings.init.ready");
    tracer().mark("security.init.start", QString("  "));
    tracer().mark("http.setup.error", QString("  refused \n"));
    const QStringList& lines = tracer().lines();
    ASSERT_EQ(lines.size(), 3);
    // The time is padded to five digits, so a step at 12 ms reads "00012 ms".
    EXPECT_TRUE(QRegularExpression(R"(^\d{5} ms \| settings\.init\.ready$)").match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(" ms | security.init.start"));
    EXPECT_TRUE(lines[2].endsWith(" ms | http.setup.error | refused"));
    EXPECT_EQ(tracer().currentStage(), QString("http.setup.error"));

    // Each step is a state breadcrumb without its detail, and a "[Startup]" log line.
    const auto& crumbs = BreadcrumbRecorder::instance().entries();
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[2].category, "state");
    EXPECT_EQ(crumbs[2].message, "startup:http.setup.error");
    EXPECT_TRUE(Log::captured().contains("[Startup] " + lines[2]));
}

TEST_F(StartupTracerTest, KeepsTheLast120Lines)
{
    // 130 marks against 120 places push out the ten oldest, step0 to step9, so step10 comes first.
    for (int i = 0; i < 130; ++i)
        tracer().mark(QString("step%1.ready").arg(i));
    ASSERT_EQ(tracer().lines().size(), StartupTracer::kMaxLines);
    EXPECT_TRUE(tracer().lines().first().endsWith("| step10.ready"));
    EXPECT_TRUE(tracer().lines().last().endsWith("| step129.ready"));
}

TEST_F(StartupTracerTest, StepsTextHoldsOnlyTheOldestLinesThatFit)
{
    EXPECT_EQ(tracer().stepsText(), "");
    // Each line is "00000 ms | " (11) + 900 characters.
    tracer().mark(QString(900, 'a'));
    tracer().mark(QString(900, 'b'));
    tracer().mark(QString(900, 'c'));  // would cross 2048
    tracer().mark("d");                // would fit, but comes after the first line that does not
    const QString text = tracer().stepsText();
    EXPECT_TRUE(text.contains(QString(900, 'b')));
    // One letter is enough to look for: the prefix "00000 ms | " holds no c, so a match could come
    // only from the third line.
    EXPECT_FALSE(text.contains('c'));
    EXPECT_FALSE(text.endsWith("| d"));
    EXPECT_FALSE(text.endsWith('\n'));
    // Two lines of 911 characters and one newline make 1823. The third would bring it to 1823 + 1
    // + 911 = 2735, past 2048.
    EXPECT_EQ(text.size(), 2 * 911 + 1);
}

TEST_F(StartupTracerTest, FailureReportCarriesTheTrailAndTheStage)
{
    // Besides recording its line, begin() arms the watchdog; complete() at the end of the test
    // disarms it again.
    tracer().begin();
    tracer().mark("settings.init.start");
    runTask(tracer().reportFailure("SettingsService.init failed", "startup_settings_init_failure",
                                   QString("disk full at /home/alice/x"), QString("#0 main")));

    const Json r = onlyReport();
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["crash_type"], "startup_settings_init_failure");
    // The error is joined to the message after the home folder in it has been masked. The trail in
    // the report is masked too, the one in memory is not.
    EXPECT_EQ(r["error_message"], "SettingsService.init failed | error=disk full at /Users/<USER>/x");
    EXPECT_EQ(r["stack_trace"], "#0 main");
    // The stage is the last step before the failure, even though the trail already ends with the
    // startup.report line that this report added.
    EXPECT_EQ(r["extra"]["current_stage"], "settings.init.start");
    EXPECT_TRUE(r["extra"]["elapsed_ms"].is_number_integer());
    EXPECT_EQ(r["extra"]["startup_completed"], false);
    const QString trail = QString::fromStdString(r["breadcrumbs"].get<std::string>());
    EXPECT_TRUE(trail.contains("| startup.begin\n"));
    EXPECT_TRUE(trail.endsWith("| startup.report | startup_settings_init_failure | disk full at /Users/<USER>/x"))
        << trail.toStdString();
    EXPECT_TRUE(tracer().lines().last().endsWith("/home/alice/x")) << "the in-memory trail stays as recorded";
    tracer().complete("startup.unauthenticated");
}

TEST_F(StartupTracerTest, LongMessageIsCutTo2048)
{
    runTask(tracer().reportFailure(QString(2100, 'z'), "startup_desktop_window_failure"));
    // The marker is added after the cut, so the stored text has 2048 + 14 = 2062 characters.
    EXPECT_EQ(onlyReport()["error_message"], json::utf8(QString(2048, 'z') + "...[truncated]"));
}

TEST_F(StartupTracerTest, TimeoutIsFiledOnceOtherCodesEachTime)
{
    runTask(tracer().reportFailure("Startup did not complete before watchdog timeout", "startup_timeout"));
    // Taken as the baseline: a repeated timeout must add neither a line nor a file.
    const int linesAfterFirst = int(tracer().lines().size());
    runTask(tracer().reportFailure("Startup did not complete before watchdog timeout", "startup_timeout"));
    EXPECT_EQ(tracer().lines().size(), linesAfterFirst);
    EXPECT_EQ(reportFiles().size(), 1);

    runTask(tracer().reportFailure("_checkAuth failed before startup completed", "startup_auth_gate_failure"));
    runTask(tracer().reportFailure("_checkAuth failed before startup completed", "startup_auth_gate_failure"));
    // One file from the two timeouts plus two from the auth gate, which is filed each time.
    EXPECT_EQ(reportFiles().size(), 3);
    EXPECT_EQ(tracer().lines().filter("startup.report | startup_auth_gate_failure").size(), 2);
}

TEST_F(StartupTracerTest, WatchdogFilesATimeoutWhenStartupHangs)
{
    Timing::setScale(0.001);  // 25 s become 25 ms
    tracer().begin();
    tracer().begin();  // only once
    EXPECT_EQ(tracer().lines().filter("startup.begin").size(), 1);
    ASSERT_TRUE(waitUntil([] { return reportFiles().size() == 1; }));
    const Json r = onlyReport();
    EXPECT_EQ(r["crash_type"], "startup_timeout");
    EXPECT_EQ(r["error_message"], "Startup did not complete before watchdog timeout");
    EXPECT_EQ(r["extra"]["current_stage"], "startup.begin");
    // 60 ms is more than two scaled periods of 25 ms, so a repeating watchdog would have filed
    // again by now.
    spinFor(std::chrono::milliseconds(60));
    EXPECT_EQ(reportFiles().size(), 1) << "the watchdog fires once";
}

TEST_F(StartupTracerTest, WatchdogAfterCompleteFilesNothing)
{
    Timing::setScale(0.001);
    tracer().begin();
    tracer().complete("startup.authenticated");
    // The first completion wins; this second one must leave no line.
    tracer().complete("startup.unauthenticated");
    EXPECT_FALSE(tracer().isWatchdogArmed());
    EXPECT_EQ(tracer().lines().filter("startup.unauthenticated").size(), 0);
    // More than three scaled periods pass, long enough for a watchdog that was still armed to file
    // its report.
    spinFor(std::chrono::milliseconds(80));
    EXPECT_TRUE(reportFiles().isEmpty());
    tracer().mark("device.register.ready");
    EXPECT_TRUE(tracer().lines().last().endsWith("| device.register.ready")) << "steps go on after completion";
}

TEST_F(StartupTracerTest, UploadStartsOnlyWhenReportingIsAllowed)
{
    FakeCrashUploader uploader;
    setCrashReporting(false);
    runTask(tracer().reportFailure("UserSubscriptionService.init failed", "startup_user_subscription_init_failure"));
    spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(uploader.sent.empty());
    EXPECT_EQ(reportFiles().size(), 1) << "the report is written even with reporting off";

    // Passing no value counts as allowed. The next failure then sends its own report and the one
    // held back above, hence two uploads, after which both files are gone.
    setCrashReporting(std::nullopt);
    runTask(tracer().reportFailure("UserSubscriptionService.init failed", "startup_user_subscription_init_failure"));
    ASSERT_TRUE(waitUntil([&] { return uploader.sent.size() == 2; }));
    EXPECT_TRUE(waitUntil([] { return reportFiles().isEmpty(); }));
}
