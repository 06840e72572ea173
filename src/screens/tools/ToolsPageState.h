#pragma once

#include <array>
#include <memory>

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/tools/ToolsEndpoints.h"
#include "screens/tools/ToolsSeams.h"

class CommandRunner;

// The tools page's seven network diagnostics: their inputs, busy flags and result texts, and the work
// of each behind the seams. One tool never runs twice at once; different tools may run together.
// Results that arrive after close() (or after the controller is gone) are dropped.
class ToolsPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString dnsDomainInput READ dnsDomainInput WRITE setDnsDomainInput NOTIFY changed)
    Q_PROPERTY(QString pingHostInput READ pingHostInput WRITE setPingHostInput NOTIFY changed)
    Q_PROPERTY(QString tcpingHostInput READ tcpingHostInput WRITE setTcpingHostInput NOTIFY changed)
    Q_PROPERTY(QString tcpingPortInput READ tcpingPortInput WRITE setTcpingPortInput NOTIFY changed)
    Q_PROPERTY(QStringList results READ results NOTIFY changed)
    Q_PROPERTY(QVariantList busy READ busyList NOTIFY changed)
    Q_PROPERTY(int speedMode READ speedModeIndex WRITE setSpeedModeIndex NOTIFY changed)

public:
    enum Tool { NetworkInfo, NetworkCheck, SpeedTest, DnsLookup, FlushDns, Ping, Tcping, ToolCount };
    Q_ENUM(Tool)
    enum SpeedMode { Quick, Standard, Accurate };
    Q_ENUM(SpeedMode)

    struct SpeedTestProfile {
        qint64 bytes;
        int maxMs;           // the read stops once this much time has passed, data or not
        int timeoutSeconds;  // wait for the response head
    };
    static SpeedTestProfile profileOf(SpeedMode mode);

    static constexpr std::chrono::milliseconds kPingCommandLimit{12'000};
    static constexpr std::chrono::milliseconds kPingResolveLimit{3'000};
    static constexpr std::chrono::milliseconds kTcpConnectLimit{4'000};
    static constexpr std::chrono::milliseconds kFallbackPause{500};
    static constexpr std::chrono::milliseconds kDnsLookupLimit{5'000};
    static constexpr std::chrono::milliseconds kFlushLimit{8'000};
    static constexpr std::chrono::milliseconds kSpeedConnectLimit{6'000};
    static constexpr std::chrono::milliseconds kInfoResolveLimit{4'000};
    static constexpr std::chrono::milliseconds kCheckResolveLimit{4'000};
    static constexpr std::chrono::milliseconds kPublicIpConnectLimit{4'000};
    static constexpr std::chrono::milliseconds kPublicIpHeadLimit{5'000};
    static constexpr std::chrono::milliseconds kPublicIpBodyLimit{5'000};
    static constexpr const char* kSpeedUserAgent = "Mozilla/5.0 Korvalen/2.1";

    struct Seams {
        std::shared_ptr<HostResolver> resolver;
        std::shared_ptr<TcpConnector> connector;
        std::shared_ptr<InterfaceLister> interfaces;
        std::shared_ptr<ConnectivitySource> connectivity;
        std::shared_ptr<Clipboard> clipboard;
        std::shared_ptr<TunnelProbe> tunnel;
        HttpClientFactory httpClients;
        CommandRunner* runner = nullptr;  // null: the process-wide one
        ToolsEndpoints endpoints;
    };
    // Every seam left empty is the system's own.
    static Seams systemSeams();

    explicit ToolsPageState(QObject* parent = nullptr);
    ToolsPageState(Seams seams, QObject* parent = nullptr);
    ~ToolsPageState() override;

    QString dnsDomainInput() const { return m_dnsDomainInput; }
    void setDnsDomainInput(const QString& v) { setField(m_dnsDomainInput, v); }
    QString pingHostInput() const { return m_pingHostInput; }
    void setPingHostInput(const QString& v) { setField(m_pingHostInput, v); }
    QString tcpingHostInput() const { return m_tcpingHostInput; }
    void setTcpingHostInput(const QString& v) { setField(m_tcpingHostInput, v); }
    QString tcpingPortInput() const { return m_tcpingPortInput; }
    void setTcpingPortInput(const QString& v) { setField(m_tcpingPortInput, v); }
    QStringList results() const;
    QVariantList busyList() const;
    QString result(Tool tool) const { return m_results[tool]; }
    bool isBusy(Tool tool) const { return m_busy[tool]; }
    SpeedMode speedMode() const { return m_speedMode; }
    int speedModeIndex() const { return int(m_speedMode); }
    // Ignored while the speed test runs: the profile is fixed when it starts.
    void setSpeedModeIndex(int mode);

    // Each result's idle prompt (the card's button label inside it); once, when the page first opens.
    Q_INVOKABLE void open();
    // The page is gone: whatever still runs is dropped when it ends.
    Q_INVOKABLE void close();
    bool isShown() const { return m_shown; }

    Q_INVOKABLE QString buttonLabel(int tool) const;
    Q_INVOKABLE bool canCopy(int tool) const;
    // Copies the trimmed result; answers whether anything was copied (the view shows the toast).
    Q_INVOKABLE bool copyResult(int tool);
    // Starts the tool without waiting (the views' entry point).
    Q_INVOKABLE void run(int tool);

    QCoro::Task<void> runTool(Tool tool);
    QCoro::Task<void> runNetworkInfo();
    QCoro::Task<void> runNetworkCheck();
    QCoro::Task<void> runSpeedTest();
    QCoro::Task<void> runDnsLookup();
    QCoro::Task<void> runFlushDns();
    QCoro::Task<void> runPing();
    QCoro::Task<void> runTcping();

    // Pieces with answers of their own (tested directly).
    static bool isPrivateIpv4(const QString& address);
    static bool isPermissionDeniedOutput(const QString& text);
    static QString describeConnectivity(const QList<ConnectionKind>& kinds);
    static QStringList listLanIpv4(const QStringList& addresses);
    // Score out of 100 of what the machine can reach (public address, name resolution, a private LAN).
    static int reachabilityScore(bool publicIpFound, bool dnsWorks, const QStringList& lan);
    static QString localTimestamp(const QDateTime& time);
    QCoro::Task<std::optional<QString>> fetchPublicIp();

signals:
    void changed();

private:
    class Run;
    void setField(QString& field, const QString& value);
    void setResult(Tool tool, const QString& text);
    void setBusy(Tool tool, bool busy);
    CommandRunner& runner() const;

    struct SpeedTestResult {
        QString host;
        qint64 bytes = 0;
        double seconds = 0;
        double mbps = 0;
    };
    static QCoro::Task<SpeedTestResult> downloadSpeedSample(HttpClient* client, QUrl url, SpeedTestProfile profile);

    Seams m_seams;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_shown = true;
    bool m_opened = false;
    QString m_dnsDomainInput;
    QString m_pingHostInput;
    QString m_tcpingHostInput;
    QString m_tcpingPortInput = QStringLiteral("443");
    std::array<QString, ToolCount> m_results;
    std::array<bool, ToolCount> m_busy{};
    SpeedMode m_speedMode = Standard;
};
