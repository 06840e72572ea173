#pragma once

#include <chrono>

#include <QString>

#include <QCoroTask>

// Removes this program's stale temporary files from the system temporary folder, overwriting their bytes
// before deleting them. Only files whose name carries the program's own prefix are touched, and of those only
// regular files of this user with a single name: the folder is shared with every other program and user.
class SecureFileCleaner {
public:
    // The prefix of every temporary file this program leaves in the system temporary folder.
    static constexpr const char* kOwnPrefix = "vabrix_";
    static constexpr std::chrono::hours kStaleAfter{24};
    // The core configuration handed to the native core (node credentials inside): a file of this prefix
    // exists only while one start reads it, so any found at start that the running process did not write
    // is a crash's leftover, whatever its age.
    static constexpr const char* kCoreConfigPrefix = "vabrix_cfg_";

    // The system temporary folder (AppPaths::tempDir). Never throws.
    static QCoro::Task<void> cleanTempFiles();
    static QCoro::Task<void> cleanTempFilesIn(QString folder);
    // Overwrites the file with random bytes, then zeros, then deletes it; a symbolic link, a file of another
    // user or one with another name (a hard link) is left as it is. Never throws.
    static QCoro::Task<void> secureDelete(QString path);

    // Whether a file name (the part after the last path separator) is one of ours to clean.
    static bool isOwnTempName(const QString& fileName);
    static bool isCoreConfigName(const QString& fileName);

    // A fresh core configuration name carrying the writing process's id: "vabrix_cfg_<pid>_<random>.tmp".
    static QString newCoreConfigName();
    // A file the running process is using: the cleaner leaves it alone until it is released.
    static void claim(const QString& path);
    static void release(const QString& path);
    // Whether the file belongs to the running process, which the cleaner never removes: a name it claimed,
    // a name carrying its process id, or a file last written since it started (a leftover of an earlier
    // run is older than this process).
    static bool isOfRunningProcess(const QString& path);
    // When this process started, as the cleaner's age rule reads it (milliseconds since the epoch).
    static qint64 processStartedAtMs();
};
