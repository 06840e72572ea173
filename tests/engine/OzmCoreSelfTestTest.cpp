#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/BuildPaths.h"
#include "common/TestSupport.h"
#include "engine/CoreStateError.h"
#include "engine/OzmCore.h"
#include "foundation/Log.h"

#ifdef OZM_STANDIN_FULL_PATH

namespace {
// A fresh copy of the full stand-in with one fault switched on before the binding first loads it.
struct FaultyCore {
    TempAppRoot root;
    StandinAppFolder app{OZM_STANDIN_FULL_PATH};
    OzmCore core;
    FaultyCore(const char* fault, const char* value)
    {
        // The fault goes into this copy of the library, which has its own state, so one test's
        // fault cannot reach another's core.
        setStandinFault(app.libraryPath(), fault, value);
        core.setApplicationDir(app.path());
        Log::setCapture(true);
        Log::clearCaptured();
    }
    ~FaultyCore() { Log::setCapture(false); }
    QString logText() const { return Log::captured().join("\n"); }
};
}  // namespace

TEST(OzmCoreSelfTest, ASelfTestThatFailsLeavesTheBindingCleanlyUninitialised)
{
    // The port is a text that is no number. Binding has already succeeded when the self-test trips
    // over it, so the path, the flags and the bound functions all have to be taken back.
    FaultyCore c("CAPS_JSON", R"({"cored": {"embedded_supported": true, "running": false, "listening_port": "abc"}})");
    EXPECT_FALSE(runTaskOrThrow(c.core.initialize()));
    EXPECT_TRUE(c.logText().contains("[OzmCore] All required functions bound successfully"));
    EXPECT_TRUE(c.logText().contains("[OzmCore] Failed to load library: "));
    EXPECT_FALSE(c.core.isInitialized());
    EXPECT_FALSE(c.core.libraryPath());
    EXPECT_FALSE(c.core.hasEmbeddedCored());
    EXPECT_FALSE(c.core.hasInPlaceSwap());
    EXPECT_THROW(c.core.isRunning(), CoreStateError);
    EXPECT_THROW(runTaskOrThrow(c.core.start("{}")), CoreStateError);

    // Once the core answers sensibly, the next initialize binds from the start and succeeds.
    setStandinFault(c.app.libraryPath(), "CAPS_JSON", nullptr);
    c.core.setApplicationDir(c.app.path());
    EXPECT_TRUE(runTaskOrThrow(c.core.initialize()));
    EXPECT_TRUE(c.core.hasEmbeddedCored());
    EXPECT_EQ(c.core.libraryPath(), c.app.libraryPath());
}

TEST(OzmCoreSelfTest, ACoreAcceptingTheSentinelTagLosesInPlaceSwap)
{
    FaultyCore c("SWAP_SELFTEST", "accept");
    // The core answers 0, meaning success, for a tag that was never loaded. Its answers about
    // swapping therefore mean nothing, and swapOutbound gives -2, the code of a core that lacks
    // the group.
    ASSERT_TRUE(runTaskOrThrow(c.core.initialize()));
    EXPECT_FALSE(c.core.hasInPlaceSwap());
    EXPECT_EQ(c.core.swapOutbound("{}"), -2);
    EXPECT_TRUE(c.logText().contains("[OzmCore] In-place outbound swap SELF-TEST FAILED: set_active_outbound(\""
                                     "__ozm_self_test_unloaded_tag_sentinel__do_not_use__v291\") returned 0"));
    EXPECT_TRUE(c.core.hasSessionTermination()) << "other groups are untouched";
}

TEST(OzmCoreSelfTest, ListeningPortAnswersOnlyLog)
{
    // Before a start the port should read -1. Both 0 and 8080 are odd but harmless to the load, so
    // the capability stays on.
    struct Case {
        const char* port;
        const char* line;
    } cases[] = {
        {"0", "[OzmCore] Embedded cored self-test: listening_port returned unexpected value 0"},
        {"8080", "[OzmCore] Embedded cored self-test: listening_port=8080 pre-start (already running"},
    };
    for (const Case& k : cases) {
        FaultyCore c("CORED_PORT_PRESTART", k.port);
        ASSERT_TRUE(runTaskOrThrow(c.core.initialize()));
        EXPECT_TRUE(c.core.hasEmbeddedCored()) << k.port;
        EXPECT_TRUE(c.logText().contains(k.line)) << k.port;
    }
}

TEST(OzmCoreSelfTest, AVersionNullPointerReadsUnknown)
{
    // A null version pointer must not fail the load; the wrapper puts a fixed word in its place.
    FaultyCore c("VER_NULL", "1");
    ASSERT_TRUE(runTaskOrThrow(c.core.initialize()));
    EXPECT_EQ(c.core.version(), QString("unknown"));
}

#endif  // OZM_STANDIN_FULL_PATH
