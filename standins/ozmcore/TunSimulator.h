#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A TUN device without a device: it validates the bypass lists as the real core would, keeps the
// "device" state and bypass list, and runs asynchronous starts as timed tasks, so the client's whole
// TUN flow (probe, async start with polling, sync start, live bypass update, stop) runs here.
class TunSimulator {
public:
    static TunSimulator& instance();

    // Codes: 0 ok, -1 not a JSON array of texts, -3 an entry is no IP address, other = injected.
    int start(const char* bypassJson, std::string* error);
    void stop();
    int updateBypass(const char* bypassJson, std::string* error);
    std::string probe() const;
    std::int64_t startAsync(const char* bypassJson, std::string* error);
    int startStatus(std::int64_t taskId, std::string* error);
    void forget(std::int64_t taskId);
    nlohmann::json status() const;

private:
    struct Task {
        std::chrono::steady_clock::time_point readyAt;
        std::vector<std::string> bypass;
        int outcome = 0; // 0 pending, 1 started, -1 failed
    };
    static int parseBypass(const char* bypassJson, std::vector<std::string>& out, std::string* error);

    mutable std::mutex m_mutex;
    bool m_active = false;
    std::vector<std::string> m_bypass;
    std::map<std::int64_t, Task> m_tasks;
    std::int64_t m_nextTask = 1;
};
