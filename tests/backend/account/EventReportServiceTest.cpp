/*
 * Drives the event reporter against a scripted backend to check when it buffers, flushes, backs
 * off and evicts. The handler keeps batch payloads and single events in two lists, and two flags
 * decide its answer to a batch. A test sets the flags, reports events, then compares the lists
 * with the buffer size and the log. The pinning test alone has to wait for a report it did not
 * start itself.
 */
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "backend/account/EventReportService.h"
#include "backend/http/CertificatePinning.h"
#include "foundation/ServiceSlot.h"

namespace {

class EventReportServiceTest : public ::testing::Test {
protected:
    EventReportServiceTest()
    {
        f.backend.handler = [this](const QString& action, const Json& envelope) {
            if (action == "device.events") {
                // The payload is kept before the failure flag is looked at, so batches.size()
                // counts attempts, refused ones included.
                batches.append(envelope["p"]);
                if (failBatches)
                    return AccountFixture::fail(500, "busy");
                return AccountFixture::ok(withInserted ? Json{{"inserted", int(envelope["p"]["events"].size())}} : Json::object());
            }
            if (action == "device.event") {
                realtime.append(envelope["p"]);
                return AccountFixture::ok();
            }
            return AccountFixture::ok();
        };
        f.fx.write("device_id", "dev-ev");
        runTask(f.devices.getDeviceId());
    }

    void buffer(int n)
    {
        // Numbering restarts at 0 in each call, so buffer(49) followed by buffer(1) gives events 0
        // to 48 and then another 0.
        for (int i = 0; i < n; ++i)
            runTask(events.report(EventType::certPinningFailed, Json{{"i", i}}, false));
    }

    AccountFixture f;
    EventReportService events{&f.api, &f.devices};
    QList<Json> batches;
    QList<Json> realtime;
    bool failBatches = false;
    bool withInserted = true;
};

}  // namespace

TEST_F(EventReportServiceTest, TheFiftiethEventFlushesABatchOfFifty)
{
    buffer(49);
    EXPECT_TRUE(batches.isEmpty());
    EXPECT_EQ(events.bufferSize(), 49);
    buffer(1);
    ASSERT_EQ(batches.size(), 1);
    EXPECT_EQ(batches[0]["device_id"], "dev-ev");
    ASSERT_EQ(batches[0]["events"].size(), 50u);
    const Json first = batches[0]["events"][0];
    // The timestamp is copied from the event itself, so its value is free while the set of keys
    // must match exactly.
    EXPECT_EQ(first, (Json{{"event_type", "certPinningFailed"}, {"timestamp", first["timestamp"]}, {"event_data", {{"i", 0}}}}));
    EXPECT_EQ(events.bufferSize(), 0);
    EXPECT_TRUE(f.lastEnvelope()["s"].is_null());
}

TEST_F(EventReportServiceTest, FailedBatchesStayAndThinOutAfterFive)
{
    failBatches = true;
    buffer(120);  // flush attempts at 50, 51, ... each fail
    // Just a lower bound is checked, because after five failures a flush can be skipped and not
    // every event then causes an attempt.
    const int attempts = batches.size();
    EXPECT_GE(attempts, 1);
    EXPECT_EQ(events.bufferSize(), 120);
    // Bring the count to exactly five failures in a row.
    while (events.consecutiveFailures() < 5)
        runTask(events.flush());
    const int sentBefore = batches.size();
    // Skips during the 120 reports may have logged the same line, so the log is emptied to count
    // the next one alone.
    Log::clearCaptured();
    runTask(events.flush());  // skipped, count 4
    EXPECT_EQ(batches.size(), sentBefore);
    EXPECT_EQ(events.consecutiveFailures(), 4);
    EXPECT_EQ(f.fx.logged("Backoff active (5 consecutive failures), skipping flush"), 1);
    failBatches = false;
    // With the count at 4 the flush is sent, and one batch of 50 leaves 120 - 50 = 70.
    runTask(events.flush());  // sends again
    EXPECT_EQ(batches.size(), sentBefore + 1);
    EXPECT_EQ(events.bufferSize(), 70);
    EXPECT_EQ(events.consecutiveFailures(), 0);
}

TEST_F(EventReportServiceTest, AFullBufferDropsTheOldest)
{
    // If batches succeeded, every fiftieth event would empty the buffer and it would not reach
    // 500.
    failBatches = true;
    buffer(500);
    EXPECT_EQ(events.bufferSize(), 500);
    Log::clearCaptured();
    buffer(1);
    EXPECT_EQ(events.bufferSize(), 500);
    EXPECT_EQ(f.fx.logged("EventReportService: Buffer overflow, evicted 1 oldest events"), 1);
}

TEST_F(EventReportServiceTest, RealtimeEventsAreSentAloneAndNeverBuffered)
{
    runTask(events.report(EventType::certPinningFailed, Json{{"host", "h"}}, true));
    ASSERT_EQ(realtime.size(), 1);
    EXPECT_EQ(realtime[0]["device_id"], "dev-ev");
    EXPECT_EQ(realtime[0]["event_data"], (Json{{"host", "h"}}));
    EXPECT_FALSE(realtime[0].contains("event_level"));

    f.backend.refusedBases.insert(primaryApiBaseUrl());
    const int queries = f.backend.queryUrls.size();
    runTask(events.report(EventType::certPinningFailed, std::nullopt, true, EventLevel::critical));
    // The failure is logged, not thrown, and the event is dropped rather than moved to the buffer
    // for a later batch.
    EXPECT_EQ(events.bufferSize(), 0);
    EXPECT_EQ(f.fx.logged(QString::fromUtf8("EventReportService: 上报单事件异常")), 1);
    EXPECT_EQ(f.backend.queryUrls.size(), queries);  // refused before it reached the endpoint
}

TEST_F(EventReportServiceTest, ABatchReplyWithoutInsertedLogsTheBatchSize)
{
    withInserted = false;
    buffer(3);
    runTask(events.flush());
    // With no count in the reply, the second number falls back to the batch size, here 3.
    EXPECT_EQ(f.fx.logged(QString::fromUtf8("批量上报成功 (3 个事件, 插入 3 条)")), 1);
}

TEST_F(EventReportServiceTest, PinFailuresArriveAsRealtimeEvents)
{
    ServiceSlot<EventReportService>::setOverride(&events);
    CertificatePinning pinning;
    EventReportService::connectCertificatePinning(pinning);
    pinning.reportFailure("pinned.example", "sha256/AAAA", QSslCertificate());
    EXPECT_TRUE(waitUntil([&] { return !realtime.isEmpty(); }));
    // Cleared before the ASSERT below, which leaves the test on failure and would otherwise keep
    // the slot pointing at a destroyed fixture.
    ServiceSlot<EventReportService>::setOverride(nullptr);
    ASSERT_EQ(realtime.size(), 1);
    EXPECT_EQ(realtime[0]["event_type"], "certPinningFailed");
    const Json data = realtime[0]["event_data"];
    EXPECT_EQ(data["host"], "pinned.example");
    EXPECT_EQ(data["actual_fingerprint"], "sha256/AAAA");
    for (const char* key : {"failure_count", "cert_subject", "cert_issuer", "cert_valid_from", "cert_valid_to"})
        EXPECT_TRUE(data.contains(key)) << key;
}
