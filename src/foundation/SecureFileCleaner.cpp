#include "foundation/SecureFileCleaner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/rand.h>

#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Worker.h"

namespace {

bool overwrite(QFile& file, qint64 length, bool random)
{
    if (!file.seek(0))
        return false;
    constexpr qint64 kChunk = 64 * 1024;
    QByteArray chunk;
    for (qint64 done = 0; done < length;) {
        const qint64 n = std::min(kChunk, length - done);
        chunk.resize(qsizetype(n));
        if (random) {
            if (RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), int(n)) != 1)
                return false;
        } else {
            chunk.fill('\0');
        }
        if (file.write(chunk) != n)
            return false;
        done += n;
    }
    return file.flush();
}

void deleteBlocking(const QString& path)
{
    try {
        QFile file(path);
        if (!file.exists())
            return;
        const qint64 length = file.size();
        bool ok = true;
        if (length > 0) {
            ok = file.open(QIODevice::ReadWrite) && overwrite(file, length, true) && overwrite(file, length, false);
            file.close();
        }
        if (!QFile::remove(path) || !ok)
            QFile::remove(path);
    } catch (...) {
        QFile::remove(path);
    }
}

}  // namespace

bool SecureFileCleaner::isOwnTempName(const QString& fileName)
{
    return fileName.startsWith(QLatin1String(kOwnPrefix)) && fileName.contains('_') && fileName.endsWith(QLatin1String(".tmp"));
}

bool SecureFileCleaner::isCoreConfigName(const QString& fileName)
{
    return fileName.startsWith(QLatin1String(kCoreConfigPrefix)) && fileName.endsWith(QLatin1String(".tmp"));
}

QCoro::Task<void> SecureFileCleaner::cleanTempFiles() { co_await cleanTempFilesIn(AppPaths::tempDir()); }

QCoro::Task<void> SecureFileCleaner::cleanTempFilesIn(QString folder)
{
    try {
        const QDateTime cutoff = QDateTime::fromMSecsSinceEpoch(
            Clock::nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kStaleAfter).count());
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& entry : entries) {
            // fileName() is the part after the platform's last separator.
            if (!isOwnTempName(entry.fileName()))
                continue;
            if (!isCoreConfigName(entry.fileName()) && !(entry.lastModified() < cutoff))
                continue;
            co_await secureDelete(entry.absoluteFilePath());
        }
    } catch (...) {
    }
}

QCoro::Task<void> SecureFileCleaner::secureDelete(QString path)
{
    try {
        auto job = [path]() { deleteBlocking(path); };
        co_await runInWorker(std::move(job));
    } catch (...) {
        if (QFile::exists(path))
            QFile::remove(path);
    }
}
