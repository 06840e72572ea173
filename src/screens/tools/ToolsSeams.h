#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include "backend/query/DebugAccessGrant.h"
#include "foundation/Json.h"

// The seams through which the tools page reaches the machine and the network. Each has a system
// implementation (ToolsSystemSeams) and is replaced by a fake or a loopback-backed one in tests.

// What one name lookup gave: the addresses in the resolver's order (repeats kept), or the error.
struct ResolveResult {
    QStringList addresses;
    std::optional<QString> error;  // set when the lookup failed or passed its limit
};

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // limit none: wait as long as the resolver takes.
    virtual QCoro::Task<ResolveResult> resolve(QString host, std::optional<std::chrono::milliseconds> limit) = 0;
};

// The outcome of one timed TCP connection.
struct ProbeResult {
    bool ok = false;
    int elapsedMs = 0;
    QString message;  // "ok", else the error's text form
};

class TcpConnector {
public:
    virtual ~TcpConnector() = default;
    // Never throws.
    virtual QCoro::Task<ProbeResult> tcpConnectTime(QString host, int port, std::chrono::milliseconds limit) = 0;
};

class InterfaceLister {
public:
    virtual ~InterfaceLister() = default;
    // Every IPv4 address of the machine's interfaces as text (loopback and link-local included; the
    // caller filters).
    virtual QStringList ipv4Addresses() = 0;
};

// The connection kinds the platform reports.
enum class ConnectionKind { bluetooth, wifi, ethernet, mobile, none, vpn, other };

class ConnectivitySource {
public:
    virtual ~ConnectivitySource() = default;
    virtual QList<ConnectionKind> connectivityKinds() = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString& text) = 0;
};

// A proxy every request of one client goes through, read at the moment of each request.
struct HttpProxyChoice {
    QString host;
    int port = 0;
    QString user;      // empty: the listener needs no credentials
    QString password;
};

using HttpHeaderList = QList<std::pair<QByteArray, QByteArray>>;

// What kind of failure ended a request, so that the page can name the cause in the interface's words;
// the transport's own text (in English, with hosts and addresses) is the exception's text, for the log.
enum class HttpFailure { notResolved, refused, timedOut, unreachable, secureConnection, closed, proxy, other };

class HttpFailureError : public std::runtime_error {
public:
    HttpFailureError(HttpFailure kind, const QString& detail)
        : std::runtime_error(detail.toStdString()), m_kind(kind) {}
    HttpFailure kind() const { return m_kind; }

private:
    HttpFailure m_kind;
};

// One response whose body is read piece by piece.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    virtual int status() const = 0;
    // The next piece of the body. Empty optional: the body ended. An empty array: the wait passed with
    // nothing new. Throws HttpFailureError on a transport error.
    virtual QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds wait) = 0;
    // Drops the rest of the body and the connection.
    virtual void abort() = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void setConnectTimeout(std::chrono::milliseconds limit) = 0;
    // The provider is asked at each request; none goes direct.
    virtual void setProxyChoice(std::function<std::optional<HttpProxyChoice>()> choice) = 0;
    // Sends a GET and waits at most headLimit for the response head; throws HttpFailureError on failure.
    virtual QCoro::Task<std::unique_ptr<HttpStream>> get(QUrl url, HttpHeaderList headers,
                                                         std::chrono::milliseconds headLimit) = 0;
    // Drops every connection still open.
    virtual void close() = 0;
};

using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;

// The client's connection state as the speed test needs it.
class TunnelProbe {
public:
    virtual ~TunnelProbe() = default;
    virtual QCoro::Task<bool> isConnected() = 0;
    // The local HTTP proxy port of the running connection; read at each request.
    virtual int proxyHttpPort() = 0;
    // The LAN credentials when the listeners require them (LAN sharing on and a complete pair), else none.
    virtual QCoro::Task<std::optional<std::pair<QString, QString>>> listenerCredentials() = 0;
};

// The backend's debug actions.
class DebugBackend {
public:
    virtual ~DebugBackend() = default;
    virtual QCoro::Task<DebugAccessGrant> verifyDebugCode(QString code) = 0;
    virtual QCoro::Task<Json> debugLog(QString debugToken, QString action) = 0;
};

// The native core's crash triggers of QA builds.
enum class CrashKind { panic, segfault, divzero };

class CrashTriggers {
public:
    virtual ~CrashTriggers() = default;
    virtual bool available() = 0;
    // Ends the process when the trigger exists.
    virtual void trigger(CrashKind kind) = 0;
};
