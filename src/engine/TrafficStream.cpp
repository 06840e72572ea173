/*
 * Delivers traffic snapshots as signals, from a WebSocket while one can be held and otherwise by
 * polling the client. A start on the event loop's next turn opens the socket; losses lead to
 * delayed reconnects, and too many of them, or a normal close by the daemon, switch to polling.
 * Repeated poll failures end the stream with an error followed by the finished signal. The closed
 * flag is shared by all these paths, and each asynchronous step checks it again because the stream
 * may be cancelled or destroyed while a request is pending.
 */
#include "engine/TrafficStream.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <QStringDecoder>
#include <QWebSocket>

#include "engine/CoredClient.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "CoredClient";
}  // namespace

std::unique_ptr<TrafficStream> TrafficStream::failed(QString error)
{
    std::unique_ptr<TrafficStream> stream(new TrafficStream());
    TrafficStream* raw = stream.get();
    // The delay lets the caller connect to the signals first. With the stream as the timer's
    // context, the call is dropped if the stream is destroyed before then.
    QTimer::singleShot(0, raw, [raw, error] { raw->deliverErrorAndClose(error); });
    return stream;
}

TrafficStream::TrafficStream(CoredClient* client) : m_client(client)
{
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &TrafficStream::connectSocket);
    connect(&m_pollTimer, &QTimer::timeout, this, &TrafficStream::pollTick);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        if (m_socket)
            m_socket->ping();
    });
    // Listeners connect after construction; the stream starts on the next turn of the loop.
    QTimer::singleShot(0, this, &TrafficStream::begin);
}

TrafficStream::~TrafficStream()
{
    // Destruction closes the socket but emits neither an error nor the finished signal.
    m_closed = true;
    dropSocket();
}

void TrafficStream::cancel()
{
    m_finishedSent = true;  // a cancelled subscription hears nothing more
    closeStream();
}

void TrafficStream::begin()
{
    if (m_closed)
        return;
    if (!m_client->isEmbeddedSupported()) {
        deliverErrorAndClose(CoredFailure::capabilityMissing().toString());
        return;
    }
    if (const auto failure = m_client->start()) {
        deliverErrorAndClose(failure->toString());
        return;
    }
    connectSocket();
}

void TrafficStream::connectSocket()
{
    if (m_closed)
        return;
    // Once polling has been chosen, a late reconnect attempt ends up here instead of opening
    // another socket.
    if (m_pollingMode) {
        startPolling();
        return;
    }
    // Cleared before the attempt so that its own failure can schedule the next one.
    m_reconnectScheduled = false;
    // The stream and client are passed as parameters, not captured, because captures would die
    // with the temporary lambda while the coroutine is still suspended. The guarded pointer
    // reveals whether the stream was destroyed during the wait; the client is a plain pointer and
    // must outlive the request.
    DetachedTasks::start([](QPointer<TrafficStream> self, CoredClient* client) -> QCoro::Task<void> {
        std::unique_ptr<QWebSocket> socket;
        QString failure;
        try {
            socket = co_await client->openTrafficSocket();
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!self) {
            if (socket)
                socket->close(QWebSocketProtocol::CloseCodeGoingAway);
            co_return;
        }
        if (!failure.isEmpty()) {
            Log::info(kTag, "ws attach failed: " + failure + " — scheduling reconnect");
            self->scheduleReconnect();
            co_return;
        }
        // The stream may have been cancelled while the socket was opening; attaching it now would
        // revive a closed stream.
        if (self->m_closed) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway);
            co_return;
        }
        self->attach(std::move(socket));
    }(QPointer<TrafficStream>(this), m_client), kTag);
}

void TrafficStream::attach(std::unique_ptr<QWebSocket> socket)
{
    m_socket = std::move(socket);
    QWebSocket* ws = m_socket.get();
    // A close frame from the daemon starts the closing handshake: what follows is a close, not a failure.
    auto peerClosing = std::make_shared<bool>(false);
    connect(ws, &QWebSocket::aboutToClose, this, [peerClosing] { *peerClosing = true; });
    connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) { onTextFrame(text, false); });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        // Stateless decoding treats each frame as complete, so a character cut off at the end
        // counts as an error instead of being carried into the next frame.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(bytes);
        if (utf8.hasError()) {
            Log::info(kTag, "ws decode error (binary): invalid UTF-8");
            return;
        }
        onTextFrame(text, true);
    });
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, ws, peerClosing](QAbstractSocket::SocketError) {
        // The disconnected handler decides what follows a peer's close, so an error reported
        // during the handshake must not schedule a reconnect first.
        if (*peerClosing)
            return;
        Log::info(kTag, "ws error: " + ws->errorString() + " — scheduling reconnect");
        scheduleReconnect();
    });
    connect(ws, &QWebSocket::disconnected, this, [this, ws, peerClosing] {
        if (m_closed)
            return;
        if (*peerClosing && ws->closeCode() == QWebSocketProtocol::CloseCodeNormal) {
            Log::info(kTag, "ws closed gracefully (code=1000) — kernel-initiated shutdown; falling back to polling");
            m_pollingMode = true;
            dropSocket();
            startPolling();
            return;
        }
        const QString code = *peerClosing ? QString::number(int(ws->closeCode())) : QStringLiteral("(null/RST)");
        Log::info(kTag, "ws closed by peer (code=" + code + ") — scheduling reconnect");
        scheduleReconnect();
    });
    m_pingTimer.start(Timing::scaled(CoredClient::kPingInterval));
    Log::info(kTag, "ws attached");
}

void TrafficStream::onTextFrame(const QString& text, bool binary)
{
    if (m_closed)
        return;
    TrafficSnapshot decoded;
    try {
        decoded = TrafficSnapshot::fromText(text);
    } catch (const std::exception& e) {
        Log::info(kTag, QString(binary ? "ws decode error (binary): " : "ws decode error: ") + errorText(e));
        return;
    }
    // Only a decoded frame resets the count. A socket that opens but delivers nothing usable still
    // moves toward the reconnect limit.
    m_reconnectFailures = 0;
    emit snapshot(decoded);
}

void TrafficStream::scheduleReconnect()
{
    // One loss can be reported both as an error and as a disconnect; the flag makes it count once.
    if (m_reconnectScheduled || m_closed)
        return;
    m_reconnectScheduled = true;
    dropSocket();
    const int n = ++m_reconnectFailures;
    if (n > kMaxReconnects) {
        Log::info(kTag, "ws permafail after " + QString::number(n) + " attempts — falling back to polling for the rest of the stream");
        m_pollingMode = true;
        startPolling();
        return;
    }
    // The wait doubles from one second: failure 1 waits 1 s, failure 2 waits 2 s, failure 5 waits
    // 16 s, and a sixth would give 32 s, cut to 30 s. Limiting the exponent to 20 keeps the shift
    // in range.
    const long long seconds = std::min<long long>(30, std::clamp<long long>(1LL << std::min(n - 1, 20), 1, 1000));
    m_reconnectTimer.start(Timing::scaled(std::chrono::milliseconds(seconds * 1000)));
}

void TrafficStream::startPolling()
{
    if (m_closed)
        return;
    m_pollTimer.stop();
    m_pollTimer.start(Timing::scaled(kPollInterval));
    Log::info(kTag, "polling fallback active (1Hz)");
}

void TrafficStream::pollTick()
{
    if (m_closed)
        return;
    // A daemon slower than the interval gets one request at a time: the tick waits for the one in flight.
    if (m_pollInFlight) {
        // However many ticks pass during a slow request, they merge into a single follow-up poll.
        m_pollPending = true;
        return;
    }
    m_pollInFlight = true;
    DetachedTasks::start([](QPointer<TrafficStream> self, CoredClient* client) -> QCoro::Task<void> {
        std::optional<TrafficSnapshot> snapshot;
        QString failure;
        try {
            snapshot = co_await client->fetchSnapshot();
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!self)
            co_return;
        // Cleared before any exit that leaves the stream alive, otherwise later ticks would wait
        // for a request that has already ended.
        self->m_pollInFlight = false;
        if (self->m_closed)
            co_return;
        if (snapshot) {
            // Only consecutive failures count toward giving up.
            self->m_pollFailures = 0;
            emit self->snapshot(*snapshot);
        } else {
            const int count = ++self->m_pollFailures;
            Log::info(kTag, "poll failure " + QString::number(count) + "/" + QString::number(kMaxPollFailures) + ": " + failure);
            if (count >= kMaxPollFailures) {
                Log::info(kTag, "poll giving up after " + QString::number(count) + " failures — closing stream");
                self->deliverErrorAndClose(failure);
                co_return;
            }
        }
        // A slot receiving the snapshot may have cancelled or deleted the stream, so both are
        // checked again before the postponed poll starts.
        if (self && !self->m_closed && self->m_pollPending) {
            self->m_pollPending = false;
            self->pollTick();
        }
    }(QPointer<TrafficStream>(this), m_client), kTag);
}

void TrafficStream::deliverErrorAndClose(const QString& failure)
{
    if (m_closed)
        return;
    // A slot connected to the error signal may delete the stream, so closing goes ahead only if it
    // still exists.
    QPointer<TrafficStream> self(this);
    emit error(failure);
    if (self)
        closeStream();
}

void TrafficStream::closeStream()
{
    if (m_closed)
        return;
    // Set before the socket is dropped and the signal emitted, so a nested call returns at once
    // and the finished signal is sent at most once.
    m_closed = true;
    m_pollTimer.stop();
    m_reconnectTimer.stop();
    dropSocket();
    if (!m_finishedSent) {
        m_finishedSent = true;
        emit finished();
    }
}

void TrafficStream::dropSocket()
{
    m_pingTimer.stop();
    if (!m_socket)
        return;
    QWebSocket* ws = m_socket.release();
    // Handlers are detached before closing, so the stream's own close is not taken for a lost
    // connection and answered with a reconnect.
    disconnect(ws, nullptr, this, nullptr);
    ws->close(QWebSocketProtocol::CloseCodeGoingAway);
    // It may be inside one of its own signals right now.
    ws->deleteLater();
}
