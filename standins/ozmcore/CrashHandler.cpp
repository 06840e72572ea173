/*
 * Turns fatal signals and requested panics into small text files in one process-wide folder.
 * setDir stores the folder and then installs the handler once; from then on onSignal writes a
 * dump, puts the previous handler back and raises the signal again. The signal path builds its
 * file name and text in fixed buffers with the append helpers, because the heap may be locked or
 * broken at that moment. panic and fatalSignal run as ordinary calls, so they also write to the
 * file log. While no folder is set, no dump is written.
 */
#include "CrashHandler.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "CoreFileLog.h"

namespace {
// Fixed storage the signal handler can use without allocating.
char g_crashDir[4096] = {0};
// SIGABRT is left out, so the abort that ends panic does not add a signal dump.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Indexed by signal number, so a signal added to kSignals must be below 32.
struct sigaction g_previous[32];

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "SIGNAL";
    }
}

// Appends the decimal form of value; async-signal-safe.
void appendNumber(char* buffer, std::size_t size, unsigned long long value)
{
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 305 is held as 5, 0, 3. The
    // loop body runs once even for 0, which gives "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 24);
    std::size_t length = std::strlen(buffer);
    // One byte stays free for the terminator, so a full buffer cuts the text short instead of
    // overrunning.
    while (n > 0 && length + 1 < size)
        buffer[length++] = digits[--n];
    buffer[length] = '\0';
}

void appendText(char* buffer, std::size_t size, const char* text)
{
    std::size_t length = std::strlen(buffer);
    while (*text && length + 1 < size)
        buffer[length++] = *text++;
    buffer[length] = '\0';
}

unsigned long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + static_cast<unsigned long long>(ts.tv_nsec / 1000000);
}

// With folder "/tmp/c", prefix "signal-crash-", time 12345 and pid 77 this gives
// "/tmp/c/signal-crash-12345-77.txt".
void dumpPath(char* path, std::size_t size, const char* prefix)
{
    path[0] = '\0';
    appendText(path, size, g_crashDir);
    appendText(path, size, "/");
    appendText(path, size, prefix);
    appendNumber(path, size, nowMs());
    appendText(path, size, "-");
    appendNumber(path, size, static_cast<unsigned long long>(getpid()));
    appendText(path, size, ".txt");
}
}

CrashHandler& CrashHandler::instance()
{
    static CrashHandler* handler = new CrashHandler;
    return *handler;
}

int CrashHandler::setDir(const char* dir, std::string* error)
{
    if (!dir || !*dir) {
        if (error)
            *error = "crash handler: empty crash directory";
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) {
        if (error)
            *error = std::string("crash handler: cannot create ") + dir;
        return -1;
    }
    // Leaves 64 bytes for the separator and file name, so the longest folder accepted has 4031
    // characters.
    if (std::strlen(dir) >= sizeof g_crashDir - 64) {
        if (error)
            *error = "crash handler: crash directory path too long";
        return -1;
    }
    // The folder has to be in place before install, since writeSignalDump returns early while
    // g_crashDir is empty.
    std::strcpy(g_crashDir, dir);
    install();
    return 0;
}

std::string CrashHandler::dir() const
{
    return g_crashDir;
}

void CrashHandler::install()
{
    // A second pass would save onSignal as its own previous handler, and the hand-over there would
    // then loop. Later setDir calls therefore change only the folder.
    if (m_installed)
        return;
    m_installed = true;
    for (int signal : kSignals) {
        struct sigaction action {};
        action.sa_sigaction = &CrashHandler::onSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &g_previous[signal]);
    }
}

void CrashHandler::writeSignalDump(int signal)
{
    if (!g_crashDir[0])
        return;
    char path[4200];
    dumpPath(path, sizeof path, "signal-crash-");
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    char text[512] = {0};
    appendText(text, sizeof text, "ozmcore fatal signal ");
    appendText(text, sizeof text, signalName(signal));
    appendText(text, sizeof text, " (");
    appendNumber(text, sizeof text, static_cast<unsigned long long>(signal));
    appendText(text, sizeof text, ")\npid: ");
    appendNumber(text, sizeof text, static_cast<unsigned long long>(getpid()));
    appendText(text, sizeof text, "\ntime_ms: ");
    appendNumber(text, sizeof text, nowMs());
    appendText(text, sizeof text, "\nbacktrace:\n  0: ozmcore::runtime::crash_handler\n  1: <unknown>\n");
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
    fsync(fd);
    close(fd);
}

void CrashHandler::onSignal(int signal, siginfo_t*, void*)
{
    writeSignalDump(signal);
    // Hand the signal on: whoever handled it before (a sanitizer, the host's own handler) or the default.
    sigaction(signal, &g_previous[signal], nullptr);
    // The signal is blocked while its own handler runs, so this raise stays pending and reaches
    // the restored handler once onSignal returns.
    raise(signal);
}

void CrashHandler::panic(const std::string& message)
{
    if (g_crashDir[0]) {
        char path[4200];
        dumpPath(path, sizeof path, "rust-panic-");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "thread 'ozm-runtime' panicked at '" << message << "', ozmcore/src/ffi/debug.rs:17:5\n"
            << "pid: " << getpid() << "\n"
            << "stack backtrace:\n   0: ozmcore::ffi::debug::ozm_debug_panic\n   1: <unknown>\n";
        out.flush();
    }
    CoreFileLog::instance().write("error", "panic: " + message);
    // A panic across the C boundary aborts; the dump above is the only record of it.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// Writes the dump directly and then restores the default action, so the raise does not enter
// onSignal and write a second one.
void CrashHandler::fatalSignal(int signal)
{
    writeSignalDump(signal);
    CoreFileLog::instance().write("error", std::string("fatal signal ") + signalName(signal));
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
    // Still alive (a host that intercepts the signal): end the way the signal would have.
    _exit(128 + signal);
}
