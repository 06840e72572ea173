#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "FuzzTargets.h"
#include "common/TestSupport.h"

namespace {

int replay(const QString& corpus, void (*target)(const uint8_t*, size_t))
{
    const QDir dir(sourceDir() + "/tests/backend/fuzz/corpus/" + corpus);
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

TEST(FuzzCorpus, ResponseReaderReplays) { EXPECT_GT(replay("http_response", fuzzing::responseReader), 0); }

TEST(FuzzCorpus, DnsAnswerReplays) { EXPECT_GT(replay("dns_answer", fuzzing::dnsAnswer), 0); }
