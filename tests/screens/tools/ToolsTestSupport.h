#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "engine/CommandRunner.h"
#include "foundation/Json.h"
#include "screens/tools/ToolsPageState.h"
#include "screens/tools/ToolsSeams.h"

// Answers from a table; a host without an entry fails to resolve.
class FakeResolver : public HostResolver {
public:
    std::map<QString, ResolveResult> answers;
    QStringList asked;
    QCoro::Task<ResolveResult> resolve(QString host, std::optional<std::chrono::milliseconds> limit) override;
    std::optional<std::chrono::milliseconds> lastLimit;
};

// Scripted connection outcomes, one per call in order; past the script every connect fails.
class FakeConnector : public TcpConnector {
public:
    std::deque<ProbeResult> script;
    QList<std::pair<QString, int>> calls;
    QCoro::Task<ProbeResult> tcpConnectTime(QString host, int port, std::chrono::milliseconds limit) override;
};

class FakeInterfaces : public InterfaceLister {
public:
    QStringList addresses;
    QStringList ipv4Addresses() override { return addresses; }
};

class FakeConnectivity : public ConnectivitySource {
public:
    QList<ConnectionKind> value{ConnectionKind::wifi};
    QList<ConnectionKind> connectivityKinds() override { return value; }
};

class FakeClipboard : public Clipboard {
public:
    QString text;
    void setText(const QString& t) override { text = t; }
};

class FakeTunnel : public TunnelProbe {
public:
    bool connected = false;
    int port = 0;
    std::optional<std::pair<QString, QString>> credentials;
    QCoro::Task<bool> isConnected() override { co_return connected; }
    int proxyHttpPort() override { return port; }
    QCoro::Task<std::optional<std::pair<QString, QString>>> listenerCredentials() override { co_return credentials; }
};

// A command runner that answers from a function and records what it was asked to run.
class ScriptedRunner : public CommandRunner {
public:
    std::function<CommandResult(const QString&, const QStringList&)> answer;
    QList<std::pair<QString, QStringList>> calls;
    std::chrono::milliseconds lastTimeout{0};
    QCoro::Task<CommandResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override;
};

CommandResult finished(int exitCode, const QByteArray& out, const QByteArray& err = {});

// Interface language for one test; English again afterwards.
class LanguageScope {
public:
    explicit LanguageScope(const QString& locale);
    ~LanguageScope();
};

// Shortens every time-out and timer for one test.
class ScaledTimeouts {
public:
    explicit ScaledTimeouts(double factor);
    ~ScaledTimeouts();

private:
    double m_previous;
};

// The local HTTPS download peer (tests/peers/speed) with its proxy; one process per suite.
class SpeedPeer {
public:
    explicit SpeedPeer(const QStringList& extraArguments = {});
    ~SpeedPeer();
    bool started() const { return m_port > 0; }
    int port() const { return m_port; }
    int proxyPort() const { return m_proxyPort; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QList<QSslCertificate> ca() const;
    void control(const Json& change);
    Json state();

private:
    QByteArray plumbing(const QString& path, const std::optional<Json>& body);
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    int m_proxyPort = 0;
};
