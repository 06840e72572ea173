/*
 * Keeps the latest log lines in memory and, while switched on, appends them to a file in the data
 * folder. One mutex guards the folder, the file handle and the queue, so any thread may write. The
 * folder has to be set before file logging can be enabled; an open handle is what "enabled" means.
 * Draining empties the memory queue and leaves the file alone.
 */
#include "CoreFileLog.h"

#include <chrono>
#include <ctime>
#include <filesystem>

namespace {
// In lines: writing the 501st undrained line drops the oldest.
constexpr std::size_t kQueueLimit = 500;

std::string timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder gives the milliseconds within the second: 1700000000123 yields 123.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    // The time is broken down as UTC, which the trailing Z in the text relies on.
    gmtime_r(&seconds, &parts);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return buffer;
}
}

CoreFileLog& CoreFileLog::instance()
{
    // Never deleted, so lines can still be written while static objects are being destroyed at
    // exit.
    static CoreFileLog* log = new CoreFileLog;
    return *log;
}

void CoreFileLog::setDataDir(const std::string& dir)
{
    std::lock_guard lock(m_mutex);
    // Setting the same folder again leaves an open file as it is.
    if (m_dataDir == dir)
        return;
    m_dataDir = dir;
    // A new data folder means a new file; keep logging there when logging was on.
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(dir) / "logs", ignored);
        // If this open fails, the handle stays null and file logging is off from then on.
        m_file = std::fopen((std::filesystem::path(dir) / "logs" / "ozmcore.log").c_str(), "a");
    }
}

int CoreFileLog::setEnabled(bool enabled, std::string* error)
{
    std::lock_guard lock(m_mutex);
    if (!enabled) {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
        return 0;
    }
    // Enabling twice keeps the current handle instead of leaking it.
    if (m_file)
        return 0;
    if (m_dataDir.empty()) {
        if (error)
            *error = "file log: data directory not set; call ozm_setup first";
        return -1;
    }
    std::error_code ec;
    // The outcome in ec is not consulted, since a folder that could not be made shows up as a
    // failed open.
    std::filesystem::create_directories(std::filesystem::path(m_dataDir) / "logs", ec);
    m_file = std::fopen((std::filesystem::path(m_dataDir) / "logs" / "ozmcore.log").c_str(), "a");
    if (!m_file) {
        if (error)
            *error = "file log: cannot open " + (std::filesystem::path(m_dataDir) / "logs" / "ozmcore.log").string();
        return -1;
    }
    return 0;
}

bool CoreFileLog::enabled() const
{
    std::lock_guard lock(m_mutex);
    return m_file != nullptr;
}

std::string CoreFileLog::filePath() const
{
    std::lock_guard lock(m_mutex);
    if (m_dataDir.empty())
        return {};
    return (std::filesystem::path(m_dataDir) / "logs" / "ozmcore.log").string();
}

void CoreFileLog::write(const std::string& level, const std::string& message)
{
    // The line is built before the lock is taken, which keeps the locked part short.
    const std::string line = timestamp() + " [" + level + "] " + message;
    std::lock_guard lock(m_mutex);
    m_queued.push_back(line);
    while (m_queued.size() > kQueueLimit)
        m_queued.pop_front();
    if (m_file) {
        std::fputs(line.c_str(), m_file);
        std::fputc('\n', m_file);
        // Flushed after each line, so a reader of the file sees it at once.
        std::fflush(m_file);
    }
}

std::string CoreFileLog::drainQueued()
{
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& line : m_queued) {
        out += line;
        out += '\n';
    }
    m_queued.clear();
    return out;
}
