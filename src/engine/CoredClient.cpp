/*
 * Controls the embedded daemon through a CoredBinding and reads its traffic counters over HTTP or
 * a WebSocket on the loopback address. start() must succeed first: it records the listening port
 * from which both URLs are built, and stop() clears it again. Requests are signed when a secret is
 * configured. Failures of a fetch or of opening the socket are thrown as CoredFailure, while
 * start() returns its failure and trafficStream() wraps it in a failed stream.
 */
#include "engine/CoredClient.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>

#include <QCoroFuture>
#include <QCoroNetworkReply>

#include "backend/http/CappedReplyBody.h"
#include "backend/http/PlatformAccessManager.h"
#include "engine/CoredBinding.h"
#include "engine/TrafficStream.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/Crypto.h"
#include "foundation/Log.h"
#include "foundation/SignalWait.h"

namespace {
constexpr const char* kTag = "CoredClient";

std::optional<QString> secretFromEnvironment()
{
    const QString value = qEnvironmentVariable(CoredClient::kSecretVariable);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

QString bodyText(QNetworkReply* reply, const QByteArray& body)
{
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const int at = contentType.indexOf("charset=", 0, Qt::CaseInsensitive);
    if (at >= 0) {
        // For text/plain; charset="utf-8"; x=1 this skips the 8 characters of "charset=", cuts at
        // the next semicolon and, with the quotes removed below, leaves utf-8. A name the decoder
        // does not know falls through to UTF-8.
        QString charset = contentType.mid(at + 8).section(';', 0, 0).trimmed();
        charset.remove('"');
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

bool isSocketError(QNetworkReply::NetworkError error)
{
    // Qt numbers its network-layer errors from ConnectionRefusedError up to just below the proxy
    // errors. Time-outs and cancellations lie in that range too but are reported under their own
    // wording.
    return error >= QNetworkReply::ConnectionRefusedError && error < QNetworkReply::ProxyConnectionRefusedError &&
           error != QNetworkReply::TimeoutError && error != QNetworkReply::OperationCanceledError;
}
}  // namespace

CoredClient::CoredClient(CoredBinding* binding) : CoredClient(binding, secretFromEnvironment()) {}

CoredClient::CoredClient(CoredBinding* binding, std::optional<QString> secret)
    : m_binding(binding), m_secret(secret && !secret->isEmpty() ? secret : std::nullopt),
      m_http(std::make_shared<PlatformAccessManager>())
{
    // The daemon is on the loopback address; never through a proxy (which may be this client itself).
    m_http->setProxy(QNetworkProxy::NoProxy);
}

CoredClient::~CoredClient() = default;

CoredBinding& CoredClient::binding() const { return m_binding ? *m_binding : CoredBinding::ozmCore(); }

bool CoredClient::isEmbeddedSupported()
{
    // Every step that finds something missing or of the wrong type answers false.
    // {"cored":{"embedded_supported":1}} is refused as well, because 1 is not a boolean.
    if (!binding().hasEmbeddedCored())
        return false;
    const auto caps = binding().queryCapabilities();
    if (!caps || !caps->is_object())
        return false;
    const auto cored = caps->find("cored");
    if (cored == caps->end() || !cored->is_object())
        return false;
    const auto supported = cored->find("embedded_supported");
    return supported != cored->end() && supported->is_boolean() && supported->get<bool>();
}

std::optional<CoredFailure> CoredClient::start()
{
    if (!isEmbeddedSupported())
        return CoredFailure::capabilityMissing();
    // A daemon that already listens is adopted rather than started again; the codes -1 and -2 are
    // not above 0 and lead on to coredStart().
    const int existing = binding().coredListeningPort();
    if (existing > 0) {
        m_started = true;
        m_listeningPort = existing;
        Log::info(kTag, "picked up existing daemon on 127.0.0.1:" + QString::number(existing));
        return std::nullopt;
    }
    const int rc = binding().coredStart();
    if (rc >= 0) {
        m_started = true;
        m_listeningPort = rc;
        Log::info(kTag, "started, listening on 127.0.0.1:" + QString::number(rc));
        return std::nullopt;
    }
    // Another caller may have started the daemon between the first check and coredStart(), so a
    // failed start counts as success if a port is there now.
    const int again = binding().coredListeningPort();
    if (again > 0) {
        m_started = true;
        m_listeningPort = again;
        Log::info(kTag, "start lost race; existing daemon on 127.0.0.1:" + QString::number(again));
        return std::nullopt;
    }
    return CoredFailure::daemonNotRunning("coredStart returned " + QString::number(rc) + " (last error: " +
                                          binding().lastError().value_or(QStringLiteral("(none)")) + ")");
}

void CoredClient::stop()
{
    // A client that never started or adopted a daemon leaves it alone. An adopted one also sets
    // m_started, so stop() ends that daemon too.
    if (!binding().hasEmbeddedCored() || !m_started)
        return;
    Log::info(kTag, "stop -> " + QString::number(binding().coredStop()));
    m_started = false;
    m_listeningPort = -1;
}

void CoredClient::dispose()
{
    stop();
    // A fetch still waiting holds its own reference to the access manager, so this does not
    // destroy it under that fetch.
    m_http.reset();
}

QByteArray CoredClient::signature(const QString& secret, const QString& path, qint64 timestamp)
{
    // Path "/x" at timestamp 5 signs the lines v1, GET, /x and 5, joined by newlines with none at
    // the end. GET is fixed, which also suits the WebSocket, whose handshake is a GET request.
    const QByteArray message = "v1\nGET\n" + path.toUtf8() + "\n" + QByteArray::number(timestamp);
    return crypto::hmacSha256(secret.toUtf8(), message).toHex();
}

QList<QPair<QByteArray, QByteArray>> CoredClient::authHeaders(const QString& path) const
{
    if (!m_secret)
        return {};
    // Whole seconds: 1500 ms becomes 1. The same value goes into the header and into the
    // signature, since whoever checks the signature needs the exact number that was signed.
    const qint64 timestamp = Clock::nowMs() / 1000;
    return {{"X-Cored-Timestamp", QByteArray::number(timestamp)}, {"X-Cored-Auth", signature(*m_secret, path, timestamp)}};
}

QUrl CoredClient::trafficUrl() const
{
    // stop() sets the port to -1, so a URL asked for after it is refused here rather than built
    // with an unusable port.
    if (m_listeningPort < 1)
        throw CoredFailure::daemonNotRunning("listening port not set; call start() first");
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_listeningPort).arg(kTrafficPath));
}

QUrl CoredClient::trafficSocketUrl() const
{
    if (m_listeningPort < 1)
        throw CoredFailure::daemonNotRunning("listening port not set; call start() first");
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(m_listeningPort).arg(kTrafficSocketPath));
}

QCoro::Task<QString> CoredClient::fetchTraffic()
{
    if (!isEmbeddedSupported())
        throw CoredFailure::capabilityMissing();
    if (!m_started)
        throw CoredFailure::daemonNotRunning("client not started; call start() first");
    if (!m_http)
        throw CoredFailure::httpError("unexpected: client disposed");
    QNetworkRequest request(trafficUrl());
    for (const auto& [name, value] : authHeaders(kTrafficPath))
        request.setRawHeader(name, value);
    // Keeps the manager alive across the wait even if dispose() drops the member meanwhile. It is
    // declared before the reply, so the reply is destroyed first.
    const std::shared_ptr<QNetworkAccessManager> http = m_http;
    QNetworkReply* raw = http->get(request);
    std::unique_ptr<QNetworkReply> reply(raw);
    // The transfer thread stops taking bytes off the socket while this much waits unread here.
    raw->setReadBufferSize(kReadBufferBytes);
    // The answer is a few counters: the body is taken off the reply as it arrives and checked against the cap
    // before it is kept, so an endless or oversized answer is cut off there rather than held.
    // Woken through the event queue, never from inside one of the reply's own signals: the reply is aborted
    // here, after the wait, so its abort runs to its end (closing the connection) before the reply is
    // deleted. Awaiting the reply itself would resume this coroutine from inside abort(), which then goes on
    // in a reply already freed and never tells the transfer thread to drop the connection.
    auto done = std::make_shared<AwaitLatch>();
    CappedReplyBody body(raw, kMaxAnswerBytes, done.get());
    // The limit covers the whole exchange: a daemon that trickles bytes would never trip an inactivity limit.
    if (!raw->isFinished() && !done->isSet())
        co_await signalWithin(done.get(), &AwaitLatch::fired, Timing::scaled(kFetchLimit));
    // Taken before the abort below, because an aborted reply also counts as finished.
    const bool finished = raw->isFinished() && !body.overCap();
    if (!raw->isFinished())
        raw->abort();
    // The cap is tested again after this read, so the last bytes count towards it as well.
    if (finished)
        body.readRest();
    if (body.overCap())
        throw CoredFailure::httpError(QStringLiteral("answer exceeds %1 bytes; not read further").arg(kMaxAnswerBytes));
    if (!finished)
        throw CoredFailure::httpError(QStringLiteral("timeout: no complete answer within %1 ms").arg(Timing::scaled(kFetchLimit).count()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status means the daemon did answer. It is looked at before error(), since Qt also reports
    // replies such as 404 as errors, and the body text would otherwise be lost.
    if (status.isValid()) {
        const QString text = bodyText(reply.get(), body.bytes());
        if (status.toInt() == 200)
            co_return text;
        throw CoredFailure::httpError(text, status.toInt());
    }
    const auto error = reply->error();
    if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError)
        throw CoredFailure::httpError("timeout: " + reply->errorString());
    if (isSocketError(error))
        throw CoredFailure::httpError("socket: " + reply->errorString());
    throw CoredFailure::httpError("unexpected: " + reply->errorString());
}

QCoro::Task<TrafficSnapshot> CoredClient::fetchSnapshot()
{
    const QString text = co_await fetchTraffic();
    co_return TrafficSnapshot::fromText(text);
}

QCoro::Task<std::unique_ptr<QWebSocket>> CoredClient::openTrafficSocket()
{
    if (!isEmbeddedSupported())
        throw CoredFailure::capabilityMissing();
    // Checked before the socket is created, so the exception carries the wording for this call
    // rather than the one from trafficSocketUrl().
    if (!m_started || m_listeningPort < 1)
        throw CoredFailure::daemonNotRunning("cannot open WebSocket; not started");
    auto socket = std::make_unique<QWebSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(trafficSocketUrl());
    for (const auto& [name, value] : authHeaders(kTrafficSocketPath))
        request.setRawHeader(name, value);

    // Settles on the first of: connected, an error, a disconnect, the limit.
    struct Outcome {
        QPromise<bool> promise;
        bool settled = false;
        void settle(bool ok)
        {
            // Several of the signals can arrive for one attempt, for example an error followed by
            // a disconnect. Only the first counts, as the promise may be finished just once.
            if (settled)
                return;
            settled = true;
            promise.addResult(ok);
            promise.finish();
        }
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->promise.start();
    // Owns the connections and the timer below. When the coroutine ends it goes before the socket
    // does, so a socket handed to the caller carries none of these handlers.
    QObject context;
    QObject::connect(socket.get(), &QWebSocket::connected, &context, [outcome] { outcome->settle(true); });
    QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                     [outcome](QAbstractSocket::SocketError) { outcome->settle(false); });
    QObject::connect(socket.get(), &QWebSocket::disconnected, &context, [outcome] { outcome->settle(false); });
    QTimer::singleShot(Timing::scaled(kSocketOpenLimit), &context, [outcome] { outcome->settle(false); });
    // Opened only after the handlers are connected, so no early signal is missed.
    socket->open(request);
    const bool connected = co_await outcome->promise.future();
    if (!connected) {
        // Without a specific error or a text on the socket, the limit is taken as the cause. The
        // reason is read before abort(), which could change it.
        const QString why = socket->error() == QAbstractSocket::UnknownSocketError && socket->errorString().isEmpty()
                                ? QStringLiteral("no answer within %1 ms").arg(Timing::scaled(kSocketOpenLimit).count())
                                : socket->errorString();
        socket->abort();
        throw CoredFailure::httpError("socket: " + why);
    }
    co_return socket;
}

std::unique_ptr<TrafficStream> CoredClient::trafficStream()
{
    // An unsupported daemon yields a stream that has already failed instead of an exception, so
    // the caller gets a stream object either way.
    if (!isEmbeddedSupported())
        return TrafficStream::failed(CoredFailure::capabilityMissing().toString());
    return std::make_unique<TrafficStream>(this);
}
