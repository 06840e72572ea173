#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroTask>

// Moves every application folder under a fresh temporary root for the life of the object and gives the
// test a fresh preferences store; restores the previous state afterwards.
// Free ports for a listener the program under test opens itself, after the test has chosen them. A port the
// system hands out (listen on 0) goes straight back to the pool every outgoing connection and every other
// test's listener draws from, and may be taken before the program binds it; these are drawn below that pool,
// where nothing is handed out unasked, and are free on loopback and on every IPv4 address when chosen. The
// `count` ports differ from each other.
QList<quint16> unpooledPorts(int count);

// A loopback port that refuses every connection for as long as the object lives: a socket of its own holds it
// bound without listening, so neither another program nor an outgoing connection's own end can take it
// meanwhile. (A port found free and let go may be anyone's a moment later, on a machine running tests side by
// side.) A connection to it is refused at once.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    bool held() const;
    quint16 port() const;
    // "<scheme>://127.0.0.1:<port>"
    QString url(const QString& scheme = QStringLiteral("https")) const;

private:
    std::unique_ptr<class QTcpSocket> m_socket;
};

// A loopback server that accepts connections and never says a word: a request, or a TLS handshake, with it
// waits until its own limit or a cancellation ends it. Counts the connections it accepted.
class SilentServer {
public:
    SilentServer();
    bool listening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    int accepted() const { return m_accepted; }
    // What the connections sent, each connection's bytes in one text (read, never answered). On a machine
    // running several tests at once, another test's client can reach this port (one it was handed as free a
    // moment before), so a test that must see no request of its own looks at what was asked.
    QList<QByteArray> received() const;

private:
    QTcpServer m_server;
    int m_accepted = 0;
    std::shared_ptr<QList<QByteArray>> m_received = std::make_shared<QList<QByteArray>>();
};

// A loopback HTTP server that answers every request with a 200 head and then a body that never ends: it keeps
// writing for as long as the client keeps reading. Counts the body bytes it handed to the socket, so a test
// can tell where a client stopped reading.
class EndlessServer {
public:
    // head: the status line and headers, without the blank line that ends them.
    explicit EndlessServer(QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream");
    bool listening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    qint64 served() const { return m_served; }
    // True once every connection it accepted has been closed by the client.
    bool allClosed() const { return m_accepted > 0 && m_open == 0; }

private:
    QTcpServer m_server;
    QByteArray m_head;
    qint64 m_served = 0;
    int m_accepted = 0;
    int m_open = 0;
};

// File permissions apply to the calling thread even when the tests run as root: the capabilities that let
// root read, rename and change anything are out of the thread's effective set for the life of the object
// (Linux; elsewhere it does nothing).
class OrdinaryPermissions {
public:
    OrdinaryPermissions();
    ~OrdinaryPermissions();
    OrdinaryPermissions(const OrdinaryPermissions&) = delete;
    OrdinaryPermissions& operator=(const OrdinaryPermissions&) = delete;
    // Whether permissions bind this thread now (lowered, or not root in the first place).
    bool inForce() const;

private:
    quint32 m_saved[6]{};
    bool m_lowered = false;
};

class TempAppRoot {
public:
    TempAppRoot();
    ~TempAppRoot();
    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return m_dir.path() + "/" + relative; }

private:
    QTemporaryDir m_dir;
    QString m_previousRoot;
};

// Runs a coroutine to completion on the test's event loop and answers its result; an exception thrown
// inside the coroutine is rethrown here, so EXPECT_THROW works on coroutines.
template <typename T>
T runTask(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto wrapper = [](QCoro::Task<T> t, std::exception_ptr& err) -> QCoro::Task<void> {
            try {
                co_await std::move(t);
            } catch (...) {
                err = std::current_exception();
            }
        };
        QCoro::waitFor(wrapper(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        auto wrapper = [](QCoro::Task<T> t, std::exception_ptr& err) -> QCoro::Task<std::optional<T>> {
            try {
                co_return std::optional<T>(co_await std::move(t));
            } catch (...) {
                err = std::current_exception();
            }
            co_return std::nullopt;
        };
        std::optional<T> result = QCoro::waitFor(wrapper(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Spins the event loop until the predicate holds or the limit passes; answers the predicate's last value.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Spins the event loop for a while (lets queued signals and timers run).
void spinFor(std::chrono::milliseconds duration);

// The source tree (for fixtures and test peers).
QString sourceDir();

// Feeds every file of a fuzz corpus folder (relative to the source tree) to a fuzz target, each under a
// trace naming the file; answers how many were fed.
int replayCorpus(const QString& folder, void (*target)(const uint8_t*, size_t));
