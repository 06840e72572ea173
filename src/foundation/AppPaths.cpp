/*
 * Works out the client's folders and creates most of them on demand. Apart from executableDir()
 * and appDataDirUnder(), the folder getters ask root() first: a non-empty root puts fixed
 * subfolders under it, an empty one leads to the platform's location. The root is process-wide
 * state behind one mutex, set by setRoot() or else taken from VABRIX_HOME on first use.
 */
#include "foundation/AppPaths.h"

#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "foundation/AtomicFile.h"

namespace {
std::mutex g_mutex;
QString g_root;
bool g_rootRead = false;

// The caller must hold g_mutex. The variable is read at most once, so later changes to it go
// unnoticed.
QString rootLocked()
{
    if (!g_rootRead) {
        g_rootRead = true;
        if (g_root.isEmpty())
            g_root = qEnvironmentVariable("VABRIX_HOME");
    }
    return g_root;
}
}  // namespace

void AppPaths::setRoot(const QString& root)
{
    std::lock_guard lock(g_mutex);
    g_root = root;
    // Marks the root as settled, so an empty one set here is not refilled from VABRIX_HOME.
    g_rootRead = true;
}

QString AppPaths::root()
{
    std::lock_guard lock(g_mutex);
    return rootLocked();
}

QString AppPaths::ensure(const QString& dir)
{
    AtomicFile::makeOwnerOnlyPath(dir);
    return dir;
}

QString AppPaths::supportDir()
{
    const QString r = root();
    if (!r.isEmpty())
        return ensure(r + "/support");
    return ensure(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Vabrix");
}

QString AppPaths::documentsDir()
{
    const QString r = root();
    if (!r.isEmpty())
        return ensure(r + "/documents");
    return ensure(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Vabrix/documents");
}

QString AppPaths::appDataDir()
{
    const QString r = root();
    if (!r.isEmpty())
        return ensure(r + "/appdata/Korvalen");
#ifdef Q_OS_WIN
    return appDataDirUnder(qEnvironmentVariable("APPDATA"));
#else
    return appDataDirUnder(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
#endif
}

QString AppPaths::appDataDirUnder(const QString& base)
{
    // Without the variable the working folder takes its place, never the root of the drive.
    const QString parent = base.trimmed().isEmpty() ? QDir::currentPath() : base;
    return ensure(QDir(parent).filePath("Korvalen"));
}

QString AppPaths::tempDir()
{
    const QString r = root();
    if (!r.isEmpty())
        return ensure(r + "/tmp");
    // The system's own folder is answered as it is, without ensure().
    return QDir::tempPath();
}

QString AppPaths::executableDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}
