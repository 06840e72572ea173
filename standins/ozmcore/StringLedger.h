#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

// Owns every text the core hands across the C interface until the caller gives it back through
// ozm_frs, and counts what is still out so a test can prove each string is released exactly once.
// A pointer the ledger never issued (or already took back) is counted and left alone rather than freed,
// so a double release shows up in the counters instead of corrupting the heap.
class StringLedger {
public:
    static StringLedger& instance();

    char* issue(const std::string& text);
    void release(char* text);

    std::int64_t outstanding() const;
    std::int64_t issued() const { return m_issued.load(); }
    std::int64_t badReleases() const { return m_badReleases.load(); }

private:
    mutable std::mutex m_mutex;
    std::unordered_set<char*> m_live;
    std::atomic<std::int64_t> m_issued{0};
    std::atomic<std::int64_t> m_badReleases{0};
};
