/*
 * Runs stored inputs through the fuzz targets as ordinary tests, one corpus directory per target.
 * A target reports a broken rule by aborting the process, so the expectations here check just the
 * returned count.
 */
#include <gtest/gtest.h>

#include "FuzzTargets.h"
#include "common/TestSupport.h"

TEST(FuzzCorpus, ResponseReaderReplays)
{
    // Requiring more than zero keeps an empty corpus from passing with nothing replayed.
    EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/http_response", fuzzing::responseReader), 0);
}

TEST(FuzzCorpus, DnsAnswerReplays) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/dns_answer", fuzzing::dnsAnswer), 0); }

TEST(FuzzCorpus, QueryEnvelopeReplays) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/query_envelope", fuzzing::queryEnvelope), 0); }

TEST(FuzzCorpus, ReplyReadersReplay) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/reply_readers", fuzzing::replyReaders), 0); }

TEST(FuzzCorpus, QuickLoginLinkReplays) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/quick_login", fuzzing::quickLoginLink), 0); }

TEST(FuzzCorpus, DeepReplyReplays) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/deep_reply", fuzzing::deepReply), 0); }

TEST(FuzzCorpus, InstanceLineReplays) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/instance_line", fuzzing::instanceLine), 0); }
