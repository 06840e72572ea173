/*
 * Answers the client's elevation and driver checks in two ways: symbol() hands out function
 * addresses to be called like the system's own, and answer() replies to PowerShell command lines.
 * Both routes read the settings in elevation() and log elevated starts through recordRunAs(), so a
 * test gets a consistent picture whichever one the client takes. Settings must be in place before
 * the client asks, and reset() puts the shared state back between cases. One mutex guards the call
 * log and the console handlers, while the handle count is atomic and the last error is kept per
 * thread.
 */
#include "WinSysCallStandin.h"

#include <QRegularExpression>

#include <atomic>
#include <mutex>

namespace {

// Not recursive: code that holds it must not call recordRunAs(), runAsCalls(), consoleEvent() or
// reset(), which lock it themselves.
std::mutex& mutex()
{
    static std::mutex m;
    return m;
}

// Hands out the bare list without locking, so callers hold mutex() while they use the reference.
QList<WinSysCallStandin::RunAsCall>& calls()
{
    static QList<WinSysCallStandin::RunAsCall> list;
    return list;
}

std::atomic<int>& handles()
{
    static std::atomic<int> n{0};
    return n;
}

// Set by failing calls and left alone by successful ones, so it is meaningful just after a failure
// on the same thread.
thread_local unsigned lastError = 0;

QString text(const char16_t* s) { return s ? QString::fromUtf16(s) : QString(); }

// Distinct non-null handles; never dereferenced.
void* fakeHandle(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

int isUserAnAdmin() { return WinSysCallStandin::elevation().elevated ? 1 : 0; }

// Follows the ShellExecute convention that a result above 32 means success, hence 42 for a spawned
// start. The call is logged before the outcome is chosen, so cancelled and failed starts appear in
// runAsCalls() too.
std::intptr_t shellExecuteW(void*, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show)
{
    WinSysCallStandin::RunAsCall call;
    call.verb = text(verb);
    call.file = text(file);
    call.parameters = text(parameters);
    call.directory = text(directory);
    call.show = show;
    WinSysCallStandin::recordRunAs(call);
    switch (WinSysCallStandin::elevation().runAs) {
    case WinSysCallStandin::RunAs::spawned:
        return 42;
    case WinSysCallStandin::RunAs::cancelled:
        return 5;  // SE_ERR_ACCESSDENIED: the prompt was declined
    case WinSysCallStandin::RunAs::failed:
        return 2;  // SE_ERR_FNF
    }
    return 0;
}

void* openSCManagerW(const char16_t*, const char16_t*, unsigned)
{
    if (!WinSysCallStandin::elevation().serviceManagerOpens) {
        // ERROR_ACCESS_DENIED. A refused open returns before the handle is counted, so it needs no
        // matching close.
        lastError = 5;
        return nullptr;
    }
    WinSysCallStandin::handleOpened();
    return fakeHandle(0x1000);
}

void* openServiceW(void* manager, const char16_t* name, unsigned)
{
    if (!manager) {
        lastError = 6;  // ERROR_INVALID_HANDLE
        return nullptr;
    }
    // An unregistered driver and a foreign name get the same answer: "WINTUN" matches while
    // registered, "Wintun2" gives 1060.
    if (!WinSysCallStandin::elevation().wintunRegistered || text(name).compare("Wintun", Qt::CaseInsensitive) != 0) {
        lastError = 1060;  // ERROR_SERVICE_DOES_NOT_EXIST
        return nullptr;
    }
    WinSysCallStandin::handleOpened();
    return fakeHandle(0x2000);
}

int closeServiceHandle(void* handle)
{
    if (!handle)
        return 0;
    WinSysCallStandin::handleClosed();
    return 1;
}

unsigned getLastError() { return lastError; }

using ConsoleHandler = int (*)(unsigned);

// Kept in the order of registration, which consoleEvent() walks backwards. A handler added twice
// is stored twice and needs two removals.
QList<ConsoleHandler>& consoleHandlers()
{
    static QList<ConsoleHandler> list;
    return list;
}

// As kernel32's: adds or removes one handler; a null handler (the Ctrl-C ignore switch) is accepted and
// not recorded.
int setConsoleCtrlHandler(ConsoleHandler handler, int add)
{
    if (!handler)
        return 1;
    std::lock_guard lock(mutex());
    if (add) {
        consoleHandlers().append(handler);
        return 1;
    }
    if (!consoleHandlers().removeOne(handler)) {
        lastError = 87;  // ERROR_INVALID_PARAMETER
        return 0;
    }
    return 1;
}

WinRegistryStandin::Reply reply(int exitCode, const QByteArray& out, const QByteArray& err = {})
{
    WinRegistryStandin::Reply r;
    r.exitCode = exitCode;
    r.standardOutput = out;
    r.standardError = err;
    return r;
}

}  // namespace

// The reference is writable and not covered by the mutex, so change it while no other thread is
// making calls.
WinSysCallStandin::Elevation& WinSysCallStandin::elevation()
{
    static Elevation e;
    return e;
}

// Close open service handles first: the count restarts at 0, and a late close would take it to -1.
void WinSysCallStandin::reset()
{
    elevation() = Elevation();
    std::lock_guard lock(mutex());
    calls().clear();
    handles() = 0;
    consoleHandlers().clear();
}

bool WinSysCallStandin::consoleEvent(unsigned type)
{
    // Handlers run on a copy, outside the lock, so one may add or remove handlers without
    // deadlock; such a change counts from the next event.
    QList<ConsoleHandler> handlers;
    {
        std::lock_guard lock(mutex());
        handlers = consoleHandlers();
    }
    // The last one added is asked first; the first that answers TRUE ends the round.
    for (auto it = handlers.crbegin(); it != handlers.crend(); ++it)
        if ((*it)(type))
            return true;
    return false;
}

QList<WinSysCallStandin::RunAsCall> WinSysCallStandin::runAsCalls()
{
    std::lock_guard lock(mutex());
    return calls();
}

int WinSysCallStandin::openHandles() { return handles(); }

void WinSysCallStandin::recordRunAs(RunAsCall call)
{
    std::lock_guard lock(mutex());
    calls() << std::move(call);
}

void WinSysCallStandin::handleOpened() { ++handles(); }
void WinSysCallStandin::handleClosed() { --handles(); }

// The library name is normalised, so "Shell32.DLL" becomes "shell32", but the function name must
// match exactly. The caller has to cast the address back to the matching signature.
void* WinSysCallStandin::symbol(const QString& library, const char* function)
{
    QString lib = library.toLower();
    if (lib.endsWith(".dll"))
        lib.chop(4);
    const QLatin1String name(function);
    if (lib == "shell32") {
        if (name == QLatin1String("IsUserAnAdmin"))
            return reinterpret_cast<void*>(&isUserAnAdmin);
        if (name == QLatin1String("ShellExecuteW"))
            return reinterpret_cast<void*>(&shellExecuteW);
    } else if (lib == "advapi32") {
        if (name == QLatin1String("OpenSCManagerW"))
            return reinterpret_cast<void*>(&openSCManagerW);
        if (name == QLatin1String("OpenServiceW"))
            return reinterpret_cast<void*>(&openServiceW);
        if (name == QLatin1String("CloseServiceHandle"))
            return reinterpret_cast<void*>(&closeServiceHandle);
    } else if (lib == "kernel32") {
        if (name == QLatin1String("GetLastError"))
            return reinterpret_cast<void*>(&getLastError);
        if (name == QLatin1String("SetConsoleCtrlHandler"))
            return reinterpret_cast<void*>(&setConsoleCtrlHandler);
    }
    return nullptr;
}

std::optional<WinRegistryStandin::Reply> WinSysCallStandin::answer(const QString& program, const QStringList& arguments)
{
    // "PowerShell.EXE" becomes "powershell"; a name with a folder in front does not match and gets
    // nullopt.
    QString tool = program.toLower();
    if (tool.endsWith(".exe"))
        tool.chop(4);
    if (tool != "powershell" || arguments.isEmpty())
        return std::nullopt;
    // A plain script is taken from the last argument, unless an encoded one replaces it below.
    QString command = arguments.last();
    // -EncodedCommand: base64 of the script's UTF-16LE text.
    const qsizetype encoded = arguments.indexOf(QStringLiteral("-EncodedCommand"));
    if (encoded >= 0 && encoded + 1 < arguments.size()) {
        const QByteArray utf16 = QByteArray::fromBase64(arguments.at(encoded + 1).toLatin1());
        // The length is given in 16-bit units: 8 decoded bytes make 4.
        command = QString::fromUtf16(reinterpret_cast<const char16_t*>(utf16.constData()), utf16.size() / 2);
    }
    if (command.contains("WindowsBuiltInRole]::Administrator"))
        return reply(0, elevation().elevated ? "True\r\n" : "False\r\n");
    if (command.contains("Start-Process ") && command.contains("-Verb RunAs")) {
        RunAsCall call;
        call.verb = QStringLiteral("runas");
        call.command = command;
        // The relaunch script hands the file and the folder over as base64 of their UTF-8 bytes, in that
        // order; what PowerShell would decode is what is recorded.
        static const QRegularExpression literal(QStringLiteral("FromBase64String\\('([A-Za-z0-9+/=]*)'\\)"));
        QStringList decoded;
        for (auto it = literal.globalMatch(command); it.hasNext();)
            decoded << QString::fromUtf8(QByteArray::fromBase64(it.next().captured(1).toLatin1()));
        // With fewer than two literals the file and folder stay empty, but the command text is
        // still recorded.
        if (decoded.size() >= 2) {
            call.file = decoded.at(0);
            call.directory = decoded.at(1);
        }
        recordRunAs(call);
        switch (elevation().runAs) {
        case RunAs::spawned:
            return reply(0, {});
        case RunAs::cancelled:
            return reply(1, {}, "Start-Process : This command cannot be run due to the error: The operation was canceled "
                                "by the user.\r\n");
        case RunAs::failed:
            return reply(1, {}, "Start-Process : This command cannot be run due to the error: The system cannot find the "
                                "file specified.\r\n");
        }
    }
    return std::nullopt;
}
