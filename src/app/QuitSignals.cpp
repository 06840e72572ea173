/*
 * Turns termination signals, console events and the end of the desktop session into the
 * application's quit. Signals and console events arrive outside the event loop, so they are
 * carried into it, by a byte through a socket pair or by a queued call, and only the first request
 * calls requestQuit. The session-end message is already on the loop and runs endNow directly.
 * State is shared with the console thread, its requested and done flags guarded by its mutex.
 * quitFinished() has to follow the quit, because a closing console is held until then or until the
 * wait limit.
 */
#include "app/QuitSignals.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "engine/WindowsApi.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

void quitLog(const QString& message) { Log::info("QuitSignals", message); }

// The console handler is a plain function: it finds the state of the one installed watcher here.
std::mutex g_consoleMutex;
std::shared_ptr<QuitSignals::State> g_consoleState;

using ConsoleHandlerFn = int(VABRIX_SYSCALL*)(unsigned);
using SetConsoleCtrlHandlerFn = int(VABRIX_SYSCALL*)(ConsoleHandlerFn, int);

// Windows calls it on a thread of its own; returning from a close, logoff or shutdown event ends the process.
int VABRIX_SYSCALL consoleHandler(unsigned type)
{
    // The copy keeps the state alive for this thread even if the watcher is destroyed during the
    // wait below. With no watcher installed, 0 passes the event on to the next handler.
    std::shared_ptr<QuitSignals::State> state;
    {
        std::lock_guard lock(g_consoleMutex);
        state = g_consoleState;
    }
    if (!state)
        return 0;
    QCoreApplication* app = QCoreApplication::instance();
    bool first = false;
    {
        std::lock_guard lock(state->mutex);
        first = !state->requested;
        state->requested = true;
    }
    if (first && app)
        QMetaObject::invokeMethod(app, [state] {
            // Runs later on the application's thread, when the watcher may already be gone, hence
            // the look at alive.
            if (state->alive && state->hooks.requestQuit)
                state->hooks.requestQuit();
        }, Qt::QueuedConnection);
    if (type == QuitSignals::consoleClose || type == QuitSignals::consoleLogoff || type == QuitSignals::consoleShutdown) {
        std::unique_lock lock(state->mutex);
        // The predicate covers a quit that finished before the wait began as well as spurious
        // wake-ups. The wait releases the mutex, so quitFinished() can set done meanwhile.
        state->finished.wait_for(lock, Timing::scaled(QuitSignals::kConsoleWaitLimit), [&] { return state->done; });
    }
    // Reports the event as handled. For an interrupt such as Ctrl+C this is reached without
    // waiting and keeps the default handler from ending the process before the queued quit runs.
    return 1;
}

// Layout of Windows' MSG up to the fields read here.
struct WindowsMessage {
    // Order and widths must match the system's: in a 64-bit build the fields sit at offsets 0, 8,
    // 16 and 24, with padding after message.
    void* window;
    unsigned message;
    quintptr wParam;
    qintptr lParam;
};

#ifndef _WIN32
std::array<int, 2> g_signalPipe{-1, -1};
constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
struct sigaction g_previous[3];
bool g_set[3] = {false, false, false};

// Only what is safe in a signal handler: one byte to the loop's end of the pipe.
void onSignal(int number)
{
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}
#endif

}  // namespace

QuitSignals::QuitSignals(Hooks hooks, QObject* parent) : QObject(parent), m_state(std::make_shared<State>())
{
    m_state->hooks = std::move(hooks);
}

QuitSignals::~QuitSignals()
{
    // Set before the rest so that a quit call still queued does not reach the hooks. Finishing
    // next releases a console thread that is still waiting.
    m_state->alive = false;
    quitFinished();
    removeConsoleHandler();
#ifndef _WIN32
    if (m_posixSet) {
        // The earlier handlers return before the pair is closed, so that no signal writes to a
        // closed descriptor. Only signals taken here are restored.
        for (size_t i = 0; i < kSignals.size(); ++i)
            if (g_set[i]) {
                ::sigaction(kSignals[i], &g_previous[i], nullptr);
                g_set[i] = false;
            }
        delete m_notifier;
        m_notifier = nullptr;
        ::close(g_signalPipe[0]);
        ::close(g_signalPipe[1]);
        g_signalPipe = {-1, -1};
    }
#endif
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

void QuitSignals::install()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(this);
#ifdef _WIN32
    if (!installConsoleHandler())
        quitLog(QStringLiteral("The console handler could not be set"));
#else
    if (!installPosixSignals())
        quitLog(QStringLiteral("The signal handlers could not be set"));
#endif
}

bool QuitSignals::installPosixSignals()
{
#ifdef _WIN32
    return false;
#else
    if (m_posixSet)
        return true;
    if (g_signalPipe[0] >= 0)
        return false;  // another watcher holds the signals
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    // Non-blocking matters at both ends: the handler must not hang on a full buffer, and the
    // reading loop must stop when the bytes run out.
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // a started program does not inherit it
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // The pair and its notifier are ready before the first handler is set, so an early signal is
    // not lost.
    g_signalPipe = {fds[0], fds[1]};
    m_notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onSignalReadable);
    m_posixSet = true;
    bool any = false;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction previous {};
        ::sigaction(kSignals[i], nullptr, &previous);
        // A program started with hang-ups ignored keeps running when its terminal closes; SIGTERM
        // is taken even if it was ignored.
        if (kSignals[i] != SIGTERM && previous.sa_handler == SIG_IGN)
            continue;  // started to ignore it on purpose
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(kSignals[i], &action, &g_previous[i]) == 0) {
            g_set[i] = true;
            any = true;
        }
    }
    return any;
#endif
}

bool QuitSignals::installConsoleHandler()
{
    if (m_consoleHandlerSet)
        return true;
    QString error;
    auto set = reinterpret_cast<SetConsoleCtrlHandlerFn>(WindowsApi::resolve(QStringLiteral("kernel32"), "SetConsoleCtrlHandler", &error));
    if (!set) {
        quitLog("No console handler: " + error);
        return false;
    }
    {
        std::lock_guard lock(g_consoleMutex);
        if (g_consoleState)
            return false;  // another watcher holds the console
        // Published before the handler is registered, since an event can arrive on another thread
        // at once. A failed registration takes it back, leaving the place free for a later try.
        g_consoleState = m_state;
    }
    if (!set(&consoleHandler, 1)) {
        std::lock_guard lock(g_consoleMutex);
        g_consoleState.reset();
        return false;
    }
    m_consoleHandlerSet = true;
    return true;
}

void QuitSignals::removeConsoleHandler()
{
    if (!m_consoleHandlerSet)
        return;
    m_consoleHandlerSet = false;
    if (auto set = reinterpret_cast<SetConsoleCtrlHandlerFn>(WindowsApi::resolve(QStringLiteral("kernel32"), "SetConsoleCtrlHandler", nullptr)))
        set(&consoleHandler, 0);
    std::lock_guard lock(g_consoleMutex);
    if (g_consoleState == m_state)
        g_consoleState.reset();
}

void QuitSignals::quitFinished()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->done = true;
    }
    // Notified after the lock is released, so the woken thread can take the mutex straight away.
    // Repeated calls do no harm.
    m_state->finished.notify_all();
}

bool QuitSignals::quitRequested() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requested;
}

void QuitSignals::request()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->requested)
            return;
        m_state->requested = true;
    }
    // Called outside the lock, because the hook may itself call quitRequested() or quitFinished(),
    // which take the same mutex.
    if (m_state->hooks.requestQuit)
        m_state->hooks.requestQuit();
}

void QuitSignals::onSignalReadable()
{
#ifndef _WIN32
    char byte = 0;
    while (::read(g_signalPipe[0], &byte, 1) == 1) {
        // Read before request() sets the flag; otherwise the first signal would also be logged as
        // a repeat. SIGTERM travels as byte 15 and is logged as "Signal 15 received".
        const bool again = quitRequested();
        quitLog(QStringLiteral("Signal %1 received%2").arg(int(byte)).arg(again ? QStringLiteral(", the quit is under way") : QString()));
        request();
    }
#endif
}

bool QuitSignals::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "windows_generic_MSG" || !message)
        return false;
    const auto* msg = static_cast<const WindowsMessage*>(message);
    // A zero wParam says that the session is not ending after all.
    if (msg->message != kEndSession || msg->wParam == 0)
        return false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->done)
            return false;
        // Keeps a later signal or console event from starting a second quit.
        m_state->requested = true;
    }
    quitLog(QStringLiteral("The desktop session ends; quitting now"));
    // Runs inside the filter and not queued, since the process may be ended once this message has
    // been handled.
    if (m_state->hooks.endNow)
        m_state->hooks.endNow();
    quitFinished();
    // The message is not consumed, so Qt still handles it.
    return false;
}
