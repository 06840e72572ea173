#pragma once

#include <functional>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

class QThread;

// Files that later runs read back are written beside the target first
// ("<target>.tmp.<microseconds in lower-case hex>"), flushed to disk and then moved over the target in
// one replacing step (rename on POSIX, MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows), so a
// crash or a failure at any point leaves either the old file or the new one, never neither.
//
// What the client stores is the user's alone: on Linux and macOS the folders it creates are owner-only (0700)
// and the files it writes owner read/write (0600), since the encrypted store's key is derived from facts any
// local user can read.
class AtomicFile {
public:
    // Answers false (and leaves the old file untouched) when any step fails; errorText says which.
    static bool write(const QString& target, const QByteArray& bytes, QString* errorText = nullptr);
    static QString tempNameFor(const QString& target);

    // Temporary files of target that a write left behind (it died before its replace), newest first.
    static QStringList leftoverTemps(const QString& target);

    // A temporary file older than this is the leftover of a write that never finished; a younger one may
    // belong to a write still running in another process and is left for the next start.
    static constexpr quint64 kStaleTempUs = 60'000'000;
    // Removes target's stale leftovers (logged under tag); answers how many were removed.
    static int removeStaleLeftovers(const QString& target, const char* tag);
    // The same for every target in dir whose name matches namePattern (a wildcard such as "crash_*.json").
    static int removeStaleLeftoversIn(const QString& dir, const QString& namePattern, const char* tag);

    // Opens f with mode, a file it creates being owner read/write only (the process's file mask may narrow
    // it further). For the files that are written in place (logs) rather than replaced.
    static bool openOwnerOnly(QFile& f, QIODevice::OpenMode mode);
    // Creates dir and its missing parents, each new one owner-only; false when dir is not there afterwards.
    static bool makeOwnerOnlyPath(const QString& dir);
    // Takes the group and other permissions off path and, for a folder, off everything beneath it (files and
    // folders an earlier release left readable by everyone). Symbolic links are not followed. No-op on Windows.
    static void tightenTree(const QString& path);

    // Moves from over to, replacing to in one step; false when the system refused.
    static bool replace(const QString& from, const QString& to, QString* errorText = nullptr);

    // The thread that must never wait for the disk (the interface thread): in a development build a write
    // from it stops the program, naming the file and the stack. Nothing is refused until the client names it;
    // nullptr lifts the refusal.
    static void refuseSyncedWritesOn(QThread* interfaceThread);
    // Whether this build stops at such a write (development builds do).
    static bool refusesSyncedWrites();

    // Tests: stands in for the replacing step (answer false to fail it); an empty function restores it.
    using ReplaceStep = std::function<bool(const QString& from, const QString& to)>;
    static void setReplaceStepForTest(ReplaceStep step);
};
