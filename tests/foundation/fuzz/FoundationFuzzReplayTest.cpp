/*
 * Replays the stored corpus of each foundation fuzz target as an ordinary test. A replay has to
 * return more than zero, so a corpus that yields nothing fails the test.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/fuzz/FoundationFuzzTargets.h"

TEST(FoundationFuzzCorpus, SealedValueReplays)
{
    EXPECT_GT(replayCorpus("tests/foundation/fuzz/corpus/sealed_value", foundationFuzzing::sealedValue), 0);
}

TEST(FoundationFuzzCorpus, PreferencesFileReplays)
{
    EXPECT_GT(replayCorpus("tests/foundation/fuzz/corpus/preferences", foundationFuzzing::preferencesFile), 0);
}

TEST(FoundationFuzzCorpus, UpdateInfoReplays)
{
    EXPECT_GT(replayCorpus("tests/foundation/fuzz/corpus/update_info", foundationFuzzing::updateInfo), 0);
}
