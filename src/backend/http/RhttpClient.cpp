#include "backend/http/RhttpClient.h"

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

#include <QDateTime>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>

#include <QCoroSignal>
#include <QCoroTimer>

#include "backend/http/CertificatePinning.h"
#include "backend/http/HttpErrors.h"
#include "backend/http/NameResolver.h"
#include "backend/http/NetworkGuard.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/http/ServerCertificateCheck.h"
#include "foundation/AwaitLatch.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SignalWait.h"
#include "foundation/Worker.h"

namespace {

constexpr char kTag[] = "RhttpClient";
// A body at least this large is checked (and, when it must be, mended) on a worker rather than on the thread
// that asked.
constexpr qsizetype kWorkerTextBytes = 1 << 20;
// The most a socket takes in (and decrypts) before its reader has had it.
constexpr qint64 kReadPieceBytes = 1 << 20;

// The body as the UTF-8 of the text it carries: malformed sequences replaced and a leading byte-order mark
// dropped, as decoding it would have them. A body that needs neither (nearly every one) goes on as it came,
// without a copy: a subscription's body is megabytes.
QByteArray asUtf8Text(QByteArray bytes)
{
    if (!QByteArrayView(bytes).isValidUtf8())
        return QString::fromUtf8(bytes).toUtf8();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    return bytes;
}

QString cleanValue(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c.unicode() <= 0x1f || c.unicode() == 0x7f)
            continue;
        out.append(c);
    }
    return out.trimmed();
}

bool sameName(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }

HttpHeaders withoutBodyHeaders(const HttpHeaders& headers)
{
    HttpHeaders out;
    for (const auto& h : headers) {
        if (sameName(h.first, "content-length") || sameName(h.first, "content-type") || sameName(h.first, "transfer-encoding"))
            continue;
        out.append(h);
    }
    return out;
}

int defaultPort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

QString hostOf(const QUrl& url) { return url.host(QUrl::FullyEncoded); }

QString originOf(const QUrl& url) { return url.scheme().toLower() + "://" + hostOf(url).toLower() + ":" + QString::number(defaultPort(url)); }

// Methods whose repetition changes nothing on the server; only these are sent again after a request may have arrived.
bool isIdempotent(const QString& method)
{
    static const QStringList idempotent{"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    return idempotent.contains(method.toUpper());
}

QString textOf(const std::exception& e) { return errorText(e); }

// After an await: the client that started the request may be gone.
void ensureAlive(const std::weak_ptr<bool>& alive)
{
    if (alive.expired())
        throw StateError(QStringLiteral("the HTTP client was closed while the request ran"));
}

CancelledError cancelledError()
{
    return CancelledError(QStringLiteral("the HTTP request was cancelled because the client is closing"));
}

void throwIfCancelled(const std::shared_ptr<AwaitLatch>& cancel)
{
    if (cancel->isSet())
        throw cancelledError();
}

// A request small enough to be sent in one piece, head and body together.
constexpr qsizetype kOnePieceBytes = 64 * 1024;

// Sends a request. On a plain connection with nothing queued in Qt's buffer the bytes go to the socket at once:
// Qt's buffered write turns its write notifier on and off again for every request, two changes to the set
// of sockets the event loop watches. Whatever the socket does not take at once (or a failure, which Qt then
// reports as before) goes through Qt.
void sendRequest(QAbstractSocket& socket, bool plain, const QByteArray& head, const QByteArray& body)
{
    const bool onePiece = body.size() <= kOnePieceBytes;
    const QByteArray bytes = onePiece && !body.isEmpty() ? head + body : head;
    qsizetype sent = 0;
#ifdef Q_OS_UNIX
    if (plain && socket.bytesToWrite() == 0 && socket.socketDescriptor() != -1) {
        const auto n = ::send(int(socket.socketDescriptor()), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent = qsizetype(n);
    }
#else
    Q_UNUSED(plain);
#endif
    if (sent == bytes.size() && onePiece)
        return;
    if (sent < bytes.size())
        socket.write(bytes.constData() + sent, bytes.size() - sent);
    if (!onePiece)
        socket.write(body);
    socket.flush();
}

// Counts a request for as long as its coroutine runs.
class InFlightCount {
public:
    explicit InFlightCount(std::shared_ptr<int> count) : m_count(std::move(count)) { ++*m_count; }
    InFlightCount(const InFlightCount&) = delete;
    InFlightCount& operator=(const InFlightCount&) = delete;
    ~InFlightCount() { --*m_count; }

private:
    std::shared_ptr<int> m_count;
};

}  // namespace

RhttpClient::RhttpClient() : RhttpClient(Options{}) {}

RhttpClient::RhttpClient(Options options, NameResolver* resolver) : m_options(options), m_resolver(resolver), m_pool(options.pool) {}

RhttpClient& RhttpClient::instance() { return ServiceSlot<RhttpClient>::get(); }

NameResolver& RhttpClient::resolver() { return m_resolver ? *m_resolver : NameResolver::instance(); }

QString RhttpClient::userAgent() { return QStringLiteral("Vabrix/1.3.13 (windows)"); }

QCoro::Task<void> RhttpClient::ensureInitialized()
{
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<AwaitLatch> cancel = m_cancel;
    while (m_initializing) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        ensureAlive(alive);
        throwIfCancelled(cancel);
    }
    if (m_initialized)
        co_return;
    m_initializing = true;
    Log::info(kTag, QStringLiteral("Initialized own HTTP/1.1 transport over Qt sockets (TCP, TLS %1) UA=%2")
                        .arg(QSslSocket::sslLibraryVersionString(), userAgent()));
    m_initialized = true;
    m_initializing = false;
}

HttpHeaders RhttpClient::defaultHeaders(const HttpHeaders& headers)
{
    HttpHeaders out{{QStringLiteral("User-Agent"), userAgent()}};
    for (const auto& h : headers) {
        auto it = std::find_if(out.begin(), out.end(), [&h](const auto& o) { return o.first.compare(h.first, Qt::CaseInsensitive) == 0; });
        if (it != out.end())
            it->second = h.second;
        else
            out.append(h);
    }
    return out;
}

QCoro::Task<RhttpResponse> RhttpClient::request(QString method, QString url, HttpHeaders headers, std::optional<QString> body, int timeoutMs,
                                                LimitCovers covers)
{
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<AwaitLatch> cancel = m_cancel;
    const InFlightCount counted(m_inFlight);
    // Refused at once after the quit cancelled the client: nothing new starts while the process winds down.
    throwIfCancelled(cancel);
    co_await ensureInitialized();
    ensureAlive(alive);
    throwIfCancelled(cancel);
    const int limit = Timing::scaledMs(timeoutMs);
    ExchangeLimits limits;
    limits.answerMs = limit;
    limits.answerBy = QDeadlineTimer(limit);
    // A body may pause as long as its answer may take to begin, up to the client's own idle limit.
    limits.idleMs = std::min(limit, Timing::scaledMs(m_options.bodyIdleTimeoutMs));
    limits.wholeBy = covers == LimitCovers::wholeExchange
                         ? QDeadlineTimer(limit)
                         : QDeadlineTimer(std::max(limit, Timing::scaledMs(m_options.transferTimeoutMs)));
    const QUrl target(url);
    const HttpHeaders all = defaultHeaders(headers);
    try {
        co_return co_await send(target, all, method, body, m_options.redirectBudget, limits);
    } catch (const CancelledError&) {
        Log::info(kTag, QStringLiteral("%1 %2 cancelled").arg(method, target.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
        throw;
    }
}

QCoro::Task<RhttpResponse> RhttpClient::get(QString url, HttpHeaders headers)
{
    const QString method = QStringLiteral("GET");
    const std::optional<QString> noBody;
    co_return co_await request(method, url, headers, noBody, m_options.getTimeoutMs);
}

QCoro::Task<RhttpResponse> RhttpClient::postJson(QString url, Json value, HttpHeaders headers, std::optional<int> timeoutMs,
                                                 LimitCovers covers)
{
    HttpHeaders all{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    all += headers;
    const QString method = QStringLiteral("POST");
    const std::optional<QString> body = json::toText(value);
    co_return co_await request(method, url, all, body, timeoutMs.value_or(m_options.postTimeoutMs), covers);
}

QString RhttpClient::poolKey(const QUrl& url) { return url.scheme() + "://" + hostOf(url) + ":" + QString::number(defaultPort(url)); }

QByteArray RhttpClient::requestHead(const QUrl& url, const QString& method, const HttpHeaders& headers, const std::optional<QString>& body)
{
    QString target = url.path(QUrl::FullyEncoded);
    if (target.isEmpty())
        target = QStringLiteral("/");
    if (url.hasQuery())
        target += "?" + url.query(QUrl::FullyEncoded);
    QString host = hostOf(url);
    if (host.contains(':'))
        host = "[" + host + "]";

    QString head;
    head.reserve(256);
    head += method + " " + target + " HTTP/1.1\r\n";
    head += "Host: " + host + "\r\n";
    head += QLatin1String("Connection: keep-alive\r\n");
    if (body)
        head += "Content-Length: " + QString::number(body->toUtf8().size()) + "\r\n";
    for (const auto& h : headers) {
        // The framing is the client's own: a second Host, Connection or Content-Length line would let the caller
        // contradict it (and a server pick the caller's length over ours).
        if (sameName(h.first, "host") || sameName(h.first, "connection") || sameName(h.first, "content-length"))
            continue;
        head += h.first + ": " + cleanValue(h.second) + "\r\n";
    }
    head += QLatin1String("\r\n");
    return head.toUtf8();
}

RedirectPlan RhttpClient::redirectPlan(const QString& method, const HttpHeaders& headers, const std::optional<QString>& body, int status)
{
    const QString m = method.toUpper();
    if (status == 303)
        return {QStringLiteral("GET"), std::nullopt, withoutBodyHeaders(headers)};
    if (status == 301 || status == 302) {
        if (m == QLatin1String("GET") || m == QLatin1String("HEAD"))
            return {m, body, headers};
        return {QStringLiteral("GET"), std::nullopt, withoutBodyHeaders(headers)};
    }
    return {m, body, headers};
}

HttpHeaders RhttpClient::crossOriginHeaders(const HttpHeaders& headers)
{
    static const char* const harmless[] = {"user-agent", "accept", "accept-language", "content-type"};
    HttpHeaders out;
    for (const auto& h : headers) {
        for (const char* name : harmless) {
            if (sameName(h.first, name)) {
                out.append(h);
                break;
            }
        }
    }
    return out;
}

QCoro::Task<RhttpResponse> RhttpClient::send(QUrl url, HttpHeaders headers, QString method, std::optional<QString> body, int redirectBudget,
                                             ExchangeLimits limits)
{
    const QDeadlineTimer deadline = limits.answerBy;
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || hostOf(url).isEmpty())
        throw InvalidArgumentError("Unsupported URL: " + url.toString());

    const QString key = poolKey(url);
    const QByteArray head = requestHead(url, method, headers, body);
    const QByteArray bodyBytes = body ? body->toUtf8() : QByteArray();
    const bool isHead = method.compare(QLatin1String("HEAD"), Qt::CaseInsensitive) == 0;
    const bool secure = scheme == QLatin1String("https");

    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<AwaitLatch> cancel = m_cancel;
    std::optional<RhttpResponse> response;
    for (int attempt = 1; attempt <= 2 && !response; ++attempt) {
        ensureAlive(alive);
        throwIfCancelled(cancel);
        LeasePtr lease;
        bool written = false;
        qint64 receivedBefore = 0;
        std::exception_ptr failure;
        try {
            // Named rather than a temporary inside the co_await: g++ 12 destroys such temporaries twice.
            ConnectFunction connectFn = [this, url, deadline]() { return connect(url, deadline); };
            // The second attempt follows a connection that went stale: it never takes another idle one.
            const bool fresh = attempt > 1;
            lease = co_await m_pool.acquire(key, connectFn, deadline, fresh);
            QAbstractSocket* socket = lease->socket();
            if (lease->reader().isDone() || socket->state() != QAbstractSocket::ConnectedState)
                throw SocketError(QStringLiteral("Connection closed before the request was written"), 32);
            receivedBefore = lease->reader().received();
            sendRequest(*socket, !secure, head, bodyBytes);
            written = true;
            // The pool's watchdog is for holders that forget their lease; this one ends itself by its own limit.
            lease->keepUntil(limits.wholeBy);
            lease->reader().setLimits({deadline, limits.idleMs, limits.wholeBy});
            RawResponse raw = co_await lease->reader().readResponse(isHead);
            lease->reader().setLimits({});
            RhttpResponse r;
            r.statusCode = raw.statusCode;
            r.headers = std::move(raw.headers);
            if (raw.body.size() >= kWorkerTextBytes) {
                // A body of megabytes (a subscription) is checked on a worker.
                auto mend = [bytes = std::move(raw.body)]() mutable { return asUtf8Text(std::move(bytes)); };
                r.body = co_await runInWorker(std::move(mend));
            } else {
                r.body = asUtf8Text(std::move(raw.body));
            }
            // A 5xx says the server is in trouble; its connection is not worth keeping.
            lease->release(raw.keepAlive && raw.statusCode < 500);
            response = std::move(r);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            break;
        const bool reused = lease && lease->reused();
        const bool nothingAnswered = lease && written && lease->reader().received() == receivedBefore;
        const bool inBody = lease && written && lease->reader().readingBody();
        if (lease)
            lease->evictAfterError();
        // Whatever the wait ended with once the client was cancelled (a connection failed in the reader's
        // name, a stale-looking socket), it is the cancellation: never retried, never a transport failure.
        throwIfCancelled(cancel);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (dynamic_cast<const TimeoutError*>(&e)) {
                // A body that stopped coming says so, whatever the answer's own limit; at the answer's limit the
                // step that ran out of time stays in the text, so a stalled TLS handshake reads differently from a
                // server that is slow to answer. A step that gave up within the limit speaks for itself.
                const TimeoutError& timeout = static_cast<const TimeoutError&>(e);
                if (inBody)
                    throw TimeoutError(QStringLiteral("%1 %2: %3").arg(method, url.toString(), timeout.message()));
                if (deadline.hasExpired())
                    throw TimeoutError(QStringLiteral("%1 %2 was not answered within %3 ms: %4")
                                           .arg(method, url.toString())
                                           .arg(limits.answerMs)
                                           .arg(timeout.message()));
                throw;
            }
            const bool stale = isStaleConnectionError(e);
            // A server that closes a kept-alive connection it had already given up on closes it before any byte of
            // an answer: that is the connection failing, whatever the method, and is sent once more on a new one
            // (as browsers do for reused connections). A request on a new connection that drew no answer goes
            // again only when repeating it changes nothing on the server.
            const bool mayRepeat = !written || isIdempotent(method) || (reused && nothingAnswered);
            if (attempt == 1 && stale && mayRepeat) {
                Log::info(kTag, "Stale-connection error, retrying with fresh: " + textOf(e));
                continue;
            }
            // Closed before answering is a transport failure for the callers' failover, not a malformed reply.
            if (stale && nothingAnswered && dynamic_cast<const FormatError*>(&e))
                throw SocketError(QStringLiteral("Connection closed by the server before any byte of the response arrived (%1)")
                                      .arg(textOf(e)),
                                  std::nullopt);
            throw;
        }
    }
    if (!response)
        throw GeneralError(QStringLiteral("Raw request failed without a specific error"));

    const auto location = response->headers.find(QStringLiteral("location"));
    if (redirectBudget < 1 || location == response->headers.end() || response->statusCode < 300 || response->statusCode > 399)
        co_return std::move(*response);

    const QUrl next = url.resolved(QUrl(location->second));
    if (url.scheme() == QLatin1String("https") && next.scheme() == QLatin1String("http"))
        throw GeneralError("Refused redirect from https to http: " + next.toString());
    RedirectPlan plan = redirectPlan(method, headers, body, response->statusCode);
    HttpHeaders nextHeaders = plan.headers.value_or(HttpHeaders());
    // Credentials, session cookies and device or key identifiers belong to the origin they were meant for.
    if (originOf(next) != originOf(url))
        nextHeaders = crossOriginHeaders(nextHeaders);
    ensureAlive(alive);
    throwIfCancelled(cancel);
    Log::info(kTag, QStringLiteral("Following redirect %1: %2 %3 -> %4 %5")
                        .arg(response->statusCode)
                        .arg(method, url.toString(), plan.method, next.toString()));
    co_return co_await send(next, nextHeaders, plan.method, plan.body, redirectBudget - 1, limits);
}

QCoro::Task<QStringList> RhttpClient::resolveHost(QUrl url)
{
    const QString host = hostOf(url);
    if (host.isEmpty())
        co_return {};
    co_return co_await resolver().resolve(host);
}

QCoro::Task<SocketPtr> RhttpClient::connect(QUrl url, QDeadlineTimer deadline)
{
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<AwaitLatch> cancel = m_cancel;
    const QString host = hostOf(url);
    QStringList addresses = co_await resolveHost(url);
    ensureAlive(alive);
    throwIfCancelled(cancel);
    if (addresses.isEmpty())
        addresses << host;

    QSet<QString> retried;
    std::exception_ptr lastError;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString& address = addresses[i];
        const bool another = i + 1 < addresses.size();
        if (deadline.hasExpired())
            throw TimeoutError(QStringLiteral("connecting to %1 ran out of time").arg(host));
        std::exception_ptr failure;
        try {
            SocketPtr socket = co_await openSocket(url, address, deadline);
            ensureAlive(alive);
            if (address != host)
                Log::info(kTag, QStringLiteral("Established socket via %1 for %2").arg(address, host));
            co_return socket;
        } catch (const CancelledError&) {
            throw;
        } catch (const SocketError& e) {
            const bool transient = isTransientSocketError(e);
            lastError = std::make_exception_ptr(RhttpNetworkException(url.toString(), QStringLiteral("CONNECT"), e.cause(), transient));
            if (transient && !retried.contains(address)) {
                retried.insert(address);
                failure = lastError;
                --i;  // the same address once more, after the pause below
            } else if (another) {
                Log::info(kTag, QStringLiteral("Connect retry via next IP after %1 failed: %2").arg(address, e.toString()));
            }
        } catch (const TimeoutError& e) {
            ensureAlive(alive);
            if (deadline.hasExpired())
                throw;
            lastError = std::current_exception();
            if (another)
                Log::info(kTag, QStringLiteral("TLS/connect retry via next IP after %1 failed: %2").arg(address, e.toString()));
        } catch (const std::exception& e) {
            ensureAlive(alive);
            lastError = std::current_exception();
            if (isRetryableConnectError(e) && another)
                Log::info(kTag, QStringLiteral("TLS/connect retry via next IP after %1 failed: %2").arg(address, textOf(e)));
        }
        if (failure) {
            ensureAlive(alive);
            const int delay = m_options.transientRetryBaseMs + int(QRandomGenerator::global()->bounded(400));
            std::optional<int> code;
            try {
                std::rethrow_exception(failure);
            } catch (const RhttpNetworkException& e) {
                code = e.cause().osErrorCode;
            }
            Log::info(kTag, QStringLiteral("Transient socket error from %1 (errno=%2); retrying same IP after %3ms")
                                .arg(address, code ? QString::number(*code) : QStringLiteral("null"))
                                .arg(delay));
            // The pause ends early when the client is cancelled.
            if (!cancel->isSet())
                co_await signalWithin(cancel.get(), &AwaitLatch::fired, std::chrono::milliseconds(Timing::scaledMs(delay)));
            ensureAlive(alive);
            throwIfCancelled(cancel);
        }
    }
    if (lastError)
        std::rethrow_exception(lastError);
    throw GeneralError(QStringLiteral("Connection establishment failed without a specific error"));
}

namespace {

int remainingWithin(const QDeadlineTimer& deadline, int limitMs)
{
    const qint64 remaining = deadline.remainingTime();
    if (remaining < 0)
        return limitMs;
    return int(std::min<qint64>(remaining, limitMs));
}

// Why a handshake failed, in words: the certificate checks that have a name, the weaknesses the TLS library
// reports only as an unspecified error (a short key, a SHA-1 signature), and otherwise its own text.
QStringList handshakeFailureReasons(const QSslSocket& ssl, const QList<QSslCertificate>& presented)
{
    QStringList reasons;
    bool unspecified = false;
    for (const QSslError& e : ssl.sslHandshakeErrors()) {
        if (e.error() == QSslError::UnspecifiedError) {
            unspecified = true;
            continue;
        }
        if (!reasons.contains(e.errorString()))
            reasons << e.errorString();
    }
    QList<QSslCertificate> chain = ssl.peerCertificateChain();
    for (const QSslCertificate& c : presented) {
        if (!chain.contains(c))
            chain << c;
    }
    for (const QString& weakness : ServerCertificateCheck::weaknesses(chain))
        reasons << weakness;
    const QString library = ssl.errorString();
    if ((reasons.isEmpty() || unspecified) && !library.isEmpty() && !library.contains(QLatin1String("Unknown error")) &&
        !reasons.contains(library))
        reasons << library;
    if (reasons.isEmpty())
        reasons << (library.isEmpty() ? QStringLiteral("the connection ended during the handshake") : library);
    return reasons;
}

}  // namespace

QCoro::Task<SocketPtr> RhttpClient::openSocket(QUrl url, QString address, QDeadlineTimer deadline)
{
    const QString host = hostOf(url);
    const quint16 port = quint16(defaultPort(url));
    const bool secure = url.scheme() == QLatin1String("https");
    const std::weak_ptr<bool> alive = m_alive;
    const std::shared_ptr<AwaitLatch> cancel = m_cancel;
    const std::shared_ptr<TlsSessionCache> sessions = m_tlsSessions;
    throwIfCancelled(cancel);
    if (!NetworkGuard::allowsAddress(address, QStringLiteral("a connection for %1").arg(host)))
        throw SocketError(QStringLiteral("Connection refused (not on this machine)"), 111, address, port);

    QSslSocket* ssl = secure ? new QSslSocket() : nullptr;
    SocketPtr socket(ssl ? static_cast<QAbstractSocket*>(ssl) : new QTcpSocket());
    // Woken by the outcome either way: a refused connect fails at once instead of after the whole limit (the
    // socket awaiter of the coroutine library listens for success only).
    AwaitLatch connectDone;
    QObject::connect(socket.get(), &QAbstractSocket::connected, &connectDone, &AwaitLatch::set);
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &connectDone, &AwaitLatch::set);
    QObject::connect(cancel.get(), &AwaitLatch::fired, &connectDone, &AwaitLatch::set);
    socket->connectToHost(address, port);
    const std::chrono::milliseconds connectLimit(remainingWithin(deadline, Timing::scaledMs(m_options.connectTimeoutMs)));
    if (!connectDone.isSet() && socket->state() != QAbstractSocket::ConnectedState)
        co_await signalWithin(&connectDone, &AwaitLatch::fired, connectLimit);
    ensureAlive(alive);
    throwIfCancelled(cancel);
    QObject::disconnect(socket.get(), nullptr, &connectDone, nullptr);
    const bool connected = socket->state() == QAbstractSocket::ConnectedState;
    if (!connected) {
        if (socket->error() != QAbstractSocket::UnknownSocketError && socket->error() != QAbstractSocket::SocketTimeoutError)
            throw SocketReader::errorOf(*socket);
        if (deadline.hasExpired())
            throw TimeoutError(QStringLiteral("connecting to %1 ran out of time").arg(host));
        throw SocketError(QStringLiteral("Connection timed out"), 110, address, port);
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A reply of megabytes that is all there at once is taken a piece at a time, each in an event of its own:
    // read (and decrypted) whole in one event, it would hold the interface thread for as long.
    socket->setReadBufferSize(kReadPieceBytes);
    if (!secure)
        co_return socket;

    // A session an earlier connection to the origin kept is offered for resumption; the tickets this
    // connection receives are kept only once it has been judged below. A connection with nothing to offer
    // shares the origin's TLS library context instead (see TlsSessionCache).
    const QString origin = poolKey(url);
    SecureSocketContextProvider& trust = SecureSocketContextProvider::instance();
    QSslConfiguration configuration = trust.context();
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    const QByteArray offered = sessions->take(origin);
    if (!offered.isEmpty())
        configuration.setSessionTicket(offered);
    else
        configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    ssl->setSslConfiguration(configuration);
    ssl->setPeerVerifyName(host);
    const quint64 trustGeneration = trust.generation();
    const bool makesSharedContext = offered.isEmpty() && sessions->shareContext(*ssl, origin, trustGeneration);
    // The certificates the failed checks named: the handshake may end before the socket keeps the chain.
    auto presented = std::make_shared<QList<QSslCertificate>>();
    auto acceptedByPin = std::make_shared<bool>(false);
    QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [ssl, host, presented, acceptedByPin](const QList<QSslError>& errors) {
        for (const QSslError& e : errors) {
            if (!e.certificate().isNull() && !presented->contains(e.certificate()))
                presented->append(e.certificate());
        }
        // A chain the extra roots answer counts as one the context trusts (the pins are then checked after
        // the handshake as for any trusted chain); only another failed chain goes to the pinning's judgement.
        if (SecureSocketContextProvider::instance().trustedByExtraRoots(errors, ssl->peerCertificateChain())) {
            ssl->ignoreSslErrors();
        } else if (CertificatePinning::instance().acceptFailedCertificate(ssl->peerCertificate(), host)) {
            *acceptedByPin = true;
            ssl->ignoreSslErrors();
        }
    });
    AwaitLatch latch;
    QObject::connect(ssl, &QSslSocket::encrypted, &latch, &AwaitLatch::set);
    QObject::connect(ssl, &QAbstractSocket::errorOccurred, &latch, &AwaitLatch::set);
    QObject::connect(ssl, &QAbstractSocket::disconnected, &latch, &AwaitLatch::set);
    QObject::connect(cancel.get(), &AwaitLatch::fired, &latch, &AwaitLatch::set);
    ssl->startClientEncryption();
    const int handshakeLimit = remainingWithin(deadline, Timing::scaledMs(m_options.tlsTimeoutMs));
    if (!latch.isSet())
        co_await signalWithin(&latch, &AwaitLatch::fired, std::chrono::milliseconds(handshakeLimit));
    throwIfCancelled(cancel);
    if (!ssl->isEncrypted()) {
        if (!latch.isSet())
            throw TimeoutError(QStringLiteral("TLS handshake with %1 stalled: the server did not complete it within %2 ms").arg(host).arg(handshakeLimit));
        throw TlsError(QStringLiteral("TLS handshake with %1 failed: %2").arg(host, handshakeFailureReasons(*ssl, *presented).join("; ")));
    }
    // A resumed session's certificate is the one its first handshake judged; the checks below hold it to
    // the host's name, role and pins as then, and to its validity period, which may have ended since.
    if (TlsSessionCache::resumed(*ssl)) {
        sessions->countResumed();
        const QSslCertificate leaf = ssl->peerCertificate();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!leaf.isNull() && (leaf.expiryDate() < now || leaf.effectiveDate() > now)) {
            const QSslError lapsed(leaf.expiryDate() < now ? QSslError::CertificateExpired : QSslError::CertificateNotYetValid, leaf);
            throw TlsError(QStringLiteral("TLS handshake with %1 failed: %2").arg(host, lapsed.errorString()));
        }
    }
    // The handshake's own name check also takes the common name beside alternative names and for IP
    // addresses, and accepts an authority's certificate as a server's: the leaf is judged here once more.
    if (const auto problem = ServerCertificateCheck::leafProblem(ssl->peerCertificate(), host))
        throw TlsError(QStringLiteral("TLS handshake with %1 failed: %2").arg(host, *problem));
    if (CertificatePinning::instance().hasPins()) {
        const QSslCertificate peer = ssl->peerCertificate();
        if (!CertificatePinning::instance().checkAfterHandshake(peer.isNull() ? std::nullopt : std::optional(peer), host))
            throw TlsError("Certificate pinning failed for " + host);
    }
    if (!*acceptedByPin) {
        // A TLS 1.3 session can be resumed only with a ticket, which the server sends after the handshake: each
        // one that comes is kept, the last in place of the others. A TLS 1.2 session is kept as the handshake
        // left it (a connection on a shared context has none to keep).
        const std::weak_ptr<TlsSessionCache> cache = sessions;
        const auto keepTicket = [ssl, cache, origin, offered] {
            const QByteArray ticket = ssl->sslConfiguration().sessionTicket();
            if (const auto held = cache.lock(); held && ticket != offered)
                held->keep(origin, ticket);
        };
        if (ssl->sessionProtocol() == QSsl::TlsV1_3)
            QObject::connect(ssl, &QSslSocket::newSessionTicketReceived, ssl, keepTicket);
        else
            keepTicket();
    }
    if (makesSharedContext)
        sessions->keepContext(*ssl, origin, trustGeneration);
    co_return socket;
}

QCoro::Task<void> RhttpClient::retryPause(std::chrono::milliseconds delay)
{
    const std::shared_ptr<AwaitLatch> cancel = m_cancel;
    throwIfCancelled(cancel);
    co_await signalWithin(cancel.get(), &AwaitLatch::fired, delay);
    throwIfCancelled(cancel);
}

void RhttpClient::cancelAll()
{
    if (m_cancel->isSet())
        return;
    Log::info(kTag, QStringLiteral("Cancelling %1 request(s) still in flight; new requests are refused").arg(*m_inFlight));
    // The waits inside the client's own steps (connect, handshake, retry pause) listen to the latch; the
    // queue for a connection and the reads on leased connections are ended by the pool.
    m_cancel->set();
    m_pool.failInFlight(std::make_exception_ptr(cancelledError()));
}

bool RhttpClient::isTransientSocketError(const std::exception& error)
{
    std::optional<int> code;
    if (auto* s = dynamic_cast<const SocketError*>(&error))
        code = s->osErrorCode();
    static const int transientCodes[] = {49, 50, 51, 65, 99, 100, 101, 113, 10049, 10050, 10051, 10065};
    if (code && std::find(std::begin(transientCodes), std::end(transientCodes), *code) != std::end(transientCodes))
        return true;
    const QString text = textOf(error).toLower();
    static const char* const markers[] = {"operation not permitted", "network is unreachable", "can't assign requested address",
                                          "cannot assign requested address", "host is unreachable", "network is down"};
    for (const char* m : markers) {
        if (text.contains(QLatin1String(m)))
            return true;
    }
    return false;
}

bool RhttpClient::isStaleConnectionError(const std::exception& error)
{
    if (dynamic_cast<const RhttpNetworkException*>(&error))
        return false;
    if (dynamic_cast<const SocketError*>(&error))
        return true;
    if (auto* f = dynamic_cast<const FormatError*>(&error)) {
        const QString text = f->toString().toLower();
        return text.contains(QLatin1String("socket closed before delimiter")) || text.contains(QLatin1String("socket closed after 0/"));
    }
    return false;
}

bool RhttpClient::isRetryableConnectError(const std::exception& error)
{
    if (dynamic_cast<const RhttpNetworkException*>(&error) || dynamic_cast<const SocketError*>(&error) ||
        dynamic_cast<const TlsError*>(&error) || dynamic_cast<const TimeoutError*>(&error))
        return true;
    const QString text = textOf(error).toLower();
    static const char* const markers[] = {"tls handshake eof", "unexpectedeof", "unexpected eof", "connection terminated during handshake",
                                          "connection reset", "connectionreset", "timed out", "timeout", "peer closed"};
    for (const char* m : markers) {
        if (text.contains(QLatin1String(m)))
            return true;
    }
    return false;
}
