/*
 * Locates the core's data files and copies the wanted ones into a mirror folder under the support
 * directory. mirrorDataDir() checks the source, creates the target and hands the copying to a
 * worker, where mirrorFiles() reports trouble as text that the coroutine then throws. Files whose
 * size already matches are left alone, so a repeated call copies little or nothing.
 */
#include "engine/CorePathResolver.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "engine/CoreStateError.h"
#include "engine/OzmCore.h"
#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Worker.h"

namespace {

bool isMirrored(const QString& name)
{
    // The match is case-sensitive: "a.dat" is wanted, "a.DAT" is not.
    static const char* const kSuffixes[] = {".dat", ".bin", ".dylib", ".so", ".dll"};
    bool wanted = false;
    for (const char* s : kSuffixes)
        wanted = wanted || name.endsWith(QLatin1String(s));
    if (!wanted)
        return false;
    // The core library carries one of the listed suffixes itself, so it has to be excluded by its
    // full name.
    return !name.startsWith(QLatin1String("vizudazuzu")) && name != QLatin1String(OzmCore::kLibraryFileName);
}

struct MirrorOutcome {
    int copied = 0;
    int skipped = 0;
    QString error;
};

MirrorOutcome mirrorFiles(const QString& source, const QString& target)
{
    MirrorOutcome out;
    // Subfolders are not entered. Sorting by name makes the order of copying, and so the point
    // where a failure stops it, repeatable.
    const QFileInfoList entries =
        QDir(source).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!entry.isFile())
            continue;
        const QString name = entry.fileName();
        if (!isMirrored(name))
            continue;
        const QString destination = target + "/" + name;
        const QFileInfo existing(destination);
        // Size is the only test: a 4096-byte file with a 4096-byte copy counts as skipped, and the
        // contents are not compared.
        if (existing.exists() && existing.size() == entry.size()) {
            ++out.skipped;
            continue;
        }
        // QFile::copy() refuses to overwrite, so an outdated copy has to go first.
        if (existing.exists() && !QFile::remove(destination)) {
            out.error = "cannot replace " + destination;
            return out;
        }
        QFile file(entry.filePath());
        if (!file.copy(destination)) {
            out.error = QStringLiteral("copy %1 -> %2 failed: %3").arg(entry.filePath(), destination, file.errorString());
            return out;
        }
#if defined(Q_OS_UNIX)
        // A copy takes the bundled file's mode; what lies in the client's folders is the user's alone.
        QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
        ++out.copied;
    }
    return out;
}

}  // namespace

QString CorePathResolver::sourceFolder(const QString& executableDir)
{
    try {
        // The candidates are tried in a fixed order, and the first existing folder wins.
        const QString e = executableDir.isEmpty() ? AppPaths::executableDir() : executableDir;
        const QString bundled = e + "/data/" + OzmCore::kAssetFolder + "/assets/bin";
        if (QFileInfo(bundled).isDir())
            return bundled;
        const QString runtime = e + "/data/ozm-rt";
        if (QFileInfo(runtime).isDir())
            return runtime;
        // This last resort is answered without checking that it exists; mirrorDataDir() rejects a
        // missing folder when it gets one.
        return QDir::currentPath() + "/assets/bin";
    } catch (...) {
        return QDir::currentPath();
    }
}

QString CorePathResolver::mirrorFolder() { return AppPaths::supportDir() + "/" + kMirrorFolderName; }

QCoro::Task<QString> CorePathResolver::mirrorDataDir(QString source)
{
    if (!QFileInfo(source).isDir())
        throw CoreStateError("bundled data dir missing: " + source);
    const QString target = mirrorFolder();
    if (!AtomicFile::makeOwnerOnlyPath(target))
        throw std::runtime_error(("cannot create " + target).toStdString());

    // A named job, not a temporary: g++ 12 destroys lambda temporaries inside co_await twice.
    auto job = [source, target] { return mirrorFiles(source, target); };
    const MirrorOutcome out = co_await runInWorker(std::move(job));
    // An empty error means success. Throwing here, after the await, raises the exception in the
    // caller's coroutine.
    if (!out.error.isEmpty())
        throw std::runtime_error(out.error.toStdString());
    Log::info("CorePathResolver", QString::fromUtf8("Data mirror → %1: copied=%2, skipped=%3 (size-matched)")
                                      .arg(target).arg(out.copied).arg(out.skipped));
    co_return target;
}
