#include <QtConcurrent/QtConcurrentRun>

#include "RustCoreFixture.h"
#include "engine/CoreCallThread.h"
#include "foundation/Worker.h"

namespace {

// Blocking core calls that never return must not take the client down with them.
class RustCoreHungCallTest : public RustCoreFixture {
protected:
    // Short enough that ten stuck stops take seconds, long enough that each connect's health check
    // (2 s here) holds on a loaded machine.
    RustCoreHungCallTest() : RustCoreFixture(0.2) {}

    void TearDown() override
    {
        setFault("END_HANG", nullptr);
        // The hung calls return now; their late answers land before the core copy goes away.
        EXPECT_TRUE(waitUntil([] { return corecall::runningCount() == 0; }, std::chrono::seconds(10)));
        spinFor(std::chrono::milliseconds(50));
        RustCoreFixture::TearDown();
    }
};

TEST_F(RustCoreHungCallTest, TenConnectDisconnectCyclesStillWorkAfterTheCoreStopHangs)
{
    setFault("END_HANG", "1");
    const int before = corecall::runningCount();
    for (int cycle = 0; cycle < 10; ++cycle) {
        ASSERT_TRUE(runTask(m_service->connect(trojanNode()))) << "cycle " << cycle;
        ASSERT_TRUE(runTask(m_service->disconnect())) << "cycle " << cycle;
    }
    EXPECT_EQ(loggedCount("stop() timed out after 5s; continuing teardown"), 10);
    // Every stop is still stuck in the core, each on a thread of its own...
    EXPECT_GE(corecall::runningCount() - before, 10);
    // ... and the shared pool that key derivation and parsing use is untouched by them.
    EXPECT_EQ(runTask(runInWorker([] { return 7; })), 7);
}

}  // namespace
