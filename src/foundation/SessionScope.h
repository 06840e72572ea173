#pragma once

#include <memory>

#include <QtGlobal>

// The signed-in account's lifetime as the process-wide services see it. Every piece of per-account work
// takes a ticket when it starts; sign-out, the backend's kick-out and a session the gate ends all end the
// scope, after which every ticket taken before stops holding. Two places consult it, so a service never
// has to remember the sign-out itself:
//  - the memory cache refuses a per-account write whose ticket no longer holds (its setters take one), so a
//    late reply, a worker's parse or a stored-file read of the old account lands nowhere;
//  - SessionShared, the slot of a shared in-flight request, hands a joiner only a request of the current
//    session, so the next account starts its own instead of receiving the old account's answer.
// Process-wide, replaceable in tests; one event loop.
class SessionScope {
public:
    class Ticket {
    public:
        Ticket() = default;
        bool operator==(const Ticket& other) const = default;

    private:
        friend class SessionScope;
        explicit Ticket(quint64 generation) : m_generation(generation) {}
        quint64 m_generation = 0;
    };

    static SessionScope& instance();

    Ticket ticket() const { return Ticket(m_generation); }
    bool holds(Ticket ticket) const { return ticket.m_generation == m_generation; }
    // Raised by every end: callers that only compare numbers (a controller's own reload guard) read it.
    quint64 generation() const { return m_generation; }
    void end() { ++m_generation; }

private:
    quint64 m_generation = 0;
};

// The one shared in-flight request of a kind (a device list, a subscription fetch) as a joiner may see it:
// a request begun in an earlier session is invisible, so the first caller of the new session starts its
// own. The earlier request runs on for the callers that already wait on it.
template <typename T>
class SessionShared {
public:
    explicit SessionShared(SessionScope* scope = nullptr) : m_scope(scope) {}

    // The request of the current session, or null.
    std::shared_ptr<T> joinable() const { return m_value && scope().holds(m_ticket) ? m_value : nullptr; }
    void set(std::shared_ptr<T> value)
    {
        m_value = std::move(value);
        m_ticket = scope().ticket();
    }
    // Lets go of the request when it is still the one held (a later one may have replaced it).
    void release(const std::shared_ptr<T>& value)
    {
        if (m_value == value)
            m_value.reset();
    }
    void reset() { m_value.reset(); }

private:
    SessionScope& scope() const { return m_scope ? *m_scope : SessionScope::instance(); }

    SessionScope* m_scope = nullptr;
    std::shared_ptr<T> m_value;
    SessionScope::Ticket m_ticket;
};
