#include "foundation/SecureFileCleaner.h"

#include <optional>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QUuid>

#include <openssl/rand.h>

#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Worker.h"

namespace {

// Taken when the program is loaded, before anything it writes.
const qint64 g_processStartedAtMs = QDateTime::currentMSecsSinceEpoch();

QMutex& claimsLock()
{
    static QMutex lock;
    return lock;
}

QSet<QString>& claims()
{
    static QSet<QString> set;
    return set;
}

QString claimKey(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

// The process id a core configuration name carries ("vabrix_cfg_<pid>_<random>.tmp"), if any.
std::optional<qint64> writerPidOf(const QString& fileName)
{
    if (!SecureFileCleaner::isCoreConfigName(fileName))
        return std::nullopt;
    const QString rest = fileName.mid(qsizetype(qstrlen(SecureFileCleaner::kCoreConfigPrefix)));
    const qsizetype cut = rest.indexOf(QLatin1Char('_'));
    if (cut <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 pid = rest.left(cut).toLongLong(&ok);
    return ok ? std::optional<qint64>(pid) : std::nullopt;
}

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

QString SecureFileCleaner::newCoreConfigName()
{
    return QLatin1String(kCoreConfigPrefix) + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_')
        + QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()) + QStringLiteral(".tmp");
}

void SecureFileCleaner::claim(const QString& path)
{
    const QMutexLocker locker(&claimsLock());
    claims().insert(claimKey(path));
}

void SecureFileCleaner::release(const QString& path)
{
    const QMutexLocker locker(&claimsLock());
    claims().remove(claimKey(path));
}

qint64 SecureFileCleaner::processStartedAtMs() { return g_processStartedAtMs; }

bool SecureFileCleaner::isOfRunningProcess(const QString& path)
{
    {
        const QMutexLocker locker(&claimsLock());
        if (claims().contains(claimKey(path)))
            return true;
    }
    const QFileInfo info(path);
    if (const std::optional<qint64> pid = writerPidOf(info.fileName()); pid && *pid == QCoreApplication::applicationPid())
        return true;
    return info.exists() && info.lastModified().toMSecsSinceEpoch() >= g_processStartedAtMs;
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
            // A file the running process wrote or still uses (a core start reading its configuration) is
            // never a leftover, however its name reads.
            if (isOfRunningProcess(entry.absoluteFilePath()))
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
