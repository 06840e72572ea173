/*
 * Drives a ConnectionPool against a loopback server whose handler never answers, since only
 * accepted connections matter here. The tests lease sockets with acquire, give them back with
 * release(true) to keep or release(false) to close, and compare the pool's open, idle and waiting
 * counts with what the server saw. The connect functions below decide whether an attempt succeeds,
 * and awaitTask runs the event loop until a lease or an exception arrives.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>

#include <QCoroAbstractSocket>

#include "HttpTestPeers.h"
#include "backend/http/ConnectionPool.h"
#include "backend/http/HttpErrors.h"
#include "foundation/Log.h"

namespace {

ConnectFunction connectTo(quint16 port)
{
    // The port lives in the closure, not in the coroutine's frame; it is read before the first
    // co_await, so nothing needs the closure after that.
    return [port]() -> QCoro::Task<SocketPtr> {
        SocketPtr socket(new QTcpSocket());
        socket->connectToHost(QHostAddress::LocalHost, port);
        auto awaitable = qCoro(socket.get());
        if (!co_await awaitable.waitForConnected(std::chrono::milliseconds(5'000)))
            throw SocketError(socket->errorString(), std::nullopt);
        co_return socket;
    };
}

ConnectFunction failingConnect()
{
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of reaching whoever awaits the task.
    return []() -> QCoro::Task<SocketPtr> {
        throw SocketError("Connection refused", 111);
        co_return SocketPtr();
    };
}

}  // namespace

TEST(ConnectionPool, OrphanedLeaseIsEvictedByTheWatchdog)
{
    TestHttpServer server([](TestPeer&, const ServedRequest&) {});
    ConnectionPool pool({4, 30'000, 80});
    Log::clearCaptured();
    Log::setCapture(true);
    LeasePtr lease = awaitTask(pool.acquire("k", connectTo(server.port())));
    EXPECT_EQ(pool.openCount("k"), 1);
    // The test still holds the lease, so only the pool's 80 ms watchdog can turn released() true.
    ASSERT_TRUE(waitUntil([&] { return lease->released(); }));
    EXPECT_EQ(pool.openCount("k"), 0);
    EXPECT_TRUE(Log::captured().contains("[ConnectionPool] orphaned lease auto-evicted for k (consumer never called release/evictAfterError within 0.08s)"));
    lease->release(true);  // too late: nothing happens
    EXPECT_EQ(pool.openCount("k"), 0);
    EXPECT_EQ(pool.idleCount("k"), 0);
    Log::setCapture(false);
}

TEST(ConnectionPool, QueuedWaiterWhoseConnectFailsGetsTheErrorAndTheNextIsServed)
{
    TestHttpServer server([](TestPeer&, const ServedRequest&) {});
    ConnectionPool pool({1, 30'000, 60'000});
    LeasePtr held = awaitTask(pool.acquire("k", connectTo(server.port())));
    // Neither task is awaited yet, still both already count as waiters: acquire runs up to its
    // queueing when called, so the order of these two calls is the order of the queue.
    auto failing = pool.acquire("k", failingConnect());
    auto next = pool.acquire("k", connectTo(server.port()));
    EXPECT_EQ(pool.waiterCount("k"), 2);

    held->release(false);  // closed, not reusable: the first waiter must open its own connection
    EXPECT_THROW(awaitTask(std::move(failing)), SocketError);
    LeasePtr lease = awaitTask(std::move(next));
    EXPECT_FALSE(lease->reused());
    // One connection at a limit of one: the failed attempt gave its place back, or this waiter
    // would not have been served.
    EXPECT_EQ(pool.openCount("k"), 1);
    lease->release(true);
    EXPECT_EQ(pool.idleCount("k"), 1);
    EXPECT_EQ(server.connections(), 2);
}

TEST(ConnectionPool, AFreshLeaseIsANewConnectionAndMakesRoomByClosingAnIdleOne)
{
    TestHttpServer server([](TestPeer&, const ServedRequest&) {});
    ConnectionPool pool({2, 30'000, 60'000});
    LeasePtr a = awaitTask(pool.acquire("k", connectTo(server.port())));
    LeasePtr b = awaitTask(pool.acquire("k", connectTo(server.port())));
    a->release(true);
    ASSERT_EQ(pool.idleCount("k"), 1);

    // The key is full (one leased, one idle): the idle one is closed and a new one opened in its place.
    LeasePtr fresh = awaitTask(pool.acquire("k", connectTo(server.port()), QDeadlineTimer(QDeadlineTimer::Forever), true));
    EXPECT_FALSE(fresh->reused());
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(pool.idleCount("k"), 0);
    EXPECT_EQ(pool.openCount("k"), 2);

    // Both leased: a fresh waiter is served by a new connection once one is given back, not by the idle one.
    auto queued = pool.acquire("k", connectTo(server.port()), QDeadlineTimer(QDeadlineTimer::Forever), true);
    EXPECT_EQ(pool.waiterCount("k"), 1);
    // Given back as reusable, yet the connection is closed, because the waiter asked for a fresh
    // one: the server's count goes from 3 to 4 while the open count stays at 2.
    b->release(true);
    LeasePtr late = awaitTask(std::move(queued));
    EXPECT_FALSE(late->reused());
    EXPECT_EQ(server.connections(), 4);
    EXPECT_EQ(pool.idleCount("k"), 0);
    EXPECT_EQ(pool.openCount("k"), 2);
    fresh->release(false);
    late->release(false);
    EXPECT_EQ(pool.openCount("k"), 0);
}

TEST(ConnectionPool, ClosingTheIdleConnectionsDeletesThemAndLeavesTheLeasedOnes)
{
    TestHttpServer server([](TestPeer&, const ServedRequest&) {});
    ConnectionPool pool({4, 30'000, 60'000});
    LeasePtr idle = awaitTask(pool.acquire("k", connectTo(server.port())));
    LeasePtr leased = awaitTask(pool.acquire("k", connectTo(server.port())));
    // Watches the socket without owning it and turns null when it is deleted.
    QPointer<QAbstractSocket> idleSocket = idle->socket();
    idle->release(true);
    idle.reset();
    ASSERT_EQ(pool.idleCount("k"), 1);

    pool.closeIdle();
    EXPECT_EQ(pool.idleCount("k"), 0);
    EXPECT_EQ(pool.openCount("k"), 1);
    // Closed at once and handed to deferred deletion, which the quit runs while the application lives.
    ASSERT_FALSE(idleSocket.isNull());
    EXPECT_EQ(idleSocket->state(), QAbstractSocket::UnconnectedState);
    // Runs the pending deletions now, without waiting for an event loop to get to them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(idleSocket.isNull());

    // The pool goes on as before: the leased connection comes back and is reused.
    leased->release(true);
    EXPECT_EQ(pool.idleCount("k"), 1);
    LeasePtr again = awaitTask(pool.acquire("k", connectTo(server.port())));
    EXPECT_TRUE(again->reused());
    EXPECT_EQ(server.connections(), 2);
    again->release(true);
}
