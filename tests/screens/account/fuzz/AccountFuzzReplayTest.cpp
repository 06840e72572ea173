/*
 * Replays the stored QR login inputs through their fuzz target, failing when replayCorpus returns
 * zero.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "screens/account/fuzz/AccountFuzzTargets.h"

TEST(AccountFuzzCorpus, QrLoginReplyReplays)
{
    EXPECT_GT(replayCorpus("tests/screens/account/fuzz/corpus/qr_login", accountFuzzing::qrLoginReply), 0);
}
