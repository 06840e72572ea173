#include "engine/LatencyTest.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>

#include <QCoroTimer>

#include "engine/CorePathResolver.h"
#include "engine/LatencyDisplay.h"
#include "engine/LatencyProbeResult.h"
#include "engine/NativeLibrary.h"
#include "engine/OzmCore.h"
#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/Worker.h"
#include "subscription/CompactOutbound.h"
#include "subscription/ServerNode.h"

namespace {

constexpr const char* kTag = "LatencyTest";

void say(const QString& message) { Log::console(kTag, message); }

struct LatencyMessage {
    bool done = false;
    int index = -1;
    std::optional<Json> result;
};

// Shared by one batch and its workers. Workers put their messages in the inbox and wake the event loop only
// when it was empty, so a burst of results is one queued call, not one per result; the event loop takes them
// in arrival order in slices (see LatencyTest::kApplySlice). `deliver` is set before the workers start and
// read and cleared only on the event loop, so a worker that outlives its batch finds the channel still valid
// and its late messages are dropped.
struct LatencyChannel {
    std::atomic<bool> open{true};
    std::function<void(const LatencyMessage&)> deliver;
    std::chrono::milliseconds slice{LatencyTest::kApplySlice};
    std::mutex lock;
    std::deque<LatencyMessage> inbox;
    bool wakeQueued = false;
};

void drain(const std::shared_ptr<LatencyChannel>& channel);

void queueDrain(const std::shared_ptr<LatencyChannel>& channel)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, [channel] { drain(channel); }, Qt::QueuedConnection);
}

void post(const std::shared_ptr<LatencyChannel>& channel, LatencyMessage message)
{
    if (!channel->open.load())
        return;
    bool wake = false;
    {
        const std::lock_guard guard(channel->lock);
        channel->inbox.push_back(std::move(message));
        wake = !channel->wakeQueued;
        channel->wakeQueued = true;
    }
    if (wake)
        queueDrain(channel);
}

// Applies what the workers sent, oldest first, until the slice is used up; the rest waits for the next turn
// of the event loop, so painting, input and timers run between slices however many results are waiting.
void drain(const std::shared_ptr<LatencyChannel>& channel)
{
    QElapsedTimer spent;
    spent.start();
    for (;;) {
        LatencyMessage message;
        {
            const std::lock_guard guard(channel->lock);
            if (channel->inbox.empty() || !channel->open.load()) {
                channel->inbox.clear();
                channel->wakeQueued = false;
                return;
            }
            message = std::move(channel->inbox.front());
            channel->inbox.pop_front();
        }
        if (channel->deliver)
            channel->deliver(message);
        if (spent.elapsed() >= channel->slice.count())
            break;
    }
    queueDrain(channel);  // wakeQueued stays set: the next turn takes over
}

// Never throws: a result map, or absent for a failed probe.
std::optional<Json> probeNode(const NativeLibrary& lib, const std::string& entry, uint32_t timeoutMs)
{
    try {
        auto pingEx = lib.function<OzmPingExFn>("ozm_ping_ex");
        auto frs = lib.function<OzmFreeTextFn>("ozm_frs");
        if (pingEx && frs) {
            char* raw = pingEx(entry.c_str(), timeoutMs);
            if (raw) {
                std::optional<LatencyProbeResult> parsed;
                try {
                    parsed = LatencyProbeResult::fromJson(OzmCore::decodeCoreText(raw));
                } catch (...) {
                    parsed.reset();
                }
                frs(raw);
                if (parsed)
                    return parsed->toJson();
            }
        }
        auto ping = lib.function<OzmPingFn>("ozm_ping");
        if (!ping)
            return std::nullopt;
        const int64_t ms = ping(entry.c_str(), timeoutMs);
        if (ms >= 0)
            return LatencyProbeResult::fromPlainMs(ms).toJson();
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::atomic<int>& workerCount()
{
    static std::atomic<int> count{0};
    return count;
}

// Builds each node's outbound entry here rather than on the event loop: for a large list that alone would
// hold the window for seconds. The list is shared read-only; each node is copied before its entry is built,
// since building one remembers the node's tag in it.
void workerRoutine(std::shared_ptr<LatencyChannel> channel, QString libraryPath, QList<ServerNode> nodes, QList<int> chunk,
                   LatencyTest::EntryBuilder builder, uint32_t timeoutMs)
{
    struct Counted {
        ~Counted() { workerCount().fetch_sub(1); }
    } counted;
    yieldToInterfaceThread();
    const NativeLibrary lib = NativeLibrary::open(libraryPath);
    for (int index : std::as_const(chunk)) {
        if (!channel->open.load())
            return;  // the batch is over; nobody listens any more
        const ServerNode node = nodes.at(index);
        std::string entry;
        try {
            entry = json::toStd(builder(node));
        } catch (const std::exception& e) {
            say(QStringLiteral("Cannot build the outbound entry of %1: %2").arg(node.toString(), errorText(e)));
            entry = "{}";
        }
        LatencyMessage m;
        m.index = index;
        if (lib.isValid())
            m.result = probeNode(lib, entry, timeoutMs);
        post(channel, std::move(m));
    }
    LatencyMessage done;
    done.done = true;
    post(channel, std::move(done));
}

Json defaultEntryFor(const ServerNode& node) { return compactOutboundForNode(node); }

}  // namespace

LatencyTest::LatencyTest() : m_entryBuilder(defaultEntryFor) {}

LatencyTest& LatencyTest::instance() { return ServiceSlot<LatencyTest>::get(); }

int LatencyTest::runningWorkers() { return workerCount().load(); }

OzmCore& LatencyTest::core() const { return m_core ? *m_core : OzmCore::instance(); }

QList<QList<int>> LatencyTest::chunksFor(int nodeCount)
{
    const int workers = std::min(nodeCount, kMaxWorkers);
    QList<QList<int>> chunks(std::max(workers, 0));
    for (int i = 0; i < nodeCount; ++i)
        chunks[i % workers].append(i);
    return chunks;
}

std::chrono::milliseconds LatencyTest::batchDeadline(int maxChunk)
{
    return Timing::scaled(std::chrono::milliseconds(qint64(maxChunk) * kDeadlinePerNodeMs + kDeadlineSlackMs));
}

QCoro::Task<bool> LatencyTest::ensureCoreReady()
{
    if (m_initialized)
        co_return true;
    OzmCore& binding = core();
    if (!binding.isInitialized()) {
        const bool loaded = co_await binding.initialize();
        if (!loaded) {
            say(QStringLiteral("Failed to load Rust FFI library"));
            co_return false;
        }
    }

    const QString source = CorePathResolver::sourceFolder(binding.applicationDir());
    QString dataDir = source;
    try {
        dataDir = co_await CorePathResolver::mirrorDataDir(source);
    } catch (const std::exception& e) {
        say(QString::fromUtf8("Data mirror failed (%1) — using bundled dat_dir; core logs disabled on Windows under "
                              "Program Files").arg(errorText(e)));
        dataDir = source;
    }

    if (binding.hasCrashHandler()) {
        try {
            binding.setCrashDir(AppPaths::ensure(AppPaths::supportDir() + "/ozm_crash"));
        } catch (const std::exception& e) {
            say("setCrashDir failed (non-fatal): " + errorText(e));
        }
    }

    if (binding.init(dataDir) != 0) {
        say(QStringLiteral("Rust runtime init failed"));
        co_return false;
    }
    m_initialized = true;
    say(QStringLiteral("Rust FFI initialized for latency testing"));
    co_return true;
}

const ServerNode* LatencyTest::fastestNode(const QList<ServerNode>& nodes)
{
    const ServerNode* best = nullptr;
    int bestShown = 0;
    for (const ServerNode& node : nodes) {
        if (!node.latencyMs || *node.latencyMs < 0)
            continue;
        const int shown = displayLatencyOf(node).value_or(*node.latencyMs);
        if (!best || shown < bestShown) {
            best = &node;
            bestShown = shown;
        }
    }
    return best;
}

QCoro::Task<void> LatencyTest::testBatch(QList<ServerNode>& nodes, Progress onProgress)
{
    if (nodes.isEmpty())
        co_return;
    if (!co_await ensureCoreReady()) {
        say(QStringLiteral("Rust FFI initialization failed, cannot batch test"));
        co_return;
    }
    // The workers read the list as it is now. The results are written into a copy of this batch's own, made on
    // a worker: the list is usually shared with the caller's, and the first write would otherwise copy every
    // node on the event loop.
    const QList<ServerNode> snapshot = nodes;
    auto copyJob = [snapshot] { return QList<ServerNode>(snapshot.cbegin(), snapshot.cend()); };
    nodes = co_await runInWorker(std::move(copyJob));
    std::function<void(qsizetype, int)> apply = [&nodes, &onProgress](qsizetype index, int latency) {
        if (index >= nodes.size())
            return;
        ServerNode& node = nodes[index];
        node.latencyMs = latency;
        if (onProgress)
            onProgress(node, latency);
    };
    // Named before the await: g++ 12 mishandles temporaries inside the awaited expression.
    QCoro::Task<void> probe = probeAll(snapshot, std::move(apply));
    co_await std::move(probe);
}

QCoro::Task<void> LatencyTest::reportBatch(QList<ServerNode> nodes, Progress onProgress)
{
    if (nodes.isEmpty())
        co_return;
    if (!co_await ensureCoreReady()) {
        say(QStringLiteral("Rust FFI initialization failed, cannot batch test"));
        co_return;
    }
    std::function<void(qsizetype, int)> apply = [&nodes, &onProgress](qsizetype index, int latency) {
        if (onProgress)
            onProgress(nodes.at(index), latency);
    };
    QCoro::Task<void> probe = probeAll(nodes, std::move(apply));
    co_await std::move(probe);
}

QCoro::Task<void> LatencyTest::probeAll(const QList<ServerNode>& nodes, std::function<void(qsizetype, int)> apply)
{
    const int n = int(nodes.size());
    say(QStringLiteral("Starting batch test for %1 nodes via Rust core").arg(n));

    const QList<QList<int>> chunks = chunksFor(n);
    int maxChunk = 0;
    for (const auto& c : chunks)
        maxChunk = std::max(maxChunk, int(c.size()));
    const QString libraryPath = core().libraryPath().value_or(QString::fromLatin1(OzmCore::kLibraryFileName));
    const uint32_t probeTimeout = uint32_t(Timing::scaledMs(kProbeTimeoutMs));
    const auto deadline = batchDeadline(maxChunk);

    auto channel = std::make_shared<LatencyChannel>();
    QTimer wake;
    wake.setSingleShot(true);
    int started = 0;
    int finished = 0;
    bool done = false;

    // Closes the channel whatever way the batch ends; workers still running are left to finish on
    // their own and nothing they send reaches the nodes.
    struct Closer {
        std::shared_ptr<LatencyChannel> channel;
        ~Closer()
        {
            channel->open.store(false);
            channel->deliver = nullptr;
        }
    } closer{channel};

    channel->deliver = [&](const LatencyMessage& m) {
        if (m.done) {
            if (++finished == started) {
                done = true;
                wake.start(0);
            }
            return;
        }
        if (m.index < 0 || m.index >= nodes.size())
            return;
        const ServerNode& node = nodes.at(m.index);
        std::optional<LatencyProbeResult> result;
        if (m.result) {
            try {
                result = LatencyProbeResult::fromJson(*m.result);
            } catch (...) {
                result.reset();
            }
        }
        const int latency = result ? int(std::min<qint64>(result->returnedMs, std::numeric_limits<int>::max())) : -1;
        say(QStringLiteral("[%1/%2] %3: %4").arg(m.index + 1).arg(n).arg(node.name,
            latency < 0 ? QStringLiteral("failed") : QStringLiteral("%1ms").arg(latency)));
        apply(m.index, latency);
    };

    channel->slice = m_applySlice;
    for (const QList<int>& chunk : chunks) {
        if (chunk.isEmpty())
            continue;
        workerCount().fetch_add(1);
        std::thread(workerRoutine, channel, libraryPath, nodes, chunk, m_entryBuilder, probeTimeout).detach();
        ++started;
    }

    wake.start(int(deadline.count()));
    auto wakeAwaitable = qCoro(wake);
    co_await wakeAwaitable.waitForTimeout();
    if (!done) {
        say(QStringLiteral("Batch timed out after %1s (concurrency=%2, maxChunk=%3), killing workers")
                .arg(deadline.count() / 1000).arg(started).arg(maxChunk));
    }
    channel->open.store(false);
    channel->deliver = nullptr;
    say(QStringLiteral("Batch test completed. Tested %1 nodes").arg(n));
}
