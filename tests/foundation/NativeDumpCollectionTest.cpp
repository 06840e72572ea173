/*
 * Puts plain and encrypted crash dumps into a temporary app root, runs the collection on them and
 * checks what was uploaded, kept or deleted. Plain text dumps are first turned into encrypted
 * files; these are then decrypted, sent and removed. The fixture places its own dump cipher in the
 * service slot that the code under test looks in. The last test takes its dumps from child
 * processes that really abort, then sends them through the same collection.
 */
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "CrashTestSupport.h"
#include "FakeCrashServices.h"
#include "SecureStoreFixture.h"
#include "common/TestSupport.h"
#include "foundation/AbortReporter.h"
#include "foundation/CrashDumpEnc.h"
#include "foundation/CrashReport.h"
#include "foundation/ServiceSlot.h"

namespace {
// Members are built in declaration order: installation takes root, and dumps takes the store
// opened by installation, so the fields below must keep their order. The destructor body resets
// the slot before dumps is destroyed, which leaves no pointer to a dead object behind.
class NativeDumpCollectionTest : public ::testing::Test {
protected:
    NativeDumpCollectionTest() : installation(root), dumps(&installation.open())
    {
        ServiceSlot<CrashDumpEnc>::setOverride(&dumps);
    }
    ~NativeDumpCollectionTest() override { ServiceSlot<CrashDumpEnc>::reset(); }

    QString folder() { return CrashReport::instance().nativeCrashDirNow(); }

    TempAppRoot root;
    CrashServicesScope scope;
    LogCapture log;
    Installation installation;
    CrashDumpEnc dumps;
};
}  // namespace

TEST_F(NativeDumpCollectionTest, DumpsAreEncryptedThenUploadedInPathOrderAndDeleted)
{
    FakeDeviceIdProvider device(QString("dev-9"));
    // Written in the reverse of path order: rust-panic-1 sorts before signal-crash-2, so sent[0]
    // must be the panic although its file came second.
    writeFile(folder() + "/signal-crash-2.txt", "SIGSEGV near 10.0.0.7");
    writeFile(folder() + "/rust-panic-1.txt", QString::fromUtf8("panic at 'ü' via 10.0.0.8").toUtf8());
    FakeCrashUploader uploader;

    runTask(CrashReport::instance().collectNativeDumps());

    ASSERT_EQ(uploader.sent.size(), 2u);
    const Json& panic = uploader.sent[0];
    EXPECT_EQ(panic["crash_type"], "native_rust_panic");
    EXPECT_EQ(panic["logs"], "Rust core native_rust_panic captured by libozmcore");
    // The non-ASCII letter shows that UTF-8 survives encryption and decryption, while the address
    // in the text is masked before it is sent.
    EXPECT_EQ(QString::fromStdString(panic["stack_trace"].get<std::string>()), QString::fromUtf8("panic at 'ü' via <IP>"));
    EXPECT_EQ(panic["device_id"], "dev-9");
    EXPECT_EQ(panic["os_type"], "windows");
    // nativeDumpRecord does fill in "extra", as the next test shows, but the uploaded report goes
    // without it.
    EXPECT_FALSE(panic.contains("extra"));
    EXPECT_EQ(uploader.sent[1]["crash_type"], "native_signal");
    EXPECT_EQ(uploader.sent[1]["stack_trace"], "SIGSEGV near <IP>");
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(log.anyContains("[CrashReport] Found 2 encrypted Rust crash dump(s)"));
    EXPECT_TRUE(log.anyContains("[CrashReport] Rust crash uploaded and deleted: " + folder() + "/rust-panic-1.enc"));
}

TEST_F(NativeDumpCollectionTest, RecordCarriesTheFileTimeAndTheSource)
{
    // The file time is given in milliseconds and the record holds seconds: 1'700'000'000'000
    // becomes 1'700'000'000.
    writeFile(folder() + "/rust-panic-7.enc", "x", 1'700'000'000'000LL);
    const Json r = CrashReport::nativeDumpRecord(folder() + "/rust-panic-7.enc", "text");
    EXPECT_EQ(r["timestamp"], 1'700'000'000LL);
    EXPECT_EQ(r["extra"], (Json{{"source", "vizudazuzu"}, {"dump_file", "rust-panic-7.enc"}}));
}

TEST_F(NativeDumpCollectionTest, FailedUploadKeepsTheEncryptedDump)
{
    writeFile(folder() + "/rust-panic-1.txt", "panic");
    FakeCrashUploader uploader;
    uploader.fail = true;

    runTask(CrashReport::instance().collectNativeDumps());

    // Encryption comes before the upload, so the plain text is gone even when sending fails.
    EXPECT_FALSE(QFile::exists(folder() + "/rust-panic-1.txt"));
    EXPECT_TRUE(QFile::exists(folder() + "/rust-panic-1.enc"));
    EXPECT_TRUE(log.anyContains("[CrashReport] Rust crash upload failed, retaining: " + folder() + "/rust-panic-1.enc"));

    uploader.fail = false;
    runTask(CrashReport::instance().collectNativeDumps());
    EXPECT_FALSE(QFile::exists(folder() + "/rust-panic-1.enc"));
    // The fake also records the attempt that failed: one failure and one success make 2.
    EXPECT_EQ(uploader.sent.size(), 2u);
}

TEST_F(NativeDumpCollectionTest, UndecryptableDumpsAreDropped)
{
    // Neither file can be decrypted, so a retry would be pointless; both are dropped, unlike a
    // dump whose upload failed.
    writeFile(folder() + "/signal-crash-1.enc", QByteArray(28, 'a'));
    writeFile(folder() + "/signal-crash-2.enc", QByteArray(64, 'b'));
    FakeCrashUploader uploader;

    runTask(CrashReport::instance().collectNativeDumps());

    EXPECT_TRUE(uploader.sent.empty());
    EXPECT_FALSE(QFile::exists(folder() + "/signal-crash-1.enc"));
    EXPECT_FALSE(QFile::exists(folder() + "/signal-crash-2.enc"));
    EXPECT_EQ(log.count("[CrashReport] Dropping undecryptable dump: "), 2);
}

TEST_F(NativeDumpCollectionTest, NothingPendingIsLogged)
{
    writeFile(folder() + "/notes.txt", "not a dump");
    runTask(CrashReport::instance().collectNativeDumps());
    EXPECT_TRUE(log.anyContains("[CrashReport] No pending Rust crash dumps"));
    EXPECT_TRUE(QFile::exists(folder() + "/notes.txt"));
}

TEST_F(NativeDumpCollectionTest, UpkeepWithReportingOffLeavesFreshDumpsAsTheCoreWroteThem)
{
    setCrashReporting(false);
    FakeCrashUploader uploader;
    writeFile(folder() + "/rust-panic-1.txt", "panic");

    runTask(CrashReport::instance().upkeep());

    EXPECT_TRUE(QFile::exists(folder() + "/rust-panic-1.txt"));
    EXPECT_FALSE(QFile::exists(folder() + "/rust-panic-1.enc"));
    EXPECT_TRUE(uploader.sent.empty());
}

namespace {
using AbortDumpDeathTest = NativeDumpCollectionTest;
}  // namespace

TEST_F(AbortDumpDeathTest, AnAbortOrAnUncaughtExceptionLeavesADumpTheNextStartUploadsAsACrash)
{
    // The child process is a fork of this one: it writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The statement runs in the child only, so the handlers are never installed in the test
    // process itself.
    EXPECT_DEATH(
        {
            AbortReporter::install(folder());
            std::abort();
        },
        "");
    EXPECT_DEATH(
        {
            AbortReporter::install(folder());
            try {
                // Thrown and caught here so that the exception is still current when
                // std::terminate runs; one that left the statement would be caught by googletest.
                throw std::runtime_error("no handler for this");
            } catch (...) {
                std::terminate();  // what the runtime does with an exception nobody catches
            }
        },
        "");
    const QStringList written = QDir(folder()).entryList({"signal-crash-*.txt"}, QDir::Files);
    ASSERT_EQ(written.size(), 2) << written.join(", ").toStdString();

    FakeCrashUploader uploader;
    runTask(CrashReport::instance().collectNativeDumps());
    ASSERT_EQ(uploader.sent.size(), 2u);
    QStringList causes;
    for (const Json& report : uploader.sent) {
        EXPECT_EQ(report["crash_type"], "native_signal");
        const QString trace = QString::fromStdString(report["stack_trace"].get<std::string>());
        EXPECT_TRUE(trace.contains("SIGABRT")) << trace.toStdString();
        causes << trace.section("cause: ", 1).trimmed();
    }
    // Upload follows the path order of file names this test does not choose, so the causes are
    // sorted before comparing.
    causes.sort();
    EXPECT_EQ(causes, (QStringList{"abort", "std::terminate with an uncaught exception of type std::runtime_error"}));
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty());
}
