#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Cumulative byte counters per outbound tag for the life of the process (what ozm_qu/ozm_qd and the
// embedded daemon report). Relays hold their tag's counter and add to it without taking the lock.
class TrafficCounters {
public:
    struct Counter {
        std::atomic<std::int64_t> upload{0};
        std::atomic<std::int64_t> download{0};
    };
    struct Totals {
        std::int64_t upload = 0;
        std::int64_t download = 0;
    };

    static TrafficCounters& instance();

    std::shared_ptr<Counter> counterFor(const std::string& tag);
    std::map<std::string, Totals> perTag() const;
    Totals totals() const;
    // A new engine counts from zero; relays of a stopped engine keep their old counters.
    void reset();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Counter>> m_counters;
};
