#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include "engine/TrafficSnapshot.h"
#include "foundation/Errors.h"

class CoredBinding;
class QNetworkAccessManager;
class QWebSocket;
class TrafficStream;

// The client of the native core's embedded daemon ("cored", HTTP and a WebSocket on 127.0.0.1):
// starts or finds the daemon through the core binding, signs requests with the optional shared secret,
// reads one traffic snapshot by HTTP or a live stream of them. Owns its HTTP client, the daemon's port
// and whether it started (or picked up) the daemon.
class CoredClient {
public:
    static constexpr const char* kTrafficPath = "/api/v1/traffic";
    static constexpr const char* kTrafficSocketPath = "/api/v1/traffic/ws";
    static constexpr const char* kSecretVariable = "KORVALEN_CORED_HMAC_SECRET";
    static constexpr std::chrono::milliseconds kFetchLimit{3000};
    // The traffic answer holds a few counters per outbound; a body past this is not read further.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1'048'576;
    // What the transfer may hold unread at a time while the answer is taken in.
    static constexpr qint64 kReadBufferBytes = 65'536;
    static constexpr std::chrono::milliseconds kSocketOpenLimit{3000};
    static constexpr std::chrono::milliseconds kPingInterval{30'000};

    // Reads the secret from KORVALEN_CORED_HMAC_SECRET (unset or empty: unsigned requests).
    // binding nullptr: the process-wide core binding.
    explicit CoredClient(CoredBinding* binding = nullptr);
    CoredClient(CoredBinding* binding, std::optional<QString> secret);
    ~CoredClient();
    CoredClient(const CoredClient&) = delete;
    CoredClient& operator=(const CoredClient&) = delete;

    // The core has the three daemon functions and its capabilities report cored.embedded_supported true.
    bool isEmbeddedSupported();
    // None on success (started, or an existing daemon picked up), else the failure. Never throws.
    std::optional<CoredFailure> start();
    void stop();
    void dispose();

    bool isStarted() const { return m_started; }
    int listeningPort() const { return m_listeningPort; }
    bool hasSecret() const { return m_secret.has_value(); }

    // X-Cored-Timestamp and X-Cored-Auth for a GET of path, or nothing without a secret.
    QList<QPair<QByteArray, QByteArray>> authHeaders(const QString& path) const;
    static QByteArray signature(const QString& secret, const QString& path, qint64 timestamp);

    // Throws CoredFailure (daemon not running) while no port is known.
    QUrl trafficUrl() const;
    QUrl trafficSocketUrl() const;

    // The body of one GET of the traffic address; throws CoredFailure (an HTTP error for any failure).
    QCoro::Task<QString> fetchTraffic();
    QCoro::Task<TrafficSnapshot> fetchSnapshot();
    // An open WebSocket on the traffic stream; throws CoredFailure when it cannot be opened.
    QCoro::Task<std::unique_ptr<QWebSocket>> openTrafficSocket();
    // A new stream of snapshots: the WebSocket, with reconnects, then polling (see TrafficStream).
    std::unique_ptr<TrafficStream> trafficStream();

private:
    CoredBinding& binding() const;

    CoredBinding* m_binding;
    std::optional<QString> m_secret;
    // Shared with requests in flight, so a client dropped mid-request never pulls the manager from under them.
    std::shared_ptr<QNetworkAccessManager> m_http;
    bool m_started = false;
    int m_listeningPort = -1;
};
