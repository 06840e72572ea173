/*
 * Sends GET requests through a Qt network manager and hands back each reply as a stream that
 * coroutines read in pieces. get() applies the proxy and TLS choices, then waits twice with
 * waitFor, for the connection and for the response head, before it returns the stream. Failures up
 * to the head are thrown from get(), later ones from the stream's read(). Replies are held by
 * QPointer, because close() destroys the manager and its child replies with it while a coroutine
 * may still be waiting on one.
 */
#include "screens/tools/QtHttpClient.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <QCoroSignal>

#include "backend/http/NetworkGuard.h"
#include "backend/http/PlatformAccessManager.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/SignalWait.h"

namespace {

// The kind of a reply's failure, for the page to name; the reply's own text goes along for the log.
HttpFailureError failureOf(const QNetworkReply* reply)
{
    HttpFailure kind = HttpFailure::other;
    switch (reply->error()) {
    case QNetworkReply::HostNotFoundError:
        kind = HttpFailure::notResolved;
        break;
    case QNetworkReply::ConnectionRefusedError:
        kind = HttpFailure::refused;
        break;
    // An aborted reply ends with OperationCanceledError, so a request that was cut off is counted
    // as timed out.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        kind = HttpFailure::timedOut;
        break;
    case QNetworkReply::RemoteHostClosedError:
        kind = HttpFailure::closed;
        break;
    case QNetworkReply::SslHandshakeFailedError:
        kind = HttpFailure::secureConnection;
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
        kind = HttpFailure::unreachable;
        break;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        kind = HttpFailure::proxy;
        break;
    // Errors Qt derives from an HTTP status, such as 404, keep the kind other.
    default:
        break;
    }
    return HttpFailureError(kind, reply->errorString());
}

// Fired by any sign of progress on a reply; a fresh latch per wait keeps each await one-shot.
class ReplyLatch : public AwaitLatch {};

// Suspends until done() holds, the reply is destroyed or the limit passes. A signal says merely
// that something changed, so done() is asked again after each one, and once more at the end for
// news that came with the deadline.
QCoro::Task<bool> waitFor(QNetworkReply* reply, std::chrono::milliseconds limit, std::function<bool()> done)
{
    QPointer<QNetworkReply> guard = reply;
    const QDeadlineTimer deadline(limit);
    while (!done() && guard && !deadline.hasExpired()) {
        auto latch = std::make_shared<ReplyLatch>();
        ReplyLatch* l = latch.get();
        // The latch is the context object of these connections, so they vanish with it at the end
        // of the round and a late signal cannot reach a freed latch.
        QObject::connect(guard.data(), &QIODevice::readyRead, l, [l] { l->set(); });
        QObject::connect(guard.data(), &QNetworkReply::metaDataChanged, l, [l] { l->set(); });
        QObject::connect(guard.data(), &QNetworkReply::finished, l, [l] { l->set(); });
        QObject::connect(guard.data(), &QNetworkReply::encrypted, l, [l] { l->set(); });
        QObject::connect(guard.data(), &QObject::destroyed, l, [l] { l->set(); });
        // The deadline can pass between the loop's test and this line; the floor of 1 ms keeps the
        // wait positive.
        const auto left = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        co_await signalWithin(l, &AwaitLatch::fired, left);
    }
    co_return done();
}

class QtHttpStream : public HttpStream {
public:
    explicit QtHttpStream(QNetworkReply* reply) : m_reply(reply) {}
    ~QtHttpStream() override { abort(); }

    int status() const override
    {
        return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    // Gives the bytes at hand, an empty array when none came within the wait, and no value at the
    // end of the body or when the reply is gone. A failed transfer throws.
    QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds wait) override
    {
        // This copy lives in the coroutine's frame, so the code after the wait does not touch the
        // stream object, which may have been destroyed meanwhile.
        QPointer<QNetworkReply> reply = m_reply;
        if (!reply)
            co_return std::nullopt;
        const auto ready = [reply] { return !reply || reply->bytesAvailable() > 0 || reply->isFinished(); };
        co_await waitFor(reply.data(), wait, ready);
        if (!reply)
            co_return std::nullopt;
        // Buffered bytes go out before the end or an error is looked at, so the last piece of a
        // broken transfer is still delivered.
        if (reply->bytesAvailable() > 0)
            co_return reply->readAll();
        if (!reply->isFinished())
            co_return QByteArray();
        if (reply->error() != QNetworkReply::NoError)
            throw failureOf(reply.data());
        co_return std::nullopt;
    }

    void abort() override
    {
        if (m_reply) {
            // The member is cleared first because abort() can emit finished() at once, and a
            // handler that comes back here must find nothing left to abort. Deletion is deferred
            // since this may run inside one of the reply's own signals.
            QNetworkReply* reply = m_reply;
            m_reply = nullptr;
            reply->abort();
            reply->deleteLater();
        }
    }

private:
    QPointer<QNetworkReply> m_reply;
};

}  // namespace

QtHttpClient::QtHttpClient() : m_manager(std::make_unique<PlatformAccessManager>()) {}

QtHttpClient::QtHttpClient(QSslConfiguration tls) : m_manager(std::make_unique<PlatformAccessManager>()), m_tls(std::move(tls)) {}

QtHttpClient::~QtHttpClient() { close(); }

HttpClientFactory QtHttpClient::defaultFactory()
{
    return [] { return std::make_unique<QtHttpClient>(); };
}

QCoro::Task<std::unique_ptr<HttpStream>> QtHttpClient::get(QUrl url, HttpHeaderList headers, std::chrono::milliseconds headLimit)
{
    // A program held to this machine (the tests, the picture renderer) reaches no public host, through the local
    // proxy or not: the request fails as a name that could not be found, before any lookup.
    if (!NetworkGuard::allowsHost(url.host(), QStringLiteral("a tools request")))
        throw HttpFailureError(HttpFailure::notResolved, QStringLiteral("host not found (this program reaches loopback only)"));
    // close() drops the manager, so a request after it starts with a new one.
    if (!m_manager)
        m_manager = std::make_unique<PlatformAccessManager>();
    // The choice is asked for anew at each request. No choice means NoProxy, set explicitly so
    // that a proxy from an earlier request does not linger on the manager.
    const std::optional<HttpProxyChoice> proxy = m_proxy ? m_proxy() : std::nullopt;
    if (proxy) {
        QNetworkProxy p(QNetworkProxy::HttpProxy, proxy->host, quint16(proxy->port), proxy->user, proxy->password);
        m_manager->setProxy(p);
    } else {
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
    QNetworkRequest request(url);
    request.setSslConfiguration(m_tls ? *m_tls : SecureSocketContextProvider::instance().context());
    // Redirects are followed unless they lead from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QPointer<QNetworkReply> reply = m_manager->get(request);
    if (!m_tls)
        SecureSocketContextProvider::instance().answerWithExtraRoots(reply.data());
    // From here the stream looks after the reply: a throw below destroys the stream, which aborts
    // and deletes it.
    auto stream = std::make_unique<QtHttpStream>(reply.data());

    // The connection limit covers reaching the server (the TLS handshake done); the head limit the
    // whole wait for the answer.
    auto connected = std::make_shared<bool>(url.scheme() != "https");
    // The flag is shared because this connection can outlast the coroutine. For a plain http URL
    // it starts true, and the first wait ends at once.
    QObject::connect(reply.data(), &QNetworkReply::encrypted, reply.data(), [connected] { *connected = true; });
    const auto headArrived = [reply] {
        return !reply || reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    };
    // With the default 30 s and a head limit of 10 s, connecting gets 10 s.
    const auto connectLimit = std::min(m_connectTimeout, headLimit);
    // A finished reply counts too, so a refused connection ends the wait early and is reported by
    // its own error further down.
    const auto connectedOrHead = [connected, headArrived] { return *connected || headArrived(); };
    co_await waitFor(reply.data(), connectLimit, connectedOrHead);
    if (!connectedOrHead())
        throw HttpFailureError(HttpFailure::timedOut, QStringLiteral("connection timed out after %1 ms").arg(connectLimit.count()));
    const bool head = co_await waitFor(reply.data(), headLimit, headArrived);
    // headArrived is also true for a destroyed reply, so this test must come before the reply is
    // used.
    if (!reply)
        throw HttpFailureError(HttpFailure::closed, QStringLiteral("request dropped"));
    if (!head)
        throw HttpFailureError(HttpFailure::timedOut, QStringLiteral("no response within %1 ms").arg(headLimit.count()));
    // An answer such as 404 is an error to Qt but has a status, so it is returned as a stream for
    // the caller to judge.
    if (reply->isFinished() && reply->error() != QNetworkReply::NoError
        && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        throw failureOf(reply.data());
    co_return stream;
}

void QtHttpClient::close()
{
    if (m_manager) {
        // Replies are children of their manager. Aborting them first ends the transfers and wakes
        // their waiters before the reset deletes what is left.
        for (QNetworkReply* reply : m_manager->findChildren<QNetworkReply*>())
            reply->abort();
        m_manager.reset();
    }
}
