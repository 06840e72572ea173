#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "subscription/fuzz/SubscriptionFuzzTargets.h"

namespace {

int replay(const QString& corpus, void (*target)(const uint8_t*, size_t))
{
    const QDir dir(sourceDir() + "/tests/subscription/fuzz/corpus/" + corpus);
    int n = 0;
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        SCOPED_TRACE(name.toStdString());
        target(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
        ++n;
    }
    return n;
}

}  // namespace

TEST(SubscriptionFuzzCorpus, SubscriptionTextReplays)
{
    EXPECT_GT(replay("subscription", subscriptionFuzzing::subscriptionText), 0);
}

TEST(SubscriptionFuzzCorpus, RlrbBlobReplays) { EXPECT_GT(replay("rlrb", subscriptionFuzzing::rlrbBlob), 0); }
