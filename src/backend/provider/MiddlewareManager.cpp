/*
 * Keeps the middleware nodes in memory, measures them and picks the one to use. initialize() loads
 * the stored list, adds the primary built-in URL and queues a first sweep on the event loop; after
 * that sweep two timers repeat checkAll and fetchAddresses. A sweep starts one detached check per
 * node, waits for enough of them, then selects and saves. The coroutines share the node list, the
 * selection and the counters without locks and interleave at their awaits, so code after an await
 * must expect changed state and, in detached work, a destroyed manager.
 */
#include "backend/provider/MiddlewareManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QElapsedTimer>
#include <QUrl>

#include <QCoroSignal>

#include "backend/http/RhttpClient.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/PanelApi.h"
#include "foundation/BoundedWait.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "MiddlewareManager";
constexpr const char* kStoreKey = "middleware_nodes";
constexpr int kRequestGraceMs = 250;

void log(const QString& message) { Log::info(kTag, message); }

// Counters of one health sweep, shared by its checks (which may outlive the sweep's wait).
struct Sweep {
    int total = 0;
    int completed = 0;
    int healthy = 0;
    // Set once, by the check that ends the sweep's wait; later checks then skip that branch.
    bool released = false;
    // True when the wait ended with checks still running, which makes the last of them store the
    // list again.
    bool lateSave = false;
    AwaitLatch ready;
};

}  // namespace

MiddlewareManager::MiddlewareManager() : MiddlewareManager(nullptr, nullptr) {}

// The default address source looks PanelApi up only when addresses are fetched, so constructing
// the manager does not touch it.
MiddlewareManager::MiddlewareManager(SecureStorage* storage, RhttpClient* http)
    : m_storage(storage), m_http(http), m_addressSource([](Json params) { return PanelApi::instance().middlewareAddresses(std::move(params)); })
{
}

MiddlewareManager::~MiddlewareManager() = default;

MiddlewareManager& MiddlewareManager::instance() { return ServiceSlot<MiddlewareManager>::get(); }

SecureStorage& MiddlewareManager::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }

RhttpClient& MiddlewareManager::http() { return m_http ? *m_http : RhttpClient::instance(); }

QCoro::Task<void> MiddlewareManager::initialize()
{
    if (m_isInitialized)
        co_return;
    if (m_initializing) {
        // A second caller (the transport before its first request) needs the list the first one is loading.
        if (!m_initDone.isSet())
            co_await qCoro(&m_initDone, &AwaitLatch::fired);
        co_return;
    }
    // Set before the first await, so a call arriving while the store opens waits for this run and
    // does not load the list a second time.
    m_initializing = true;
    try {
        co_await storage().ensureInitialized();
    } catch (const std::exception& e) {
        log("Secure storage not ready: " + errorText(e));
    }
    // Runs even when the store reported an error: loadNodes catches its own failures, and the list
    // still gets the primary URL below.
    co_await loadNodes();
    // Must follow the load. If the primary URL were added first, loadNodes would skip its stored
    // entry as a duplicate and lose the measured latency and failure count.
    addNode(primaryApiBaseUrl());
    m_isInitialized = true;
    m_initializing = false;
    log(QStringLiteral("MiddlewareManager initialized with %1 nodes (network checks deferred)").arg(m_nodes.size()));
    // Fired after both flags are final, so a resumed caller sees the finished state.
    m_initDone.set();
    // The first sweep runs after the caller has continued: start-up never waits for the network.
    m_startPending = true;
    // m_startPending is already set, so settle() also waits for a sweep that is queued but not yet
    // started. With this object as context, the queued call is dropped if the manager is destroyed
    // first.
    QTimer::singleShot(0, this, [this] { DetachedTasks::start(deferredNetworkStart(), kTag); });
}

QCoro::Task<void> MiddlewareManager::deferredNetworkStart()
{
    const QPointer<MiddlewareManager> self(this);
    try {
        co_await checkAll();
    } catch (const std::exception& e) {
        log("Deferred network init failed (non-fatal): " + errorText(e));
    }
    // The manager can be destroyed while the sweep is awaited; no member may be touched after
    // that.
    if (!self)
        co_return;
    startTimers();
    m_startPending = false;
    // The last check may have finished while m_startPending still held the waiters back, so they
    // have to be woken from here.
    notifyIfSettled();
}

void MiddlewareManager::notifyIfSettled()
{
    if (m_inFlight > 0 || m_startPending)
        return;
    // Each waiter has its own one-shot latch: a latch fires once, however often the checks settle.
    const auto waiters = std::exchange(m_settleWaiters, {});
    // The member list was emptied beforehand, so code resumed by set() can call settle() again and
    // append a new latch without disturbing this loop.
    for (const auto& latch : waiters)
        latch->set();
}

void MiddlewareManager::startTimers()
{
    // Deleting a timer also removes its connection, so a repeated call leaves one timer of each
    // kind. On the first call both pointers are null and the deletes do nothing.
    delete m_healthTimer.data();
    delete m_addressTimer.data();
    m_healthTimer = new QTimer(this);
    m_healthTimer->setInterval(Timing::scaled(std::chrono::milliseconds(kHealthSweepIntervalMs)));
    connect(m_healthTimer, &QTimer::timeout, this, [this] { DetachedTasks::start(checkAll(), kTag); });
    m_healthTimer->start();
    m_addressTimer = new QTimer(this);
    m_addressTimer->setInterval(Timing::scaled(std::chrono::milliseconds(kAddressRefreshIntervalMs)));
    connect(m_addressTimer, &QTimer::timeout, this, [this] { DetachedTasks::start(fetchAddresses(), kTag); });
    m_addressTimer->start();
}

QString MiddlewareManager::currentUrl() const { return m_selected ? m_selected->url : primaryApiBaseUrl(); }

QStringList MiddlewareManager::healthyNodeUrls() const
{
    QStringList urls;
    for (const auto& node : m_nodes)
        if (node->isHealthy)
            urls << node->url;
    return urls;
}

QStringList MiddlewareManager::unhealthyNodeUrls() const
{
    QStringList urls;
    for (const auto& node : m_nodes)
        if (!node->isHealthy)
            urls << node->url;
    return urls;
}

QStringList MiddlewareManager::candidateUrls(const QStringList& first) const
{
    QStringList list;
    const auto add = [&list](const QStringList& urls) {
        for (const QString& url : urls) {
            const QString trimmed = url.trimmed();
            if (!trimmed.isEmpty() && !list.contains(trimmed))
                list.append(trimmed);
        }
    };
    // The first occurrence fixes the position. With first = [B], healthy nodes [A, B], unhealthy
    // [C] and built-in [A], the result is B, A, C.
    add(first);
    add(healthyNodeUrls());
    add(unhealthyNodeUrls());
    add(builtInApiBaseUrls());
    return list;
}

QString MiddlewareManager::normalizeUrl(const QString& url)
{
    QString out = url.trimmed();
    // Removes every trailing slash, so spellings that differ only there become one node. Text made
    // of slashes alone ends up empty, which addNode ignores.
    while (out.endsWith('/'))
        out.chop(1);
    return out;
}

bool MiddlewareManager::isAcceptableBackendAddress(const QString& normalizedUrl)
{
    // The key exchange trusts whatever answers at a candidate over TLS, so a backend-supplied address
    // without TLS would hand the master key to anyone on the path.
    const QUrl url(normalizedUrl, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
           && normalizedUrl.startsWith(QLatin1String("https://"));
}

MiddlewareNodePtr MiddlewareManager::find(const QString& url) const
{
    for (const auto& node : m_nodes)
        if (node->url == url)
            return node;
    return nullptr;
}

void MiddlewareManager::appendNode(const QString& normalizedUrl, bool counted)
{
    // A new node starts healthy with latency -1: it is offered among the healthy candidates at
    // once, but selectFastest cannot rank it until a check has measured it.
    auto node = std::make_shared<MiddlewareNode>();
    node->url = normalizedUrl;
    m_nodes.append(node);
    if (counted) {
        log("Added middleware node: " + normalizedUrl);
        // Nodes restored by loadNodes are appended directly and do not move this counter.
        ++m_changeCounter;
        Q_EMIT changeCounterChanged(m_changeCounter);
    }
}

void MiddlewareManager::addNode(const QString& url)
{
    const QString normalized = normalizeUrl(url);
    if (normalized.isEmpty() || find(normalized))
        return;
    appendNode(normalized, true);
}

void MiddlewareManager::markNodeSuccess(const QString& url)
{
    // The latency stays as it is. A node that lost its latency through repeated failures becomes
    // healthy here with -1, and is ranked again only after a health check has measured it.
    if (auto node = find(url)) {
        node->failCount = 0;
        node->isHealthy = true;
    }
}

void MiddlewareManager::markNodeFailure(const QString& url)
{
    MiddlewareNodePtr node = find(url);
    if (!node) {
        // A candidate outside the list (a built-in fallback): the failure is recorded on a throwaway node.
        MiddlewareNode temporary;
        temporary.url = url;
        temporary.recordFailure();
        return;
    }
    node->recordFailure();
    // Chooses again on each failure of the selected node. After the first or second failure in a
    // row it is still healthy with its old latency and may win again; the third takes it out of
    // the ranking.
    if (m_selected && m_selected->url == url)
        selectFastest();
}

void MiddlewareManager::selectFastest()
{
    QList<MiddlewareNodePtr> candidates;
    for (const auto& node : m_nodes)
        if (node->isHealthy && node->latency > 0)
            candidates << node;
    if (!candidates.isEmpty()) {
        // The stable sort lets list order decide ties: latencies 120, 80, 80 select the second
        // node, not the third.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const MiddlewareNodePtr& a, const MiddlewareNodePtr& b) { return a->latency < b->latency; });
        m_selected = candidates.first();
        log(QStringLiteral("Selected fastest node: %1 (%2ms)").arg(m_selected->url).arg(m_selected->latency));
        return;
    }
    // Falls back to the first node even if it is unhealthy. With an empty list the selection is
    // null and currentUrl() answers with the primary built-in URL.
    m_selected = m_nodes.isEmpty() ? nullptr : m_nodes.first();
    log("No healthy nodes, using default: " + (m_selected ? m_selected->url : QStringLiteral("null")));
}

// The node is taken by value so that it stays alive across the await. After the await only the
// node and locals are used, because the manager may be gone by then.
QCoro::Task<void> MiddlewareManager::checkNode(MiddlewareNodePtr node)
{
    QElapsedTimer watch;
    watch.start();
    try {
        const HttpHeaders headers{{QStringLiteral("X-Airport-ID"), AirportService::instance().currentAirportId()}};
        const QString target = node->url + QStringLiteral("/api/v2/health");
        const int limitMs = m_healthTimeoutMs;
        // The request's own limit is a little longer, so the check's limit decides and names the failure.
        auto response = co_await bounded::awaitWithin(
            http().request(QStringLiteral("GET"), target, headers, std::nullopt, limitMs + kRequestGraceMs),
            Timing::scaled(std::chrono::milliseconds(limitMs)));
        // No response means the limit passed first; throwing leads to the handler below, which
        // records the failure.
        if (!response)
            throw GeneralError(QStringLiteral("Health check timeout"));
        if (response->statusCode == 200) {
            node->latency = watch.elapsed();
            node->isHealthy = true;
            node->failCount = 0;
            node->lastCheck = Clock::now();
            log(QStringLiteral("Node %1 latency: %2ms").arg(node->url).arg(node->latency));
        } else {
            node->recordFailure();
        }
    } catch (const CancelledError&) {
        // Cut short by the quit: says nothing about the node.
        log(QStringLiteral("Node %1 check cancelled").arg(node->url));
    } catch (const std::exception& e) {
        node->recordFailure();
        log(QStringLiteral("Node %1 check failed: %2").arg(node->url, errorText(e)));
    }
}

QCoro::Task<void> MiddlewareManager::checkAll()
{
    if (m_nodes.isEmpty())
        co_return;
    // Works on a copy: nodes added during the sweep wait for the next one, and the total keeps
    // matching the number of checks started.
    const QList<MiddlewareNodePtr> nodes = m_nodes;
    log(QStringLiteral("Checking latencies for %1 nodes...").arg(nodes.size()));
    QElapsedTimer watch;
    watch.start();

    const QPointer<MiddlewareManager> self(this);
    auto sweep = std::make_shared<Sweep>();
    sweep->total = int(nodes.size());
    // Each check may outlive the sweep's wait and the manager itself: after every await it looks first.
    auto runOne = [](QPointer<MiddlewareManager> self, MiddlewareNodePtr node, std::shared_ptr<Sweep> sweep) -> QCoro::Task<void> {
        // The check gets all it needs as parameters, which are copied into its coroutine frame;
        // the lambda object itself is gone once checkAll returns. The count goes up before the
        // first await, so settle() sees the check from its start.
        ++self->m_inFlight;
        co_await self->checkNode(node);
        // The sweep is counted even with the manager gone, so the sweep's own wait ends too.
        ++sweep->completed;
        if (node->isHealthy && node->latency > 0)
            ++sweep->healthy;
        // With five nodes whose checks end healthy, failed, healthy, the third one releases the
        // sweep with 3 of 5 completed and sets lateSave; the fifth then saves again, without a new
        // selection. If all five fail, the fifth releases the sweep, lateSave stays false and
        // checkAll's own save is enough.
        if (!sweep->released && (sweep->healthy >= kEarlySelectHealthy || sweep->completed == sweep->total)) {
            sweep->released = true;
            sweep->lateSave = sweep->completed < sweep->total;
            sweep->ready.set();
        } else if (self && sweep->lateSave && sweep->completed == sweep->total) {
            co_await self->saveNodes();
        }
        // Looked at again because the late save above is another await during which the manager
        // can go away.
        if (!self)
            co_return;
        // Lowered only after the late save, so settle() covers that write as well.
        --self->m_inFlight;
        self->notifyIfSettled();
    };
    for (const auto& node : nodes)
        DetachedTasks::start(runOne(self, node, sweep), kTag);

    // If the checks ended without suspending, the latch has already fired, and waiting for its
    // signal would never resume.
    if (!sweep->ready.isSet())
        co_await qCoro(&sweep->ready, &AwaitLatch::fired);
    if (!self)
        co_return;
    selectFastest();
    if (sweep->lateSave) {
        log(QStringLiteral("Early-select after %1ms (%2/%3 healthy reported; %4 still in flight, will update cache when done)")
                .arg(watch.elapsed())
                .arg(sweep->healthy)
                .arg(sweep->total)
                .arg(sweep->total - sweep->completed));
    }
    co_await saveNodes();
}

QCoro::Task<void> MiddlewareManager::fetchAddresses()
{
    try {
        if (!m_addressSource)
            throw StateError(QStringLiteral("no middleware address source"));
        Json params = Json::object();
        params["airport_id"] = AirportService::instance().currentAirportId().toStdString();
        const QPointer<MiddlewareManager> self(this);
        const Json reply = co_await m_addressSource(params);
        // The reply may arrive after the manager's end, and addNode and saveNodes both need its
        // members.
        if (!self)
            co_return;
        if (reply.is_object() && reply.contains("addresses") && reply["addresses"].is_array()) {
            for (const Json& element : reply["addresses"]) {
                // A non-text entry ends the loop and skips the save below; addresses accepted
                // before it are already in the list.
                if (!element.is_string())
                    throw FormatError(QStringLiteral("middleware address is not text"));
                const QString url = normalizeUrl(QString::fromStdString(element.get<std::string>()));
                // Also turns down blank entries, which normalise to empty text.
                if (!isAcceptableBackendAddress(url)) {
                    log("Ignored middleware address without https: " + url);
                    continue;
                }
                addNode(url);
            }
        }
        co_await saveNodes();
        log(QStringLiteral("Updated addresses from middleware (v2)"));
    } catch (const std::exception& e) {
        log("Failed to fetch addresses from middleware: " + errorText(e));
    }
}

QCoro::Task<void> MiddlewareManager::loadNodes()
{
    try {
        const std::optional<QString> text = co_await storage().read(QString::fromLatin1(kStoreKey));
        if (text && !text->isEmpty()) {
            const std::optional<Json> list = json::parse(*text);
            if (!list || !list->is_array())
                throw FormatError(QStringLiteral("stored middleware list is not a JSON array"));
            const QStringList builtIn = builtInApiBaseUrls();
            for (const Json& element : *list) {
                // A malformed entry throws and ends the load, while the nodes appended before it
                // stay.
                MiddlewareNode node = MiddlewareNode::fromJson(element);
                // For duplicate URLs the first stored entry wins.
                if (find(node.url))
                    continue;
                // Lists written by earlier versions may hold plain-http addresses the backend handed over.
                if (!isAcceptableBackendAddress(node.url) && !builtIn.contains(node.url)) {
                    log("Dropped cached middleware node without https: " + node.url);
                    continue;
                }
                m_nodes.append(std::make_shared<MiddlewareNode>(std::move(node)));
            }
            log(QStringLiteral("Loaded %1 cached middleware nodes").arg(m_nodes.size()));
        }
    } catch (const std::exception& e) {
        log("Failed to load cached nodes: " + errorText(e));
    }
}

QCoro::Task<void> MiddlewareManager::saveNodes()
{
    try {
        // The text is complete before the write is awaited, so changes made to the nodes meanwhile
        // wait for the next save.
        Json list = Json::array();
        for (const auto& node : m_nodes)
            list.push_back(node->toJson());
        co_await storage().write(QString::fromLatin1(kStoreKey), json::toText(list));
    } catch (const std::exception& e) {
        log("Failed to save cached nodes: " + errorText(e));
    }
}

QCoro::Task<void> MiddlewareManager::settle()
{
    // Checked again after each wake-up, since new checks may have started by the time this
    // coroutine resumes.
    while (m_inFlight > 0 || m_startPending) {
        // Shared by this frame and the waiter list, so the latch outlives its own signal whichever
        // lets go first.
        auto latch = std::make_shared<AwaitLatch>();
        m_settleWaiters.append(latch);
        co_await qCoro(latch.get(), &AwaitLatch::fired);
    }
}
