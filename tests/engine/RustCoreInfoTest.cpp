/*
 * Checks what the service tells users and maintainers: failure texts, crash records, contract and
 * geo log lines, the core version and the bridged core log. The text tests call static functions
 * on hand-made status objects and need no core. The others use the fixture and mostly judge by
 * captured log lines, so the wording of those messages is part of what is tested. Tests that read
 * the core's version or log path, or hand it configuration, must load the library first.
 */
#include <QDir>
#include <QFile>

#include "RustCoreFixture.h"
#include "engine/GeoDiag.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/CrashReport.h"
#include "foundation/ServiceSlot.h"

namespace {

// Builds a core status report. A null class or stage leaves its key out, while a null message is
// written as JSON null; detail counts only together with a stage.
Json status(const char* errorClass, const char* message, const char* stage = nullptr, const char* detail = nullptr)
{
    Json s = Json::object();
    if (errorClass)
        s["last_error_class"] = errorClass;
    s["last_error_message"] = message ? Json(message) : Json(nullptr);
    if (stage) {
        Json snapshot = Json::object();
        snapshot["stage"] = stage;
        if (detail)
            snapshot["detail"] = detail;
        s["last_startup_snapshot"] = snapshot;
    }
    return s;
}

TEST(RustCoreFailureText, ClassesAndPartsGiveTheUserFacingText)
{
    // The status message wins over lastError: "slow dns" is shown although lastError is "e", and
    // "e" appears only when the message is null. A blank message or the literal text "null" counts
    // as no detail. An unknown or absent class starts from the fallback "F", so "x" with stage dns
    // and detail timeout gives "F. x | stage=dns (timeout)". Identical message and lastError are
    // printed once.
    struct Case {
        std::optional<QString> lastError;
        std::optional<Json> status;
        QString expected;
    } cases[] = {
        {std::nullopt, status("retryable_warmup", nullptr), "Core warmup timed out. Retry this node once."},
        {QString("e"), status("retryable_warmup", "slow dns"), "Core warmup timed out. Retry this node once. Details: slow dns"},
        {QString("e"), status("retryable_warmup", nullptr), "Core warmup timed out. Retry this node once. Details: e"},
        {std::nullopt, status("capability_missing", nullptr),
         "This node requires a capability that is not available in the current core package."},
        {std::nullopt, status("route_fallback_recommended", "  "), "This route failed. Try another node or route mode."},
        {std::nullopt, status("auth_or_policy", "device banned"), "device banned"},
        {std::nullopt, status("fatal_config", nullptr), "F"},
        {QString("x"), status("fatal_config", nullptr), "x"},
        {QString("x"), status(nullptr, nullptr, "dns", "timeout"), "F. x | stage=dns (timeout)"},
        {QString("same"), status("something_new", "same"), "F. same"},
        {QString("null"), std::nullopt, "F"},
        {std::nullopt, std::nullopt, "F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RustCore::failureMessage(c.lastError, "F", c.status), c.expected)
            << (c.status ? c.status->dump() : "no status");
}

// The known phrase may sit anywhere in the error, as the "x: " prefix and the trailing "!" show.
// Unknown, empty and absent errors alike yield no bucket.
TEST(RustCoreFailureText, StartErrorsFallIntoTheFirstMatchingBucket)
{
    EXPECT_EQ(RustCore::startErrorBucket(QString("x: vesprin outbound: tls.sni required!")), QString("vesprin_missing_sni"));
    EXPECT_EQ(RustCore::startErrorBucket(QString("vesprin outbound: tls.shortId required when publicKey set")),
              QString("vesprin_reality_missing_shortid"));
    EXPECT_EQ(RustCore::startErrorBucket(QString("vesprin outbound: no transports available")), QString("vesprin_no_transports"));
    EXPECT_EQ(RustCore::startErrorBucket(QString("something else")), std::nullopt);
    EXPECT_EQ(RustCore::startErrorBucket(QString()), std::nullopt);
    EXPECT_EQ(RustCore::startErrorBucket(std::nullopt), std::nullopt);
}

class RustCoreInfoTest : public RustCoreFixture {};

TEST_F(RustCoreInfoTest, FailureRecordCutsALongLastErrorAndSkipsHealthFailures)
{
    m_service->recordFailure("health_check_failed", "no answer");
    EXPECT_TRUE(logged("Not recording health_check_failed as crash: no answer"));
    // Reports are written in the background, so an immediate check would pass even if one were on
    // its way.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(CrashReport::instance().listReportsNow().isEmpty());

    m_service->recordFailure("core_start_failed", "start failed", QStringLiteral("short core error"));
    ASSERT_TRUE(waitUntil([] { return !CrashReport::instance().listReportsNow().isEmpty(); }));
    QFile file(CrashReport::instance().listReportsNow().first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json report = Json::parse(file.readAll().toStdString());
    EXPECT_EQ(report["crash_type"], "rust_core_failure");
    EXPECT_EQ(report["extra"]["last_error"], "short core error");
    EXPECT_EQ(report["extra"]["failure_type"], "core_start_failed");
    EXPECT_EQ(report["extra"]["engine"], "rust_ffi");

    // 1025 characters go in; the first 1024 are kept and the final "b" gives way to the truncation
    // marker.
    const Json extra = RustCore::failureRecordExtra("core_start_failed", 1, 2, QString(1024, 'a') + "b");
    EXPECT_EQ(extra["last_error"], std::string(1024, 'a') + "...[truncated]");
    // An empty error leaves the key out instead of storing an empty string.
    EXPECT_FALSE(RustCore::failureRecordExtra("core_start_failed", 1, 2, QString()).contains("last_error"));
}

TEST_F(RustCoreInfoTest, ContractLineIsLoggedOncePerReportUnlessForced)
{
    const Json current = Json{{"contract_version", 3}, {"minimum_client_contract_version", "3"}, {"core_version", "9.9"}};
    m_service->checkRuntimeContract("desktop-runtime-status", current, false);
    // The same report again is silent, so the count stays at 1; forcing it below raises the count
    // to 2. The minimum version is given as a string here and the contract version as a number,
    // and both are read.
    m_service->checkRuntimeContract("desktop-runtime-status", current, false);
    EXPECT_EQ(loggedCount("Runtime contract: source=desktop-runtime-status contract=3 minClient=3 core=9.9"), 1);
    m_service->checkRuntimeContract("desktop-runtime-status", current, true);
    EXPECT_EQ(loggedCount("Runtime contract: source=desktop-runtime-status contract=3"), 2);

    // The fraction is dropped, so 2.7 is read as 2, which is below the expected 3 and selects the
    // "older" message.
    m_service->checkRuntimeContract("desktop-capabilities", Json{{"contract_version", 2.7}}, false);
    EXPECT_TRUE(logged("Runtime contract is older than expected: source=desktop-capabilities contract=2 expected=3 minClient=- core=unknown"));
    m_service->checkRuntimeContract("desktop-capabilities", Json::object(), false);
    EXPECT_TRUE(logged("Runtime contract: source=desktop-capabilities contract=- minClient=- core=unknown"));
}

TEST_F(RustCoreInfoTest, GeoDiagnosisReportsMissingCategoriesOnce)
{
    // The fixture does not reset this slot, so the test does it before and after to keep a
    // diagnosis from leaking between tests.
    ServiceSlot<GeoDiag>::reset();
    GeoDiag& diag = GeoDiag::instance();
    // A report without a "geo" part gives no verdict at all, rather than one with everything
    // missing.
    diag.evaluate(Json{{"core_version", "1"}});
    EXPECT_FALSE(diag.status().has_value());

    const Json caps = Json::parse(R"({"geo":{"ip":{"loaded":true,"country_count":250},
        "site":{"loaded":true,"category_count":4,"available_categories":["CN","apple-cn","google-cn","category-games@cn"]}}})");
    diag.evaluate(caps);
    // The second, identical evaluation must add no line, which the count of 1 below proves.
    diag.evaluate(caps);
    EXPECT_EQ(loggedCount("[GeoDiag] ISSUE: missing categories=tld-cn (rd_countries=250, rs_categories=4)"), 1);
    ASSERT_TRUE(diag.status().has_value());
    EXPECT_EQ(diag.status()->missingCategories, QStringList{"tld-cn"});
    ServiceSlot<GeoDiag>::reset();
}

TEST_F(RustCoreInfoTest, LibrarySetUpReadsTheCoreReportsAndVersion)
{
    ASSERT_TRUE(runTask(m_service->ensureLibraryLoaded()));
    EXPECT_TRUE(logged("Rust core version: 2.10.1-standin"));
    EXPECT_TRUE(logged("Kernel capabilities: "));
    EXPECT_TRUE(logged("Runtime contract: source=desktop-capabilities contract=3"));
    EXPECT_EQ(runTask(m_service->queryCoreVersion()), m_service->coreVersion());
    // Needed beside the comparison above, which would also hold if both versions were empty.
    EXPECT_TRUE(m_service->coreVersion().has_value());
    ASSERT_TRUE(m_service->coreLogPath().has_value());
    EXPECT_TRUE(m_service->coreLogPath()->endsWith("ozm-rt/logs/ozmcore.log"));
}

TEST_F(RustCoreInfoTest, CoreLogTailJoinsSplitLinesAndRereadsARotatedFile)
{
    ASSERT_TRUE(runTask(m_service->ensureLibraryLoaded()));
    const QString path = *m_service->coreLogPath();
    QDir().mkpath(QFileInfo(path).path());
    auto append = [&](const QByteArray& bytes, bool truncate = false) {
        QFile f(path);
        ASSERT_TRUE(f.open(truncate ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::Append));
        f.write(bytes);
    };
    append("before the bridge\n", true);
    // Tailing starts at the current end of the file, so the line already there must not show up in
    // the log.
    m_service->startCoreLogBridge(true);
    append("first half");
    // Ticks are called by hand to fix what each read sees. This one finds "first half" without a
    // newline and has to hold it back until the rest arrives.
    m_service->readCoreLogTick();
    append(" second half\r\nnext line\n");
    m_service->readCoreLogTick();
    EXPECT_FALSE(logged("[CoreText] before the bridge"));
    EXPECT_EQ(loggedCount("[CoreText] first half second half"), 1);
    EXPECT_FALSE(logged("[CoreText] first half\n"));
    EXPECT_TRUE(logged("[CoreText] next line"));

    append("new\n", true);  // rotated: smaller than what was read
    // The file is now 4 bytes long while 52 have been read, so the reader must start again from
    // the beginning. The fragment checked next cannot match the earlier "next line".
    m_service->readCoreLogTick();
    EXPECT_TRUE(logged("[CoreText] new"));
    m_service->stopCoreLogBridge();
    EXPECT_FALSE(m_service->coreLogBridgeRunning());
}

}  // namespace

namespace {

TEST_F(RustCoreInfoTest, TesselConfigurationFromTheCacheIsHandedToTheCore)
{
    ASSERT_TRUE(runTask(m_service->ensureLibraryLoaded()));
    m_service->subscribeTessel();
    EXPECT_FALSE(logged("Tessel subscription initialized"));

    ApiMemoryCache::instance().setSubscriptionInfo(ApiMemoryCache::instance().ticket(), Json{{"tessel_config", Json{{"mesh", "a"}}}});
    m_service->subscribeTessel();
    // The cache outlives the fixture, so the entry is removed before another test can see it.
    ApiMemoryCache::instance().clearSubscriptionInfo();
    EXPECT_TRUE(logged("Tessel subscription initialized: "));
    EXPECT_TRUE(logged("\"subscribed\":true"));
}

}  // namespace
