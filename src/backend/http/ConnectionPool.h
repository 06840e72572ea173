#pragma once

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include "backend/http/SocketReader.h"

class ConnectionPool;

// Deletes a socket through the event loop, so that a signal being delivered to it never lands on freed memory.
struct SocketDeleter {
    void operator()(QAbstractSocket* socket) const
    {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
};
using SocketPtr = std::unique_ptr<QAbstractSocket, SocketDeleter>;

// One open connection of the pool: the socket and the reader that frames its responses.
struct PooledConnection {
    SocketPtr socket;                         // destroyed last: the reader is detached from it first
    std::shared_ptr<SocketReader> reader;
    bool reused = false;                      // handed out before, so the peer may have dropped it meanwhile
    ~PooledConnection() { reader.reset(); }
};

// A connection handed out by the pool. Exactly one of release / evictAfterError counts; a lease nobody gives
// back within the watchdog time, or one dropped without either call, is evicted.
class ConnectionLease : public std::enable_shared_from_this<ConnectionLease> {
public:
    ConnectionLease(ConnectionPool* pool, QString key, std::shared_ptr<PooledConnection> connection, int watchdogMs);
    ~ConnectionLease();

    QAbstractSocket* socket() const { return m_connection->socket.get(); }
    SocketReader& reader() const { return *m_connection->reader; }
    bool reused() const { return m_connection->reused; }
    const QString& key() const { return m_key; }
    bool released() const { return m_released; }

    void release(bool reusable);
    void evictAfterError();
    void onWatchdog();
    // A holder bounded by a limit of its own that may pass the watchdog's time (a long body): the watchdog
    // waits until that limit and its own time after it.
    void keepUntil(const QDeadlineTimer& end);

private:
    friend class ConnectionPool;
    ConnectionPool* m_pool;
    std::weak_ptr<bool> m_poolAlive;
    QString m_key;
    std::shared_ptr<PooledConnection> m_connection;
    bool m_released = false;
    // When the pool's watchdog takes the lease back (the pool keeps one timer for all its leases: a
    // request's lease costs no timer of its own).
    QDeadlineTimer m_watchdogAt;
    int m_watchdogMs;
};

using LeasePtr = std::shared_ptr<ConnectionLease>;
using ConnectFunction = std::function<QCoro::Task<SocketPtr>()>;

// A request queued while its key had no connection to spare. It is completed with a lease or an error, or
// it gives up at its request's limit and is taken out of the queue. The queued request's coroutine awaits
// it directly (Completion). A lease resumes it at once, inside the call that handed the connection on, so
// that a freed connection goes straight to the next request without a turn of the event loop; an error and
// the limit resume it through the event queue, never inside the call that failed it.
class LeaseWaiter : public std::enable_shared_from_this<LeaseWaiter> {
public:
    QString key;
    ConnectFunction connect;
    bool completed = false;
    bool abandoned = false;
    bool fresh = false;  // wants a new connection, never an idle one
    LeasePtr lease;
    std::exception_ptr error;
    // When the queued request gives up (the pool's one timer for its waiters watches it).
    QDeadlineTimer giveUpAt{QDeadlineTimer::Forever};

    void complete(LeasePtr l);
    void fail(std::exception_ptr e);
    // The limit passed: the waiting coroutine resumes, through the event queue, without a lease.
    void giveUp();

    // `co_await waiter->completion()`: true once completed, false when it gave up first.
    class Completion {
    public:
        explicit Completion(LeaseWaiter* waiter) : m_waiter(waiter) {}
        Completion(Completion&&) = default;  // only before it is awaited (g++ 12 moves awaiters into the frame)
        Completion& operator=(const Completion&) = delete;
        ~Completion();
        bool await_ready() const noexcept { return m_waiter->completed; }
        void await_suspend(std::coroutine_handle<> handle) { m_waiter->m_waiting = handle; }
        bool await_resume() const noexcept { return m_waiter->completed; }

    private:
        LeaseWaiter* m_waiter;
    };
    Completion completion() { return Completion(this); }

private:
    void resumeWaiting();
    void resumeLater();

    std::coroutine_handle<> m_waiting;
};

struct IdleConnection {
    std::shared_ptr<PooledConnection> connection;
    qint64 idleSinceMs = 0;
};

struct HostPool {
    std::deque<IdleConnection> idle;                     // oldest first
    std::deque<std::shared_ptr<LeaseWaiter>> waiters;    // first come first served
    int openCount = 0;                                   // open or being opened: leased and idle together
};

// Owns the kept-alive connections of the HTTP client per origin key ("scheme://host:port"): reuses an idle
// connection that is recent and still open, opens at most a fixed number per key, queues the rest.
class ConnectionPool {
public:
    struct Limits {
        int maxPerKey = 4;
        int idleTimeoutMs = 30'000;
        int leaseWatchdogMs = 60'000;
    };

    ConnectionPool() : ConnectionPool(Limits{}) {}
    explicit ConnectionPool(Limits limits);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A lease on a connection for the key; waits in the queue at most until the deadline (then TimeoutError).
    // A fresh lease is always a new connection: an idle one is closed to make room when the key is full.
    QCoro::Task<LeasePtr> acquire(QString key, ConnectFunction connect, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever),
                                  bool fresh = false);

    // Closes every idle connection now (leased ones stay with their requests). The quit calls it while the
    // application object still lives: a TLS socket torn down after it is gone cannot close cleanly.
    void closeIdle();

    // Ends every request that waits on the pool with the error: those queued for a connection, and those
    // reading from a leased one (the reader fails; its request evicts the connection). Idle connections and
    // later acquires are untouched.
    void failInFlight(std::exception_ptr error);

    // Introspection for tests and logs.
    int openCount(const QString& key) const;
    int idleCount(const QString& key) const;
    int waiterCount(const QString& key) const;

private:
    friend class ConnectionLease;
    HostPool& hostPool(const QString& key) { return m_pools[key]; }
    LeasePtr makeLease(const QString& key, std::shared_ptr<PooledConnection> connection);
    std::shared_ptr<PooledConnection> adopt(SocketPtr socket);
    void releaseLease(ConnectionLease& lease, bool reusable);
    void evictLease(ConnectionLease& lease);
    void serveWaiters(const QString& key);
    QCoro::Task<void> connectForWaiter(QString key, std::shared_ptr<LeaseWaiter> waiter);
    // The one watchdog timer runs to the earliest lease's time; at its end it takes back every lease whose
    // time has passed (a timer that fires early takes back none) and runs on to the next.
    void armWatchdog(const QDeadlineTimer& at);
    void onWatchdogTimer();
    // One timer for the queued requests' limits too: it runs to the earliest one's and gives up every waiter
    // whose limit has passed.
    void armWaiterLimit(const QDeadlineTimer& at);
    void onWaiterLimitTimer();

    Limits m_limits;
    std::map<QString, HostPool> m_pools;
    std::vector<std::weak_ptr<ConnectionLease>> m_leases;  // handed out; pruned as they go
    QTimer m_watchdog;
    QDeadlineTimer m_watchdogDue;
    QTimer m_waiterLimit;
    QDeadlineTimer m_waiterLimitDue;
    std::vector<std::weak_ptr<LeaseWaiter>> m_waiters;  // queued or being connected for; pruned now and then
    size_t m_waitersPruneAt = 32;
    std::shared_ptr<bool> m_alive;
};
