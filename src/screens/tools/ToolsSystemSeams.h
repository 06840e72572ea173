#pragma once

#include "screens/tools/ToolsSeams.h"

class QNetworkAccessManager;

// The system's resolver (QHostInfo).
class SystemHostResolver : public HostResolver {
public:
    QCoro::Task<ResolveResult> resolve(QString host, std::optional<std::chrono::milliseconds> limit) override;
};

// A plain TCP connect that is closed at once.
class SystemTcpConnector : public TcpConnector {
public:
    QCoro::Task<ProbeResult> tcpConnectTime(QString host, int port, std::chrono::milliseconds limit) override;
};

class SystemInterfaceLister : public InterfaceLister {
public:
    QStringList ipv4Addresses() override;
};

// The platform's network information where a backend exists, else the kinds of the interfaces that are up.
class SystemConnectivitySource : public ConnectivitySource {
public:
    QList<ConnectionKind> connectivityKinds() override;
};

// The application clipboard; needs a GUI application (the text is dropped without one).
class SystemClipboard : public Clipboard {
public:
    void setText(const QString& text) override;
    static void setWriter(std::function<void(const QString&)> writer);
};

// The connection service, the latency tester's proxy port and the LAN credentials.
class SystemTunnelProbe : public TunnelProbe {
public:
    QCoro::Task<bool> isConnected() override;
    int proxyHttpPort() override;
    QCoro::Task<std::optional<std::pair<QString, QString>>> listenerCredentials() override;
};

class PanelApi;

// The backend action client (the shared one unless given).
class PanelDebugBackend : public DebugBackend {
public:
    explicit PanelDebugBackend(PanelApi* api = nullptr) : m_api(api) {}
    QCoro::Task<DebugAccessGrant> verifyDebugCode(QString code) override;
    QCoro::Task<Json> debugLog(QString debugToken, QString action) override;

private:
    PanelApi* m_api;
};

// The process-wide native core.
class CoreCrashTriggers : public CrashTriggers {
public:
    bool available() override;
    void trigger(CrashKind kind) override;
};
