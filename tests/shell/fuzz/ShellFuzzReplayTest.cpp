/*
 * Replays the stored corpora through the shell fuzz targets and needs a result above zero, so an
 * empty replay fails.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "shell/fuzz/ShellFuzzTargets.h"

TEST(ShellFuzzCorpus, PlanAndNoticeReplay)
{
    EXPECT_GT(replayCorpus("tests/shell/fuzz/corpus/plan_notice", shellFuzzing::planAndNotice), 0);
}

TEST(ShellFuzzCorpus, PendingTunRecordReplays)
{
    EXPECT_GT(replayCorpus("tests/shell/fuzz/corpus/pending_tun", shellFuzzing::pendingTunRecord), 0);
}
