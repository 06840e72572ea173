#include <gtest/gtest.h>

#include "FuzzTargets.h"
#include "common/TestSupport.h"

TEST(FuzzCorpus, ResponseReaderReplays)
{
    EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/http_response", fuzzing::responseReader), 0);
}

TEST(FuzzCorpus, DnsAnswerReplays) { EXPECT_GT(replayCorpus("tests/backend/fuzz/corpus/dns_answer", fuzzing::dnsAnswer), 0); }
