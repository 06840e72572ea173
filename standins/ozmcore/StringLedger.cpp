/*
 * Copies texts into heap buffers and keeps each pointer in a set under one mutex until it is
 * released.
 */
#include "StringLedger.h"

#include <cstring>

StringLedger& StringLedger::instance()
{
    // Never destroyed: strings may be released by client threads while the process exits.
    static StringLedger* ledger = new StringLedger;
    return *ledger;
}

char* StringLedger::issue(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    {
        std::lock_guard lock(m_mutex);
        m_live.insert(copy);
    }
    ++m_issued;
    return copy;
}

void StringLedger::release(char* text)
{
    if (!text)
        return;
    {
        std::lock_guard lock(m_mutex);
        // The erase under the lock decides who frees: of two threads releasing the same pointer,
        // only one sees 1 and reaches delete[].
        if (m_live.erase(text) == 0) {
            ++m_badReleases;
            return;
        }
    }
    delete[] text;
}

std::int64_t StringLedger::outstanding() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::int64_t>(m_live.size());
}
