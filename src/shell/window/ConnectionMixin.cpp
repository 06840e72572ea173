/*
 * Runs the shell's connection control: user actions and the engine's tunnel events become a
 * status, a status line, traffic figures and history entries. Actions are coroutines that hold
 * m_busy while they run; tunnel events arriving meanwhile wait in m_heldTunnelState until endBusy
 * or the debounce timer applies them. An await may outlast the object, which is what the QPointer
 * copies named self are for. Status lines are stored as functions of the labels, so setLabels can
 * rewrite the current one in another language. After close, new actions and tunnel events are
 * turned away and endSession settles the final status.
 */
#include "shell/window/ConnectionMixin.h"

#include <algorithm>
#include <initializer_list>

#include <QRegularExpression>

#include <QCoroTimer>

#include "foundation/BoundedWait.h"
#include "foundation/DetachedTask.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "shell/kit/DisplayName.h"
#include "shell/l10n/AppLocalizations.h"
#include "subscription/CompactOutbound.h"

namespace {

// Bytes in one MiB. The rates and the totals named Mb below are counted in this unit, so 5242880
// bytes are 5.0.
constexpr double kMiB = 1024.0 * 1024.0;

} // namespace

// Copies the texts of the current locale into a plain struct. The copy does not follow a later
// language change: a new one has to be made and handed to setLabels.
ConnectionLabels ConnectionLabels::current()
{
    const AppLocalizations texts = AppLocalizations::of();
    ConnectionLabels labels;
    labels.connecting = texts.text("connecting");
    labels.connected = texts.text("connected");
    labels.disconnected = texts.text("disconnected");
    labels.disconnecting = texts.text("disconnecting");
    labels.connectionFailed = texts.text("connectionFailed");
    labels.noNodes = texts.text("noNodesAvailable");
    labels.nodeListTimeout = texts.text("nodeListTimedOut");
    labels.disconnectFailed = texts.text("disconnectFailed");
    labels.leftoverRunning = texts.text("earlierConnectionStillRunning");
    labels.connectionDropped = texts.text("connectionDropped");
    labels.connectionDroppedBecause = texts.text("connectionDroppedBecause");
    labels.coreStopped = texts.text("coreStoppedUnexpectedly");
    labels.coreStartTimedOut = texts.text("coreStartTimedOut");
    labels.tunFailed = texts.text("tunDeviceFailed");
    labels.localPortInUse = texts.text("localProxyPortInUse");
    labels.systemProxyFailed = texts.text("systemProxyFailed");
    labels.proxySettingsNotRecorded = texts.text("proxySettingsNotRecorded");
    labels.proxySettingsNotRecordedReadOnly = texts.text("proxySettingsNotRecordedReadOnly");
    labels.restoringProxySettings = texts.text("restoringProxySettings");
    labels.connectionFailedBecause = texts.text("connectionFailedBecause");
    labels.nodeUnusable = texts.text("connectNodeUnusable");
    labels.tunNeedsAdministrator = texts.tunNeedsAdministrator();
    labels.administratorRequired = texts.administratorRequired();
    labels.tunAdministratorExplanation = texts.tunAdministratorExplanation();
    labels.restartAsAdministrator = texts.restartAsAdministrator();
    labels.cancel = texts.cancel();
    labels.administratorRestartFailed = texts.administratorRestartFailed();
    labels.elevationCancelled = texts.elevationCancelled();
    return labels;
}

// Sorts an engine message into a kind by testing in a fixed order, where the first match wins. The
// order matters for texts that fit several kinds: "wintun start timed out" is a TUN failure, not a
// start timeout, because the TUN test comes first. A text that fits nothing keeps the default
// kind.
ConnectionCause ConnectionCause::of(const QString& engineText)
{
    ConnectionCause out;
    const QString raw = engineText.trimmed();
    // The engine's one refusal with a remedy the user can act on.
    static const QRegularExpression portInUse(QStringLiteral("^Local proxy port already in use: ([0-9, ]+)\\."));
    if (const QRegularExpressionMatch m = portInUse.match(raw); m.hasMatch()) {
        // "Local proxy port already in use: 1080, 1081. ..." yields the ports "1080, 1081", which
        // ConnectionLabels::failed puts into its sentence. The full stop after the list is part of
        // the pattern, so a message without it is not recognised here.
        out.kind = localPortInUse;
        out.ports = m.captured(1).trimmed();
        return out;
    }
    if (raw.startsWith(QLatin1String(outbound::kNoCoreEntry))) {
        out.kind = nodeUnusable;
        return out;
    }
    const QString lower = raw.toLower();
    const auto has = [&](std::initializer_list<const char*> needles) {
        return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return lower.contains(QLatin1String(n)); });
    };
    // Whole words only: "tun" and "wintun" match, "tunnel" does not, so "tunnel timed out" goes on
    // to the timeout test below.
    static const QRegularExpression tunWord(QStringLiteral("\\b(win)?tun\\b"));
    // Tested before the system proxy words, since a message about unrecorded settings may contain
    // "system proxy" as well and would then lose its more exact kind.
    if (lower.contains(QLatin1String("settings could not be recorded")))
        out.kind = lower.contains(QLatin1String("read-only")) ? proxySettingsNotRecordedReadOnly : proxySettingsNotRecorded;
    else if (tunWord.match(lower).hasMatch())
        out.kind = tunFailed;
    else if (has({"proxy registry", "internet settings", "wininet", "networksetup", "gsettings", "system proxy",
                  "proxyenable", "proxyserver"}))
        out.kind = systemProxyFailed;
    else if (has({"health check", "timed out", "timeout", "warmup"}))
        out.kind = coreStartTimedOut;
    else if (has({"exit", "signal", "crash", "stopped", "panic", "died", "killed", "terminated", "abort", "not running",
                  "start failed", "recovery"}))
        out.kind = coreStopped;
    return out;
}

// Gives the phrase that names a cause, for insertion into a longer sentence. An empty answer tells
// dropped and failed to use their plain sentence. A port in use and an unusable node answer empty
// too: failed has whole sentences for them and handles them before it asks here.
QString ConnectionLabels::cause(const ConnectionCause& c) const
{
    switch (c.kind) {
    case ConnectionCause::coreStopped: return coreStopped;
    case ConnectionCause::coreStartTimedOut: return coreStartTimedOut;
    case ConnectionCause::tunFailed: return tunFailed;
    case ConnectionCause::systemProxyFailed: return systemProxyFailed;
    case ConnectionCause::proxySettingsNotRecorded: return proxySettingsNotRecorded;
    case ConnectionCause::proxySettingsNotRecordedReadOnly: return proxySettingsNotRecordedReadOnly;
    case ConnectionCause::localPortInUse:
    case ConnectionCause::nodeUnusable:
    case ConnectionCause::unknown: break;
    }
    return QString();
}

QString ConnectionLabels::dropped(const ConnectionCause& c) const
{
    const QString named = cause(c);
    return named.isEmpty() ? connectionDropped : AppLocalizations::fill(connectionDroppedBecause, {named});
}

QString ConnectionLabels::failed(const ConnectionCause& c) const
{
    if (c.kind == ConnectionCause::localPortInUse)
        return AppLocalizations::fill(localPortInUse, {c.ports});
    if (c.kind == ConnectionCause::nodeUnusable)
        return nodeUnusable;
    const QString named = cause(c);
    return named.isEmpty() ? connectionFailed : AppLocalizations::fill(connectionFailedBecause, {named});
}

// Splits an engine message in two: the raw words go to the log, the returned cause is what the
// status line is built from. Blank text writes no log line but is still classified.
ConnectionCause ConnectionMixin::logged(const char* what, const QString& engineText)
{
    if (!engineText.trimmed().isEmpty())
        Log::info("ConnectionMixin", QString::fromLatin1(what) + QStringLiteral(": ") + engineText.trimmed());
    return ConnectionCause::of(engineText);
}

ConnectionMixin::ConnectionMixin(ConnectionBackend& backend, QObject* parent)
    : QObject(parent), m_backend(backend)
{
    // One start gives one release. Starting the timer again while it runs replaces the earlier
    // deadline, so several held events end in a single call.
    m_debounceTimer.setSingleShot(true);
    QObject::connect(&m_debounceTimer, &QTimer::timeout, this, &ConnectionMixin::releaseHeldTunnelState);
}

ConnectionMixin::~ConnectionMixin() { stopTrafficSampling(); }

// Stores the choice and announces it; a running connection is not switched by this. The next
// connect through toggleConnection uses the node, while connectNode is the way to switch at once.
void ConnectionMixin::setSelectedNode(std::optional<ServerNode> node)
{
    m_selectedNode = std::move(node);
    emit changed();
}

namespace {
std::function<QString(const ConnectionLabels&)> connectingLine(const QString& name)
{
    // The node's name is outside text: shown through the one display rule.
    const QString nodeName = DisplayName::forTile(name);
    // The name is captured by value because the function is kept and called again after a language
    // change, when the caller's node may be gone. With the label "Connecting" and the name "Node
    // 1" it gives "Connecting Node 1...".
    return [nodeName](const ConnectionLabels& l) { return l.connecting + QLatin1Char(' ') + nodeName + QStringLiteral("..."); };
}
}  // namespace

void ConnectionMixin::setLabels(ConnectionLabels labels)
{
    m_labels = std::move(labels);
    // Before the first status there is no line to rewrite, so the labels are just stored and no
    // signal is sent.
    if (!m_statusLine)
        return;
    m_statusText = m_statusLine(m_labels);
    emit changed();
}

// Marks the status as failed exactly when it is error. setFailure is for the other cases, such as
// a disconnect that failed while the tunnel is still up: status connected, yet failed.
void ConnectionMixin::setState(ShellStatus status, StatusLine line) { show(status, std::move(line), status == ShellStatus::error); }

// Both setState forms and setFailure end here, so status, line, text and failed flag change
// together before one changed signal.
void ConnectionMixin::show(ShellStatus status, StatusLine line, bool failed)
{
    // A running mode belongs to a connected session. Passing through connecting or disconnecting
    // clears it, so connectWithRouteMode has to record it afresh, and reconcileRouteMode has
    // nothing to compare until that happens.
    if (status != ShellStatus::connected)
        m_runningMode.reset();
    m_status = status;
    m_statusLine = std::move(line);
    m_statusText = m_statusLine ? m_statusLine(m_labels) : QString();
    m_failed = failed;
    emit changed();
}

// A ready-made text becomes a line that ignores the labels, so setLabels leaves it in the language
// it was written in.
void ConnectionMixin::setState(ShellStatus status, QString text)
{
    setState(status, StatusLine([text](const ConnectionLabels&) { return text; }));
}

void ConnectionMixin::setFailure(ShellStatus status, StatusLine line) { show(status, std::move(line), true); }

void ConnectionMixin::toggle() { startDetached(toggleConnection()); }

// Disconnects when the status is connected and connects from every other status, error included.
// The direction is read once at the start, before setState changes the status. A call during
// another operation or after close does nothing.
QCoro::Task<void> ConnectionMixin::toggleConnection()
{
    if (m_busy || m_closed)
        co_return;
    QPointer<ConnectionMixin> self(this);
    const bool disconnecting = m_status == ShellStatus::connected;
    m_backend.breadcrumb(disconnecting ? QStringLiteral("disconnect") : QStringLiteral("connect"));
    m_busy = true;
    if (disconnecting) {
        setState(ShellStatus::disconnecting, StatusLine([](const ConnectionLabels& l) { return l.disconnecting + QStringLiteral("..."); }));
        bool ok = false;
        // The exception is carried out of the handler because C++ allows no co_await inside a
        // catch block, and the handling below awaits the history entry.
        std::exception_ptr failure;
        try {
            ok = co_await m_backend.disconnect();
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && ok) {
            co_await closeCountedSession();
        } else if (self) {
            // The engine answers a failed disconnect with false. The tunnel, and perhaps the system proxy, may
            // still be up: the screen follows the tunnel's real state and says that the disconnect failed.
            const QString reason = failure ? errorText(failure) : QString();
            Log::info("ConnectionMixin",
                      QStringLiteral("Disconnect failed") + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
            // Three answers, three outcomes: true keeps the status connected but marks it failed,
            // false means the tunnel is down after all and the session is closed as usual, and no
            // answer gives an error line.
            const std::optional<bool> up = m_backend.tunnelConnected();
            // The engine's words stay in the debug log (above); the line says what the user can know.
            if (up && *up) {
                setFailure(ShellStatus::connected, [](const ConnectionLabels& l) { return l.disconnectFailed; });
                // Sampling normally ran on during the attempt, with pollTrafficStats skipping its
                // turns while the status was disconnecting. Keeping that timer keeps its sample
                // base, so the next sample also counts the bytes of the gap; a restart would lose
                // them.
                if (!m_statsTimer)
                    startStatsTimer();
            } else if (up) {
                co_await closeCountedSession();
            } else if (failure) {
                const ConnectionCause cause = ConnectionCause::of(reason);
                setFailure(ShellStatus::error, [cause](const ConnectionLabels& l) { return l.failed(cause); });
            } else {
                setFailure(ShellStatus::error, [](const ConnectionLabels& l) { return l.disconnectFailed; });
            }
        }
    } else {
        setState(ShellStatus::connecting, StatusLine([](const ConnectionLabels& l) { return l.connecting; }));
        std::exception_ptr failure;
        bool listTimedOut = false;
        try {
            if (m_selectedNode) {
                const ServerNode node = *m_selectedNode;
                co_await connectWithRouteMode(node);
            } else {
                auto fetch = m_backend.fetchNodes();
                const auto limit = Timing::scaled(kNodeListLimit);
                const std::optional<QList<ServerNode>> fetched =
                    co_await bounded::awaitWithin(std::move(fetch), limit);
                // No value means the time limit passed, an empty list means the answer came
                // without nodes. The two get different lines, and the timeout is shown further
                // down.
                if (!fetched) {
                    listTimedOut = true;
                } else if (self && fetched->isEmpty()) {
                    setState(ShellStatus::error, StatusLine([](const ConnectionLabels& l) { return l.noNodes; }));
                } else if (self) {
                    m_nodes = *fetched;
                    // The first node that can be connected; one marked unusable only when no other is there
                    // (the engine then refuses it and the status line says why).
                    const auto usable = std::find_if(fetched->cbegin(), fetched->cend(),
                                                     [](const ServerNode& n) { return n.problem == NodeProblem::none; });
                    // The list is known not to be empty here, so first() is valid.
                    const ServerNode node = usable != fetched->cend() ? *usable : fetched->first();
                    // Selected before the signal, so that a listener to nodesFetched already finds
                    // the chosen node in place.
                    m_selectedNode = node;
                    emit nodesFetched(*fetched);
                    co_await connectWithRouteMode(node);
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && listTimedOut) {
            setState(ShellStatus::error, StatusLine([](const ConnectionLabels& l) {
                return l.connectionFailed + QStringLiteral(": ") + l.nodeListTimeout;
            }));
        } else if (self && failure) {
            // connectWithRouteMode turns a failure of the engine's connect into a status itself.
            // What arrives here was thrown outside that part, for instance by the node list
            // request or by stopping an earlier tunnel.
            const ConnectionCause cause = logged("Connect failed", errorText(failure));
            setState(ShellStatus::error, StatusLine([cause](const ConnectionLabels& l) { return l.failed(cause); }));
        }
    }
    if (self)
        endBusy();
}

// Ends a session that was closed on request. The history entry comes first, while the start time,
// totals and node of the session are still there; after that the sampling stops and the figures go
// back to zero.
QCoro::Task<void> ConnectionMixin::closeCountedSession()
{
    QPointer<ConnectionMixin> self(this);
    co_await recordConnectionHistory();
    if (!self)
        co_return;
    stopTrafficSampling();
    m_uptimeSeconds = 0;
    m_uploadRate = m_downloadRate = 0.0;
    setState(ShellStatus::disconnected, StatusLine([](const ConnectionLabels& l) { return l.disconnected; }));
    emit trafficChanged();
}

void ConnectionMixin::endBusy()
{
    // Cleared before the held event is offered below: offerTunnelState would otherwise see a busy
    // control and put the event straight back.
    m_busy = false;
    emit changed();
    if (m_closed)
        return;  // the session's end owns the engine now
    // The engine's last word during the operation: a drop being shown leaves nothing to rebuild, even while
    // its history entry is still being written and the status still reads connected.
    const bool engineSaidDown = m_heldTunnelState && !*m_heldTunnelState;
    // What the engine reported while the operation ran is applied now (after the debounce): a drop during a
    // switch's settle must not leave the screen saying connected.
    if (m_heldTunnelState && !m_debounceTimer.isActive()) {
        const bool connected = *m_heldTunnelState;
        m_heldTunnelState.reset();
        offerTunnelState(connected);
    }
    if (!engineSaidDown)
        reconcileRouteMode();
}

void ConnectionMixin::reconcileRouteMode()
{
    // A route mode chosen while the connect or the switch's settle ran was only stored: the session is
    // rebuilt in it now, so that the tunnel runs what the selector shows. Whether an event of the engine is
    // still held decides nothing (the engine reports "connected" before its connect returns, so one nearly
    // always is); only a drop still waiting to be shown does: nothing is up to rebuild then.
    const bool dropPending = m_heldTunnelState && !*m_heldTunnelState;
    // A session taken over from an engine event has no running mode and is left alone. Otherwise
    // the two modes decide: connected in rule mode with global now selected leads to a reconnect,
    // whose own endBusy checks again in case the selector moved once more.
    if (m_busy || dropPending || m_status != ShellStatus::connected || !m_runningMode || *m_runningMode == m_routeMode
        || !m_selectedNode)
        return;
    Log::info("ConnectionMixin", QStringLiteral("Route mode changed while busy; reconnecting in the new mode"));
    startDetached(connectNode(*m_selectedNode));
}

// Connects to a node, or switches to it when connected. A switch does not disconnect first: the
// engine's connect is called with the old tunnel still up. A refused connect ends as an error
// status without an exception; what connectWithRouteMode throws is passed on to the caller.
QCoro::Task<void> ConnectionMixin::connectNode(ServerNode node)
{
    if (m_busy || m_closed)
        co_return;
    QPointer<ConnectionMixin> self(this);
    // Busy from the first step: a second switch must not slip in while the history entry is written.
    m_busy = true;
    // Read before setState below turns the status into connecting, after which the running session
    // would look like someone else's tunnel to connectWithRouteMode.
    const bool switching = m_status == ShellStatus::connected;
    if (switching) {
        Log::info("ConnectionMixin", QStringLiteral("connectNode(%1) requested while connected; in-place swap will be "
                                                    "attempted by RustCoreService")
                                         .arg(node.name));
        // The entry takes its node from m_selectedNode, so it has to be made before the new node
        // is stored there; otherwise the old session's traffic would be booked on the new node.
        co_await recordConnectionHistory();
        if (!self)
            co_return;
    }
    m_selectedNode = node;
    setState(ShellStatus::connecting, connectingLine(node.name));
    std::exception_ptr failure;
    try {
        co_await connectWithRouteMode(node, switching);
        // The control stays busy for this time, so tunnel events caused by the swap are held and
        // just the last of them is looked at by endBusy. The wait also follows a connect that was
        // refused.
        if (self)
            co_await QCoro::sleepFor(Timing::scaled(kSwitchSettle));
    } catch (...) {
        failure = std::current_exception();
    }
    // Busy ends before the exception goes on, so a failed switch leaves the control usable.
    if (self)
        endBusy();
    if (failure)
        std::rethrow_exception(failure);
}

// Does the connect for toggleConnection and connectNode and shows its result. Both callers have
// set m_busy beforehand and clear it through endBusy afterwards; this method does neither. Its
// switching argument says that the running tunnel is this session's own and may be replaced.
QCoro::Task<void> ConnectionMixin::connectWithRouteMode(ServerNode node, bool switching)
{
    QPointer<ConnectionMixin> self(this);
    m_totalUploadMb = m_totalDownloadMb = 0.0;
    m_selectedNode = node;
    setState(ShellStatus::connecting, connectingLine(node.name));
    // A tunnel that runs while this control has none of its own is an earlier session's (a core that would
    // not stop at its end): the connect must not switch it over and call it this session's. It is stopped
    // first, and while it will not stop nothing is connected on top of it.
    if (!switching && m_backend.tunnelConnected().value_or(false)) {
        Log::info("ConnectionMixin", QStringLiteral("A tunnel this session did not start runs; stopping it before the connect"));
        const bool stopped = co_await m_backend.disconnect();
        if (!self)
            co_return;
        // A reported success is not enough: the tunnel is asked for once more, and one that is
        // still up blocks the connect. A service that cannot tell counts as no tunnel.
        if (!stopped || m_backend.tunnelConnected().value_or(false)) {
            setFailure(ShellStatus::error, [](const ConnectionLabels& l) { return l.leftoverRunning; });
            co_return;
        }
    }
    // The session may have been closed during the history entry or the stop above; no new tunnel
    // is started then.
    if (m_closed)
        co_return;
    // Fixed for this attempt. If the user picks global while a connect in rule mode runs, rule is
    // recorded as the running mode, and reconcileRouteMode sees the difference once the control is
    // free.
    const RouteMode mode = m_routeMode;
    bool adminMissing = false;
    std::exception_ptr failure;
    try {
        // The engine's connect waits behind it anyway; the line says what the wait is for.
        if (m_backend.proxyRecoveryRunning()) {
            m_waitingForProxyRecovery = true;
            setState(ShellStatus::connecting, StatusLine([](const ConnectionLabels& l) { return l.restoringProxySettings; }));
            co_await m_backend.proxyRecoveryFinished();
            if (!self)
                co_return;
            m_waitingForProxyRecovery = false;
            setState(ShellStatus::connecting, connectingLine(node.name));
        }
        const bool ok = co_await m_backend.connect(node, mode);
        // After close the result is ignored, because endSession sets the final status and figures.
        if (!self || m_closed)
            co_return;
        const QString route = mode == RouteMode::global ? QStringLiteral("Global") : QStringLiteral("Rule");
        // Opens the debounce window: a tunnel event within it is held by offerTunnelState instead
        // of being applied at once.
        m_lastStatusChangeAtMs = Clock::nowMs();
        if (ok) {
            // The start time is also the mark of a counted session: without it
            // recordConnectionHistory writes nothing and the uptime stays 0.
            m_connectedAtMs = Clock::nowMs();
            m_runningMode = mode;
            const QString name = DisplayName::forTile(node.name);
            setState(ShellStatus::connected, StatusLine([name, route](const ConnectionLabels& l) {
                return l.connected + QLatin1Char(' ') + name + QStringLiteral(" (") + route + QLatin1Char(')');
            }));
            startStatsTimer();
        } else {
            m_connectedAtMs.reset();
            m_totalUploadMb = m_totalDownloadMb = 0.0;
            // A plain false may come with the engine's reason. With one the line names the cause;
            // without one the error status carries the "disconnected" text.
            const std::optional<QString> refusal = m_backend.lastErrorMessage();
            if (refusal) {
                const ConnectionCause cause = logged("Connect refused", *refusal);
                setState(ShellStatus::error, StatusLine([cause](const ConnectionLabels& l) { return l.failed(cause); }));
            } else {
                setState(ShellStatus::error, StatusLine([](const ConnectionLabels& l) { return l.disconnected; }));
            }
        }
        co_return;
    } catch (const WindowsTunRequiresAdminException&) {
        // Just noted here, because the dialog has to be awaited and that is not possible inside a
        // handler.
        adminMissing = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_connectedAtMs.reset();
    m_totalUploadMb = m_totalDownloadMb = 0.0;
    if (adminMissing) {
        co_await showAdminRequiredDialog();
        co_return;
    }
    const ConnectionCause cause = logged("Connect failed", errorText(failure));
    setState(ShellStatus::error, StatusLine([cause](const ConnectionLabels& l) { return l.failed(cause); }));
}

// Shows the error line first and then asks. Declining leaves that line standing, a failed or
// cancelled restart replaces it, and a spawned one changes nothing here.
QCoro::Task<void> ConnectionMixin::showAdminRequiredDialog()
{
    QPointer<ConnectionMixin> self(this);
    setState(ShellStatus::error, StatusLine([](const ConnectionLabels& l) { return l.tunNeedsAdministrator; }));
    const ConnectionLabels asked = m_labels;
    const bool yes = co_await m_backend.confirmAdminRestart(asked.administratorRequired, asked.tunAdministratorExplanation,
                                                            asked.restartAsAdministrator, asked.cancel);
    if (!self || !yes)
        co_return;
    const ElevationResult result = co_await m_backend.restartElevated();
    if (!self)
        co_return;
    if (result == ElevationResult::failed)
        setState(ShellStatus::error, StatusLine([](const ConnectionLabels& l) { return l.administratorRestartFailed; }));
    else if (result == ElevationResult::cancelled)
        setState(ShellStatus::error, StatusLine([](const ConnectionLabels& l) { return l.elevationCancelled; }));
}

// The two values are set and cleared together, so pollTrafficStats may read the counters whenever
// the time is there. After a reset the next sample serves as a new base and shows rates of 0.
void ConnectionMixin::resetSampleBase()
{
    m_lastCounters.reset();
    m_lastSampleAtMs.reset();
}

void ConnectionMixin::startStatsTimer()
{
    // Removes an earlier timer and its base, so two timers never add to the same totals and the
    // new session is not measured against the old one's counters.
    stopTrafficSampling();
    m_statsTimer = new QTimer(this);
    m_statsTimer->setInterval(Timing::scaled(kSampleInterval));
    QObject::connect(m_statsTimer, &QTimer::timeout, this, &ConnectionMixin::pollTrafficStats);
    m_statsTimer->start();
}

void ConnectionMixin::stopTrafficSampling()
{
    if (m_statsTimer) {
        m_statsTimer->stop();
        delete m_statsTimer;
        // A null pointer is how the other methods see that no sampling runs.
        m_statsTimer = nullptr;
    }
    resetSampleBase();
}

// Turns the engine's cumulative counters into rates and totals by comparing them with the previous
// sample. With 4194304 bytes more after 2 seconds the rate is 4194304 / 2 / 1048576 = 2.0 MiB per
// second, and the total grows by 2.0 * 2 = 4.0 MiB.
void ConnectionMixin::pollTrafficStats()
{
    if (m_status != ShellStatus::connected)
        return;
    const qint64 now = Clock::nowMs();
    double up = 0.0;
    double down = 0.0;
    double elapsedSeconds = 0.0;
    std::optional<std::pair<qint64, qint64>> counters;
    try {
        counters = m_backend.trafficCounters();
    } catch (const std::exception& e) {
        Log::info("RustCore", QStringLiteral("Stats query error: ") + QString::fromUtf8(e.what()));
    }
    // No counters, whether none were given or the query threw, means rates of 0 and a fresh start
    // at the next sample. The totals gathered so far stay, and the uptime runs on.
    if (!counters) {
        resetSampleBase();
    } else if (!m_lastSampleAtMs) {
        m_lastCounters = counters;
        m_lastSampleAtMs = now;
    } else if (now > *m_lastSampleAtMs) {
        elapsedSeconds = double(now - *m_lastSampleAtMs) / 1000.0;
        // A counter that went backwards (the core restarted) counts as no traffic, never as negative.
        const qint64 upBytes = std::max<qint64>(0, counters->first - m_lastCounters->first);
        const qint64 downBytes = std::max<qint64>(0, counters->second - m_lastCounters->second);
        up = double(upBytes) / elapsedSeconds / kMiB;
        down = double(downBytes) / elapsedSeconds / kMiB;
        m_lastCounters = counters;
        m_lastSampleAtMs = now;
    }
    m_uptimeSeconds = m_connectedAtMs ? (now - *m_connectedAtMs) / 1000 : 0;
    m_uploadRate = up;
    m_downloadRate = down;
    m_totalUploadMb += up * elapsedSeconds;
    m_totalDownloadMb += down * elapsedSeconds;
    m_trafficStats = ShellTrafficStats{m_uptimeSeconds, up, down};
    emit trafficChanged();
}

// Writes the entry of the session that is ending and clears its start time and totals. It needs
// the start time as proof of a session, so a second call for the same session returns at once and
// one session gives at most one entry.
QCoro::Task<void> ConnectionMixin::recordConnectionHistory()
{
    if (!m_connectedAtMs)
        co_return;
    const qint64 durationMs = Clock::nowMs() - *m_connectedAtMs;
    const QString name = m_selectedNode ? m_selectedNode->name : QStringLiteral("Unknown");
    const double up = std::max(0.0, m_totalUploadMb);
    const double down = std::max(0.0, m_totalDownloadMb);
    const std::optional<QString> protocol =
        m_selectedNode ? std::optional<QString>(m_selectedNode->protocol) : std::nullopt;
    const std::optional<QString> network = m_selectedNode ? m_selectedNode->network : std::nullopt;
    // Cleared before the await, with the values already copied: a call arriving while the entry is
    // being stored finds no session, and a new session's figures are not wiped afterwards.
    m_connectedAtMs.reset();
    m_totalUploadMb = m_totalDownloadMb = 0.0;
    // Short and empty sessions are skipped: 999 ms without traffic above the minimum leaves no
    // entry, while 1500 ms does and is stored as 1 second. Traffic above the minimum in either
    // direction is enough by itself.
    if (name.trimmed().isEmpty() || !(up > kMinHistoryMb || down > kMinHistoryMb || durationMs >= 1000))
        co_return;
    ConnectionHistoryEntry entry;
    // The date is the moment the session ended, not its start.
    entry.date = Clock::now();
    entry.node = name;
    entry.uploadMb = up;
    entry.downloadMb = down;
    entry.durationSeconds = durationMs / 1000;
    entry.protocol = protocol;
    entry.network = network;
    try {
        co_await m_backend.addHistory(std::move(entry));
    } catch (...) {
        // A history that cannot be stored never fails the disconnect.
    }
}

// Shows a tunnel that came up without a connect from this control. It records neither start time
// nor running mode: applyTunnelState supplies the first, and without the second reconcileRouteMode
// leaves the session alone.
void ConnectionMixin::adoptConnected()
{
    setState(ShellStatus::connected, StatusLine([](const ConnectionLabels& l) { return l.connected; }));
    if (!m_statsTimer)
        startStatsTimer();
}

void ConnectionMixin::adoptDisconnected()
{
    stopTrafficSampling();
    setState(ShellStatus::disconnected, StatusLine([](const ConnectionLabels& l) { return l.disconnected; }));
}

// Clears the live figures and shows the plain disconnected line. Both callers replace that line
// with a failure text right away. History is not written here, so a caller that wants an entry has
// to make it first.
void ConnectionMixin::markDropped()
{
    stopTrafficSampling();
    m_uptimeSeconds = 0;
    m_uploadRate = m_downloadRate = 0.0;
    setState(ShellStatus::disconnected, StatusLine([](const ConnectionLabels& l) { return l.disconnected; }));
    emit trafficChanged();
}

void ConnectionMixin::onTunnelStateChanged(bool connected)
{
    // Noted here and not in offerTunnelState, which endBusy calls a second time for a held event;
    // the same event would otherwise be noted twice.
    m_backend.stateBreadcrumb(connected ? QStringLiteral("tunnel connected") : QStringLiteral("tunnel disconnected"));
    offerTunnelState(connected);
}

// Decides when a tunnel event counts: ignored after close, held during an operation or shortly
// after a status change, applied at once otherwise. There is one place for a held event, so a
// later one overwrites it and the engine's last word wins.
void ConnectionMixin::offerTunnelState(bool connected)
{
    if (m_closed)
        return;  // what the engine says now is the session's end, which was asked for
    if (m_busy) {
        // The running operation sets the status itself; what the engine says meanwhile is looked at after it.
        m_heldTunnelState = connected;
        return;
    }
    const qint64 now = Clock::nowMs();
    const qint64 debounce = kEventDebounce.count();
    if (m_lastStatusChangeAtMs && now - *m_lastStatusChangeAtMs < debounce) {
        // Dropping it would leave the screen saying connected while traffic is unprotected.
        m_heldTunnelState = connected;
        // The timer covers the rest of the window. With a window of 1000 ms, a status change at
        // 5000 and an event at 5300, it waits another 700 ms.
        const qint64 remaining = debounce - (now - *m_lastStatusChangeAtMs);
        m_debounceTimer.start(Timing::scaled(std::chrono::milliseconds(remaining)));
        return;
    }
    // An event applied now is newer than one still held, which must not be released after it.
    m_heldTunnelState.reset();
    m_debounceTimer.stop();
    startDetached(applyTunnelState(connected));
}

void ConnectionMixin::releaseHeldTunnelState()
{
    if (!m_heldTunnelState || m_busy || m_closed)
        return;  // while busy the operation's end applies it
    const bool connected = *m_heldTunnelState;
    m_heldTunnelState.reset();
    startDetached(applyTunnelState(connected));
    // A drop held at the end of an operation kept the rebuild back; when "connected" came after it, the
    // rebuild runs now.
    if (connected)
        reconcileRouteMode();
}

// Acts when the event contradicts the status shown: down while connected is a drop, up while not
// connected is taken over as a session. An event that agrees with the status changes nothing.
QCoro::Task<void> ConnectionMixin::applyTunnelState(bool connected)
{
    QPointer<ConnectionMixin> self(this);
    if (m_closed)
        co_return;
    // Taken before the history entry is awaited, so the debounce window counts from the event and
    // not from the end of the write.
    const qint64 eventAt = Clock::nowMs();
    if (!connected && m_status == ShellStatus::connected) {
        if (!m_backend.windowVisible()) {
            m_backend.notifyUnexpectedDisconnect();
            m_backend.stateBreadcrumb(QStringLiteral("notify unexpected_disconnect while hidden"));
        }
        co_await recordConnectionHistory();
        if (!self)
            co_return;
        m_lastStatusChangeAtMs = eventAt;
        // Sets a plain disconnected status first; setFailure below then keeps that status but adds
        // the failed mark and the line with the cause.
        markDropped();
        // Nobody asked for this: the status line says so, with the engine's reason when it has one.
        const std::optional<QString> reason = m_backend.dropReason();
        const ConnectionCause cause = logged("Connection dropped", reason.value_or(QString()));
        setFailure(ShellStatus::disconnected, [cause](const ConnectionLabels& l) { return l.dropped(cause); });
    } else if (connected && m_status != ShellStatus::connected) {
        // A start time that is already there is kept, so the uptime goes on from it; otherwise the
        // session counts from this event.
        if (!m_connectedAtMs)
            m_connectedAtMs = Clock::nowMs();
        m_totalUploadMb = m_totalDownloadMb = 0.0;
        m_lastStatusChangeAtMs = eventAt;
        adoptConnected();
    }
}

// Shuts the control for good as far as the methods here go: none of them sets m_closed back. The
// engine and the sampling are left running, and endSession takes care of both.
void ConnectionMixin::close()
{
    m_closed = true;
    m_heldTunnelState.reset();
    m_debounceTimer.stop();
}

// Closes the control, stops the engine and tells the caller whether the tunnel is really gone.
// Closing comes first, so that an operation still under way and the engine's own events no longer
// set the status over this one.
QCoro::Task<bool> ConnectionMixin::endSession()
{
    QPointer<ConnectionMixin> self(this);
    const bool counted = m_connectedAtMs.has_value();
    close();
    bool ok = false;
    try {
        // Not held back behind the control's own busy state: the engine's lock puts this disconnect right
        // behind a connect or switch under way, and a connect waiting for the core's health gives up on it.
        ok = co_await m_backend.disconnect();
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", QStringLiteral("Disconnect at the session's end failed: ") + QString::fromUtf8(e.what()));
    }
    const std::optional<bool> up = m_backend.tunnelConnected();
    // Both signs are needed: a disconnect that reports success while the tunnel is still up counts
    // as not ended. A tunnel service that cannot tell does not spoil a successful disconnect.
    const bool ended = ok && !(up && *up);
    if (!self)
        co_return ended;
    // A session whose entry was already written has lost its start time, so this call adds no
    // second one.
    if (counted || m_connectedAtMs)
        co_await recordConnectionHistory();
    if (!self)
        co_return ended;
    stopTrafficSampling();
    m_uptimeSeconds = 0;
    m_uploadRate = m_downloadRate = 0.0;
    if (ended)
        setState(ShellStatus::disconnected, StatusLine([](const ConnectionLabels& l) { return l.disconnected; }));
    else
        setFailure(ShellStatus::error, [](const ConnectionLabels& l) { return l.disconnectFailed; });
    emit trafficChanged();
    co_return ended;
}

// Stops a tunnel left by an earlier session without connecting afterwards. No history entry is
// made, since this control did not count that session. The status ends as disconnected, or as an
// error while the tunnel is or may be still there.
QCoro::Task<void> ConnectionMixin::stopLeftover()
{
    if (m_busy || m_closed)
        co_return;
    QPointer<ConnectionMixin> self(this);
    m_busy = true;
    Log::info("ConnectionMixin", QStringLiteral("A tunnel this session did not start is running; stopping it"));
    setState(ShellStatus::disconnecting, StatusLine([](const ConnectionLabels& l) { return l.disconnecting + QStringLiteral("..."); }));
    bool ok = false;
    try {
        ok = co_await m_backend.disconnect();
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", QStringLiteral("Stopping the earlier tunnel failed: ") + QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return;
    const std::optional<bool> up = m_backend.tunnelConnected();
    if (ok && !(up && *up))
        setState(ShellStatus::disconnected, StatusLine([](const ConnectionLabels& l) { return l.disconnected; }));
    else
        setFailure(ShellStatus::error, [](const ConnectionLabels& l) { return l.leftoverRunning; });
    // An event held during the stop concerns the tunnel just dealt with, and the status above
    // already shows the outcome. Left in place, endBusy would apply it on top.
    m_heldTunnelState.reset();
    endBusy();
}

// Restarts the engine under a session that goes on: status, start time and totals stay, so a
// successful rebuild appears as one continuous session in the history. Answers false without
// touching the engine when the control is busy, closed or not connected.
QCoro::Task<bool> ConnectionMixin::rebuildSession(ServerNode node, std::chrono::milliseconds pause)
{
    if (m_busy || m_closed || m_status != ShellStatus::connected)
        co_return false;
    QPointer<ConnectionMixin> self(this);
    m_busy = true;
    bool ok = false;
    try {
        // A refused disconnect skips the new connect and leaves ok false, which ends in the same
        // dropped status as a connect that fails.
        if (co_await m_backend.disconnect()) {
            if (self)
                co_await QCoro::sleepFor(pause);
            // A session that ended in the pause gets no new core.
            if (self && !m_closed)
                ok = co_await m_backend.connect(node, m_runningMode.value_or(m_routeMode));
        }
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", QStringLiteral("Rebuilding the session failed: ") + QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return ok;
    // Once closed, the status belongs to endSession and is not touched here.
    if (!m_closed) {
        m_lastStatusChangeAtMs = Clock::nowMs();
        if (ok) {
            m_runningMode = m_runningMode.value_or(m_routeMode);
        } else {
            markDropped();
            setFailure(ShellStatus::disconnected, [](const ConnectionLabels& l) { return l.connectionDropped; });
        }
    }
    // The rebuild takes the tunnel down and up itself, and the engine may have reported both. A
    // held "down" from it would otherwise be shown by endBusy as a drop of the new session.
    m_heldTunnelState.reset();
    endBusy();
    co_return ok;
}
