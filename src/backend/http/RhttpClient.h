#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <QDeadlineTimer>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include "backend/http/ConnectionPool.h"
#include "backend/http/TlsSessionCache.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Json.h"

class NameResolver;

// Request headers in the caller's order; a later header of the same name (case-insensitive) replaces the value.
using HttpHeaders = QList<std::pair<QString, QString>>;

struct RhttpResponse {
    int statusCode = 0;
    QByteArray body;                     // UTF-8: malformed sequences replaced, a leading byte-order mark dropped
    std::map<QString, QString> headers;  // lower-case name -> value
};

// What the request that follows a redirect sends.
struct RedirectPlan {
    QString method;
    std::optional<QString> body;
    std::optional<HttpHeaders> headers;
};

// The client's own HTTP/1.1 transport over TCP and TLS: owns the connection pool, resolves hosts through the
// NameResolver, trusts what SecureSocketContextProvider and CertificatePinning trust, follows redirects and
// retries a stale kept-alive connection once.
class RhttpClient {
public:
    // A request's own limit (getTimeoutMs, postTimeoutMs or the caller's) bounds the wait for its answer: the
    // connection, the request's sending and the response's head. A body may then take longer while it streams:
    // at most bodyIdleTimeoutMs without a byte, and the whole exchange at most transferTimeoutMs (or the
    // request's own limit when that is longer), so that a body that trickles in without end still ends.
    struct Options {
        int getTimeoutMs = 20'000;
        int postTimeoutMs = 20'000;
        int bodyIdleTimeoutMs = 20'000;
        int transferTimeoutMs = 120'000;
        int connectTimeoutMs = 15'000;   // TCP connect, per address
        int tlsTimeoutMs = 15'000;       // TLS handshake, per address
        int redirectBudget = 5;
        int transientRetryBaseMs = 200;  // plus a uniform 0..399 ms
        ConnectionPool::Limits pool;
    };

    RhttpClient();
    explicit RhttpClient(Options options, NameResolver* resolver = nullptr);
    static RhttpClient& instance();

    static QString userAgent();
    QCoro::Task<void> ensureInitialized();
    bool isInitialized() const { return m_initialized; }

    QCoro::Task<RhttpResponse> get(QString url, HttpHeaders headers = {});
    // What a request's own limit bounds: the wait for its answer (the body may then stream on, within the idle
    // and transfer limits), or the whole exchange, body included, for a reply that is small by its nature (a
    // key exchange), which a peer trickling its bytes must not hold for a download's transfer limit.
    enum class LimitCovers { answer, wholeExchange };
    QCoro::Task<RhttpResponse> postJson(QString url, Json value, HttpHeaders headers = {}, std::optional<int> timeoutMs = {},
                                        LimitCovers covers = LimitCovers::answer);
    // Any method, its answer awaited under the given limit (in unscaled milliseconds: the client scales it, as
    // every limit of its own); the body, when present, is sent with a Content-Length.
    QCoro::Task<RhttpResponse> request(QString method, QString url, HttpHeaders headers, std::optional<QString> body, int timeoutMs,
                                       LimitCovers covers = LimitCovers::answer);

    // The limits of one exchange, redirects included: `answerMs` (scaled) is the request's own limit, which
    // `answerBy` ends; the rest is the body's, as for SocketReader.
    struct ExchangeLimits {
        int answerMs = 0;
        QDeadlineTimer answerBy;
        int idleMs = -1;
        QDeadlineTimer wholeBy;
    };
    static HttpHeaders defaultHeaders(const HttpHeaders& headers = {});
    QCoro::Task<RhttpResponse> send(QUrl url, HttpHeaders headers, QString method, std::optional<QString> body, int redirectBudget,
                                    ExchangeLimits limits);
    static RedirectPlan redirectPlan(const QString& method, const HttpHeaders& headers, const std::optional<QString>& body, int status);

    static QString poolKey(const QUrl& url);
    static QByteArray requestHead(const QUrl& url, const QString& method, const HttpHeaders& headers, const std::optional<QString>& body);
    // The headers that may follow a redirect to another origin: nothing that identifies or authenticates the caller.
    static HttpHeaders crossOriginHeaders(const HttpHeaders& headers);

    QCoro::Task<SocketPtr> connect(QUrl url, QDeadlineTimer deadline);
    QCoro::Task<SocketPtr> openSocket(QUrl url, QString address, QDeadlineTimer deadline);
    QCoro::Task<QStringList> resolveHost(QUrl url);

    static bool isTransientSocketError(const std::exception& error);
    static bool isStaleConnectionError(const std::exception& error);
    static bool isRetryableConnectError(const std::exception& error);

    ConnectionPool& pool() { return m_pool; }
    // The sessions later connections resume (see TlsSessionCache).
    TlsSessionCache& tlsSessions() { return *m_tlsSessions; }
    // The kept-alive connections closed now (the quit, before the application object goes).
    void closeIdleConnections() { m_pool.closeIdle(); }

    // The quit: every request still in flight ends with a CancelledError (its awaiter resumes through the event
    // loop, unwinds and frees its frame), and every request made from now on is refused at once with one.
    // Idle kept-alive connections are left to closeIdleConnections. There is no way back for this client.
    void cancelAll();
    bool isCancelled() const { return m_cancel->isSet(); }
    // Fires once, at cancelAll: transfers of other HTTP stacks that the quit must end too listen to it.
    AwaitLatch* cancellation() const { return m_cancel.get(); }
    // The pause between two tries of a request: it ends early, with the CancelledError every request gets from
    // then on, when the quit cancels the client, so that no retry loop waits past the event loop's end.
    QCoro::Task<void> retryPause(std::chrono::milliseconds delay);
    // Requests begun and not yet ended (their coroutines still hold frames).
    int inFlight() const { return *m_inFlight; }

private:
    NameResolver& resolver();

    Options m_options;
    NameResolver* m_resolver = nullptr;
    ConnectionPool m_pool;
    // Shared with the connections, which may outlive the client and keep the tickets they receive later.
    std::shared_ptr<TlsSessionCache> m_tlsSessions = std::make_shared<TlsSessionCache>();
    bool m_initialized = false;
    bool m_initializing = false;
    // Shared with the requests, which may outlive the client.
    std::shared_ptr<AwaitLatch> m_cancel = std::make_shared<AwaitLatch>();
    std::shared_ptr<int> m_inFlight = std::make_shared<int>(0);
    // Requests may outlive the client (a caller's limit stops its wait, not the request): each looks at
    // this after every await before it touches the client again. Declared last, so it goes first.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
