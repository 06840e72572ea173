/*
 * Shares a limited number of connections per key. acquire hands out an idle connection, opens a
 * new one or queues a LeaseWaiter; a lease that is released or evicted makes room, and
 * serveWaiters passes that on to the head of the queue. openCount covers idle, leased and still
 * connecting sockets alike, so whatever ends one of them must lower it exactly once. Two
 * single-shot timers, one for forgotten leases and one for waiters' time limits, are set for the
 * earliest due time and set again by their handlers. m_alive expires with the pool, which tells a
 * lease that it has nowhere to return to.
 */
#include "backend/http/ConnectionPool.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <QCoreApplication>

#include "backend/http/HttpErrors.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Log.h"
#include "foundation/SignalWait.h"

ConnectionLease::ConnectionLease(ConnectionPool* pool, QString key, std::shared_ptr<PooledConnection> connection, int watchdogMs)
    : m_pool(pool), m_poolAlive(pool->m_alive), m_key(std::move(key)), m_connection(std::move(connection)),
      m_watchdogAt(watchdogMs), m_watchdogMs(watchdogMs)
{
}

ConnectionLease::~ConnectionLease()
{
    // A holder that dropped its lease without a verdict cannot vouch for the connection's state.
    if (!m_released)
        evictAfterError();
}

void ConnectionLease::release(bool reusable)
{
    if (m_released)
        return;
    // Set before calling the pool, which may resume other code at once: a second release, eviction
    // or the destructor then does nothing, and openCount is not lowered twice.
    m_released = true;
    if (!m_poolAlive.expired())
        m_pool->releaseLease(*this, reusable);
}

void ConnectionLease::evictAfterError()
{
    if (m_released)
        return;
    m_released = true;
    if (!m_poolAlive.expired())
        m_pool->evictLease(*this);
}

void ConnectionLease::onWatchdog()
{
    if (m_released)
        return;
    Log::info("ConnectionPool", QStringLiteral("orphaned lease auto-evicted for %1 (consumer never called release/evictAfterError within %2s)")
                                    .arg(m_key)
                                    .arg(m_watchdogMs / 1000.0));
    evictAfterError();
}

void ConnectionLease::keepUntil(const QDeadlineTimer& end)
{
    if (m_released || end.isForever())
        return;
    // The watchdog's full span is added after the deadline: with a 30 s watchdog and a deadline 20
    // s away, the lease falls due in 50 s. The time is only ever moved later, and an expired
    // deadline counts as 0.
    const qint64 wanted = std::max<qint64>(0, end.remainingTime()) + m_watchdogMs;
    if (wanted > m_watchdogAt.remainingTime())
        m_watchdogAt = QDeadlineTimer(std::min<qint64>(wanted, std::numeric_limits<int>::max()));
    // Later than before: the pool's timer, set for the earlier time, finds this lease not yet due then.
}

// Resumes the waiting coroutine inside this call, unlike fail and giveUp, which go through the
// event loop. Callers should therefore have their own state in order first and do nothing with the
// pool afterwards.
void LeaseWaiter::complete(LeasePtr l)
{
    completed = true;
    lease = std::move(l);
    resumeWaiting();
}

void LeaseWaiter::fail(std::exception_ptr e)
{
    if (abandoned)
        return;  // it has heard of its limit already
    completed = true;
    error = std::move(e);
    resumeLater();
}

void LeaseWaiter::giveUp()
{
    abandoned = true;
    resumeLater();
}

void LeaseWaiter::resumeWaiting()
{
    if (m_waiting)
        std::exchange(m_waiting, {}).resume();
}

void LeaseWaiter::resumeLater()
{
    if (!m_waiting)
        return;
    // The posted call holds only a weak pointer: if the waiter is gone by the time it runs,
    // nothing happens.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [weak = weak_from_this()] {
        if (const auto waiter = weak.lock())
            waiter->resumeWaiting();
    }, Qt::QueuedConnection);
}

LeaseWaiter::Completion::~Completion()
{
    // A coroutine dropped while it waited: nothing resumes it any more.
    m_waiter->m_waiting = {};
}

ConnectionPool::ConnectionPool(Limits limits) : m_limits(limits), m_alive(std::make_shared<bool>(true))
{
    m_watchdog.setSingleShot(true);
    QObject::connect(&m_watchdog, &QTimer::timeout, [this] { onWatchdogTimer(); });
    m_waiterLimit.setSingleShot(true);
    // Never cut short: the caller tells its own deadline's end from the wait's (see SignalWait.h).
    m_waiterLimit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_waiterLimit, &QTimer::timeout, [this] { onWaiterLimitTimer(); });
}

void ConnectionPool::armWaiterLimit(const QDeadlineTimer& at)
{
    // A timer already set for an earlier or equal time is left alone; when it fires, its handler
    // sets it for the next waiter.
    if (at.isForever() || (m_waiterLimit.isActive() && m_waiterLimitDue.deadlineNSecs() <= at.deadlineNSecs()))
        return;
    m_waiterLimitDue = at;
    // Rounded up: the timer never ends a wait before its time.
    const qint64 ms = (std::max<qint64>(0, at.remainingTimeNSecs()) + 999'999) / 1'000'000;
    // For example, 1.2 ms left is 1'200'000 ns and becomes 2 ms, while an expired deadline becomes
    // 0. A wait cut down to the int range is harmless: the handler finds the waiter not yet due
    // and sets the timer again.
    m_waiterLimit.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

void ConnectionPool::onWaiterLimitTimer()
{
    std::erase_if(m_waiters, [](const std::weak_ptr<LeaseWaiter>& w) {
        const auto waiter = w.lock();
        return !waiter || waiter->completed || waiter->abandoned;
    });
    std::optional<QDeadlineTimer> next;
    for (const auto& weak : m_waiters) {
        const auto waiter = weak.lock();
        if (!waiter || waiter->giveUpAt.isForever())
            continue;
        if (waiter->giveUpAt.hasExpired()) {
            // Out of the queue at once, so that a connection freed before the waiter resumes goes to the next one.
            auto& queue = hostPool(waiter->key).waiters;
            queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
            // Only posts the wake-up, so no waiter's code runs during this loop. A waiter whose
            // connection is already being opened has left the queue but is given up all the same;
            // connectForWaiter then sees the abandoned mark.
            waiter->giveUp();
        } else if (!next || waiter->giveUpAt.deadlineNSecs() < next->deadlineNSecs()) {
            next = waiter->giveUpAt;
        }
    }
    if (next)
        armWaiterLimit(*next);
}

void ConnectionPool::armWatchdog(const QDeadlineTimer& at)
{
    // The timer is only ever moved earlier here. One that fires too soon, because keepUntil
    // extended the lease, evicts nothing and is set again.
    if (m_watchdog.isActive() && m_watchdogDue.deadlineNSecs() <= at.deadlineNSecs())
        return;
    m_watchdogDue = at;
    m_watchdog.start(int(std::clamp<qint64>(at.remainingTime(), 0, std::numeric_limits<int>::max())));
}

void ConnectionPool::onWatchdogTimer()
{
    // Taken out first: a lease taken back serves a waiter, which may be handed a new lease.
    const std::vector<std::weak_ptr<ConnectionLease>> leases = m_leases;
    const std::weak_ptr<bool> alive = m_alive;
    for (const auto& weak : leases) {
        const LeasePtr lease = weak.lock();
        if (lease && !lease->released() && lease->m_watchdogAt.hasExpired())
            lease->onWatchdog();
        // Evicting a lease can resume a waiter on the spot, and that code may destroy the pool;
        // from then on no member may be touched.
        if (alive.expired())
            return;
    }
    std::optional<QDeadlineTimer> next;
    // Reads m_leases afresh, not the copy, so that leases handed out during the evictions are
    // covered too.
    for (const auto& weak : m_leases) {
        const LeasePtr lease = weak.lock();
        if (lease && !lease->released() && (!next || lease->m_watchdogAt.deadlineNSecs() < next->deadlineNSecs()))
            next = lease->m_watchdogAt;
    }
    if (next)
        armWatchdog(*next);
}

ConnectionPool::~ConnectionPool()
{
    // Comes first, so that a lease released from here on sees the pool as gone and does not call
    // back into it.
    m_alive.reset();
    // A queued request must not wait for a lease that can no longer come. It hears so from the event loop,
    // once this pool has gone, not from inside its destructor.
    for (auto& [key, pool] : m_pools) {
        for (const auto& waiter : pool.waiters) {
            // The posted call shares ownership of the waiter, which therefore outlives the queue
            // that is destroyed with the pool.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] {
                if (!waiter->completed)
                    waiter->fail(std::make_exception_ptr(StateError(QStringLiteral("the connection pool was closed"))));
            }, Qt::QueuedConnection);
        }
    }
}

void ConnectionPool::closeIdle()
{
    for (auto& [key, pool] : m_pools) {
        // Only idle connections leave the count: with 3 open and 2 of them idle, 1 remains for the
        // lease still out.
        pool.openCount -= int(pool.idle.size());
        pool.idle.clear();  // each connection tears down with its last owner
    }
}

void ConnectionPool::failInFlight(std::exception_ptr error)
{
    for (auto& [key, pool] : m_pools) {
        // Taken out first: failing a waiter may run code that queues again.
        const std::deque<std::shared_ptr<LeaseWaiter>> waiters = std::exchange(pool.waiters, {});
        for (const auto& waiter : waiters) {
            if (!waiter->completed)
                waiter->fail(error);
        }
    }
    // Works on a copy, since a reader's error may lead to code that changes m_leases. openCount is
    // not lowered here: these leases keep their places until they are released, evicted or
    // dropped.
    const std::vector<std::weak_ptr<ConnectionLease>> leases = m_leases;
    for (const auto& weak : leases) {
        const LeasePtr lease = weak.lock();
        if (lease && !lease->released() && lease->m_connection && lease->m_connection->reader)
            lease->m_connection->reader->onError(error);
    }
}

int ConnectionPool::openCount(const QString& key) const
{
    const auto it = m_pools.find(key);
    return it == m_pools.end() ? 0 : it->second.openCount;
}

int ConnectionPool::idleCount(const QString& key) const
{
    const auto it = m_pools.find(key);
    return it == m_pools.end() ? 0 : int(it->second.idle.size());
}

int ConnectionPool::waiterCount(const QString& key) const
{
    const auto it = m_pools.find(key);
    return it == m_pools.end() ? 0 : int(it->second.waiters.size());
}

LeasePtr ConnectionPool::makeLease(const QString& key, std::shared_ptr<PooledConnection> connection)
{
    auto lease = std::make_shared<ConnectionLease>(this, key, std::move(connection), Timing::scaledMs(m_limits.leaseWatchdogMs));
    std::weak_ptr<ConnectionLease> weak = lease;
    armWatchdog(lease->m_watchdogAt);
    // The list holds weak pointers, so it never keeps a dropped lease from reaching its
    // destructor. Clearing dead entries with each new lease keeps it from growing with the number
    // of requests.
    std::erase_if(m_leases, [](const std::weak_ptr<ConnectionLease>& l) {
        const LeasePtr held = l.lock();
        return !held || held->released();
    });
    m_leases.push_back(weak);
    return lease;
}

std::shared_ptr<PooledConnection> ConnectionPool::adopt(SocketPtr socket)
{
    auto connection = std::make_shared<PooledConnection>();
    // The reader takes the raw pointer before the next line moves the socket away and leaves the
    // local pointer empty.
    connection->reader = std::make_shared<SocketReader>(socket.get());
    connection->socket = std::move(socket);
    connection->reader->start();
    return connection;
}

// Tries an idle connection, then a free place under the limit, then the queue. With fresh set, an
// idle connection is never handed out. The deadline bounds only the time in the queue; connect()
// gets no limit from here.
QCoro::Task<LeasePtr> ConnectionPool::acquire(QString key, ConnectFunction connect, QDeadlineTimer deadline, bool fresh)
{
    std::weak_ptr<bool> alive = m_alive;
    HostPool& pool = hostPool(key);
    const qint64 now = Clock::nowMs();
    const qint64 idleLimit = Timing::scaledMs(m_limits.idleTimeoutMs);

    // Released connections are added at the back, so the front has been idle longest. The loop
    // drops expired, finished or closed ones and stops at the first usable one; those behind it
    // are checked when they reach the front.
    while (!pool.idle.empty()) {
        const IdleConnection& oldest = pool.idle.front();
        const bool open = oldest.connection->socket && oldest.connection->socket->state() == QAbstractSocket::ConnectedState;
        if (now - oldest.idleSinceMs <= idleLimit && !oldest.connection->reader->isDone() && open)
            break;
        pool.idle.pop_front();  // the connection tears down with its last owner
        --pool.openCount;
    }
    if (!pool.idle.empty() && !fresh) {
        auto connection = pool.idle.front().connection;
        pool.idle.pop_front();
        connection->reused = true;
        co_return makeLease(key, std::move(connection));
    }
    // At the limit, an idle connection gives up its place: with a limit of 4, 3 leased and 1 idle,
    // the idle one is closed, the count falls to 3 and the new connection brings it back to 4.
    if (fresh && pool.openCount >= m_limits.maxPerKey && !pool.idle.empty()) {
        pool.idle.pop_front();
        --pool.openCount;
    }

    if (pool.openCount < m_limits.maxPerKey) {
        // Counted before the wait, so that callers arriving during the connect see the place as
        // taken. Otherwise two callers at 3 of 4 could both connect and make 5.
        ++pool.openCount;
        SocketPtr socket;
        try {
            socket = co_await connect();
        } catch (...) {
            // A failed connect gives its place back and offers it to the queue before the caller
            // sees the error.
            if (!alive.expired()) {
                --hostPool(key).openCount;
                serveWaiters(key);
            }
            throw;
        }
        co_return makeLease(key, adopt(std::move(socket)));
    }

    auto waiter = std::make_shared<LeaseWaiter>();
    waiter->key = key;
    waiter->connect = std::move(connect);
    waiter->fresh = fresh;
    waiter->giveUpAt = deadline;
    pool.waiters.push_back(waiter);
    // A deadline that has already passed skips the wait and falls through to the TimeoutError
    // below.
    if (!waiter->completed && !deadline.hasExpired()) {
        if (m_waiters.size() >= m_waitersPruneAt) {
            std::erase_if(m_waiters, [](const std::weak_ptr<LeaseWaiter>& w) {
                const auto held = w.lock();
                return !held || held->completed || held->abandoned;
            });
            // The threshold follows the entries left, so the sweep stays rare: 40 live waiters put
            // the next one at 80, and 5 put it at 32.
            m_waitersPruneAt = std::max<size_t>(32, 2 * m_waiters.size());
        }
        m_waiters.push_back(waiter);
        armWaiterLimit(deadline);
        co_await waiter->completion();
    }
    // Only completed is tested, so a result that was delivered wins even if the deadline has
    // passed by the time this code runs.
    if (!waiter->completed) {
        // A caller that gave up must not hold a place in the queue, nor receive a lease later.
        waiter->abandoned = true;
        if (!alive.expired()) {
            auto& waiters = hostPool(key).waiters;
            waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
        }
        throw TimeoutError(QStringLiteral("no connection to %1 became free within the request's time limit").arg(key));
    }
    // completed covers both outcomes; the stored error tells a failure from a lease.
    if (waiter->error)
        std::rethrow_exception(waiter->error);
    co_return std::move(waiter->lease);
}

void ConnectionPool::releaseLease(ConnectionLease& lease, bool reusable)
{
    HostPool& pool = hostPool(lease.m_key);
    auto connection = std::move(lease.m_connection);
    const bool open = connection->socket && connection->socket->state() == QAbstractSocket::ConnectedState;
    // All three must hold: the holder vouches for the connection, the socket is still connected
    // and the reader has not ended. An idle connection stays in openCount; a closed one leaves it.
    if (reusable && open && !connection->reader->isDone()) {
        pool.idle.push_back({std::move(connection), Clock::nowMs()});
    } else {
        if (connection->socket)
            connection->socket->disconnectFromHost();
        connection.reset();
        --pool.openCount;
    }
    serveWaiters(lease.m_key);
}

void ConnectionPool::evictLease(ConnectionLease& lease)
{
    HostPool& pool = hostPool(lease.m_key);
    lease.m_connection.reset();  // aborts the socket
    --pool.openCount;
    serveWaiters(lease.m_key);
}

// Serves at most the head of the queue and never looks past it: a fresh waiter there is not
// overtaken, even when an idle connection would suit the next one. If there is no room, the queue
// waits for the next release.
void ConnectionPool::serveWaiters(const QString& key)
{
    HostPool& pool = hostPool(key);
    if (pool.waiters.empty())
        return;
    const bool fresh = pool.waiters.front()->fresh;
    if (!pool.idle.empty() && !fresh) {
        auto connection = pool.idle.front().connection;
        pool.idle.pop_front();
        auto waiter = pool.waiters.front();
        pool.waiters.pop_front();
        connection->reused = true;
        // Comes last, after both queues are updated, because it runs the waiter's code at once and
        // that code may call into the pool again.
        waiter->complete(makeLease(key, std::move(connection)));
        return;
    }
    if (fresh && pool.openCount >= m_limits.maxPerKey && !pool.idle.empty()) {
        pool.idle.pop_front();
        --pool.openCount;
    }
    if (pool.openCount < m_limits.maxPerKey) {
        auto waiter = pool.waiters.front();
        pool.waiters.pop_front();
        // Reserves the place before the connect starts; connectForWaiter gives it back if the
        // connect fails.
        ++pool.openCount;
        DetachedTasks::start(connectForWaiter(key, std::move(waiter)), "ConnectionPool");  // completes the waiter when connected
    }
}

QCoro::Task<void> ConnectionPool::connectForWaiter(QString key, std::shared_ptr<LeaseWaiter> waiter)
{
    std::weak_ptr<bool> alive = m_alive;
    SocketPtr socket;
    std::exception_ptr error;
    try {
        socket = co_await waiter->connect();
    } catch (...) {
        error = std::current_exception();
    }
    // With the pool gone only the waiter may be touched; a socket that did connect is dropped with
    // this coroutine.
    if (alive.expired()) {
        if (!waiter->completed)
            waiter->fail(std::make_exception_ptr(StateError(QStringLiteral("the connection pool was closed"))));
        co_return;
    }
    if (error) {
        --hostPool(key).openCount;
        // The waiter hears of the error from the event loop, after serveWaiters has offered the
        // freed place to the next in line, which then makes its own attempt.
        waiter->fail(error);
        serveWaiters(key);
        co_return;
    }
    auto lease = makeLease(key, adopt(std::move(socket)));
    if (waiter->abandoned) {
        lease->release(true);  // the caller is gone; the fresh connection serves the next one instead
        co_return;
    }
    waiter->complete(std::move(lease));
}
