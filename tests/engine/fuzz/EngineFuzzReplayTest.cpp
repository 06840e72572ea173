/*
 * Replays the saved traffic and core-report inputs through the fuzz targets; zero replayed inputs
 * fails the test too.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "engine/fuzz/EngineFuzzTargets.h"

TEST(EngineFuzzCorpus, TrafficFramesReplay)
{
    EXPECT_GT(replayCorpus("tests/engine/fuzz/corpus/traffic", engineFuzzing::trafficFrames), 0);
}

TEST(EngineFuzzCorpus, CoreReportsReplay)
{
    EXPECT_GT(replayCorpus("tests/engine/fuzz/corpus/core_reports", engineFuzzing::coreReports), 0);
}
