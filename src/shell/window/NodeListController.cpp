#include "shell/window/NodeListController.h"

#include <QCoroSignal>

#include <algorithm>
#include <cmath>

#include "backend/provider/AirportService.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/FreedMemory.h"
#include "foundation/Log.h"
#include "foundation/Worker.h"
#include "shell/kit/DisplayName.h"
#include "shell/kit/ToastCenter.h"
#include "shell/l10n/AppLocalizations.h"
#include "subscription/CompactOutbound.h"
#include "subscription/SubscriptionError.h"

namespace {

// "Label: reason", or the label alone when there is no reason a user can read.
QString withReason(const QString& label, const QString& reason)
{
    return reason.isEmpty() ? label : label + QStringLiteral(": ") + reason;
}

// The node a load selects when nothing is selected: the first that can be connected.
const ServerNode& firstUsable(const QList<ServerNode>& nodes)
{
    for (const ServerNode& n : nodes)
        if (n.problem == NodeProblem::none)
            return n;
    return nodes.constFirst();
}

const ServerNode* fastest(const QList<ServerNode>& nodes)
{
    const ServerNode* best = nullptr;
    for (const ServerNode& n : nodes)
        if (n.problem == NodeProblem::none && n.latencyMs && *n.latencyMs >= 0 && (!best || *n.latencyMs < *best->latencyMs))
            best = &n;
    return best;
}

// The latency the node's tile shows: scaled by the provider's multiplier, rounded half away from zero, at
// least 1; a failure (negative) as is.
std::optional<int> shownLatency(const ServerNode& node)
{
    if (!node.latencyMs || *node.latencyMs < 0)
        return node.latencyMs;
    const auto& config = AirportService::instance().current();
    const double m = config ? config->features.latencyMultiplier : 1.0;
    const double scaled = std::round(double(*node.latencyMs) * (std::isfinite(m) && m > 0 ? m : 1.0));
    return scaled > 0 ? int(std::min(scaled, 2147483647.0)) : 1;
}

QString latencyKey(const ServerNode& node)
{
    return node.address + QChar(u'\x1f') + QString::number(node.port) + QChar(u'\x1f') + node.name;
}

} // namespace

NodeListLabels NodeListLabels::current()
{
    const AppLocalizations texts = AppLocalizations::of();
    NodeListLabels labels;
    labels.nodesRefreshed = texts.text("nodesRefreshed");
    labels.refreshFailed = texts.text("refreshFailed");
    labels.testingLatency = texts.text("testingLatency");
    labels.latencyTestCompleted = texts.text("latencyTestCompleted");
    labels.connectionFailed = texts.text("connectionFailed");
    labels.noNodes = texts.text("noNodesAvailable");
    labels.smartConnect = texts.text("smartConnect");
    labels.smartConnectBusy = texts.text("smartConnectBusy");
    labels.smartConnectNotListed = texts.text("smartConnectNotListed");
    labels.subscriptionTooLarge = texts.text("subscriptionTooLarge");
    labels.subscriptionCutShort = texts.text("subscriptionCutShort");
    labels.subscriptionTimedOut = texts.text("subscriptionTimedOut");
    labels.subscriptionWrongType = texts.text("subscriptionWrongType");
    labels.subscriptionUnavailable = texts.text("subscriptionUnavailable");
    labels.subscriptionOutcome = texts.text("subscriptionOutcome");
    labels.skippedUnreadable = texts.text("subscriptionSkippedUnreadable");
    labels.skippedUnknownProtocol = texts.text("subscriptionSkippedUnknownProtocol");
    labels.skippedUnbuildable = texts.text("subscriptionSkippedUnbuildable");
    labels.skippedOption = texts.text("subscriptionSkippedOption");
    labels.reasonSeparator = texts.text("subscriptionReasonSeparator");
    labels.subscriptionUnreadable = texts.text("subscriptionUnreadable");
    labels.unusableUnknownProtocol = texts.text("nodeUnusableUnknownProtocol");
    labels.unusableCannotBuild = texts.text("nodeUnusableCannotBuild");
    labels.unusableOption = texts.text("nodeUnusableOption");
    return labels;
}

QString NodeListLabels::outcome(const subscriptionContent::ReadingOutcome& o) const
{
    if (o.documentUnreadable)
        return subscriptionUnreadable;
    if (!o.worthTelling())
        return QString();
    QStringList reasons;
    const auto add = [&](const QString& text, qsizetype count) {
        if (count > 0)
            reasons << AppLocalizations::fill(text, {QString::number(count)});
    };
    add(skippedUnreadable, o.unreadable);
    add(skippedUnknownProtocol, o.unknownScheme + o.unknownProtocol);
    add(skippedUnbuildable, o.unbuildable);
    add(skippedOption, o.optionNotCarried);
    return AppLocalizations::fill(subscriptionOutcome,
                                  {QString::number(o.usable), QString::number(o.skipped()), reasons.join(reasonSeparator)});
}

QString NodeListLabels::unusable(const ServerNode& node) const
{
    switch (node.problem) {
    case NodeProblem::unknownProtocol:
        // The protocol word is the subscription's own text: shown as plain text like a node name.
        return AppLocalizations::fill(unusableUnknownProtocol, {node.protocol.isEmpty() ? QStringLiteral("?") : node.protocol});
    case NodeProblem::cannotBuild:
        return unusableCannotBuild;
    case NodeProblem::optionNotCarried:
        return AppLocalizations::fill(unusableOption, {optionNotCarriedOf(node)});
    case NodeProblem::none:
        break;
    }
    return QString();
}

QString NodeListController::takeOutcomeText()
{
    const std::optional<subscriptionContent::ReadingOutcome> outcome = m_backend.takeOutcome();
    if (!outcome)
        return QString();
    m_lastReadingUnreadable = outcome->documentUnreadable;
    const QString text = m_labels.outcome(*outcome);
    if (!text.isEmpty())
        Log::info("RootShellNewState", QStringLiteral("Subscription outcome told: ") + text);
    return text;
}

NodeListController::NodeListController(NodeListBackend& backend, Select select, Toast toast, QObject* parent)
    : QObject(parent), m_backend(backend), m_select(std::move(select)), m_toast(std::move(toast))
{
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] {
        if (m_testRun && !m_measuredRows.isEmpty())
            flushLatencies();
    });
    m_retryTimer.setSingleShot(true);
    // Never early: the subscription's own back-off ends at the same time and would refuse an early try.
    m_retryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_retryTimer, &QTimer::timeout, this, &NodeListController::retryLoad);
}

void NodeListController::scheduleRetry(std::exception_ptr error)
{
    if (m_nodes && !m_nodes->isEmpty())
        return;
    try {
        std::rethrow_exception(error);
    } catch (const SubscriptionError& e) {
        using Reason = SubscriptionError::Reason;
        // The same answer would come again: the subscription itself is unusable, or the backend refused.
        if (e.reason() == Reason::tooLarge || e.reason() == Reason::wrongType || e.reason() == Reason::refused)
            return;
    } catch (...) {
    }
    const std::chrono::seconds wait = m_retryBackoff.step(SubscriptionBackoff::Kind::transient, Clock::nowMs());
    Log::info("RootShellNewState", QStringLiteral("Node list empty after a failed load; trying again in %1 s").arg(wait.count()));
    m_retryTimer.start(Timing::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
}

void NodeListController::retryLoad()
{
    // A load under way ends in its own success or its own next retry.
    if (m_loading || (m_nodes && !m_nodes->isEmpty()))
        return;
    m_retrying = true;
    startDetached(loadNodes(false));
}

NodeListController::~NodeListController()
{
    if (m_testRun)
        m_testRun->set();  // a smart connect waiting on the test must not wait forever
}

void NodeListController::toast(ToastKind kind, const QString& text)
{
    if (m_toast)
        m_toast(kind, text);
    else
        ToastCenter::instance().showToast(text, int(kind));
}

QString NodeListController::explainFailure(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const SubscriptionError& e) {
        using Reason = SubscriptionError::Reason;
        switch (e.reason()) {
        case Reason::tooLarge:
            return m_labels.subscriptionTooLarge;
        case Reason::cutShort:
            return m_labels.subscriptionCutShort;
        case Reason::timedOut:
            return m_labels.subscriptionTimedOut;
        case Reason::wrongType:
            return m_labels.subscriptionWrongType;
        case Reason::refused:
        case Reason::network:
            if (m_explain && e.cause())
                return m_explain(e.cause());
            break;
        case Reason::unavailable:
            break;
        }
        return m_labels.subscriptionUnavailable;
    } catch (...) {
    }
    return m_explain ? m_explain(error) : QString();
}

void NodeListController::redraw()
{
    ++m_redraws;
    m_lastRedrawMs = Clock::nowMs();
    m_measuredRows.clear();
    m_flushTimer.stop();
    emit changed();
}

void NodeListController::flushLatencies()
{
    ++m_redraws;
    m_lastRedrawMs = Clock::nowMs();
    m_flushTimer.stop();
    QList<qsizetype> rows;
    rows.swap(m_measuredRows);
    emit latenciesChanged(rows);
}

QCoro::Task<bool> NodeListController::loadNodes(bool forceRefresh)
{
    if (m_loading)
        co_return false;
    QPointer<NodeListController> self(this);
    m_loading = true;
    emit changed();
    bool ok = true;
    try {
        if (forceRefresh) {
            co_await m_backend.clearCache();
            QList<ServerNode> list = co_await m_backend.fetchNodes(true);
            if (self) {
                setNodes(std::move(list));
                // Told by the refresh in place of its own line.
                m_outcomeShown = takeOutcomeText();
            }
        } else {
            auto [list, expired] = co_await m_backend.fastLoadNodes();
            if (self) {
                setNodes(std::move(list));
                if (const QString told = takeOutcomeText(); !told.isEmpty())
                    toast(Warning, told);
                if (expired && !m_backgroundRefreshRunning)
                    startDetached(backgroundRefresh());
            }
        }
        // Read through a const list: the loaded list shares its nodes with the subscription's cache, and a
        // non-const access would copy all of them.
        if (self && m_nodes && !m_nodes->isEmpty() && !m_selectedNode)
            m_selectedNode = firstUsable(*m_nodes);
        if (self) {
            m_emptyReason.clear();
            m_retryBackoff.reset();
            m_retryTimer.stop();
        }
    } catch (...) {
        ok = false;
        const QString text = errorText(std::current_exception());
        Log::both("RootShellNewState", QStringLiteral("Failed to load nodes: ") + text);
        if (self) {
            m_lastError = text;
            m_lastErrorShown = explainFailure(std::current_exception());
            // The first load at sign-in or start has no caller that would tell it.
            if (!forceRefresh && !m_retrying && !m_lastErrorShown.isEmpty())
                toast(Error, m_lastErrorShown);
            if (!m_nodes || m_nodes->isEmpty()) {
                m_emptyReason = m_lastErrorShown.isEmpty() ? m_labels.subscriptionUnavailable : m_lastErrorShown;
                scheduleRetry(std::current_exception());
            }
        }
    }
    if (self) {
        m_loading = false;
        m_retrying = false;
        emit changed();
    }
    co_return ok;
}

void NodeListController::adoptNodes(const QList<ServerNode>& nodes, const std::optional<ServerNode>& selected)
{
    if (nodes.isEmpty() || (m_nodes && !m_nodes->isEmpty()))
        return;
    setNodes(nodes);
    if (selected)
        m_selectedNode = selected;
    else if (!m_selectedNode)
        m_selectedNode = firstUsable(nodes);
    emit changed();
}

QCoro::Task<void> NodeListController::refreshNodes()
{
    QPointer<NodeListController> self(this);
    const bool ok = co_await loadNodes(true);
    if (!self)
        co_return;
    // A failed refresh says so; the old list stays. One that left entries out says how many and why.
    if (ok && !m_outcomeShown.isEmpty())
        toast(Warning, std::exchange(m_outcomeShown, QString()));
    else if (ok)
        toast(Success, m_labels.nodesRefreshed);
    else
        toast(Error, withReason(m_labels.refreshFailed, m_lastErrorShown));
}

QCoro::Task<void> NodeListController::backgroundRefresh()
{
    if (m_backgroundRefreshRunning)
        co_return;
    QPointer<NodeListController> self(this);
    m_backgroundRefreshRunning = true;
    Log::console("RootShellNewState", QStringLiteral("Background refresh started"));
    try {
        QList<ServerNode> list = co_await m_backend.fetchNodes(true);
        if (self && !list.isEmpty()) {
            if (m_selectedNode) {
                const ServerNode old = *m_selectedNode;
                m_selectedNode = firstUsable(list);
                for (const ServerNode& n : list)
                    if (n.address == old.address && n.port == old.port) {
                        m_selectedNode = n;
                        break;
                    }
            }
            setNodes(list);
            Log::console("RootShellNewState", QStringLiteral("Background refresh completed: %1 nodes").arg(list.size()));
            emit changed();
        }
        if (self)
            if (const QString told = takeOutcomeText(); !told.isEmpty())
                toast(Warning, told);
    } catch (...) {
        Log::console("RootShellNewState", QStringLiteral("Background refresh failed: ") + errorText(std::current_exception()));
        // Only a fetch with no list to fall back on fails: the user has no nodes and is told why.
        if (self) {
            const QString shown = explainFailure(std::current_exception());
            if (!shown.isEmpty())
                toast(Error, shown);
        }
    }
    if (self)
        m_backgroundRefreshRunning = false;
}

void NodeListController::setNodes(std::optional<QList<ServerNode>> nodes)
{
    m_testedList.reset();
    m_sameKeyRows.clear();
    // The list replaced is freed on a worker: a hundred thousand nodes take a tenth of a second to free. Its
    // pages then go back to the system, or the process would keep the larger of two lists for good.
    releaseInWorker(std::exchange(m_latencyIndex, {}));
    if (m_nodes)
        freedMemory::releaseInWorkerAndGiveBack(std::exchange(*m_nodes, QList<ServerNode>()));
    m_nodes = std::move(nodes);
    m_latencyIndexBuilt = false;
    m_measuredRows.clear();  // rows of the old list
}

void NodeListController::applyLatency(const ServerNode& node, int latencyMs)
{
    if (!m_nodes)
        return;
    // A node of the list under test as that list holds it (what the real backend reports): its row is its place
    // there, since the shown list is the copy made of it. Any other node is found by its key.
    if (m_testedList && m_testedList->size() == m_nodes->size()) {
        const ServerNode* first = m_testedList->constData();
        const std::less<const ServerNode*> before;
        if (!before(&node, first) && before(&node, first + m_testedList->size())) {
            const qsizetype i = &node - first;
            // Its copies elsewhere in the list (same address, port and name) show the same result.
            const auto same = m_sameKeyRows.constFind(i);
            const QList<qsizetype> rows = same == m_sameKeyRows.constEnd() ? QList<qsizetype>{i} : *same;
            for (qsizetype row : rows) {
                (*m_nodes)[row].latencyMs = latencyMs;
                m_measuredRows.append(row);
            }
            return;
        }
    }
    if (!m_latencyIndexBuilt) {
        m_latencyIndex.reserve(m_nodes->size());
        for (qsizetype i = 0; i < m_nodes->size(); ++i)
            m_latencyIndex[latencyKey(m_nodes->at(i))].append(i);
        m_latencyIndexBuilt = true;
    }
    const auto it = m_latencyIndex.constFind(latencyKey(node));
    if (it == m_latencyIndex.constEnd())
        return;
    for (qsizetype i : *it) {
        (*m_nodes)[i].latencyMs = latencyMs;
        m_measuredRows.append(i);
    }
}

QCoro::Task<bool> NodeListController::runTest(bool throttled)
{
    QPointer<NodeListController> self(this);
    auto run = std::make_shared<AwaitLatch>();
    m_testRun = run;
    redraw();
    // After the redraw that shows the test running: the first result then draws at once.
    m_lastRedrawMs.reset();
    // The results are written into the list, which is shared with the subscription's cache and with the list
    // the test reads: its first write would copy every node on the event loop. A copy of its own is made on a
    // worker, its nodes' tags with it (a copied node forgets its tag, and finding a node by tag would then work
    // them all out here). The copy shares each node's options with the original, so it costs little more than
    // the nodes' own fields; a result finds its row by its node's place in the list under test, and the rows of
    // the few nodes listed more than once are kept for it (an index of every node's key would cost more than
    // the copy).
    std::optional<QList<ServerNode>> tested;  // the test keeps the list it started with
    {
        const QList<ServerNode> shared = *m_nodes;
        auto copy = [shared] {
            OwnList own;
            own.nodes = QList<ServerNode>(shared.cbegin(), shared.cend());
            QHash<QString, QList<qsizetype>> rowsOfKey;
            rowsOfKey.reserve(own.nodes.size());
            for (qsizetype i = 0; i < own.nodes.size(); ++i) {
                const ServerNode& n = own.nodes.at(i);
                packedOutboundTagForNode(n);
                rowsOfKey[latencyKey(n)].append(i);
            }
            for (const QList<qsizetype>& rows : std::as_const(rowsOfKey))
                if (rows.size() > 1)
                    for (qsizetype row : rows)
                        own.sameKeyRows.insert(row, rows);
            return own;
        };
        OwnList own = co_await runInWorker(std::move(copy));
        // Kept only when the list is still the one copied (no load replaced it meanwhile).
        if (self && m_nodes && m_nodes->constData() == shared.constData()) {
            releaseInWorker(std::exchange(*m_nodes, std::move(own.nodes)));
            releaseInWorker(std::exchange(m_latencyIndex, {}));
            m_latencyIndexBuilt = false;
            m_sameKeyRows = std::move(own.sameKeyRows);
            m_measuredRows.clear();
            tested = shared;
            m_testedList = shared;
        } else {
            releaseInWorker(std::move(own));
        }
    }
    if (!self) {
        run->set();
        co_return false;
    }
    if (!m_nodes) {
        m_testRun.reset();
        m_testedList.reset();
        m_sameKeyRows.clear();
        redraw();
        run->set();
        co_return false;
    }
    const QList<ServerNode> list = tested ? *tested : *m_nodes;
    tested.reset();
    bool ok = true;
    try {
        // Named before the await: g++ 12 mishandles a capturing lambda inside the awaited expression.
        std::function<void(const ServerNode&, int)> progress = [this, self, throttled](const ServerNode& node,
                                                                                         int latencyMs) {
            if (!self)
                return;
            applyLatency(node, latencyMs);
            const qint64 now = Clock::nowMs();
            if (!throttled || !m_lastRedrawMs || now - *m_lastRedrawMs >= kRedrawInterval.count())
                flushLatencies();
            else if (!m_flushTimer.isActive())
                m_flushTimer.start(std::chrono::milliseconds(kRedrawInterval.count() - (now - *m_lastRedrawMs)));
        };
        auto test = m_backend.testBatch(list, progress);
        co_await std::move(test);
    } catch (...) {
        ok = false;
        if (self) {
            m_lastError = errorText(std::current_exception());
            m_lastErrorShown = m_explain ? m_explain(std::current_exception()) : QString();
        }
    }
    if (self) {
        m_testRun.reset();
        m_testedList.reset();
        m_sameKeyRows.clear();
        redraw();
    }
    run->set();
    co_return ok;
}

QCoro::Task<void> NodeListController::runLatencyTest()
{
    if (m_testRun)
        co_return;
    QPointer<NodeListController> self(this);
    if (!m_nodes || m_nodes->isEmpty()) {
        toast(Warning, m_labels.noNodes);
        co_return;
    }
    Log::console("RootShellNewState", QStringLiteral("Starting latency test for %1 nodes").arg(m_nodes->size()));
    const bool ok = co_await runTest(true);
    if (!self)
        co_return;
    if (ok) {
        Log::console("RootShellNewState", QStringLiteral("Latency test completed"));
        toast(Success, m_labels.latencyTestCompleted);
    } else {
        Log::both("RootShellNewState", QStringLiteral("Latency test failed: ") + m_lastError);
        toast(Error, withReason(m_labels.connectionFailed, m_lastErrorShown));
    }
}

QCoro::Task<void> NodeListController::smartConnect()
{
    if (!m_nodes || m_nodes->isEmpty())
        co_return;
    QPointer<NodeListController> self(this);
    if (!fastest(*m_nodes)) {
        toast(Info, m_labels.testingLatency);
        if (m_testRun) {
            // A test is already measuring: wait for it rather than starting a second one.
            const std::shared_ptr<AwaitLatch> run = m_testRun;
            if (!run->isSet())
                co_await qCoro(run.get(), &AwaitLatch::fired);
        } else {
            const bool ok = co_await runTest(false);
            if (self && !ok)
                Log::console("RootShellNewState", QStringLiteral("Smart connect latency test failed: ") + m_lastError);
        }
    }
    if (!self)
        co_return;
    const ServerNode* best = m_nodes ? fastest(*m_nodes) : nullptr;
    if (!best) {
        toast(Warning, m_labels.noNodes);
        co_return;
    }
    const ServerNode node = *best;
    // The shell's node selection connects it (and refuses while a connect runs); without one the list
    // only remembers the choice.
    SelectOutcome outcome = SelectOutcome::Selected;
    if (m_select) {
        outcome = m_select(node);
    } else {
        m_selectedNode = node;
        emit changed();
    }
    if (!self)
        co_return;
    if (outcome != SelectOutcome::Selected) {
        Log::info("RootShellNewState", QStringLiteral("Smart connect picked %1 but the selection refused it (%2)")
                                      .arg(node.name, outcome == SelectOutcome::Busy ? QStringLiteral("busy")
                                                                                     : QStringLiteral("not listed")));
        const QString& reason =
            outcome == SelectOutcome::Busy ? m_labels.smartConnectBusy : m_labels.smartConnectNotListed;
        toast(Warning, AppLocalizations::fill(reason, QStringList{DisplayName::forTile(node.name)}));
        co_return;
    }
    QString text = m_labels.smartConnect + QStringLiteral(": ") + DisplayName::forTile(node.name);
    if (const std::optional<int> shown = shownLatency(node); shown && *shown >= 0)
        text += QStringLiteral(" (%1ms)").arg(*shown);
    toast(Success, text);
}
