#include "backend/query/PendingSignOut.h"

#include <QDir>
#include <QFile>

#include "foundation/AtomicFile.h"
#include "foundation/AppPaths.h"
#include "foundation/Log.h"

namespace {

bool& pendingInMemory()
{
    static bool pending = false;
    return pending;
}

}  // namespace

QString PendingSignOut::markerPath() { return AppPaths::supportDir() + QStringLiteral("/signout_pending"); }

bool PendingSignOut::isPending() { return pendingInMemory() || QFile::exists(markerPath()); }

bool PendingSignOut::mark()
{
    pendingInMemory() = true;
    // An empty file: it needs no data block, so a disk with no room for a rewritten store may still take it.
    AtomicFile::makeOwnerOnlyPath(AppPaths::supportDir());
    QFile marker(markerPath());
    if (marker.exists() || marker.open(QIODevice::WriteOnly))
        return true;
    Log::info("PanelApi", "The unfinished sign-out could not be recorded on disk: " + marker.errorString());
    return false;
}

void PendingSignOut::clear()
{
    pendingInMemory() = false;
    if (QFile::exists(markerPath()) && !QFile::remove(markerPath()))
        Log::info("PanelApi", QStringLiteral("The finished sign-out's marker could not be removed"));
}

void PendingSignOut::resetForTests() { pendingInMemory() = false; }
