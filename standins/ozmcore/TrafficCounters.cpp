/*
 * Hands out one shared counter per tag and sums them on request, with the mutex guarding the map
 * and atomics the numbers.
 */
#include "TrafficCounters.h"

TrafficCounters& TrafficCounters::instance()
{
    static TrafficCounters* counters = new TrafficCounters;
    return *counters;
}

std::shared_ptr<TrafficCounters::Counter> TrafficCounters::counterFor(const std::string& tag)
{
    std::lock_guard lock(m_mutex);
    // operator[] leaves a null slot for a new tag, filled under the same lock so that concurrent
    // callers get one counter.
    auto& slot = m_counters[tag];
    if (!slot)
        slot = std::make_shared<Counter>();
    return slot;
}

std::map<std::string, TrafficCounters::Totals> TrafficCounters::perTag() const
{
    std::lock_guard lock(m_mutex);
    std::map<std::string, Totals> out;
    for (const auto& [tag, counter] : m_counters)
        out[tag] = Totals{counter->upload.load(), counter->download.load()};
    return out;
}

TrafficCounters::Totals TrafficCounters::totals() const
{
    std::lock_guard lock(m_mutex);
    Totals out;
    for (const auto& [tag, counter] : m_counters) {
        out.upload += counter->upload.load();
        out.download += counter->download.load();
    }
    return out;
}

void TrafficCounters::reset()
{
    std::lock_guard lock(m_mutex);
    // Holders' shared pointers stay valid, but what they add no longer shows in the totals.
    m_counters.clear();
}
