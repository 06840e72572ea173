#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

// Owns the trace of the client's start-up: a numbered trail of dotted step names with elapsed times
// (the last 120 lines, kept for crash reports), the 25 s watchdog that files a report when start-up
// never completes, and the filing of start-up failures as crash reports. Every step is also a
// breadcrumb and a "[Startup]" log line. Used from the one event loop only.
class StartupTracer {
public:
    StartupTracer();
    ~StartupTracer();

    static StartupTracer& instance();

    static constexpr int kMaxLines = 120;
    static constexpr int kTextLimit = 2048;
    static constexpr std::chrono::milliseconds kWatchdog{25'000};

    void begin();
    void mark(const QString& step, const std::optional<QString>& detail = std::nullopt);
    void complete(const QString& step);

    // Files a start-up failure report (and starts the upload when reporting is allowed). A
    // "startup_timeout" is filed at most once per process; every other code each time.
    QCoro::Task<void> reportFailure(QString message, QString code, std::optional<QString> error = std::nullopt,
                                    std::optional<QString> stackTrace = std::nullopt);

    QString stepsText() const;
    static QString truncateMessage(const QString& text);

    const QStringList& lines() const { return m_lines; }
    std::optional<QString> currentStage() const { return m_currentStage; }
    bool isBegun() const { return m_begun; }
    bool isCompleted() const { return m_completed; }
    bool isWatchdogArmed() const { return m_watchdog != nullptr; }

private:
    void watchdogCheck();

    QElapsedTimer m_stopwatch;
    QStringList m_lines;
    std::unique_ptr<QTimer> m_watchdog;
    std::optional<QString> m_currentStage;
    bool m_begun = false;
    bool m_completed = false;
    bool m_timeoutReported = false;
};
