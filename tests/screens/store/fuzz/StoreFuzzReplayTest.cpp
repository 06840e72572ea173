/*
 * Replays each stored corpus through its store fuzz target and fails unless the replay returns
 * more than zero.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "screens/store/fuzz/StoreFuzzTargets.h"

TEST(StoreFuzzCorpus, OrdersAndInviteReplay)
{
    EXPECT_GT(replayCorpus("tests/screens/store/fuzz/corpus/orders_invite", storeFuzzing::ordersAndInvite), 0);
}

TEST(StoreFuzzCorpus, AnnouncementReplays)
{
    EXPECT_GT(replayCorpus("tests/screens/store/fuzz/corpus/announcement", storeFuzzing::announcement), 0);
}
