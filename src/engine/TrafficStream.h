#pragma once

#include <chrono>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "engine/TrafficSnapshot.h"

class CoredClient;
class QWebSocket;

// One live stream of traffic snapshots from the embedded daemon: the WebSocket first, reconnected
// after 1, 2, 4, 8 and 16 s; after the sixth failure in a row, or when the daemon closes the socket
// gracefully (1000), one poll a second for the rest of the stream; five failed polls in a row end it.
// A poll never starts while the previous one is still waiting for its answer. Owns the socket, its
// timers and the stream's counters; the client must outlive it.
class TrafficStream : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxReconnects = 5;
    static constexpr int kMaxPollFailures = 5;
    static constexpr std::chrono::milliseconds kPollInterval{1000};

    // Failing at once with the given error (a stream for a core without the daemon).
    static std::unique_ptr<TrafficStream> failed(QString error);
    explicit TrafficStream(CoredClient* client);
    ~TrafficStream() override;

    // Closes the stream: timers stopped, socket closed with 1001. finished() follows unless already closed.
    void cancel();

    bool isClosed() const { return m_closed; }
    bool isPolling() const { return m_pollingMode; }
    int reconnectFailures() const { return m_reconnectFailures; }

signals:
    void snapshot(const TrafficSnapshot& snapshot);
    void error(const QString& error);
    // The stream ended (after an error, or when cancelled); nothing follows.
    void finished();

private:
    TrafficStream() = default;
    void begin();
    void connectSocket();
    void attach(std::unique_ptr<QWebSocket> socket);
    void onTextFrame(const QString& text, bool binary);
    void onSocketEnded();
    void scheduleReconnect();
    void startPolling();
    void pollTick();
    void deliverErrorAndClose(const QString& error);
    void closeStream();
    void dropSocket();

    CoredClient* m_client = nullptr;
    std::unique_ptr<QWebSocket> m_socket;
    QTimer m_reconnectTimer;
    QTimer m_pollTimer;
    QTimer m_pingTimer;
    int m_reconnectFailures = 0;
    int m_pollFailures = 0;
    bool m_closed = false;
    bool m_pollingMode = false;
    bool m_reconnectScheduled = false;
    bool m_pollInFlight = false;
    bool m_pollPending = false;
    bool m_finishedSent = false;
};
