#pragma once

#include <QByteArray>
#include <QString>

// Files that later runs read back are written beside the target first
// ("<target>.tmp.<microseconds in lower-case hex>"), flushed to disk and then moved into place,
// so a crash mid-write leaves either the old file or the new one, never half of each.
class AtomicFile {
public:
    // Answers false (and leaves the old file untouched) when any step fails; errorText says which.
    static bool write(const QString& target, const QByteArray& bytes, QString* errorText = nullptr);
    static QString tempNameFor(const QString& target);
};
