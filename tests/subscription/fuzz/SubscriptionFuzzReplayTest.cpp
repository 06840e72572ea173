/*
 * Runs each subscription fuzz target over the stored inputs of its own corpus directory, so an
 * ordinary test run repeats them without a fuzzer. Each test demands a result above zero, so a
 * replay that ran nothing does not pass.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "subscription/fuzz/SubscriptionFuzzTargets.h"

TEST(SubscriptionFuzzCorpus, SubscriptionTextReplays)
{
    EXPECT_GT(replayCorpus("tests/subscription/fuzz/corpus/subscription", subscriptionFuzzing::subscriptionText), 0);
}

TEST(SubscriptionFuzzCorpus, RlrbBlobReplays)
{
    EXPECT_GT(replayCorpus("tests/subscription/fuzz/corpus/rlrb", subscriptionFuzzing::rlrbBlob), 0);
}

TEST(SubscriptionFuzzCorpus, CoreConfigWriterReplays)
{
    EXPECT_GT(replayCorpus("tests/subscription/fuzz/corpus/core_config", subscriptionFuzzing::coreConfigWriter), 0);
}

TEST(SubscriptionFuzzCorpus, StoredUrlDownloadReplays)
{
    EXPECT_GT(replayCorpus("tests/subscription/fuzz/corpus/stored_url", subscriptionFuzzing::storedUrlDownload), 0);
}
