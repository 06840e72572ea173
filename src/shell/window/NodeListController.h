#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "subscription/ServerNode.h"
#include "subscription/SubscriptionContent.h"
#include "subscription/SubscriptionBackoff.h"

class AwaitLatch;

// What the node list needs of the subscription and the latency test.
class NodeListBackend {
public:
    virtual ~NodeListBackend() = default;
    // The cached list and whether it has expired.
    virtual QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes() = 0;
    virtual QCoro::Task<QList<ServerNode>> fetchNodes(bool force) = 0;
    virtual QCoro::Task<void> clearCache() = 0;
    // What the last reading of the subscription made of its entries, once (none when nothing was read
    // afresh, a list served from the cache).
    virtual std::optional<subscriptionContent::ReadingOutcome> takeOutcome() { return std::nullopt; }
    // Measures every node; reports each result as it comes.
    virtual QCoro::Task<void> testBatch(QList<ServerNode> nodes,
                                        std::function<void(const ServerNode&, int latencyMs)> progress) = 0;
};

struct NodeListLabels {
    QString nodesRefreshed = QStringLiteral("Nodes refreshed");
    QString refreshFailed = QStringLiteral("Refresh failed");
    QString testingLatency = QStringLiteral("Testing latency...");
    QString latencyTestCompleted = QStringLiteral("Latency test completed");
    QString smartConnect = QStringLiteral("Smart Connect");
    // %1: the node smart connect picked but could not select.
    QString smartConnectBusy = QStringLiteral("Smart Connect did not switch to %1: the connection is changing. Try again when it has finished.");
    QString smartConnectNotListed = QStringLiteral("Smart Connect did not switch to %1: the node is no longer in the list.");
    QString connectionFailed = QStringLiteral("Connection failed");
    QString noNodes = QStringLiteral("No nodes available");
    // Why the subscription could not be loaded, by kind, with what the user can do.
    QString subscriptionTooLarge = QStringLiteral("subscriptionTooLarge");
    QString subscriptionCutShort = QStringLiteral("subscriptionCutShort");
    QString subscriptionTimedOut = QStringLiteral("subscriptionTimedOut");
    QString subscriptionWrongType = QStringLiteral("subscriptionWrongType");
    QString subscriptionUnavailable = QStringLiteral("subscriptionUnavailable");
    // What a reading made of the subscription's entries; %1 servers ready, %2 skipped, %3 the reasons.
    QString subscriptionOutcome = QStringLiteral("Servers ready: %1; skipped: %2 (%3)");
    QString skippedUnreadable = QStringLiteral("unreadable: %1");
    QString skippedUnknownProtocol = QStringLiteral("unsupported protocol: %1");
    QString skippedUnbuildable = QStringLiteral("unusable settings: %1");
    QString skippedOption = QStringLiteral("needing an unsupported feature: %1");
    QString reasonSeparator = QStringLiteral(", ");
    QString subscriptionUnreadable = QStringLiteral("The subscription could not be read");
    // Why a node marked unusable cannot be connected: %1 its protocol, its option.
    QString unusableUnknownProtocol = QStringLiteral("This client cannot connect to %1 servers");
    QString unusableCannotBuild = QStringLiteral("This server's settings in the subscription cannot be used");
    QString unusableOption = QStringLiteral("This server needs %1, which this client does not support");
    static NodeListLabels current();

    // The line that tells a reading's outcome; empty when there is nothing to tell.
    QString outcome(const subscriptionContent::ReadingOutcome& outcome) const;
    // Why the node cannot be connected; empty for a usable node.
    QString unusable(const ServerNode& node) const;
};

// The shell's node list and its actions: load (cache first, silent refresh when expired), forced refresh,
// the latency test over all nodes and smart connect. Owns the list, the selection and the three running
// flags; the connect itself goes through the select callback.
class NodeListController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the shell")
    Q_PROPERTY(bool loading READ isLoadingNodes NOTIFY changed)
    Q_PROPERTY(bool testingLatency READ isTestingLatency NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    // Why the list is empty after a failed load (localised); empty while the list has nodes or none failed.
    Q_PROPERTY(QString emptyReason READ emptyReason NOTIFY changed)

public:
    enum ToastKind { Success, Error, Warning, Info };  // the order of ToastCenter's kinds
    using Toast = std::function<void(ToastKind kind, const QString& text)>;
    // What became of a node handed to the selection: selected (and its connect started), or why not.
    enum class SelectOutcome { Selected, Busy, NotListed, Unusable };
    using Select = std::function<SelectOutcome(const ServerNode& node)>;
    static constexpr std::chrono::milliseconds kRedrawInterval{200};

    // toast empty: ToastCenter.
    NodeListController(NodeListBackend& backend, Select select, Toast toast = {}, QObject* parent = nullptr);
    ~NodeListController() override;

    void setLabels(NodeListLabels labels) { m_labels = std::move(labels); }
    const NodeListLabels& labels() const { return m_labels; }
    // Turns a failure into the line a toast shows (localised, no backend address); without one a failed
    // refresh or test shows its label alone. The raw failure goes to the debug log either way. A failed
    // subscription fetch is told by its kind from the labels; the explainer gets the backend's refusals and
    // connection failures behind it.
    using Explain = std::function<QString(std::exception_ptr error)>;
    void setExplainer(Explain explain) { m_explain = std::move(explain); }
    // How a chosen node is selected and connected (smart connect); the shell routes it through its own
    // node selection.
    void setSelect(Select select) { m_select = std::move(select); }

    const std::optional<QList<ServerNode>>& nodes() const { return m_nodes; }
    int count() const { return m_nodes ? int(m_nodes->size()) : 0; }
    const std::optional<ServerNode>& selectedNode() const { return m_selectedNode; }
    void setSelectedNode(std::optional<ServerNode> node) { m_selectedNode = std::move(node); }
    // A list fetched elsewhere (a connect without a selection) when this one has none yet; the selection
    // follows `selected` when given.
    void adoptNodes(const QList<ServerNode>& nodes, const std::optional<ServerNode>& selected);
    bool isLoadingNodes() const { return m_loading; }
    // The last reading found no subscription it could read at all (an empty list then says so, not merely
    // that there are no servers).
    bool lastReadingUnreadable() const { return m_lastReadingUnreadable; }
    bool isBackgroundRefreshing() const { return m_backgroundRefreshRunning; }
    bool isTestingLatency() const { return m_testRun != nullptr; }
    int redraws() const { return m_redraws; }
    QString emptyReason() const { return m_emptyReason; }
    // A load is due again on its own: the list is empty after a failure a later try may not meet.
    bool isRetryScheduled() const { return m_retryTimer.isActive(); }

    // True when the list was loaded; a failure is logged and the old list stays. A failed first load (not
    // forced) is also told in an error toast; a forced one leaves that to its caller.
    QCoro::Task<bool> loadNodes(bool forceRefresh = false);
    // A forced load, then a toast that tells how it went.
    QCoro::Task<void> refreshNodes();
    QCoro::Task<void> backgroundRefresh();
    QCoro::Task<void> runLatencyTest();
    // Connects the fastest node; measures first when nothing is measured, joining a test already running.
    // The toast names the node only when the selection took it, else says why the selection stayed.
    QCoro::Task<void> smartConnect();

    // Connections listening to this object's changes (page lifecycle checks).
    int listenerCount() const { return receivers(SIGNAL(changed())); }

signals:
    void changed();
    // New latencies of these rows of nodes() arrived while a test runs: the rows change in place, nothing
    // else did. Sent in place of changed() for each redraw of a running test, so that a test over a large
    // list redraws the rows it measured rather than the whole list.
    void latenciesChanged(const QList<qsizetype>& rows);

private:
    // A list of the test's own, with the rows of each node listed more than once.
    struct OwnList {
        QList<ServerNode> nodes;
        QHash<qsizetype, QList<qsizetype>> sameKeyRows;
    };
    QCoro::Task<bool> runTest(bool throttled);
    void applyLatency(const ServerNode& node, int latencyMs);
    // Every change of the list goes through here, so the latency index never points into an old list.
    void setNodes(std::optional<QList<ServerNode>> nodes);
    void redraw();
    // Sends the rows measured since the last redraw (a redraw of the running test).
    void flushLatencies();
    void toast(ToastKind kind, const QString& text);
    // The line a user reads for a failed load; empty when there is nothing better than the caller's label.
    QString explainFailure(std::exception_ptr error) const;
    // The backend's outcome of the reading just done, as the user reads it (empty: nothing to tell).
    QString takeOutcomeText();
    // After a failed load that left the list empty: tries again on the subscription's refresh back-off
    // (30, 60, 120, then every 300 s), unless the failure is one a retry cannot mend.
    void scheduleRetry(std::exception_ptr error);
    void retryLoad();

    NodeListBackend& m_backend;
    Select m_select;
    Toast m_toast;
    NodeListLabels m_labels;
    std::optional<QList<ServerNode>> m_nodes;
    // The list the running test measures, while m_nodes is the copy made of it (rows in the same places).
    std::optional<QList<ServerNode>> m_testedList;
    // Of the tested list, each row whose node's address, port and name another row shares: all those rows.
    QHash<qsizetype, QList<qsizetype>> m_sameKeyRows;
    std::optional<ServerNode> m_selectedNode;
    // Rows of m_nodes by address, port and name (duplicates share a key), built when a test reports first:
    // a test over thousands of nodes would otherwise scan the whole list for every result.
    QHash<QString, QList<qsizetype>> m_latencyIndex;
    bool m_latencyIndexBuilt = false;
    bool m_loading = false;
    bool m_backgroundRefreshRunning = false;
    std::shared_ptr<AwaitLatch> m_testRun;  // set while a latency test runs
    std::optional<qint64> m_lastRedrawMs;
    QList<qsizetype> m_measuredRows;  // rows given a latency since the last redraw
    QTimer m_flushTimer;              // draws what a pause in the results left waiting
    QString m_lastError;       // the raw failure, for the log
    QString m_lastErrorShown;  // the same failure as a user reads it; empty without an explainer
    QString m_outcomeShown;    // what the last forced load read, for the refresh's own toast
    bool m_lastReadingUnreadable = false;
    Explain m_explain;
    int m_redraws = 0;
    QString m_emptyReason;
    bool m_retrying = false;  // the load running is a retry of its own: its failure is not toasted again
    SubscriptionBackoff m_retryBackoff;
    QTimer m_retryTimer;
};
