#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

// The core's own text log: every line is kept in a short in-memory queue (drained by ozm_qlog) and,
// while file logging is on, appended to "logs/ozmcore.log" inside the data folder.
class CoreFileLog {
public:
    static CoreFileLog& instance();

    void setDataDir(const std::string& dir);
    // Answers 0, or -1 when there is no data folder or the file cannot be opened.
    int setEnabled(bool enabled, std::string* error);
    bool enabled() const;
    std::string filePath() const;

    void write(const std::string& level, const std::string& message);
    std::string drainQueued();

private:
    mutable std::mutex m_mutex;
    std::string m_dataDir;
    std::FILE* m_file = nullptr;
    std::deque<std::string> m_queued;
};
