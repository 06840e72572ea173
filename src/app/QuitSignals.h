#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <QAbstractNativeEventFilter>
#include <QObject>

class QSocketNotifier;

// Turns the ways the system ends a process into the client's own orderly quit, so a tunnel never outlives
// the client with the system proxy pointing at a closed port: SIGTERM (a desktop session's logout and
// shutdown, kill), SIGINT (Ctrl-C) and SIGHUP (the terminal closed); on Windows the console's Ctrl-C,
// close, logoff and shutdown events, and the end of the desktop session.
//
// A signal or console event asks the event loop to return with exit code 0 (requestQuit); the code after
// the loop then runs the quit sequence and reports its end through quitFinished(). Windows ends a process
// as soon as its console handler returns from a close, logoff or shutdown event, so that handler waits for
// quitFinished() (within kConsoleWaitLimit). The end of the session (WM_ENDSESSION) gives the process no
// further turn of its loop: the quit sequence runs there and then (endNow). The first request wins; the
// next ones are ignored, so a second Ctrl-C cannot cut short a quit under way.
class QuitSignals : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> requestQuit;  // lets the event loop return (exit code 0)
        std::function<void()> endNow;       // runs the whole quit sequence before returning
    };

    // The quit sequence's own limits together, and some room for the deletions after it.
    static constexpr std::chrono::milliseconds kConsoleWaitLimit{25'000};

    // Console event codes, as kernel32 numbers them.
    enum ConsoleEvent : unsigned { consoleCtrlC = 0, consoleBreak = 1, consoleClose = 2, consoleLogoff = 5, consoleShutdown = 6 };
    // The window message that ends the desktop session.
    static constexpr unsigned kEndSession = 0x0016;

    explicit QuitSignals(Hooks hooks, QObject* parent = nullptr);
    ~QuitSignals() override;

    // What this platform has: the POSIX signals, or the console handler and the session-end filter.
    void install();
    // SIGTERM always; SIGINT and SIGHUP unless the process was started with them ignored (nohup, a
    // background job), which stays as it was. False when no handler could be set.
    bool installPosixSignals();
    // The console handler through the Windows system-function seam; false when kernel32 has no
    // SetConsoleCtrlHandler or it refused.
    bool installConsoleHandler();
    void removeConsoleHandler();

    // Called once the quit sequence has run: a console handler waiting for it returns.
    void quitFinished();
    bool quitRequested() const;

    // WM_ENDSESSION with a true wParam: the session ends, the quit runs now. Never filters the message out.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // Shared with a console handler thread, which may outlive this object by the time it wakes.
    struct State {
        std::mutex mutex;
        std::condition_variable finished;
        bool requested = false;
        bool done = false;
        bool alive = true;  // read and written on the event loop's thread only
        Hooks hooks;
    };

private:
    void onSignalReadable();
    void request();

    std::shared_ptr<State> m_state;
    QSocketNotifier* m_notifier = nullptr;
    bool m_posixSet = false;
    bool m_consoleHandlerSet = false;
};
