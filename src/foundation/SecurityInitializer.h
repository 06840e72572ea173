#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

class SecureStorage;
class SecurityStartupSteps;
class StartupTracer;

struct SecurityInitResult {
    bool success = false;
    std::optional<QString> message;  // absent on success
};

// Brings up, in a fixed order, what the client needs before it talks to the backend: the encrypted store,
// the device manager, the key manager's backend address, the migration of an old RSA key format, then the
// provider configuration and the encrypted HTTP client side by side, each slow step under its own limit.
// After a successful run it schedules the background upkeep (stale temporary files, crash reports). Owns
// the process's "security initialised" flag and the run in progress, which concurrent callers share.
class SecurityInitializer {
public:
    // Calls fire once after the delay unless context is destroyed first (the default is a single-shot
    // timer on the event loop, Timing-scaled); tests install a manual clock.
    using Timer = std::function<void(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire)>;
    using Job = std::function<QCoro::Task<void>()>;

    // What the background upkeep runs; empty members take the process-wide services.
    struct Upkeep {
        Job cleanTempFiles;
        std::function<bool()> reportingAllowed;
        Job uploadPending;
        Job collectNativeDumps;
        Job cleanupOld;
    };
    struct Options {
        SecureStorage* storage = nullptr;  // null = the process-wide store
        StartupTracer* tracer = nullptr;   // null = the process-wide tracer
        Timer timer;                       // empty = a timer on the event loop (Timing-scaled)
        Upkeep upkeep;
    };

    static constexpr std::chrono::milliseconds kAirportLimit{8'000};
    static constexpr std::chrono::milliseconds kEncryptedHttpLimit{8'000};
    static constexpr std::chrono::milliseconds kUpkeepDelay{3'000};
    static constexpr int kErrorDetailLimit = 120;

    // The backend's steps are installed by the application (not owned; must outlive the initializer).
    SecurityInitializer();
    SecurityInitializer(SecurityStartupSteps* steps, Options options);
    ~SecurityInitializer();

    static SecurityInitializer& instance();
    void setSteps(SecurityStartupSteps* steps) { m_steps = steps; }

    // Never throws. A call while a run is in progress waits for that run and answers its outcome.
    QCoro::Task<SecurityInitResult> initialize();
    QCoro::Task<void> migrateRsaKeys();
    QCoro::Task<void> initAirport();
    QCoro::Task<void> initEncryptedHttp();
    void scheduleBackgroundTasks();

    bool isInitialized() const { return m_initialized; }
    // Tests: completes once the scheduled upkeep has run (and started its crash tasks).
    QCoro::Task<void> settle();

    // "<first 120 characters>..." for a longer text.
    static QString cutErrorText(const QString& text);

private:
    struct State;

    QCoro::Task<SecurityInitResult> run();
    QCoro::Task<void> runUpkeep();
    SecureStorage& storage();
    StartupTracer& tracer();
    SecurityStartupSteps& steps();

    SecurityStartupSteps* m_steps = nullptr;
    Options m_options;
    bool m_initialized = false;
    std::shared_ptr<State> m_state;
};
