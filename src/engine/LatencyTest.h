#pragma once

#include <chrono>
#include <functional>

#include <QList>
#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"

class OzmCore;
class ServerNode;

// Measures how long the native core needs to reach each node through the node's own outbound, on up to
// four background workers at once. Owns the local HTTP proxy port the speed test reads and whether its
// own core set-up has run. Workers that overrun a batch's deadline are abandoned: their channel stays
// valid and whatever they still send is dropped.
class LatencyTest {
public:
    static constexpr int kMaxWorkers = 4;
    static constexpr int kProbeTimeoutMs = 2500;
    static constexpr int kDeadlinePerNodeMs = 3750;  // one and a half probe time-outs
    static constexpr int kDeadlineSlackMs = 2000;
    static constexpr int kDefaultHttpPort = 21081;
    // Results are applied on the event loop in slices of about this much work; what is left waits for the
    // next turn, so a burst of thousands of results never holds the window for longer than a frame.
    static constexpr std::chrono::milliseconds kApplySlice{8};

    using Progress = std::function<void(const ServerNode& node, int latencyMs)>;
    using EntryBuilder = std::function<Json(const ServerNode& node)>;

    LatencyTest();
    static LatencyTest& instance();

    int proxyHttpPort() const { return m_proxyHttpPort; }
    void setProxyHttpPort(int port) { m_proxyHttpPort = port; }
    bool isInitialized() const { return m_initialized; }

    // The binding to use; nullptr means OzmCore::instance().
    void setCore(OzmCore* core) { m_core = core; }
    // How a node becomes the outbound entry the core probes (the compact outbound entry by default).
    // It runs on the probe workers, each on its own copy of a node.
    void setEntryBuilder(EntryBuilder builder) { m_entryBuilder = std::move(builder); }
    // Tests: the slice of event-loop time results are applied in (kApplySlice by default).
    void setApplySlice(std::chrono::milliseconds slice) { m_applySlice = slice; }

    QCoro::Task<bool> ensureCoreReady();

    // Probe threads started and not yet ended, of every batch (one left behind by a finished batch
    // included): the quit waits for them, since a thread still posting its result must not meet an
    // application object being destroyed.
    static int runningWorkers();

    // Overwrites each node's latencyMs with its result (-1 for a failure) as results arrive, and reports each
    // to onProgress in the order its worker sent it, in slices of event-loop time; nodes left unanswered at
    // the deadline keep their value. The list must stay alive until the task ends.
    QCoro::Task<void> testBatch(QList<ServerNode>& nodes, Progress onProgress = {});
    // The same test for a caller that keeps the results itself: each is only reported, with the node as the
    // list holds it, so the list is neither written nor copied (a copy of a hundred thousand nodes is tens of
    // megabytes the process keeps after).
    QCoro::Task<void> reportBatch(QList<ServerNode> nodes, Progress onProgress);

    // The node with the lowest shown latency among those with a known, non-negative latency.
    static const ServerNode* fastestNode(const QList<ServerNode>& nodes);

    // Node indexes per worker: node i goes to chunk i mod min(n, 4).
    static QList<QList<int>> chunksFor(int nodeCount);
    // maxChunk x 3750 ms + 2000 ms, through Timing::scaled.
    static std::chrono::milliseconds batchDeadline(int maxChunk);

private:
    OzmCore& core() const;
    // Probes every node of `nodes` (the list stays as it is) and hands each result to `apply` by index.
    QCoro::Task<void> probeAll(const QList<ServerNode>& nodes, std::function<void(qsizetype index, int latencyMs)> apply);

    int m_proxyHttpPort = kDefaultHttpPort;
    bool m_initialized = false;
    OzmCore* m_core = nullptr;
    EntryBuilder m_entryBuilder;
    std::chrono::milliseconds m_applySlice = kApplySlice;
};
