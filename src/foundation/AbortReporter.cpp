#include "foundation/AbortReporter.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <QtGlobal>
#if defined(Q_OS_WIN)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#elif defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#endif
// The type of the exception std::terminate met is named where the compiler's ABI can tell it (g++ and clang,
// MinGW's included); elsewhere the dump says only that there was one.
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VABRIX_ABORT_NAMES_EXCEPTION_TYPES 1
#endif

#include <QDir>
#include <QFile>

namespace {

#if defined(Q_OS_WIN)
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

// The folder as the file functions take it (wide on Windows, so a folder outside the ANSI code page works).
PathChar g_folder[4096] = {0};
std::atomic<bool> g_written{false};
std::atomic<bool> g_installed{false};
#if defined(Q_OS_WIN)
void (*g_previousAbort)(int) = SIG_DFL;
#else
struct sigaction g_previousAbort {};
#endif
std::terminate_handler g_previousTerminate = nullptr;

// Async-signal-safe text building: fixed buffers, no allocation.
template <typename C>
size_t length(const C* text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

template <typename C, typename T>
void append(C* out, size_t size, const T* text)
{
    size_t used = length(out);
    for (size_t i = 0; text[i] && used + 1 < size; ++i, ++used)
        out[used] = C(text[i]);
    out[used] = 0;
}

template <typename C>
void appendNumber(C* out, size_t size, unsigned long long value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value && n < int(sizeof digits));
    char text[24];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = 0;
    append(out, size, text);
}

// The wall clock in ms, through clock_gettime (async-signal-safe) where there is one.
unsigned long long nowMs()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The platform's plain process and file calls, all usable in a signal handler.
unsigned long long processId()
{
#if defined(Q_OS_WIN)
    return static_cast<unsigned long long>(_getpid());
#else
    return static_cast<unsigned long long>(getpid());
#endif
}

int openDump(const PathChar* path)
{
#if defined(Q_OS_WIN)
    return _wopen(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
}

void writeAndClose(int fd, const char* text)
{
#if defined(Q_OS_WIN)
    (void)_write(fd, text, unsigned(std::strlen(text)));
    _commit(fd);
    _close(fd);
#else
    [[maybe_unused]] const ssize_t written = write(fd, text, std::strlen(text));
    fsync(fd);
    close(fd);
#endif
}

// Writes the dump once per process; `cause` is a line of plain text.
void writeDump(const char* cause)
{
    if (!g_folder[0] || g_written.exchange(true))
        return;
    PathChar path[4200] = {0};
    append(path, sizeof path / sizeof *path, g_folder);
    append(path, sizeof path / sizeof *path, "/signal-crash-");
    appendNumber(path, sizeof path / sizeof *path, nowMs());
    append(path, sizeof path / sizeof *path, "-");
    appendNumber(path, sizeof path / sizeof *path, processId());
    append(path, sizeof path / sizeof *path, ".txt");
    const int fd = openDump(path);
    if (fd < 0)
        return;
    char text[1024] = {0};
    append(text, sizeof text, "vabrix fatal signal SIGABRT (");
    appendNumber(text, sizeof text, SIGABRT);
    append(text, sizeof text, ")\npid: ");
    appendNumber(text, sizeof text, processId());
    append(text, sizeof text, "\ntime_ms: ");
    appendNumber(text, sizeof text, nowMs());
    append(text, sizeof text, "\ncause: ");
    append(text, sizeof text, cause);
    append(text, sizeof text, "\n");
    writeAndClose(fd, text);
}

void onAbort(int signal)
{
    writeDump("abort");
    // Hand the signal on to whoever had it before (a sanitizer, the default: the process ends).
#if defined(Q_OS_WIN)
    std::signal(signal, g_previousAbort);
#else
    sigaction(signal, &g_previousAbort, nullptr);
#endif
    std::raise(signal);
}

void onTerminate()
{
    // Not a signal context: the exception's type may be named. Its message stays out (it may hold data).
    char cause[512] = "std::terminate";
    if (std::exception_ptr current = std::current_exception()) {
        append(cause, sizeof cause, " with an uncaught exception");
#ifdef VABRIX_ABORT_NAMES_EXCEPTION_TYPES
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            append(cause, sizeof cause, " of type ");
            append(cause, sizeof cause, status == 0 && name ? name : type->name());
            std::free(name);
        }
#endif
    }
    writeDump(cause);
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

}  // namespace

void AbortReporter::install(const QString& folder)
{
    QDir().mkpath(folder);
    const QString absolute = QDir(folder).absolutePath();
#if defined(Q_OS_WIN)
    const std::wstring native = QDir::toNativeSeparators(absolute).toStdWString();
#else
    const QByteArray native = QFile::encodeName(absolute);
#endif
    constexpr size_t capacity = sizeof g_folder / sizeof *g_folder;
    if (size_t(native.size()) >= capacity - 64)
        return;
    std::memset(g_folder, 0, sizeof g_folder);
    std::memcpy(g_folder, native.data(), size_t(native.size()) * sizeof *g_folder);
    if (g_installed.exchange(true))
        return;
#if defined(Q_OS_WIN)
    g_previousAbort = std::signal(SIGABRT, &onAbort);
#else
    struct sigaction action {};
    action.sa_handler = &onAbort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &g_previousAbort);
#endif
    g_previousTerminate = std::set_terminate(&onTerminate);
}
