#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files that later runs read back are written beside the target first
// ("<target>.tmp.<microseconds in lower-case hex>"), flushed to disk and then moved over the target in
// one replacing step (rename on POSIX, MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows), so a
// crash or a failure at any point leaves either the old file or the new one, never neither.
class AtomicFile {
public:
    // Answers false (and leaves the old file untouched) when any step fails; errorText says which.
    static bool write(const QString& target, const QByteArray& bytes, QString* errorText = nullptr);
    static QString tempNameFor(const QString& target);

    // Temporary files of target that a write left behind (it died before its replace), newest first.
    static QStringList leftoverTemps(const QString& target);

    // Moves from over to, replacing to in one step; false when the system refused.
    static bool replace(const QString& from, const QString& to, QString* errorText = nullptr);

    // Tests: stands in for the replacing step (answer false to fail it); an empty function restores it.
    using ReplaceStep = std::function<bool(const QString& from, const QString& to)>;
    static void setReplaceStepForTest(ReplaceStep step);
};
