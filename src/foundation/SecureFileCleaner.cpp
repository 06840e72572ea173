#include "foundation/SecureFileCleaner.h"

#include <algorithm>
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

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// One pass over the first length bytes: random bytes, or zeros.
template <typename Write>
bool overwrite(qint64 length, bool random, Write write)
{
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
        if (!write(done, chunk))
            return false;
        done += n;
    }
    return true;
}

#if defined(Q_OS_UNIX)
// The temporary folder is shared with every local user: a name of ours there may be another user's symbolic
// link to one of this user's files, or a second name of such a file, planted for this cleaner to overwrite.
// Only a regular file of this user with no other name is touched, and the file checked is the file written:
// it is opened without following a link and judged by what the open descriptor is.
void deleteBlocking(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat seen {};
    if (::lstat(name.constData(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || seen.st_nlink != 1)
        return;
    const int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A file of ours that cannot be written (made read-only) still goes: its name was checked just now.
        if (errno == EACCES || errno == EPERM)
            ::unlink(name.constData());
        return;
    }
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid()
        && opened.st_nlink == 1 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
    if (!same) {
        ::close(fd);
        return;
    }
    auto write = [fd](qint64 offset, const QByteArray& bytes) {
        for (qint64 done = 0; done < bytes.size();) {
            const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    };
    const qint64 length = qint64(opened.st_size);
    if (length > 0 && overwrite(length, true, write))
        overwrite(length, false, write);
    ::fsync(fd);
    ::close(fd);
    // Still the name of the file overwritten: the folder's sticky bit keeps other users from replacing it.
    struct stat now {};
    if (::lstat(name.constData(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
        ::unlink(name.constData());
}
#else
void deleteBlocking(const QString& path)
{
    try {
        const QFileInfo info(path);
        if (!info.exists() || info.isSymLink() || !info.isFile())
            return;
        QFile file(path);
        const qint64 length = file.size();
        bool ok = true;
        if (length > 0) {
            auto write = [&file](qint64 offset, const QByteArray& bytes) {
                return file.seek(offset) && file.write(bytes) == bytes.size();
            };
            ok = file.open(QIODevice::ReadWrite) && overwrite(length, true, write) && file.flush()
                && overwrite(length, false, write) && file.flush();
            file.close();
        }
        if (!QFile::remove(path) || !ok)
            QFile::remove(path);
    } catch (...) {
        QFile::remove(path);
    }
}
#endif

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
            // A link is never ours, whatever it points at (the removal checks again, on what it opens).
            if (entry.isSymLink())
                continue;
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
    }
}
