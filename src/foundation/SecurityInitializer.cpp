/*
 * Runs the start-up phases one after another and turns whatever goes wrong in them into a result
 * instead of an exception. The store, the device manager and the backend address come first,
 * because a throw in any of them ends the run before the key migration reads the store. The last
 * phase starts two steps as detached tasks and waits for both, each raced against a limit so that
 * a slow step delays start-up but does not fail it. The run in progress, the upkeep task and its
 * timer context sit in a shared State that waiting coroutines hold on to. Success sets the flag
 * that makes later calls return at once and arms the delayed upkeep.
 */
#include "foundation/SecurityInitializer.h"

#include <exception>

#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <QCoroFuture>

#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureFileCleaner.h"
#include "foundation/SecureStorage.h"
#include "foundation/SecurityStartupSteps.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SharedTask.h"
#include "foundation/StartupTracer.h"

namespace {

void console(const QString& message) { Log::console("Security", message); }

QString elapsedDetail(qint64 startedMs) { return QStringLiteral("elapsed_ms=%1").arg(Clock::nowMs() - startedMs); }

void eventLoopTimer(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire)
{
    QTimer::singleShot(Timing::scaled(delay), context, std::move(fire));
}

// A step raced against a time limit: whichever ends first decides; the step runs on by itself when the
// limit wins and its late outcome goes unread. The limit's timer dies with the race.
template <typename T>
struct Race {
    QPromise<void> done;
    // Set by whichever side ends the race first, so it does not tell who won; stepEnded does, as
    // only the step sets it.
    bool finished = false;
    bool stepEnded = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::unique_ptr<QObject> timerContext = std::make_unique<QObject>();

    // Both the step and the timer call this, in either order; the second call is a no-op, so the
    // promise is finished once.
    void end()
    {
        if (finished)
            return;
        finished = true;
        done.finish();
    }
};

template <typename T>
QCoro::Task<void> runStep(QCoro::Task<T> step, std::shared_ptr<Race<T>> race)
{
    try {
        // emplace engages value even when the step's answer is itself an empty optional, so "ended
        // with nothing to report" stays distinct from "did not end".
        race->value.emplace(co_await std::move(step));
    } catch (...) {
        race->error = std::current_exception();
    }
    // Must be set before end() wakes the waiter, which reads it to tell a finished step from a
    // passed limit. Dropping the timer context first cancels a limit that is still pending.
    race->stepEnded = true;
    race->timerContext.reset();
    race->end();
}

// The step's outcome when it ended within the limit (its error rethrown); none when the limit passed.
template <typename T>
QCoro::Task<std::optional<std::optional<T>>> within(QCoro::Task<T> step, SecurityInitializer::Timer timer,
                                                    std::chrono::milliseconds limit)
{
    auto race = std::make_shared<Race<T>>();
    race->done.start();
    DetachedTasks::start(runStep<T>(std::move(step), race), "Security");
    // QCoro tasks run eagerly, so the step may already have finished inside the start above; then
    // no timer is armed.
    if (!race->finished) {
        // The timer holds the race only weakly: a callback that fires after the race is gone finds
        // nothing and does nothing.
        std::weak_ptr<Race<T>> weak = race;
        timer(limit, race->timerContext.get(), [weak] {
            if (auto r = weak.lock())
                r->end();
        });
    }
    // Checked again because the supplied timer may call back at once, leaving nothing to wait for.
    if (!race->finished) {
        QFuture<void> future = race->done.future();
        co_await future;
    }
    race->timerContext.reset();
    // Asks whether the step ended, not who ended the race: a step that finishes after the limit
    // fired but before this coroutine resumes still has its outcome used.
    if (!race->stepEnded)
        co_return std::nullopt;
    if (race->error)
        std::rethrow_exception(race->error);
    co_return std::optional<std::optional<T>>(std::move(race->value));
}

// Void steps race as a task answering a dummy value.
QCoro::Task<bool> asValue(SecurityStartupSteps* backend)
{
    co_await backend->initEncryptedHttp();
    co_return true;
}

// One of the two phase-3 steps, run to its end whatever the other does.
struct Branch {
    QPromise<void> done;
    bool finished = false;
    std::exception_ptr error;
};

// Catches everything, so the error travels through firstError and not through the detached task.
// First means first in time: if the second step fails after 1 s and the first after 2 s, the
// second's error is kept.
QCoro::Task<void> runBranch(QCoro::Task<void> step, std::shared_ptr<Branch> branch,
                            std::shared_ptr<std::exception_ptr> firstError)
{
    try {
        co_await std::move(step);
    } catch (...) {
        branch->error = std::current_exception();
        if (!*firstError)
            *firstError = branch->error;
    }
    branch->finished = true;
    branch->done.finish();
}

// Waits for the end only and does not throw the branch's error; the caller looks at firstError
// once both branches are done.
QCoro::Task<void> awaitBranch(std::shared_ptr<Branch> branch)
{
    if (!branch->finished) {
        QFuture<void> future = branch->done.future();
        co_await future;
    }
}

}  // namespace

struct SecurityInitializer::State {
    std::shared_ptr<SharedTask<SecurityInitResult>> running;
    std::shared_ptr<SharedTask<void>> upkeep;
    std::unique_ptr<QObject> upkeepTimer;
};

SecurityInitializer::SecurityInitializer() : SecurityInitializer(nullptr, Options{}) {}

SecurityInitializer::SecurityInitializer(SecurityStartupSteps* steps, Options options)
    : m_steps(steps), m_options(std::move(options)), m_state(std::make_shared<State>())
{
    if (!m_options.timer)
        m_options.timer = &eventLoopTimer;
}

SecurityInitializer::~SecurityInitializer() = default;

SecurityInitializer& SecurityInitializer::instance() { return ServiceSlot<SecurityInitializer>::get(); }

SecureStorage& SecurityInitializer::storage() { return m_options.storage ? *m_options.storage : SecureStorage::instance(); }
StartupTracer& SecurityInitializer::tracer() { return m_options.tracer ? *m_options.tracer : StartupTracer::instance(); }
SecurityStartupSteps& SecurityInitializer::steps()
{
    // With no steps set, this throws inside run(), so initialize() answers a failed result rather
    // than throwing.
    if (!m_steps)
        throw StateError("security start-up steps are not installed");
    return *m_steps;
}

QString SecurityInitializer::cutErrorText(const QString& text)
{
    // A text of exactly 120 characters is returned unchanged; one of 121 becomes its first 120
    // plus three dots, 123 in all.
    return text.size() > kErrorDetailLimit ? text.left(kErrorDetailLimit) + "..." : text;
}

QCoro::Task<SecurityInitResult> SecurityInitializer::initialize()
{
    // Only a successful run sets this flag, so a call after a failure runs all phases again.
    if (m_initialized)
        co_return SecurityInitResult{true, std::nullopt};
    // A second caller during a run shares it instead of running the phases again beside it.
    std::shared_ptr<State> state = m_state;
    // A run that has ended but is not yet cleared by its waiters is not shared; the new caller
    // starts a fresh one instead of receiving the old failure.
    if (!state->running || state->running->isDone())
        state->running = SharedTask<SecurityInitResult>::start(run());
    std::shared_ptr<SharedTask<SecurityInitResult>> running = state->running;
    std::shared_ptr<const SecurityInitResult> shared = co_await running->wait();
    SecurityInitResult result = *shared;
    // Clears the slot only if it still holds the run awaited here. Another caller may have started
    // a newer run meanwhile, and that one must stay shared.
    if (state->running == running)
        state->running.reset();
    co_return result;
}

QCoro::Task<SecurityInitResult> SecurityInitializer::run()
{
    QString failure;
    try {
        console("Phase 1: Core initialization...");
        tracer().mark("security.phase1.start");
        co_await storage().init();
        tracer().mark("security.secure_storage.ready");
        co_await steps().initDeviceManager();
        tracer().mark("security.device_manager.ready");
        steps().bindBackendAddress();
        tracer().mark("security.middleware.bound");

        console("Phase 2: RSA key migration...");
        tracer().mark("security.phase2.start");
        co_await migrateRsaKeys();
        tracer().mark("security.rsa_migration.ready");

        console("Phase 3: Parallel initialization...");
        tracer().mark("security.phase3.start");
        auto firstError = std::make_shared<std::exception_ptr>();
        auto http = std::make_shared<Branch>();
        auto airport = std::make_shared<Branch>();
        // Both promises are started before either task, since a step can run to its end during its
        // own start.
        http->done.start();
        airport->done.start();
        DetachedTasks::start(runBranch(initEncryptedHttp(), http, firstError), "Security");
        DetachedTasks::start(runBranch(initAirport(), airport, firstError), "Security");
        // Waiting in turn costs the longer of the two, not the sum: steps of 3 s and 5 s take
        // about 5 s. Both are awaited before an error is rethrown, so one failing step does not
        // cut the other short.
        co_await awaitBranch(http);
        co_await awaitBranch(airport);
        if (*firstError)
            std::rethrow_exception(*firstError);
        tracer().mark("security.parallel.ready");

        m_initialized = true;
        console("Core initialization completed");
        tracer().mark("security.initialize.ready");
        scheduleBackgroundTasks();
        co_return SecurityInitResult{true, std::nullopt};
    } catch (const std::exception& e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    console("Initialization failed: " + failure);
    tracer().mark("security.initialize.error", failure);
    co_return SecurityInitResult{false, "Security initialization failed: " + failure};
}

QCoro::Task<void> SecurityInitializer::migrateRsaKeys()
{
    // None also stands for a value the store could not decrypt, by its contract; such an entry is
    // left in place.
    const std::optional<QString> stored = co_await storage().read("security_rsa_public_key");
    if (!stored) {
        console("No RSA keys found, skipping migration");
        co_return;
    }
    // The first three characters alone decide; a value beginning "ABCD" would be cleared, with
    // just those four characters logged.
    if (stored->startsWith(QLatin1String("MII"))) {
        console("RSA keys already in SPKI format, no migration needed");
        co_return;
    }
    console("Found old format RSA keys (starts with " + stored->left(4) + "...), clearing for regeneration");
    // The test looks at the public key alone, but its verdict removes all five entries.
    static const char* const kCleared[] = {"security_rsa_public_key", "security_rsa_private_key", "security_master_key",
                                           "security_key_id", "security_key_info"};
    for (const char* name : kCleared)
        co_await storage().remove(QString::fromLatin1(name));
    console("Old RSA keys cleared, will regenerate on next use");
}

QCoro::Task<void> SecurityInitializer::initAirport()
{
    const qint64 started = Clock::nowMs();
    tracer().mark("security.airport.start");
    try {
        // Fetched inside the try, so missing steps are traced as an error of this step too.
        SecurityStartupSteps& backend = steps();
        QCoro::Task<std::optional<AirportConfigError>> load = backend.initAirport();
        auto limited = within(std::move(load), m_options.timer, kAirportLimit);
        // Outer: ended within the limit; middle: the step's value; inner: the load's error.
        const auto outcome = co_await std::move(limited);
        // Three ways to end without throwing: the limit passed gives networkError, a step
        // answering none leaves this empty and is traced as "ok", and a step answering an error
        // passes it on. None of them fails start-up; only an exception does.
        std::optional<AirportConfigError> error;
        if (!outcome) {
            tracer().mark("security.airport.timeout", elapsedDetail(started));
            console("Airport init timeout, using default config");
            error = AirportConfigError::networkError;
        } else if (*outcome) {
            error = **outcome;
        }
        tracer().mark("security.airport.ready",
                      elapsedDetail(started) + " result=" + (error ? valueName(*error) : QStringLiteral("ok")));
    } catch (const std::exception& e) {
        // The trace gets the shortened text, while the rethrown exception carries the full one to
        // the overall failure message.
        tracer().mark("security.airport.error", elapsedDetail(started) + " error=" + cutErrorText(errorText(e)));
        throw;
    }
}

QCoro::Task<void> SecurityInitializer::initEncryptedHttp()
{
    const qint64 started = Clock::nowMs();
    tracer().mark("security.encrypted_http.start");
    try {
        QCoro::Task<bool> init = asValue(&steps());
        QCoro::Task<std::optional<std::optional<bool>>> limited = within(std::move(init), m_options.timer, kEncryptedHttpLimit);
        const std::optional<std::optional<bool>> outcome = co_await std::move(limited);
        // A timeout is logged and then treated as ready. The client's initialisation goes on in
        // the background, and an error it raises later is not reported here.
        if (!outcome) {
            tracer().mark("security.encrypted_http.timeout", elapsedDetail(started));
            console(QString::fromUtf8("EncryptedHttpClient init timeout — letting startup continue, lazy-init on first request"));
        }
        tracer().mark("security.encrypted_http.ready", elapsedDetail(started));
    } catch (const std::exception& e) {
        tracer().mark("security.encrypted_http.error", elapsedDetail(started) + " error=" + cutErrorText(errorText(e)));
        throw;
    }
}

void SecurityInitializer::scheduleBackgroundTasks()
{
    std::shared_ptr<State> state = m_state;
    // Calling this again before the delay has passed destroys the previous context, which cancels
    // the earlier shot, so the upkeep is not started twice.
    state->upkeepTimer = std::make_unique<QObject>();
    // The timer dies with the initializer (its context is the state's), so `this` is alive when it fires.
    std::weak_ptr<State> weak = state;
    // A strong pointer here would keep the state, and with it the timer context, alive past the
    // initializer, and the callback would then use a dead `this`.
    m_options.timer(kUpkeepDelay, state->upkeepTimer.get(), [this, weak] {
        if (std::shared_ptr<State> alive = weak.lock())
            alive->upkeep = SharedTask<void>::start(runUpkeep());
    });
}

QCoro::Task<void> SecurityInitializer::runUpkeep()
{
    const Upkeep& upkeep = m_options.upkeep;
    try {
        if (upkeep.cleanTempFiles)
            co_await upkeep.cleanTempFiles();
        else
            co_await SecureFileCleaner::cleanTempFiles();
    } catch (const std::exception& e) {
        // A failed cleanup is only logged; the crash report jobs below still get their turn.
        console("Temp file cleanup failed: " + errorText(e));
    }
    const bool allowed = upkeep.reportingAllowed ? upkeep.reportingAllowed() : CrashReport::reportingAllowed();
    if (allowed) {
        // Started one after the other and left to run; none waits for another.
        auto start = [](Job job, Job fallback, QString label) -> QCoro::Task<void> {
            // The lambda captures nothing: job, fallback and label are parameters kept in the
            // coroutine's own frame, so they stay valid after runUpkeep has returned. Each job
            // catches its own error, so one failure does not touch the others.
            try {
                QCoro::Task<void> task = job ? job() : fallback();
                co_await std::move(task);
            } catch (const std::exception& e) {
                console(label + errorText(e));
            }
        };
        DetachedTasks::start(start(upkeep.uploadPending, [] { return CrashReport::instance().uploadPending(); },
              QStringLiteral("Crash report upload failed: ")), "Security");
        DetachedTasks::start(start(upkeep.collectNativeDumps, [] { return CrashReport::instance().collectNativeDumps(); },
              QStringLiteral("Rust crash dump upload failed: ")), "Security");
        DetachedTasks::start(start(upkeep.cleanupOld, [] { return CrashReport::instance().cleanupOld(); },
              QStringLiteral("Crash report cleanup failed: ")), "Security");
    }
    // Reached once the crash jobs have been started, or skipped when reporting is not allowed;
    // started ones may still be running.
    console("Background tasks completed");
}

QCoro::Task<void> SecurityInitializer::settle()
{
    std::shared_ptr<State> state = m_state;
    // The task exists only after the delay has fired; before that this returns at once. The local
    // copy keeps the task alive during the wait.
    if (state->upkeep) {
        std::shared_ptr<SharedTask<void>> upkeep = state->upkeep;
        co_await upkeep->wait();
    }
}
