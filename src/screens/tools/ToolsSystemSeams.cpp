/*
 * Connects the tools page's seams to Qt networking and the application's process-wide services.
 * The lookup and the timed connection ask NetworkGuard first, start an asynchronous Qt operation,
 * wait on a latch that its callback sets, and then turn the latch into a plain result. Refusals,
 * errors and timeouts travel as text in that result. The remaining classes translate or forward
 * calls, and the clipboard goes through a writer function that has to be installed beforehand.
 */
#include "screens/tools/ToolsSystemSeams.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpSocket>

#include <QCoroSignal>

#include "foundation/AwaitLatch.h"
#include "backend/http/NetworkGuard.h"
#include "backend/query/PanelApi.h"
#include "engine/LatencyTest.h"
#include "engine/OzmCore.h"
#include "engine/TunnelService.h"
#include "foundation/LanProxyCreds.h"
#include "foundation/SettingsService.h"
#include "foundation/SignalWait.h"

namespace {

// Carries the answer with the wake-up: the callback fills result before calling set(), so a waiter
// that finds the latch set reads a complete answer.
class LookupLatch : public AwaitLatch {
public:
    ResolveResult result;
};

class ConnectLatch : public AwaitLatch {
public:
    bool ok = false;
    QString message;
};

// A function-local static, so the writer exists by the first call even if that comes during static
// initialisation. It starts empty.
std::function<void(const QString&)>& clipboardWriter()
{
    static std::function<void(const QString&)> writer;
    return writer;
}

}  // namespace

QCoro::Task<ResolveResult> SystemHostResolver::resolve(QString host, std::optional<std::chrono::milliseconds> limit)
{
    if (!NetworkGuard::allowsHost(host, QStringLiteral("a tools lookup")))
        co_return ResolveResult{{}, QStringLiteral("host not found (this program reaches loopback only)")};
    auto latch = std::make_shared<LookupLatch>();
    // The callback holds only a weak reference, so a pending lookup doesn't keep the latch alive
    // once this coroutine has ended.
    std::weak_ptr<LookupLatch> weak = latch;
    const int id = QHostInfo::lookupHost(host, latch.get(), [weak](const QHostInfo& info) {
        auto l = weak.lock();
        if (!l)
            return;
        if (info.error() != QHostInfo::NoError) {
            l->result.error = info.errorString();
        } else {
            for (const QHostAddress& a : info.addresses())
                l->result.addresses << a.toString();
        }
        l->set();
    });
    // With a limit there is one bounded wait and then the break; without one, the loop leaves only
    // when the latch is set.
    while (!latch->isSet()) {
        if (limit) {
            co_await signalWithin(latch.get(), &AwaitLatch::fired, *limit);
            break;
        }
        co_await qCoro(latch.get(), &AwaitLatch::fired);
    }
    // The latch decides, not the way the wait ended. Only a lookup with a limit can get here
    // unset, so limit holds a value; 3000 ms gives "lookup timed out after 3000 ms".
    if (!latch->isSet()) {
        QHostInfo::abortHostLookup(id);
        co_return ResolveResult{{}, QStringLiteral("lookup timed out after %1 ms").arg(limit->count())};
    }
    ResolveResult result = latch->result;
    co_return result;
}

QCoro::Task<ProbeResult> SystemTcpConnector::tcpConnectTime(QString host, int port, std::chrono::milliseconds limit)
{
    QElapsedTimer stopwatch;
    // Started before name resolution, so the reported time covers resolving the host as well as
    // connecting.
    stopwatch.start();
    if (!NetworkGuard::allowsHost(host, QStringLiteral("a tools connection"))) {
        ProbeResult refused;
        refused.message = QStringLiteral("host not found (this program reaches loopback only)");
        co_return refused;
    }
    auto socket = std::make_shared<QTcpSocket>();
    // Declared after the socket and therefore destroyed first; as the context object of both
    // connections it takes them with it, so the dying socket can't call into a freed latch.
    auto latch = std::make_shared<ConnectLatch>();
    ConnectLatch* l = latch.get();
    QObject::connect(socket.get(), &QTcpSocket::connected, l, [l] {
        l->ok = true;
        l->message = QStringLiteral("ok");
        l->set();
    });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, l, [l, s = socket.get()](QAbstractSocket::SocketError) {
        l->message = s->errorString();
        l->set();
    });
    socket->connectToHost(host, quint16(port));
    // An error may be signalled inside connectToHost itself; waiting then for a signal already
    // sent would use up the whole limit.
    if (!latch->isSet())
        co_await signalWithin(l, &AwaitLatch::fired, limit);
    ProbeResult result;
    result.ok = latch->ok;
    result.message = latch->isSet() ? latch->message : QStringLiteral("connection timed out after %1 ms").arg(limit.count());
    // Comes after the outcome is copied, so nothing the abort triggers can change the result.
    socket->abort();
    result.elapsedMs = int(stopwatch.elapsed());
    co_return result;
}

QStringList SystemInterfaceLister::ipv4Addresses()
{
    QStringList out;
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            out << a.toString();
    return out;
}

QList<ConnectionKind> SystemConnectivitySource::connectivityKinds()
{
    // One entry per usable interface, so two active Ethernet ports give ethernet twice.
    QList<ConnectionKind> kinds;
    bool anyUp = false;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        anyUp = true;
        ConnectionKind kind = ConnectionKind::other;
        switch (i.type()) {
        case QNetworkInterface::Wifi: kind = ConnectionKind::wifi; break;
        case QNetworkInterface::Ethernet: kind = ConnectionKind::ethernet; break;
        case QNetworkInterface::Phonet:
        case QNetworkInterface::Ppp: kind = ConnectionKind::mobile; break;
        case QNetworkInterface::Virtual: kind = ConnectionKind::vpn; break;
        default: break;
        }
        // The name overrides the reported type: an interface called "wg0" counts as vpn even if
        // its type is Ethernet.
        if (i.name().startsWith("tun") || i.name().startsWith("wg"))
            kind = ConnectionKind::vpn;
        kinds << kind;
    }
    // Loopback was skipped above, so a machine with only loopback running reports exactly one
    // entry, none.
    if (!anyUp)
        kinds << ConnectionKind::none;
    return kinds;
}

void SystemClipboard::setText(const QString& text)
{
    // Without an installed writer the text is dropped silently.
    if (clipboardWriter())
        clipboardWriter()(text);
}

void SystemClipboard::setWriter(std::function<void(const QString&)> writer) { clipboardWriter() = std::move(writer); }

QCoro::Task<bool> SystemTunnelProbe::isConnected() { co_return co_await TunnelService::instance().isConnected(); }

int SystemTunnelProbe::proxyHttpPort() { return LatencyTest::instance().proxyHttpPort(); }

QCoro::Task<std::optional<std::pair<QString, QString>>> SystemTunnelProbe::listenerCredentials()
{
    // Checked first, so stored credentials are not read while LAN sharing is off.
    if (!SettingsService::instance().lanProxyEnabled())
        co_return std::nullopt;
    const std::optional<LanProxyCredentials> creds = co_await LanProxyCreds::instance().read();
    if (!creds || !creds->isComplete())
        co_return std::nullopt;
    co_return std::make_pair(creds->user, creds->pass);
}

QCoro::Task<DebugAccessGrant> PanelDebugBackend::verifyDebugCode(QString code)
{
    // An API given to this object takes precedence; the process-wide one is looked up at call
    // time.
    PanelApi& api = m_api ? *m_api : PanelApi::instance();
    co_return co_await api.verifyDebugCode(code);
}

QCoro::Task<Json> PanelDebugBackend::debugLog(QString debugToken, QString action)
{
    PanelApi& api = m_api ? *m_api : PanelApi::instance();
    co_return co_await api.debugLog(debugToken, action);
}

bool CoreCrashTriggers::available()
{
    OzmCore& core = OzmCore::instance();
    // The trigger query is made only once the core is initialised.
    return core.isInitialized() && core.hasDebugCrashTriggers();
}

void CoreCrashTriggers::trigger(CrashKind kind)
{
    OzmCore& core = OzmCore::instance();
    switch (kind) {
    case CrashKind::panic: core.debugTriggerPanic();
    case CrashKind::segfault: core.debugTriggerSegfault();
    case CrashKind::divzero: core.debugTriggerDivzero();
    }
}
