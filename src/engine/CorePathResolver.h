#pragma once

#include <QString>

#include <QCoroTask>

// Keeps the writable copy of the core's data files ("ozm-rt" under the support folder), because the
// installation folder beside the executable may be read-only and the core writes its own files below
// the folder it is given.
class CorePathResolver {
public:
    static constexpr const char* kMirrorFolderName = "ozm-rt";

    // The installation folder holding the core's data files; never fails. executableDir empty means
    // AppPaths::executableDir().
    static QString sourceFolder(const QString& executableDir = {});

    // Copies the data files directly inside source (".dat", ".bin", ".dylib", ".so", ".dll", never the
    // core library itself) whose size differs from the mirror's copy, and answers the mirror folder.
    // Throws CoreStateError when source is missing, std::runtime_error on a listing or copy failure
    // (files already copied stay).
    static QCoro::Task<QString> mirrorDataDir(QString source);
    static QString mirrorFolder();
};
