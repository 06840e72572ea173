/*
 * Exercises the life of a crash report: recording it as a JSON file, limiting and cleaning the
 * folder, and uploading what is pending. Each fixture test gets a temporary application root,
 * fresh service singletons and captured log lines. Most outcomes are read back from the files on
 * disk, the log or the parameters a fake uploader collected. The fakes are not passed to
 * CrashReport; constructing one makes it the service in use, so its scope decides when a device
 * id, tunnel or backend is available. The redaction tests need none of this and call static
 * functions directly.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/AppPaths.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/BuildInfo.h"
#include "foundation/AtomicFile.h"
#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/StartupTracer.h"
#include "CrashTestSupport.h"
#include "FakeCrashServices.h"

namespace {

// One row of the redaction table; name is printed on a mismatch to tell which row failed.
struct RedactionCase {
    const char* name;
    QString input;
    QString expected;
};

class CrashReportTest : public ::testing::Test {
protected:
    // The captured lines are shared by the whole process, so they are cleared here; otherwise
    // logged() could match a line from an earlier test.
    void SetUp() override
    {
        Log::setCapture(true);
        Log::clearCaptured();
    }
    void TearDown() override { Log::setCapture(false); }

    bool logged(const QString& fragment) const
    {
        for (const QString& line : Log::captured())
            if (line.contains(fragment))
                return true;
        return false;
    }

    // The scope is declared after root and so destroyed first: detached work is drained while the
    // temporary folders still exist.
    TempAppRoot root;
    CrashServicesScope scope;
};

}  // namespace

TEST(CrashReportRedaction, TableOfCases)
{
    // Some rows pin down side effects of the patterns. A 13-digit millisecond stamp is masked as a
    // phone number while six digits are kept, a port stays after a masked address, an upper-case
    // drive letter is rewritten to C, and /home becomes /Users. In api_key only the part from
    // "key" onwards is replaced. The truncation mark must pass unchanged because texts are cut
    // before they are redacted.
    const std::vector<RedactionCase> cases = {
        {"email", "mail bob.smith+x@example.co.uk now", "mail <EMAIL> now"},
        {"phone with country code", "call +44 7911123456 today", "call <PHONE> today"},
        {"millisecond stamp", "at 1765000000123 ms", "at <PHONE> ms"},
        {"six digits stay", "code 123456", "code 123456"},
        {"ipv4", "peer 192.168.10.20:443 closed", "peer <IP>:443 closed"},
        {"ipv6", "v6 2001:0db8:85a3:0000:0000:8a2e:0370:7334 end", "v6 <IPv6> end"},
        {"windows user folder", R"(C:\Users\Alice\AppData\Local\x.dll)", R"(C:\Users\<USER>\AppData\Local\x.dll)"},
        {"other drive becomes C", R"(D:\Users\bob\file.txt)", R"(C:\Users\<USER>\file.txt)"},
        {"lower-case drive is not a drive", R"(d:\Users\bob\file.txt)", R"(d:\Users\bob\file.txt)"},
        {"linux home", "/home/alice/.config/vabrix", "/Users/<USER>/.config/vabrix"},
        {"mac users", "open /Users/bob/Library/x", "open /Users/<USER>/Library/x"},
        {"password any case with blanks", "PassWord  =  hunter2 rest", "<REDACTED> rest"},
        {"token with colon", "token:abc123xyz", "<REDACTED>"},
        {"key inside a longer word", "api_key=sk_live_abc", "api_<REDACTED>"},
        {"bearer", "Bearer= eyJhbGciOi", "<REDACTED>"},
        {"uuid", "id de305d54-75b4-431b-adb2-eb6b9e546014 ok", "id <UUID> ok"},
        {"uuid upper case", "DE305D54-75B4-431B-ADB2-EB6B9E546014", "<UUID>"},
        {"truncation mark survives", "abc...[truncated]", "abc...[truncated]"},
        {"ellipsis survives", QString("abc") + QChar(0x2026), QString("abc") + QChar(0x2026)},
        {"plain text unchanged", "nothing to see here", "nothing to see here"},
        {"several in one text", "u=a@b.io ip=10.0.0.1", "u=<EMAIL> ip=<IP>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CrashReport::redact(c.input), c.expected) << c.name;
}

TEST(CrashReportRedaction, TruncationMarks)
{
    // The limit is inclusive and does not count the mark: six characters at limit 6 stay whole,
    // while seven become six plus the 14-character mark.
    EXPECT_EQ(CrashReport::truncate("abcdef", 6), "abcdef");
    EXPECT_EQ(CrashReport::truncate("abcdefg", 6), "abcdef...[truncated]");
    EXPECT_EQ(CrashReport::truncate("", 0), "");
    const QString longText(2100, 'x');
    EXPECT_EQ(StartupTracer::truncateMessage(longText), QString(2048, 'x') + "...[truncated]");
    EXPECT_EQ(StartupTracer::truncateMessage(QString(2048, 'x')), QString(2048, 'x'));
}

TEST_F(CrashReportTest, RecordWritesTheReportFieldsInOrder)
{
    // The device id and the tunnel state are picked up by record() itself, which receives neither
    // as an argument.
    FakeDeviceIdProvider device(QString("dev-1"));
    FakeTunnelState tunnel;
    tunnel.connected = true;
    BreadcrumbRecorder::instance().userAction("connect");

    Json extra = {{"failure_type", "start"}, {"socks_port", 1080}};
    // With no breadcrumb text passed, the report takes the trail held by BreadcrumbRecorder, which
    // is why the user action above shows up in it.
    runTask(CrashReport::instance().record("rust_core_failure", QString("core failed"), "frame 1", std::nullopt, extra));

    const QStringList files = reportFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QFileInfo(files[0]).fileName().startsWith("crash_"));
    EXPECT_TRUE(files[0].endsWith("_0.json"));
    EXPECT_EQ(QFileInfo(files[0]).absolutePath(), QDir(AppPaths::documentsDir()).filePath("crash_logs"));

    const Json r = onlyReport();
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it)
        keys.push_back(it.key());
    // This order is not alphabetical, so the check also depends on Json keeping keys in insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"crash_type", "stack_trace", "error_message", "app_version",
                                              "build_number", "build_commit", "core_hash", "platform", "os_version",
                                              "device_id", "timestamp", "tunnel_connected", "breadcrumbs", "extra"}));
    EXPECT_EQ(r["crash_type"], "rust_core_failure");
    EXPECT_EQ(r["error_message"], "core failed");
    EXPECT_EQ(r["app_version"], "1.3.13");
    EXPECT_EQ(r["build_number"], "261");
    EXPECT_EQ(r["platform"], "windows");
    EXPECT_EQ(r["device_id"], "dev-1");
    EXPECT_EQ(r["tunnel_connected"], true);
    EXPECT_TRUE(r["timestamp"].is_number_integer());
    // The stored stamp is in whole seconds, not milliseconds; the five-second tolerance covers the
    // time between recording and this check.
    EXPECT_NEAR(double(r["timestamp"].get<long long>()), double(Clock::nowMs() / 1000), 5.0);
    EXPECT_TRUE(QString::fromStdString(r["breadcrumbs"].get<std::string>()).endsWith("[user_action] connect\n"));
    EXPECT_EQ(r["extra"], extra);
    EXPECT_TRUE(logged("[CrashReport] Crash recorded: rust_core_failure -> " + files[0]));
}

TEST_F(CrashReportTest, AbsentPartsAreLeftOutOrNull)
{
    // No device manager, no tunnel facade, no breadcrumbs, no error message.
    runTask(CrashReport::instance().record("platform_error", std::nullopt, ""));
    const Json r = onlyReport();
    // onlyReport() gives a null value unless exactly one report exists, so the test stops here
    // before looking up keys in it.
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r["error_message"].is_null());
    // The absent parts are stored differently: a missing error message is null, a missing device
    // id is an empty string, and the three keys below are left out entirely.
    EXPECT_EQ(r["device_id"], "");
    EXPECT_FALSE(r.contains("tunnel_connected"));
    EXPECT_FALSE(r.contains("breadcrumbs"));
    EXPECT_FALSE(r.contains("extra"));
}

TEST_F(CrashReportTest, LongTextsAreCutThenRedactedAndLargeExtraIsDropped)
{
    const QString stack = "mail a@b.io " + QString(5000, 'x');
    const QString message(3000, 'm');
    // The wrapping {"k":""} takes 8 characters, so 1017 more make 1025, one above what is kept;
    // the later 1016 make 1024, which still fits.
    Json bigExtra = {{"k", std::string(1017, 'x')}};  // {"k":"…"} is 1025 characters
    ASSERT_EQ(json::toText(bigExtra).size(), 1025);
    runTask(CrashReport::instance().record("t", message, stack, QString("crumbs"), bigExtra));

    const Json r = onlyReport();
    const QString storedStack = QString::fromStdString(r["stack_trace"].get<std::string>());
    // Cutting comes before redaction. The first 4096 characters hold the 12-character mail prefix
    // and 4084 x; the mask is one character longer than the address, so 4097 characters precede
    // the mark. Redacting first would leave one x fewer.
    EXPECT_EQ(storedStack, CrashReport::redact(stack.left(4096)) + "...[truncated]");
    EXPECT_TRUE(storedStack.startsWith("mail <EMAIL> "));
    EXPECT_EQ(QString::fromStdString(r["error_message"].get<std::string>()), QString(2048, 'm') + "...[truncated]");
    EXPECT_FALSE(r.contains("extra"));

    ServiceSlot<CrashReport>::reset();
    // The first report has to go because onlyReport() accepts a single file; the next record()
    // must then create the folder again.
    QDir(CrashReport::instance().crashDirNow()).removeRecursively();
    Json fitting = {{"k", std::string(1016, 'x')}};
    runTask(CrashReport::instance().record("t", message, stack, QString("crumbs"), fitting));
    EXPECT_EQ(onlyReport()["extra"], fitting);
}

TEST_F(CrashReportTest, BreadcrumbsAndStepTrailAreRedactedBeforeTheyAreStored)
{
    // The two reports cover both sources of a trail: this one comes from the recorder, the second
    // is passed in as an argument.
    BreadcrumbRecorder::instance().state("login as alice@example.com token=SECRET123abc");
    runTask(CrashReport::instance().record("platform_error", QString("boom"), ""));
    runTask(CrashReport::instance().record("startup_timeout", QString("late"), "",
                                           QString("00012 ms | auth.start | password: hunter2 from 10.1.2.3")));

    QStringList texts;
    for (const QString& path : reportFiles()) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        texts << QString::fromUtf8(f.readAll());
    }
    // Two reports filed back to back must get different file names, or the second would overwrite
    // the first.
    ASSERT_EQ(texts.size(), 2);
    // The raw file text is searched instead of single fields, so a secret left in any field of
    // either report is noticed.
    const QString all = texts.join('\n');
    EXPECT_FALSE(all.contains("SECRET123abc"));
    EXPECT_FALSE(all.contains("hunter2"));
    EXPECT_FALSE(all.contains("alice@example.com"));
    EXPECT_FALSE(all.contains("10.1.2.3"));
    EXPECT_TRUE(all.contains("login as <EMAIL> <REDACTED>"));
    EXPECT_TRUE(all.contains("00012 ms | auth.start | <REDACTED> from <IP>"));
}

TEST_F(CrashReportTest, TheTenReportLimitHoldsAfterTheWrite)
{
    const QString dir = CrashReport::instance().crashDirNow();
    // The placeholder completes a 13-digit stamp, giving names from crash_1700000000010 to
    // crash_1700000000021, twelve files in all.
    for (int i = 10; i < 22; ++i)
        writeFile(dir + QString("/crash_17000000000%1_0.json").arg(i), "{}");
    ASSERT_EQ(reportFiles().size(), 12);

    runTask(CrashReport::instance().record("platform_error", QString("x"), ""));

    QStringList files = reportFiles();
    // Stamps of equal length sort by name as they do by time, so the report just written, stamped
    // by the real clock, is last.
    files.sort();
    EXPECT_EQ(files.size(), CrashReport::kMaxReports);
    // Twelve files plus the new one make thirteen; with a limit of ten the three oldest, 10 to 12,
    // are removed and 13 is the first to stay.
    for (int i = 10; i <= 12; ++i)
        EXPECT_FALSE(files.contains(dir + QString("/crash_17000000000%1_0.json").arg(i))) << i;
    EXPECT_TRUE(files.contains(dir + "/crash_1700000000013_0.json"));
    EXPECT_EQ(readJsonFile(files.last()).value_or(Json())["crash_type"], "platform_error");
}

TEST_F(CrashReportTest, TheNewReportSurvivesTheLimitEvenWhenItsNameSortsFirst)
{
    // The clock is set before all the stamps below, so the new report has the smallest name and
    // would be the first to go if pruning went by name alone.
    FakeClock clock(1'600'000'000'000LL);
    const QString dir = CrashReport::instance().crashDirNow();
    for (int i = 10; i < 20; ++i)
        writeFile(dir + QString("/crash_17000000000%1_0.json").arg(i), "{}");

    runTask(CrashReport::instance().record("platform_error", QString("x"), ""));

    const QStringList files = reportFiles();
    EXPECT_EQ(files.size(), CrashReport::kMaxReports);
    // Ten files plus this one exceed the limit by one, and the file removed must be one of the
    // older ten.
    EXPECT_TRUE(files.contains(dir + "/crash_1600000000000_0.json"));
}

TEST_F(CrashReportTest, CleanupRemovesOnlyOldMatchingFilesInBothFolders)
{
    FakeClock clock(1'765'000'000'000LL);
    const qint64 day = 24LL * 3600 * 1000;
    // Eight and six days lie on either side of the age limit. The age comes from the modification
    // time given to writeFile(), not from the name: crash_2 carries a tiny stamp and still
    // survives.
    const qint64 old = clock.ms() - 8 * day;
    const qint64 fresh = clock.ms() - 6 * day;
    const QString crash = CrashReport::instance().crashDirNow();
    const QString native = CrashReport::instance().nativeCrashDirNow();
    EXPECT_EQ(native, AppPaths::supportDir() + "/ozm_crash");

    writeFile(crash + "/crash_1_0.json", "{}", old);
    writeFile(crash + "/crash_2_0.json", "{}", fresh);
    // Old files that must stay show that a name has to match as well: this one in the report
    // folder, and the .TXT and other.txt files in the native one.
    writeFile(crash + "/notes.txt", "x", old);
    writeFile(native + "/rust-panic-1.txt", "x", old);
    writeFile(native + "/signal-crash-2.enc", "x", old);
    writeFile(native + "/signal-crash-3.enc", "x", fresh);
    writeFile(native + "/rust-panic-4.TXT", "x", old);
    writeFile(native + "/other.txt", "x", old);

    runTask(CrashReport::instance().cleanupOld());

    EXPECT_FALSE(QFile::exists(crash + "/crash_1_0.json"));
    EXPECT_TRUE(QFile::exists(crash + "/crash_2_0.json"));
    EXPECT_TRUE(QFile::exists(crash + "/notes.txt"));
    EXPECT_FALSE(QFile::exists(native + "/rust-panic-1.txt"));
    EXPECT_FALSE(QFile::exists(native + "/signal-crash-2.enc"));
    EXPECT_TRUE(QFile::exists(native + "/signal-crash-3.enc"));
    EXPECT_TRUE(QFile::exists(native + "/rust-panic-4.TXT"));
    EXPECT_TRUE(QFile::exists(native + "/other.txt"));
    EXPECT_TRUE(logged("[CrashReport] Cleaned up old Brenn report: " + crash + "/crash_1_0.json"));
    EXPECT_TRUE(logged("[CrashReport] Cleaned up old Rust dump: " + native + "/rust-panic-1.txt"));
}

TEST_F(CrashReportTest, UpkeepCleansUpEvenWhenReportingIsOffButSendsNothing)
{
    FakeClock clock(1'765'000'000'000LL);
    FakeCrashUploader uploader;
    // Switching reporting off must stop the upload but not the cleanup, so one report is past the
    // age limit and the other is a second old.
    setCrashReporting(false);
    ASSERT_FALSE(CrashReport::reportingAllowed());
    const QString crash = CrashReport::instance().crashDirNow();
    writeFile(crash + "/crash_1_0.json", R"({"crash_type":"a"})", clock.ms() - 8LL * 24 * 3600 * 1000);
    writeFile(crash + "/crash_2_0.json", R"({"crash_type":"b"})", clock.ms() - 1000);

    runTask(CrashReport::instance().upkeep());

    EXPECT_FALSE(QFile::exists(crash + "/crash_1_0.json"));
    EXPECT_TRUE(QFile::exists(crash + "/crash_2_0.json"));
    EXPECT_TRUE(uploader.sent.empty());

    setCrashReporting(true);
    // The same kept report is sent once reporting is allowed again, which shows that the earlier
    // run held it back and did not discard it.
    runTask(CrashReport::instance().upkeep());
    EXPECT_EQ(uploader.sent.size(), 1u);
    EXPECT_TRUE(reportFiles().isEmpty());
}

TEST_F(CrashReportTest, SuccessfulUploadSendsTheParametersAndDeletesTheReport)
{
    FakeDeviceIdProvider device(QString("dev-at-write"));
    FakeTunnelState tunnel;
    tunnel.connected = false;
    runTask(CrashReport::instance().record("platform_error", QString("boom"), "trace", QString("crumbs"),
                                           Json{{"a", 1}}));
    // Changing the id between recording and upload shows which one is sent: the current id, not
    // the one stored in the report.
    device.id = "dev-at-upload";
    FakeCrashUploader uploader;

    runTask(CrashReport::instance().uploadPending());

    ASSERT_EQ(uploader.sent.size(), 1u);
    const Json& p = uploader.sent[0];
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it)
        keys.push_back(it.key());
    // The upload has its own key names: error_message goes out as logs and platform as os_type,
    // while the recorded extra is not sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "crash_type", "app_version", "build_number", "build_commit",
                                              "core_hash", "os_type", "os_version", "stack_trace", "logs",
                                              "breadcrumbs", "tunnel_connected", "timestamp"}));
    EXPECT_EQ(p["device_id"], "dev-at-upload");
    EXPECT_EQ(p["crash_type"], "platform_error");
    EXPECT_EQ(p["os_type"], "windows");
    EXPECT_EQ(p["logs"], "boom");
    EXPECT_EQ(p["stack_trace"], "trace");
    EXPECT_EQ(p["breadcrumbs"], "crumbs");
    EXPECT_EQ(p["tunnel_connected"], false);
    EXPECT_TRUE(reportFiles().isEmpty());
    EXPECT_TRUE(logged("[CrashReport] Report uploaded and deleted: "));
}

TEST_F(CrashReportTest, UploadParametersFallBackToDefaults)
{
    // The input holds a single null field, so the values below are defaults; the null message
    // itself becomes an empty logs text.
    const Json p = CrashReport::uploadParams(Json{{"error_message", nullptr}});
    EXPECT_EQ(p["crash_type"], "unknown");
    EXPECT_EQ(p["app_version"], "1.3.13");
    EXPECT_EQ(p["build_number"], "261");
    EXPECT_EQ(p["build_commit"], json::utf8(BuildInfo::buildCommit()));
    EXPECT_EQ(p["os_type"], "windows");
    EXPECT_EQ(p["logs"], "");
    EXPECT_EQ(p["stack_trace"], "");
    // An unknown tunnel state stays null and is not reported as false, which would claim that the
    // tunnel was down.
    EXPECT_TRUE(p["tunnel_connected"].is_null());
    EXPECT_TRUE(p["timestamp"].is_number_integer());
    EXPECT_FALSE(p.contains("extra"));
}

TEST_F(CrashReportTest, FailedUploadKeepsTheReportForTheNextRun)
{
    runTask(CrashReport::instance().record("platform_error", QString("boom"), ""));
    {
        // The inner block limits the life of the failing uploader; after it ends no backend client
        // is installed.
        FakeCrashUploader uploader;
        uploader.fail = true;
        runTask(CrashReport::instance().uploadPending());
        // The fake notes the attempt even though it fails, so this proves that the upload was
        // tried and not skipped.
        EXPECT_EQ(uploader.sent.size(), 1u);
        EXPECT_EQ(reportFiles().size(), 1);
        EXPECT_TRUE(logged("[CrashReport] Upload failed: EncryptedHttpException(5000): backend refused"));
    }
    // No backend client installed at all: nothing is lost either.
    EXPECT_FALSE(runTask(CrashReport::instance().uploadOne(Json::object())));
    runTask(CrashReport::instance().uploadPending());
    EXPECT_EQ(reportFiles().size(), 1);

    // The report that outlived both failed runs is sent and deleted as soon as a working client
    // exists.
    FakeCrashUploader working;
    runTask(CrashReport::instance().uploadPending());
    EXPECT_TRUE(reportFiles().isEmpty());
}

TEST_F(CrashReportTest, AnUndecodableReportIsSkippedAndTheOthersAreSent)
{
    const QString dir = CrashReport::instance().crashDirNow();
    // The broken file comes first by name, so the valid one is sent only if the loop carries on
    // after a decoding error.
    writeFile(dir + "/crash_1_0.json", "not json");
    writeFile(dir + "/crash_2_0.json", R"({"crash_type":"b"})");
    FakeCrashUploader uploader;

    runTask(CrashReport::instance().uploadPending());

    EXPECT_EQ(uploader.sent.size(), 1u);
    // An unreadable report is kept on disk, not deleted; it is left for the age and count limits
    // to remove.
    EXPECT_TRUE(QFile::exists(dir + "/crash_1_0.json"));
    EXPECT_FALSE(QFile::exists(dir + "/crash_2_0.json"));
    EXPECT_TRUE(logged("[CrashReport] Failed to upload report " + dir + "/crash_1_0.json: "));
}

TEST_F(CrashReportTest, NothingPendingIsLogged)
{
    runTask(CrashReport::instance().uploadPending());
    EXPECT_TRUE(logged("[CrashReport] No pending reports"));
}

TEST_F(CrashReportTest, SlowTunnelCheckCountsAsNotConnected)
{
    Timing::setScale(0.01);  // the 500 ms limit becomes 5 ms
    FakeTunnelState tunnel;
    tunnel.connected = true;
    // The answer would be true but takes far longer than the 5 ms limit, so a stored false can
    // only come from the timeout.
    tunnel.delay = std::chrono::milliseconds(300);

    runTask(CrashReport::instance().record("platform_error", QString("x"), ""));
    EXPECT_EQ(onlyReport()["tunnel_connected"], false);
    spinFor(std::chrono::milliseconds(350));  // let the late answer arrive before the fake goes
}

TEST_F(CrashReportTest, FailingTunnelCheckLeavesTheKeyOut)
{
    FakeTunnelState tunnel;
    tunnel.fail = true;
    runTask(CrashReport::instance().record("platform_error", QString("x"), ""));
    const Json r = onlyReport();
    ASSERT_TRUE(r.is_object());
    // A check that fails is treated differently from one that is too slow: the key is left out,
    // where the timeout stores false.
    EXPECT_FALSE(r.contains("tunnel_connected"));
    EXPECT_TRUE(logged("[CrashReport] Failed to check tunnel status: Bad state: engine not ready"));
}

TEST_F(CrashReportTest, AnUnwritableFolderIsLoggedNotRaised)
{
    const QString dir = CrashReport::instance().crashDirNow();
    // An ordinary file takes the place of the folder, so neither the folder nor a report inside it
    // can be created. record() must still finish without throwing, since runTask() is called with
    // nothing to catch an exception.
    QDir(dir).removeRecursively();
    writeFile(dir, "a file where the folder should be");

    runTask(CrashReport::instance().record("platform_error", QString("x"), ""));
    EXPECT_TRUE(logged("[CrashReport] Failed to record crash: "));
}

TEST_F(CrashReportTest, UpkeepRemovesTheLeftoversOfKilledWritesInBothFoldersButNotARunningOne)
{
    FakeClock clock(1'765'000'000'000LL);
    const QString crash = CrashReport::instance().crashDirNow();
    const QString native = CrashReport::instance().nativeCrashDirNow();
    // The suffix of a temporary file is its start time in microseconds, written in hexadecimal.
    // Subtracting 120,000,000 makes it two minutes old, which counts as abandoned, while the
    // current stamp below counts as a write in progress.
    const QString stale = QString::number(quint64(Clock::nowUs()) - 120'000'000, 16);
    const QString running = QString::number(quint64(Clock::nowUs()), 16);
    // All four files get the current modification time, so the rule for old reports cannot remove
    // them and the stamp in the name alone decides.
    writeFile(crash + "/crash_1_0.json.tmp." + stale, "{", clock.ms());
    writeFile(crash + "/crash_2_0.json.tmp." + running, "{", clock.ms());
    writeFile(native + "/signal-crash-2.enc.tmp." + stale, "x", clock.ms());
    writeFile(crash + "/notes.txt.tmp." + stale, "x", clock.ms());

    runTask(CrashReport::instance().upkeep());

    EXPECT_FALSE(QFile::exists(crash + "/crash_1_0.json.tmp." + stale));
    EXPECT_TRUE(QFile::exists(crash + "/crash_2_0.json.tmp." + running));
    EXPECT_FALSE(QFile::exists(native + "/signal-crash-2.enc.tmp." + stale));
    EXPECT_TRUE(QFile::exists(crash + "/notes.txt.tmp." + stale)) << "not a file the crash reports write";
    EXPECT_TRUE(logged("[CrashReport] removed the leftover of an unfinished save: " + crash + "/crash_1_0.json.tmp." + stale));
}
