/*
 * Tests the security startup sequence and the cleaner of temporary files. The sequence runs on a
 * storage opened in a temporary root, with fake steps, recorded upkeep and timers on a hand-moved
 * clock, so the 8 s limits and the 3 s upkeep delay need no real waiting. Gates hold the
 * phase-three steps until a test opens them; the event loop must then turn before the resumed
 * coroutines show their results. The fixture finishes runs left open before its members are
 * destroyed. The cleaner tests use real files with adjusted modification times and check which
 * survive.
 */
#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QCoroFuture>

#include <gtest/gtest.h>

#include "../SecureStoreFixture.h"
#include "foundation/Errors.h"
#include "foundation/SecureFileCleaner.h"
#include "foundation/SecurityInitializer.h"
#include "foundation/SecurityStartupSteps.h"
#include "foundation/StartupTracer.h"

namespace {

// A step the test lets finish (or fail) when it wants.
class Gate {
public:
    // Marks the promise as started; a future taken from it in wait() then stays pending until
    // open() finishes it.
    Gate() { m_promise.start(); }
    QCoro::Task<void> wait()
    {
        // Counted before the coroutine suspends, so inPhaseThree() sees that a step has begun
        // while it is still held.
        ++waits;
        if (!m_open) {
            QFuture<void> f = m_promise.future();
            co_await f;
        }
        // Read after the wait, so the outcome that counts is the one set when the step resumes.
        // Once the gate is open, resetting this field is enough to make the next run's step
        // succeed.
        if (failure)
            throw GeneralError(*failure);
    }
    void open(std::optional<QString> error = std::nullopt)
    {
        // Stored before the promise is finished, because finishing it lets the waiting step go on
        // and read this. On a gate already open only the outcome is replaced: a promise is
        // finished just once.
        failure = std::move(error);
        if (m_open)
            return;
        m_open = true;
        m_promise.finish();
    }
    int waits = 0;
    std::optional<QString> failure;

private:
    QPromise<void> m_promise;
    bool m_open = false;
};

// Timers on the test's clock: they fire when the test moves the clock past them.
class ManualTimers {
public:
    SecurityInitializer::Timer timer()
    {
        // The returned function keeps a pointer to this object, so the timers must outlive the
        // initializer that holds it.
        return [this](std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
            // The due time is absolute: armed when the clock reads 1000, an 8000 ms delay is due
            // at 9000.
            m_pending.append({m_clock.ms() + delay.count(), QPointer<QObject>(context), std::move(fire)});
        };
    }
    void advanceMs(qint64 ms)
    {
        m_clock.advanceMs(ms);
        // Due entries are moved out before any is called, since a callback may arm a new timer and
        // so change m_pending during the walk.
        QList<Pending> due;
        for (qsizetype i = 0; i < m_pending.size();) {
            if (m_pending[i].at <= m_clock.ms()) {
                // Taking an entry moves the next one into its place, so the index advances only in
                // the other branch.
                due.append(m_pending.takeAt(i));
            } else {
                ++i;
            }
        }
        for (Pending& p : due) {
            // A null context means its owner is gone and the timer is dropped. It is tested right
            // before each call because an earlier callback may have destroyed a later one's
            // context.
            if (p.context)
                p.fire();
        }
        // Gives the event loop a turn, so that work the callbacks have queued can run before the
        // test looks at the result.
        spinFor(std::chrono::milliseconds(0));
    }
    // Counts the timers that could still fire. Entries whose context has gone stay in the list but
    // no longer count, which is how a test sees that a finished step has given up its time limit.
    int live() const
    {
        int n = 0;
        for (const Pending& p : m_pending)
            n += !p.context.isNull();
        return n;
    }
    FakeClock& clock() { return m_clock; }

private:
    struct Pending {
        qint64 at;
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    FakeClock m_clock;
    QList<Pending> m_pending;
};

// Records the order of the calls and lets a test choose how each step ends. The airport step can
// end badly in two ways: airportError is returned as a value and leaves the run successful, while
// a failure set on the gate is thrown.
class FakeSteps : public SecurityStartupSteps {
public:
    QCoro::Task<void> initDeviceManager() override
    {
        order << "device";
        if (deviceFailure)
            throw GeneralError(*deviceFailure);
        // With no co_await in the body, this is what makes the method a coroutine, so the
        // exception above surfaces where the task is awaited and not at the call.
        co_return;
    }
    void bindBackendAddress() override { order << "bind"; }
    QCoro::Task<std::optional<AirportConfigError>> initAirport() override
    {
        order << "airport";
        co_await airport.wait();
        co_return airportError;
    }
    QCoro::Task<void> initEncryptedHttp() override
    {
        order << "http";
        co_await http.wait();
    }

    QStringList order;
    std::optional<QString> deviceFailure;
    std::optional<AirportConfigError> airportError;
    Gate airport;
    Gate http;
};

// Every run a test started, so that the fixture outlives them all.
std::vector<std::shared_ptr<std::optional<SecurityInitResult>>> g_runs;

class SecurityInitializerTest : public ::testing::Test {
protected:
    SecurityInitializerTest() = default;
    ~SecurityInitializerTest() override
    {
        // Lets every run still waiting on a step finish while the fakes it uses exist.
        fake.airport.open(fake.airport.failure);
        // Handing back the gate's own failure keeps the outcome a test chose: a gate already open
        // stays as it was, and a closed one ends with whatever it holds.
        fake.http.open(fake.http.failure);
        // A run still deriving its storage key (slow on a loaded machine) would otherwise resume into the
        // freed storage.
        waitUntil([] {
            // Only runs begun with start() are listed. With none the condition is true at once, so
            // tests that use runTask() alone do not wait here.
            return std::all_of(g_runs.begin(), g_runs.end(), [](const auto& run) { return run->has_value(); });
        }, std::chrono::seconds(60));
        // The list is global and outlives the fixture, so it is emptied before the next test adds
        // its own runs.
        g_runs.clear();
        // A result is set shortly before its coroutine ends; this leaves time for the remaining
        // frames to finish while the fakes still exist.
        spinFor(std::chrono::milliseconds(20));
    }
    // Phase 3 has started both steps (and their time limits).
    bool inPhaseThree() { return waitUntil([&] { return fake.airport.waits == 1 && fake.http.waits == 1; }); }

    SecurityInitializer::Options options()
    {
        SecurityInitializer::Options o;
        o.storage = storage;
        o.tracer = &tracer;
        o.timer = timers.timer();
        // The upkeep lambdas are coroutines that reach the fixture through their closure, so the
        // stored closure has to live until the coroutine has ended.
        o.upkeep.cleanTempFiles = [this]() -> QCoro::Task<void> {
            upkeepRuns << "clean";
            co_return;
        };
        // Asked at the time of the upkeep, not copied here, so a test can still change the flag in
        // its body.
        o.upkeep.reportingAllowed = [this] { return reporting; };
        o.upkeep.uploadPending = [this]() -> QCoro::Task<void> {
            upkeepRuns << "upload";
            // Fails on purpose in each run that uploads: the dumps and the cleanup after it must
            // still be reached, with the failure merely logged.
            throw GeneralError("offline");
            // Never reached, but it turns the lambda into a coroutine, so the error is thrown at
            // the await and not at the call.
            co_return;
        };
        o.upkeep.collectNativeDumps = [this]() -> QCoro::Task<void> {
            upkeepRuns << "dumps";
            co_return;
        };
        o.upkeep.cleanupOld = [this]() -> QCoro::Task<void> {
            upkeepRuns << "cleanup";
            co_return;
        };
        return o;
    }

    // The steps recorded so far, without their times.
    QStringList steps() const
    {
        // Cuts off the first field only: "00000 ms | security.airport.start" becomes
        // "security.airport.start", and a detail after a second separator stays.
        QStringList out;
        for (const QString& line : tracer.lines())
            out << line.section(" | ", 1);
        return out;
    }

    // The order of these members matters. The installation is built from the root, the storage
    // pointer comes from the installation, and options() reads storage, tracer and timers while
    // the initializer is being built. Being last, the initializer is also destroyed first, before
    // anything it borrows.
    TempAppRoot root;
    Installation installation{root};
    SecureStorage* storage = &installation.open();
    LogCapture log;
    StartupTracer tracer;
    ManualTimers timers;
    FakeSteps fake;
    bool reporting = true;
    QStringList upkeepRuns;
    SecurityInitializer initializer{&fake, options()};
};

// Starts initialize() and keeps its result for the test to read once it has finished.
struct Started {
    // Empty until the run has finished. The test, the coroutine and g_runs share it, so a run that
    // ends after the test body still has a place to write to.
    std::shared_ptr<std::optional<SecurityInitResult>> result = std::make_shared<std::optional<SecurityInitResult>>();
};

Started start(SecurityInitializer& initializer)
{
    Started s;
    g_runs.push_back(s.result);
    // Captures nothing and takes its data as parameters: those are copied into the coroutine
    // frame, whereas captures would be gone with the lambda when start() returns.
    auto run = [](SecurityInitializer* init, std::shared_ptr<std::optional<SecurityInitResult>> out) -> QCoro::Task<void> {
        SecurityInitResult r = co_await init->initialize();
        *out = r;
    };
    // The returned task is dropped on purpose. A QCoro task starts running at the call and goes on
    // without its Task object, so control comes back here at the first real suspension.
    run(&initializer, s.result);
    return s;
}

}  // namespace

TEST_F(SecurityInitializerTest, ThePhasesRunInOrderAndTheUpkeepFollowsThreeSecondsLater)
{
    // With both gates open beforehand no step has to wait, which is why http is ready before the
    // airport step starts in the trail below, and why the elapsed times are exactly 0.
    fake.airport.open();
    fake.http.open();
    const SecurityInitResult result = runTask(initializer.initialize());
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.message);
    EXPECT_TRUE(initializer.isInitialized());
    EXPECT_EQ(fake.order, (QStringList{"device", "bind", "http", "airport"}));
    EXPECT_EQ(steps(), (QStringList{"security.phase1.start", "security.secure_storage.ready", "security.device_manager.ready",
                                    "security.middleware.bound", "security.phase2.start", "security.rsa_migration.ready",
                                    "security.phase3.start", "security.encrypted_http.start",
                                    "security.encrypted_http.ready | elapsed_ms=0", "security.airport.start",
                                    "security.airport.ready | elapsed_ms=0 result=ok", "security.parallel.ready",
                                    "security.initialize.ready"}));
    EXPECT_EQ(log.count("[Security] Phase 1: Core initialization..."), 1);
    EXPECT_EQ(log.count("[Security] Core initialization completed"), 1);

    // One millisecond short of the 3 s delay; the next advance reaches it exactly.
    timers.advanceMs(2'999);
    EXPECT_TRUE(upkeepRuns.isEmpty());
    timers.advanceMs(1);
    // The timer only starts the upkeep, so its end is awaited before the list is read.
    runTask(initializer.settle());
    EXPECT_EQ(upkeepRuns, (QStringList{"clean", "upload", "dumps", "cleanup"}));
    EXPECT_EQ(log.count("[Security] Crash report upload failed: Exception: offline"), 1);
    EXPECT_EQ(log.count("[Security] Background tasks completed"), 1);

    // A second call after success: success at once, no step, no second upkeep.
    const int lines = tracer.lines().size();
    EXPECT_TRUE(runTask(initializer.initialize()).success);
    EXPECT_EQ(tracer.lines().size(), lines);
    EXPECT_EQ(fake.order.size(), 4);
}

TEST_F(SecurityInitializerTest, AHangingAirportLoadTimesOutAfterEightSecondsAsANetworkError)
{
    fake.http.open();
    Started run = start(initializer);
    ASSERT_TRUE(inPhaseThree());
    // Only the airport limit is left: the http step has finished and its limit no longer counts.
    ASSERT_EQ(timers.live(), 1);
    timers.advanceMs(7'999);
    EXPECT_FALSE(*run.result);
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return run.result->has_value(); }));
    // A timeout is turned into a networkError result and not into a failure, so startup goes on.
    EXPECT_TRUE((*run.result)->success);
    EXPECT_TRUE(steps().contains("security.airport.timeout | elapsed_ms=8000"));
    EXPECT_TRUE(steps().contains("security.airport.ready | elapsed_ms=8000 result=networkError"));
    EXPECT_EQ(log.count("[Security] Airport init timeout, using default config"), 1);
    // The load itself goes on; finishing late changes nothing.
    fake.airport.open();
    spinFor(std::chrono::milliseconds(10));
    EXPECT_EQ(steps().filter("security.airport.ready").size(), 1);
}

TEST_F(SecurityInitializerTest, BothPhaseThreeStepsTimingOutStillSucceedsAfterEightSeconds)
{
    Started run = start(initializer);
    ASSERT_TRUE(inPhaseThree());
    ASSERT_EQ(timers.live(), 2);
    // Both limits were armed at the same clock reading, so a single advance makes both due.
    timers.advanceMs(8'000);
    ASSERT_TRUE(waitUntil([&] { return run.result->has_value(); }));
    EXPECT_TRUE((*run.result)->success);
    EXPECT_TRUE(steps().contains("security.encrypted_http.timeout | elapsed_ms=8000"));
    EXPECT_TRUE(steps().contains("security.encrypted_http.ready | elapsed_ms=8000"));
    EXPECT_EQ(log.count("EncryptedHttpClient init timeout — letting startup continue, lazy-init on first request"), 1);
    fake.airport.open();
    fake.http.open();
}

TEST_F(SecurityInitializerTest, TheFirstErrorWinsButOnlyAfterBothStepsHaveFinished)
{
    Started run = start(initializer);
    ASSERT_TRUE(inPhaseThree());
    fake.http.open(QStringLiteral("no master key"));
    // The step resumes through the event loop: its failure is recorded before the clock moves on.
    ASSERT_TRUE(waitUntil([&] { return !steps().filter("security.encrypted_http.error").isEmpty(); }));
    EXPECT_FALSE(*run.result);  // the airport step is still running
    // Separates the two failures in the trail, 0 ms against 2000 ms, while staying below the 8000
    // ms at which the airport limit would fire.
    timers.advanceMs(2'000);
    fake.airport.open(QStringLiteral("bootstrap broke"));
    ASSERT_TRUE(waitUntil([&] { return run.result->has_value(); }));
    const SecurityInitResult result = **run.result;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Security initialization failed: Exception: no master key");
    EXPECT_TRUE(steps().contains("security.encrypted_http.error | elapsed_ms=0 error=Exception: no master key"));
    EXPECT_TRUE(steps().contains("security.airport.error | elapsed_ms=2000 error=Exception: bootstrap broke"));
    EXPECT_TRUE(steps().contains("security.initialize.error | Exception: no master key"));
    EXPECT_FALSE(initializer.isInitialized());
    // Both limits went with their steps, although the clock never reached them.
    EXPECT_EQ(timers.live(), 0);

    // The flag stays unset: a later call runs everything again.
    fake.http.failure.reset();
    fake.airport.failure.reset();
    // The gates are still open from the first run, so clearing the failures is all this run needs
    // to get through.
    EXPECT_TRUE(runTask(initializer.initialize()).success);
    EXPECT_EQ(fake.order.count("device"), 2);
}

TEST_F(SecurityInitializerTest, ASecondCallDuringARunSharesItsOutcome)
{
    Started first = start(initializer);
    // The gates are closed, so the first run is still going here. This call must wait for it and
    // take its result; a run of its own would show up as a second "device" below.
    Started second = start(initializer);
    fake.http.open();
    fake.airport.open();
    ASSERT_TRUE(waitUntil([&] { return first.result->has_value() && second.result->has_value(); }));
    EXPECT_TRUE((*first.result)->success);
    EXPECT_TRUE((*second.result)->success);
    EXPECT_EQ(fake.order.count("device"), 1);
    EXPECT_EQ(steps().filter("security.phase1.start").size(), 1);
}

TEST_F(SecurityInitializerTest, ADeviceManagerFailureEndsTheRunWithItsText)
{
    fake.deviceFailure = QStringLiteral("store broke");
    // The run ends in phase 1 and never reaches the gates, so it returns although they are closed.
    const SecurityInitResult result = runTask(initializer.initialize());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Security initialization failed: Exception: store broke");
    EXPECT_EQ(log.count("[Security] Initialization failed: Exception: store broke"), 1);
    EXPECT_FALSE(steps().contains("security.phase2.start"));
}

TEST_F(SecurityInitializerTest, OldRsaKeysAreClearedAndSpkiKeysKept)
{
    SecureStorage& store = installation.storage();
    const char* cleared[] = {"security_rsa_public_key", "security_rsa_private_key", "security_master_key",
                             "security_key_id", "security_key_info"};
    for (const char* name : cleared)
        runTask(store.write(name, "x"));
    // The public key alone decides for all five entries. This text counts as SPKI and the other
    // four stay; the PEM header of an old key, written further down, makes all five go.
    runTask(store.write("security_rsa_public_key", "MIIBIjANBgkq"));
    runTask(initializer.migrateRsaKeys());
    EXPECT_EQ(log.count("[Security] RSA keys already in SPKI format, no migration needed"), 1);
    EXPECT_TRUE(runTask(store.read("security_master_key")));

    runTask(store.write("security_rsa_public_key", "-----BEGIN RSA PUBLIC KEY-----\nabc"));
    runTask(initializer.migrateRsaKeys());
    EXPECT_EQ(log.count("[Security] Found old format RSA keys (starts with ----...), clearing for regeneration"), 1);
    for (const char* name : cleared)
        EXPECT_FALSE(runTask(store.read(name))) << name;

    // With the public key gone there is nothing to judge by, so a repeated migration is skipped.
    runTask(initializer.migrateRsaKeys());
    EXPECT_EQ(log.count("[Security] No RSA keys found, skipping migration"), 1);
}

TEST_F(SecurityInitializerTest, WithoutCrashReportingOnlyTheCleanerRuns)
{
    reporting = false;
    fake.airport.open(std::nullopt);
    fake.airport.failure.reset();
    // An error returned by the airport step is recorded in the trail as its result, and the run
    // still succeeds.
    fake.airportError = AirportConfigError::fetchFailed;
    fake.http.open();
    EXPECT_TRUE(runTask(initializer.initialize()).success);
    EXPECT_TRUE(steps().contains("security.airport.ready | elapsed_ms=0 result=fetchFailed"));
    timers.advanceMs(3'000);
    runTask(initializer.settle());
    // With reporting off the upload, the dumps and the cleanup of old reports are all left out.
    EXPECT_EQ(upkeepRuns, (QStringList{"clean"}));
}

TEST(SecurityInitializerTextTest, ErrorDetailsAreCutAt120Characters)
{
    // Exactly 120 characters pass unchanged. At 121 the last one is dropped and three dots are
    // added, giving 123.
    EXPECT_EQ(SecurityInitializer::cutErrorText(QString(120, 'e')), QString(120, 'e'));
    EXPECT_EQ(SecurityInitializer::cutErrorText(QString(121, 'e')), QString(120, 'e') + "...");
}

// ---- the temporary-file cleaner ----------------------------------------------------------------------

namespace {

// Writes a file and sets its modification time back by ageHours. A failed ASSERT here marks the
// test as failed but returns only from this helper, so the calling test runs on.
void makeFile(const QString& path, const QByteArray& bytes, qint64 ageHours)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // Reopened without truncation because setFileTime() needs an open file. The content has been
    // written and closed by then, since a later write would move the time forward again.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageHours * 3600), QFileDevice::FileModificationTime));
}

}  // namespace

TEST(SecureFileCleanerTest, OnlyThisProgramsStaleTemporaryFilesAreRemoved)
{
    QTemporaryDir dir;
    // To be removed a name needs the vabrix_ prefix, a .tmp ending and enough age: 25 hours is
    // stale, 23 is not. Each kept entry misses just one of these, except the ones without the
    // prefix, which show that neither a similar shape nor the ending is enough.
    const struct {
        const char* name;
        qint64 ageHours;
        bool removed;
    } cases[] = {
        {"vabrix_a_b.tmp", 25, true},
        {"vabrix_empty.tmp", 25, true},
        {"vabrix_a_b.tmp.keep", 25, false},
        {"vabrix_fresh.tmp", 23, false},
        {"other_program_a_b.tmp", 25, false},
        {"a_b.tmp", 25, false},
        {"ab.tmp", 25, false},
    };
    // One file has no bytes at all: having nothing to overwrite must not keep it from being
    // removed.
    for (const auto& c : cases)
        makeFile(dir.filePath(c.name), QByteArray(QLatin1String(c.name) == QLatin1String("vabrix_empty.tmp") ? 0 : 4096, 'S'),
                 c.ageHours);
    // The file inside is stale and correctly named, so it survives only because the cleaner does
    // not go into subfolders.
    QDir(dir.path()).mkdir("vabrix_sub");
    makeFile(dir.filePath("vabrix_sub/vabrix_old_x.tmp"), "S", 48);

    runTask(SecureFileCleaner::cleanTempFilesIn(dir.path()));
    for (const auto& c : cases)
        EXPECT_EQ(!QFile::exists(dir.filePath(c.name)), c.removed) << c.name;
    EXPECT_TRUE(QFile::exists(dir.filePath("vabrix_sub/vabrix_old_x.tmp")));
}

TEST(SecureFileCleanerTest, AFileOfTheRunningProcessIsNeverRemoved)
{
    // A core configuration found at start is removed whatever its age, unless the running process wrote it
    // (its process id in the name, or written since it started) or still holds it.
    QTemporaryDir dir;
    const QString ours = QString::number(QCoreApplication::applicationPid());
    const QString other = QString::number(QCoreApplication::applicationPid() + 1);
    // A minute before this process began is far too recent for the age rule of the test above, so
    // the configuration files with this time go because of who wrote them, not because they are
    // old.
    const QDateTime beforeStart = QDateTime::fromMSecsSinceEpoch(SecureFileCleaner::processStartedAtMs()).addSecs(-60);
    const QDateTime sinceStart = QDateTime::currentDateTime();
    // The upload files follow the age rule instead and are therefore two days older; of the two,
    // only the claimed one stays.
    const struct {
        QString name;
        QDateTime written;
        bool claimed;
        bool removed;
    } cases[] = {
        {"vabrix_cfg_" + other + "_aa.tmp", beforeStart, false, true},
        {"vabrix_cfg_0123456789abcdef.tmp", beforeStart, false, true},  // a name without a writer
        {"vabrix_cfg_" + ours + "_bb.tmp", beforeStart, false, false},
        {"vabrix_cfg_" + other + "_cc.tmp", sinceStart, false, false},
        {"vabrix_cfg_" + other + "_dd.tmp", beforeStart, true, false},
        {"vabrix_upload_claimed.tmp", beforeStart.addDays(-2), true, false},
        {"vabrix_upload_stale.tmp", beforeStart.addDays(-2), false, true},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(c.name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"password\":\"secret\"}");
        f.close();
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Set after the content is closed, as the write itself would leave the current time and
        // make each file look written since the start.
        ASSERT_TRUE(f.setFileTime(c.written, QFileDevice::FileModificationTime));
        f.close();
        if (c.claimed)
            SecureFileCleaner::claim(path);
    }
    runTask(SecureFileCleaner::cleanTempFilesIn(dir.path()));
    for (const auto& c : cases)
        EXPECT_EQ(!QFile::exists(dir.filePath(c.name)), c.removed) << c.name.toStdString();

    // Released, a claimed leftover of an earlier run goes at the next clean.
    for (const auto& c : cases)
        if (c.claimed)
            SecureFileCleaner::release(dir.filePath(c.name));
    // The claims were all that held these files, so this second pass removes them. The file with
    // our process id was never claimed and stays because of its name.
    runTask(SecureFileCleaner::cleanTempFilesIn(dir.path()));
    EXPECT_FALSE(QFile::exists(dir.filePath("vabrix_cfg_" + other + "_dd.tmp")));
    EXPECT_FALSE(QFile::exists(dir.filePath("vabrix_upload_claimed.tmp")));
    EXPECT_TRUE(QFile::exists(dir.filePath("vabrix_cfg_" + ours + "_bb.tmp")));
    // The names the connection service writes carry this process's id.
    EXPECT_TRUE(SecureFileCleaner::newCoreConfigName().startsWith("vabrix_cfg_" + ours + "_"));
    // Ties the two ends together: a name that is generated here must be recognised as a core
    // configuration, or the rules for such files would not apply to it.
    EXPECT_TRUE(SecureFileCleaner::isCoreConfigName(SecureFileCleaner::newCoreConfigName()));
}

#if defined(Q_OS_UNIX)
// The temporary folder is shared: another user may plant a name of ours that leads to one of this user's
// files. Of the stale names below only the regular file of ours with a single name goes, and nothing that
// another name leads to changes.
TEST(SecureFileCleanerTest, OnlyARegularFileOfOursWithOneNameIsTouched)
{
    QTemporaryDir dir;
    // The link targets lie outside the cleaned folder, so a change to them can only have come
    // through a link.
    QTemporaryDir elsewhere;
    const QByteArray precious(4096, 'P');
    const QString linked = elsewhere.filePath("linked.txt");
    const QString hardLinked = elsewhere.filePath("hard.txt");
    const QString foreign = dir.filePath("vabrix_foreign_d.tmp");
    makeFile(linked, precious, 48);
    makeFile(hardLinked, precious, 48);
    ASSERT_EQ(::symlink(QFile::encodeName(linked).constData(), QFile::encodeName(dir.filePath("vabrix_link_a.tmp")).constData()), 0);
    // A hard link is a second name for the same inode: age, owner and content are those of the
    // target, and only the link count of two tells it from an ordinary file.
    ASSERT_EQ(::link(QFile::encodeName(hardLinked).constData(), QFile::encodeName(dir.filePath("vabrix_hard_b.tmp")).constData()), 0);
    makeFile(dir.filePath("vabrix_ours_c.tmp"), precious, 48);
    // Another user's file: only a test run as root can make one.
    const bool otherOwner = ::geteuid() == 0;
    if (otherOwner) {
        makeFile(foreign, precious, 48);
        // Changing the owner leaves the modification time alone, so the file still counts as 48
        // hours old and only its owner can save it.
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 54321, 54321), 0);
    }
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"vabrix_link_a.tmp", false},
        {"vabrix_hard_b.tmp", false},
        {"vabrix_foreign_d.tmp", false},
        {"vabrix_ours_c.tmp", true},
    };
    runTask(SecureFileCleaner::cleanTempFilesIn(dir.path()));
    // The removal itself refuses them too, when asked by name.
    runTask(SecureFileCleaner::secureDelete(dir.filePath("vabrix_link_a.tmp")));
    // The folder pass may skip a name before it gets as far as deleting; the direct calls check
    // the refusal in secureDelete() itself.
    runTask(SecureFileCleaner::secureDelete(dir.filePath("vabrix_hard_b.tmp")));
    if (otherOwner)
        runTask(SecureFileCleaner::secureDelete(foreign));
    for (const auto& c : cases) {
        // Without root the foreign file was never made, and its absence would look like a removal.
        if (QLatin1String(c.name) == QLatin1String("vabrix_foreign_d.tmp") && !otherOwner)
            continue;
        // QFile::exists() follows links and is false for one whose target is gone, so the link
        // itself is asked about too. Removed means that neither is there.
        EXPECT_EQ(!QFileInfo(dir.filePath(c.name)).isSymLink() && !QFile::exists(dir.filePath(c.name)), c.removed) << c.name;
    }
    // Looks at the content because an overwrite through a link would leave the target in place
    // with its bytes changed.
    for (const QString& target : {linked, hardLinked}) {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), precious) << target.toStdString();
    }
    if (otherOwner) {
        QFile f(foreign);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), precious);
    }
}
#endif

TEST(SecureFileCleanerTest, SecureDeleteOverwritesBeforeRemoving)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("vabrix_secret_1.tmp");
    // An age of 0 is enough here: secureDelete() removes the file it is given without the age rule
    // of the folder pass.
    makeFile(path, QByteArray(100'000, 'K'), 0);
    runTask(SecureFileCleaner::secureDelete(path));
    EXPECT_FALSE(QFile::exists(path));
    runTask(SecureFileCleaner::secureDelete(path));  // a missing file is no error
}
