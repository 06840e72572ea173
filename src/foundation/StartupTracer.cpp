/*
 * Records start-up as a list of timed lines and turns a stalled or failed start into a crash
 * report. begin() arms a one-shot timer and complete() removes it; if the timer fires first,
 * watchdogCheck() files the timeout through reportFailure(). Each mark() also sets the current
 * stage, which a report carries together with the collected lines.
 */
#include "foundation/StartupTracer.h"

#include "foundation/BreadcrumbRecorder.h"
#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {
const QString kTimeoutCode = QStringLiteral("startup_timeout");
}

StartupTracer::StartupTracer() = default;
StartupTracer::~StartupTracer() = default;

StartupTracer& StartupTracer::instance() { return ServiceSlot<StartupTracer>::get(); }

void StartupTracer::mark(const QString& step, const std::optional<QString>& detail)
{
    // A step marked before begin() starts the clock itself; begin() then restarts it, so later
    // times count from there.
    if (!m_stopwatch.isValid())
        m_stopwatch.start();
    m_currentStage = step;

    // Zero-padded to five digits: 42 ms reads "00042 ms | ".
    QString line = QStringLiteral("%1 ms | ").arg(m_stopwatch.elapsed(), 5, 10, QLatin1Char('0')) + step;
    if (detail && !detail->trimmed().isEmpty())
        line += " | " + detail->trimmed();

    if (m_lines.size() >= kMaxLines)
        m_lines.removeFirst();
    m_lines.append(line);

    BreadcrumbRecorder::instance().state("startup:" + step);
    Log::both("Startup", line);
}

void StartupTracer::begin()
{
    if (m_begun)
        return;
    m_begun = true;
    m_stopwatch.start();
    mark(QStringLiteral("startup.begin"));

    m_watchdog = std::make_unique<QTimer>();
    m_watchdog->setSingleShot(true);
    QObject::connect(m_watchdog.get(), &QTimer::timeout, [this] { watchdogCheck(); });
    m_watchdog->start(Timing::scaled(kWatchdog));
}

void StartupTracer::watchdogCheck()
{
    // complete() called before begin() finds no timer to remove, so a timer armed afterwards must
    // still find this flag.
    if (m_completed)
        return;
    DetachedTasks::start(reportFailure(QStringLiteral("Startup did not complete before watchdog timeout"), kTimeoutCode), "StartupTracer");
}

void StartupTracer::complete(const QString& step)
{
    if (m_completed)
        return;
    m_completed = true;
    mark(step);
    if (m_watchdog) {
        m_watchdog->stop();
        m_watchdog.reset();
    }
}

QCoro::Task<void> StartupTracer::reportFailure(QString message, QString code, std::optional<QString> error,
                                               std::optional<QString> stackTrace)
{
    if (code == kTimeoutCode) {
        if (m_timeoutReported)
            co_return;
        // Set before the co_await below, so a second timeout report returns even while the first
        // is still being recorded.
        m_timeoutReported = true;
    }
    // Copied before the mark below replaces the current stage with "startup.report"; the report
    // must name the step that was under way.
    const std::optional<QString> stage = m_currentStage;

    mark(QStringLiteral("startup.report"), error ? code + " | " + *error : code);
    if (error)
        message += " | error=" + *error;

    Json extra = Json::object();
    extra["current_stage"] = stage ? Json(json::utf8(*stage)) : Json(nullptr);
    extra["elapsed_ms"] = m_stopwatch.isValid() ? m_stopwatch.elapsed() : 0;
    extra["startup_completed"] = m_completed;

    CrashReport& reports = CrashReport::instance();
    co_await reports.record(code, truncateMessage(message), stackTrace.value_or(QString()), stepsText(),
                            std::move(extra));

    if (CrashReport::reportingAllowed())
        DetachedTasks::start(reports.uploadPending(), "StartupTracer");
}

QString StartupTracer::stepsText() const
{
    QString out;
    for (const QString& line : m_lines) {
        // The 1 is the newline. Whole lines are added, oldest first, until one would pass the
        // limit: a first line of 2047 characters still fits, one of 2048 does not.
        if (out.size() + line.size() + 1 > kTextLimit)
            break;
        out += line + '\n';
    }
    return out.trimmed();
}

QString StartupTracer::truncateMessage(const QString& text)
{
    if (text.size() <= kTextLimit)
        return text;
    // The marker comes on top of the limit: 3000 characters become the first 2048 plus these 14.
    return text.left(kTextLimit) + QStringLiteral("...[truncated]");
}
