#pragma once

#include <QString>

// What an abort of the process leaves behind (a failed assertion, std::terminate after an exception nobody
// caught, a library that aborts): a plain dump in the native crash folder, written the way the native core
// writes its fatal-signal dumps ("signal-crash-<ms>-<pid>.txt"), so the next start collects, uploads and
// removes it as it does those. The core's own handlers cover the faults (SIGSEGV and the like); an abort
// passes them by.
class AbortReporter {
public:
    // Installs the SIGABRT and std::terminate handlers that write into folder (created when missing). The
    // dump's path is prepared here: the handlers only write. A second call only changes the folder.
    static void install(const QString& folder);
};
