/*
 * Runs the start-up steps strictly one after another in a coroutine, so a step begins only when
 * the one before it has finished or its failure has been reported. Missing reporters are filled in
 * first, because the sequence calls them unchecked. Error handlers come before the guarded steps,
 * and the HTTP overrides are scheduled last, even after failed steps.
 */
#include "app/StartupSequence.h"

#include "foundation/Errors.h"
#include "foundation/GlobalErrorHandlers.h"
#include "foundation/Log.h"
#include "foundation/StartupTracer.h"

// Only the three reporters get defaults; an empty step stays empty and is skipped by its caller.
StartupSteps StartupSequence::withDefaults(StartupSteps s)
{
    if (!s.mark)
        s.mark = [](const QString& step) { StartupTracer::instance().mark(step); };
    if (!s.reportFailure)
        s.reportFailure = [](QString message, QString code, QString error) -> QCoro::Task<void> {
            co_await StartupTracer::instance().reportFailure(message, code, error);
        };
    if (!s.console)
        s.console = [](const QString& line) { Log::console("Main", line); };
    return s;
}

QCoro::Task<void> StartupSequence::startupAfterFirstFrame(StartupSteps steps)
{
    // This copy lives in the coroutine frame, so the pointers the table below takes to its members
    // stay valid across every co_await.
    StartupSteps s = withDefaults(std::move(steps));
    if (s.installErrorHandlers)
        s.installErrorHandlers();
    s.mark(QStringLiteral("startup.error_handlers.ready"));

    struct Guarded {
        const char* prefix;       // the step names' prefix
        std::function<QCoro::Task<void>()>* run;
        const char* message;
        const char* code;
        const char* console;
    };
    // The user subscriptions come before the window. Their encrypted store's key derivation is the one long
    // wait here; the window has drawn its first frame already, held, and the window's step reveals it.
    const Guarded guarded[] = {
        {"settings.init", &s.settingsInit, "SettingsService.init failed", "startup_settings_init_failure",
         "Settings init error: "},
        {"user_subscription.init", &s.userSubscriptionInit, "UserSubscriptionService.init failed",
         "startup_user_subscription_init_failure", "User subscription init error: "},
        {"desktop_window.init", &s.initDesktopWindow, "Desktop window initialization failed",
         "startup_desktop_window_failure", "Desktop window init error: "},
    };
    for (const Guarded& g : guarded) {
        std::exception_ptr failure;
        try {
            s.mark(QString::fromLatin1(g.prefix) + QStringLiteral(".start"));
            if (*g.run)
                co_await (*g.run)();
            // An empty step still gets both marks, a throwing one only the first: if settingsInit
            // throws, settings.init.start is followed by the failure report, then
            // user_subscription.init.start.
            s.mark(QString::fromLatin1(g.prefix) + QStringLiteral(".ready"));
        } catch (...) {
            // C++ forbids co_await inside a catch block, so the exception is kept and reported
            // after it.
            failure = std::current_exception();
        }
        if (failure) {
            const QString text = thrownText(failure);
            const QString message = QString::fromLatin1(g.message);
            const QString code = QString::fromLatin1(g.code);
            co_await s.reportFailure(message, code, text);
            s.console(QString::fromLatin1(g.console) + text);
        }
    }
    s.mark(QStringLiteral("http_overrides.init.schedule"));
    if (s.scheduleHttpOverrides)
        s.scheduleHttpOverrides();
}
