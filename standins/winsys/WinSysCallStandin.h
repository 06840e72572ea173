#pragma once

#include <cstdint>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "WinRegistryStandin.h"

// Stands in for the Windows system functions and PowerShell commands behind the client's elevation and
// TUN driver checks where there is no Windows: shell32's IsUserAnAdmin and ShellExecuteW, advapi32's
// service manager (is the "Wintun" service registered?), kernel32's GetLastError, and PowerShell's
// administrator probe and "Start-Process -Verb RunAs". Owns the answers a test sets and the record of
// the elevated starts asked for, and the console event handlers (kernel32's SetConsoleCtrlHandler). Nothing is
// started for real.
class WinSysCallStandin {
public:
    enum class RunAs { spawned, cancelled, failed };

    struct Elevation {
        bool elevated = true;            // what IsUserAnAdmin and the PowerShell probe answer
        RunAs runAs = RunAs::spawned;    // the user's answer to the elevation prompt
        bool wintunRegistered = true;    // the "Wintun" service exists
        bool serviceManagerOpens = true; // OpenSCManagerW succeeds
    };

    // One ShellExecuteW call or one "Start-Process -Verb RunAs" command, as received.
    struct RunAsCall {
        QString verb;
        QString file;
        QString parameters;
        QString directory;
        int show = 0;
        QString command;  // the PowerShell command text (empty for ShellExecuteW)
    };

    static Elevation& elevation();
    static void reset();  // the default answers, no calls recorded
    static QList<RunAsCall> runAsCalls();
    static int openHandles();  // service handles opened and not yet closed
    // Delivers a console event (CTRL_C_EVENT 0, CTRL_CLOSE_EVENT 2, CTRL_LOGOFF_EVENT 5, CTRL_SHUTDOWN_EVENT 6) to
    // the handlers set through SetConsoleCtrlHandler, on the calling thread (Windows calls them on a thread of
    // its own): whether one of them handled it.
    static bool consoleEvent(unsigned type);

    // The address of the stand-in for library!function (names without ".dll", any case), or nullptr.
    static void* symbol(const QString& library, const char* function);

    // The answer to a PowerShell command this stand-in emulates, nullopt for any other command.
    static std::optional<WinRegistryStandin::Reply> answer(const QString& program, const QStringList& arguments);

    // Recorded by the stand-in functions.
    static void recordRunAs(RunAsCall call);
    static void handleOpened();
    static void handleClosed();
};
