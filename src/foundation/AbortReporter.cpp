#include "foundation/AbortReporter.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace {

char g_folder[4096] = {0};
std::atomic<bool> g_written{false};
std::atomic<bool> g_installed{false};
struct sigaction g_previousAbort {};
std::terminate_handler g_previousTerminate = nullptr;

// Async-signal-safe text building: fixed buffers, no allocation.
void append(char* out, size_t size, const char* text)
{
    const size_t used = std::strlen(out);
    if (used + 1 >= size)
        return;
    std::strncat(out, text, size - used - 1);
}

void appendNumber(char* out, size_t size, unsigned long long value)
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

unsigned long long nowMs()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + static_cast<unsigned long long>(tv.tv_usec) / 1000ULL;
}

// Writes the dump once per process; `cause` is a line of plain text.
void writeDump(const char* cause)
{
    if (!g_folder[0] || g_written.exchange(true))
        return;
    char path[4200] = {0};
    append(path, sizeof path, g_folder);
    append(path, sizeof path, "/signal-crash-");
    appendNumber(path, sizeof path, nowMs());
    append(path, sizeof path, "-");
    appendNumber(path, sizeof path, static_cast<unsigned long long>(getpid()));
    append(path, sizeof path, ".txt");
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    char text[1024] = {0};
    append(text, sizeof text, "vabrix fatal signal SIGABRT (");
    appendNumber(text, sizeof text, SIGABRT);
    append(text, sizeof text, ")\npid: ");
    appendNumber(text, sizeof text, static_cast<unsigned long long>(getpid()));
    append(text, sizeof text, "\ntime_ms: ");
    appendNumber(text, sizeof text, nowMs());
    append(text, sizeof text, "\ncause: ");
    append(text, sizeof text, cause);
    append(text, sizeof text, "\n");
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
    fsync(fd);
    close(fd);
}

void onAbort(int signal)
{
    writeDump("abort");
    // Hand the signal on to whoever had it before (a sanitizer, the default: the process ends).
    sigaction(signal, &g_previousAbort, nullptr);
    raise(signal);
}

void onTerminate()
{
    // Not a signal context: the exception's type may be named. Its message stays out (it may hold data).
    char cause[512] = "std::terminate";
    if (std::exception_ptr current = std::current_exception()) {
        append(cause, sizeof cause, " with an uncaught exception");
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            append(cause, sizeof cause, " of type ");
            append(cause, sizeof cause, status == 0 && name ? name : type->name());
            std::free(name);
        }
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
    const QByteArray native = QFile::encodeName(QDir(folder).absolutePath());
    if (size_t(native.size()) >= sizeof g_folder - 64)
        return;
    std::memset(g_folder, 0, sizeof g_folder);
    std::memcpy(g_folder, native.constData(), size_t(native.size()));
    if (g_installed.exchange(true))
        return;
    struct sigaction action {};
    action.sa_handler = &onAbort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &g_previousAbort);
    g_previousTerminate = std::set_terminate(&onTerminate);
}
