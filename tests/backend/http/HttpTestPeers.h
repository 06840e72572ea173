#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <QCoroTask>

#include "common/TestSupport.h"

// Runs a coroutine to completion on the event loop and passes on its result or its exception (QCoro's own
// waitFor never returns when the task throws). A task still running after the limit fails the test run.
template <typename T>
T awaitTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = body();
    if (!done && !waitUntil([&] { return done; }, limit))
        throw std::runtime_error("task did not finish in time");
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// In-process peers for the transport tests, all on loopback addresses: an HTTP/1.1 server (plain or TLS) driven
// by a handler, a test certificate authority made with the openssl tool, and a UDP DNS server.

struct ServedRequest {
    int connection = 0;     // 1-based index of the accepted connection
    int onConnection = 0;   // 1-based index of the request on that connection
    QString method;
    QString target;
    QList<std::pair<QString, QString>> headers;  // as received
    QByteArray body;
    int count(const QString& name) const;
    QString header(const QString& name) const;  // first of that name, case-insensitive
};

class QSslContext;
class TestHttpServer;

struct TestPeer {
    QTcpSocket* socket = nullptr;
    int index = 0;
    int served = 0;
    QByteArray buffer;
    void send(const QByteArray& bytes) { socket->write(bytes); socket->flush(); }
    void close() { socket->disconnectFromHost(); }
};

// A certificate with its private key, and where both lie as PEM files.
struct TestIdentity {
    QSslCertificate cert;
    QSslKey key;
    QString certPath;
    QString keyPath;
};

// A test certificate authority and one server certificate for "localhost" (a DNS name only, no IP address).
struct TestTls {
    static const TestTls& shared();
    QSslCertificate ca;
    QSslCertificate serverCert;
    QSslKey serverKey;
    QSslCertificate otherCa;  // a second authority that nobody trusts
    QString dir;              // where the authority's files lie (removed at exit)

    // A certificate the test authority issues now: `subject` as openssl writes it ("/CN=localhost"),
    // `extensions` the lines of an openssl extension file, `keyArgs` what "openssl req -newkey" takes,
    // `digest` the signature's digest.
    static TestIdentity issue(const QString& name, const QString& subject, const QString& extensions,
                              const QStringList& keyArgs = {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"},
                              const QString& digest = "sha256");
};

class TestHttpServer : public QTcpServer {
public:
    using Handler = std::function<void(TestPeer& peer, const ServedRequest& request)>;

    explicit TestHttpServer(Handler handler, bool tls = false);
    ~TestHttpServer() override;

    // Serve this certificate instead of the shared one (TLS servers only).
    void setIdentity(const TestIdentity& identity)
    {
        m_identity = identity;
        m_sessionContext.reset();
    }
    // Every connection from now on shares one TLS context, so a client may resume the session of an earlier
    // connection (by default each connection's context is its own and no ticket it issued is honoured).
    void resumeSessions() { m_resumeSessions = true; }
    // The TLS versions the server speaks (by default those Qt calls secure: 1.2 and 1.3).
    void setProtocol(QSsl::SslProtocol protocol) { m_protocol = protocol; }
    quint16 port() const { return serverPort(); }
    QString url(const QString& path = "/", const QString& host = "127.0.0.1") const;

    int connections() const { return m_connections; }
    int openConnections() const;
    const QList<ServedRequest>& requests() const { return m_requests; }

    static QByteArray reply(int status, const QByteArray& body, const QList<QByteArray>& extraHeaders = {});

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onBytes(TestPeer& peer);

    Handler m_handler;
    bool m_tls;
    std::optional<TestIdentity> m_identity;
    bool m_resumeSessions = false;
    QSsl::SslProtocol m_protocol = QSsl::SecureProtocols;
    std::shared_ptr<QSslContext> m_sessionContext;
    int m_connections = 0;
    QList<ServedRequest> m_requests;
    std::list<std::unique_ptr<TestPeer>> m_peers;
};

// Answers DNS queries on a loopback address with whatever the handler returns (zero or more datagrams).
class TestDnsServer {
public:
    using Handler = std::function<QList<QByteArray>(const QByteArray& query)>;

    TestDnsServer(Handler handler, const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const { return m_socket.localPort(); }
    bool bound() const { return m_socket.state() == QAbstractSocket::BoundState; }
    int queries() const { return m_queries; }

    struct Record {
        int type;          // 1 = A, 5 = CNAME
        QByteArray data;   // raw RDATA
    };
    // A reply to the query with the given response code and answer records, each named by a pointer to the question.
    static QByteArray answer(const QByteArray& query, int rcode, const QList<Record>& records, int idDelta = 0);
    static Record a(const QString& dotted);
    static Record cname(const QString& name);

private:
    QUdpSocket m_socket;
    Handler m_handler;
    int m_queries = 0;
};
