#include "foundation/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <QThread>

#include "foundation/Clock.h"
#include "foundation/Log.h"

namespace {
std::mutex g_stepMutex;
AtomicFile::ReplaceStep g_replaceStep;
std::atomic<QThread*> g_interfaceThread{nullptr};

// The rule is a development build's to enforce: there every GUI test that reaches a synced write from the
// interface thread stops at it with the stack that led there. A product build only keeps the note.
void refuseOnInterfaceThread(const QString& target)
{
#ifdef VABRIX_DEVELOPMENT_BUILD
    QThread* const interfaceThread = g_interfaceThread.load();
    if (!interfaceThread || QThread::currentThread() != interfaceThread)
        return;
    // Not through the log or the message handler: both may write files themselves.
    std::fprintf(stderr, "AtomicFile: synced write of %s on the interface thread\n", qPrintable(target));
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
#else
    Q_UNUSED(target);
#endif
}

// Answers a copy, so the step itself runs without the mutex and may take as long as it likes.
AtomicFile::ReplaceStep replaceStep()
{
    std::lock_guard lock(g_stepMutex);
    return g_replaceStep;
}

// Fills why only on failure, and only when the caller passed one.
bool systemReplace(const QString& from, const QString& to, QString* why)
{
#if defined(Q_OS_WIN)
    // The C runtime's rename refuses an existing target; this is the system's own replacing move.
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (why)
        *why = "system error " + QString::number(GetLastError());
    return false;
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (why)
        *why = QString::fromLocal8Bit(std::strerror(errno));
    return false;
#endif
}
}  // namespace

QString AtomicFile::tempNameFor(const QString& target)
{
    // The suffix keeps the file in the target's own folder, so the move stays within one file
    // system. At 255 microseconds a.json would give a.json.tmp.ff.
    return target + ".tmp." + QString::number(quint64(Clock::nowUs()), 16);
}

void AtomicFile::setReplaceStepForTest(ReplaceStep step)
{
    std::lock_guard lock(g_stepMutex);
    g_replaceStep = std::move(step);
}

bool AtomicFile::replace(const QString& from, const QString& to, QString* errorText)
{
    QString why;
    const ReplaceStep step = replaceStep();
    const bool moved = step ? step(from, to) : systemReplace(from, to, &why);
    if (!moved && errorText)
        *errorText = "cannot move " + from + " to " + to + (why.isEmpty() ? QString() : ": " + why);
    return moved;
}

int AtomicFile::removeStaleLeftovers(const QString& target, const char* tag)
{
    const quint64 now = quint64(Clock::nowUs());
    int removed = 0;
    for (const QString& leftover : leftoverTemps(target)) {
        // leftoverTemps() lets through only names that end in a valid hexadecimal stamp, so this
        // parse needs no check.
        const quint64 stamp = leftover.mid(leftover.lastIndexOf('.') + 1).toULongLong(nullptr, 16);
        // Written as a sum because the values are unsigned: now - stamp would wrap for a stamp
        // slightly ahead of the clock. With now at 100,000,000 a stamp of 40,000,000 is removed
        // and 40,000,001 is kept.
        if (stamp + kStaleTempUs > now)
            continue;
        if (QFile::remove(leftover)) {
            ++removed;
            Log::info(tag, "removed the leftover of an unfinished save: " + leftover);
        } else {
            Log::info(tag, "cannot remove the leftover of an unfinished save: " + leftover);
        }
    }
    return removed;
}

int AtomicFile::removeStaleLeftoversIn(const QString& dir, const QString& namePattern, const char* tag)
{
    const QDir folder(dir);
    QStringList targets;
    for (const QString& name : folder.entryList({namePattern + ".tmp.*"}, QDir::Files | QDir::Hidden)) {
        const QString target = name.left(name.lastIndexOf(QLatin1String(".tmp.")));
        // One target can have several leftovers: crash_1.json.tmp.a and crash_1.json.tmp.b both
        // lead to crash_1.json, which must be handled once. The target itself need not exist.
        if (!targets.contains(target))
            targets << target;
    }
    int removed = 0;
    for (const QString& target : targets)
        removed += removeStaleLeftovers(folder.filePath(target), tag);
    return removed;
}

bool AtomicFile::openOwnerOnly(QFile& f, QIODevice::OpenMode mode)
{
#if defined(Q_OS_UNIX)
    // The permissions count only when open() creates the file; an existing one keeps its mode.
    return f.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#else
    return f.open(mode);
#endif
}

bool AtomicFile::makeOwnerOnlyPath(const QString& dir)
{
    const QString path = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    // An existing folder is accepted with the mode it has; tightenTree() is what narrows those.
    // This is also where the recursion below ends.
    if (QFileInfo(path).isDir())
        return true;
#if defined(Q_OS_UNIX)
    // Parents first, each created owner-only: a folder made by mkpath and narrowed afterwards would be open to
    // everyone for a moment, and one made with a mode of its own follows the process's file mask.
    const QString parent = QFileInfo(path).path();
    if (parent != path && !makeOwnerOnlyPath(parent))
        return false;
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0)
        ::chmod(QFile::encodeName(path).constData(), 0700);  // the file mask may have taken the owner's bits
    // Asks for the folder rather than trusting mkdir's result: when another process created it in
    // between, mkdir fails but the folder is there.
    return QFileInfo(path).isDir();
#else
    return QDir().mkpath(path);
#endif
}

void AtomicFile::tightenTree(const QString& path)
{
#if defined(Q_OS_UNIX)
    auto tighten = [](const QString& one) {
        struct stat st {};
        const QByteArray name = QFile::encodeName(one);
        // lstat looks at a link itself, so links are skipped rather than their targets changed.
        // Files of another owner are left alone too.
        if (::lstat(name.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
            return;
        const mode_t mode = st.st_mode & 07777;
        // A folder always ends as 0700, so its owner can enter it; a file keeps just its owner
        // bits: 0644 becomes 0600, 0755 becomes 0700. The set-id and sticky bits are dropped as
        // well.
        const mode_t wanted = S_ISDIR(st.st_mode) ? ((mode & 0700) | 0700) : (mode & 0700);
        if (wanted != mode && ::chmod(name.constData(), wanted) == 0)
            Log::info("AtomicFile", QStringLiteral("made %1 owner-only (was %2)").arg(one, QString::number(mode, 8)));
    };
    if (!QFileInfo::exists(path))
        return;
    tighten(path);
    // isDir() follows links, so the second test is needed to stay out of a linked folder.
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
        return;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        tighten(it.next());
#else
    Q_UNUSED(path);
#endif
}

QStringList AtomicFile::leftoverTemps(const QString& target)
{
    const QFileInfo info(target);
    const QString prefix = info.fileName() + ".tmp.";
    QList<std::pair<quint64, QString>> found;
    const QDir dir = info.absoluteDir();
    for (const QString& name : dir.entryList({prefix + "*"}, QDir::Files | QDir::Hidden)) {
        bool ok = false;
        const quint64 stamp = name.mid(prefix.size()).toULongLong(&ok, 16);
        // Names with another ending, such as a.json.tmp.bak, are not temporary files of write()
        // and are passed over.
        if (ok)
            found.append({stamp, dir.filePath(name)});
    }
    // Compares the numbers, not the names: as text "ff" sorts after "100", though 255 is the older
    // stamp.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList paths;
    for (const auto& [stamp, path] : found)
        paths << path;
    return paths;
}

// The order of steps carries the guarantee: the target is touched only by the final move, after
// the temporary file is complete and closed. The failures after a successful open remove the
// temporary file; a process that dies midway leaves it for removeStaleLeftovers().
bool AtomicFile::write(const QString& target, const QByteArray& bytes, QString* errorText)
{
    auto fail = [&](const QString& why) {
        if (errorText)
            *errorText = why;
        return false;
    };
    refuseOnInterfaceThread(target);
    const QString folder = QFileInfo(target).absolutePath();
    if (!makeOwnerOnlyPath(folder))
        return fail("cannot create the folder " + folder);
    const QString tmp = tempNameFor(target);
    {
        QFile f(tmp);
        // Created owner-only: the move keeps the mode, so the target never is readable by others.
        if (!openOwnerOnly(f, QIODevice::WriteOnly | QIODevice::Truncate))
            return fail("cannot open " + tmp + ": " + f.errorString());
        if (f.write(bytes) != bytes.size() || !f.flush()) {
            // Taken before close() and remove(), which can reset the error text.
            const QString why = f.errorString();
            f.close();
            QFile::remove(tmp);
            return fail("short write to " + tmp + ": " + why);
        }
#if defined(Q_OS_UNIX)
        ::fsync(f.handle());
#endif
        // Closed before the move, since Windows can refuse to move a file that is still open.
        f.close();
    }
    QString why;
    if (!replace(tmp, target, &why)) {
        // The old file was never touched: it stays as the last good version.
        QFile::remove(tmp);
        return fail(why);
    }
    return true;
}

void AtomicFile::refuseSyncedWritesOn(QThread* interfaceThread) { g_interfaceThread.store(interfaceThread); }

// Tells the kind of build only: in a development build it is true even while no thread has been
// named.
bool AtomicFile::refusesSyncedWrites()
{
#ifdef VABRIX_DEVELOPMENT_BUILD
    return true;
#else
    return false;
#endif
}
