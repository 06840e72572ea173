/*
 * Keeps the list of API domains, measures which of them answer, and holds on to one chosen
 * "sticky" domain. Initialization merges the stored nodes with the given domains, probes them all
 * at once, chooses, saves and starts a timer that repeats the probing, choosing and saving. Nodes
 * are shared pointers, so the list, the sticky choice and running probes see the same object, and
 * a probe can finish on a node that has left the list. Storage failures are logged and do not stop
 * the sequence.
 */
#include "backend/provider/ApiDomainManager.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <QElapsedTimer>

#include <QCoroSignal>

#include "backend/http/RhttpClient.h"
#include "foundation/AwaitLatch.h"
#include "foundation/BoundedWait.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "ApiDomainManager";
constexpr const char* kNodesKey = "api_domain_nodes";
constexpr const char* kStickyKey = "api_domain_sticky";

void log(const QString& message) { Log::info(kTag, message); }

}  // namespace

ApiDomainManager::ApiDomainManager() = default;

// The pointers are not owned; a null one makes the accessors below use the singleton.
ApiDomainManager::ApiDomainManager(SecureStorage* storage, RhttpClient* http) : m_storage(storage), m_http(http) {}

ApiDomainManager::~ApiDomainManager() = default;

ApiDomainManager& ApiDomainManager::instance() { return ServiceSlot<ApiDomainManager>::get(); }

SecureStorage& ApiDomainManager::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }

RhttpClient& ApiDomainManager::http() { return m_http ? *m_http : RhttpClient::instance(); }

QString ApiDomainManager::normalizeDomain(const QString& domain)
{
    QString out = domain.trimmed();
    if (!out.startsWith(QLatin1String("http://")) && !out.startsWith(QLatin1String("https://")))
        out.prepend(QLatin1String("https://"));
    while (out.endsWith('/'))
        out.chop(1);
    return out;
}

// A domain already listed after normalization keeps its node and its measurements. The counter
// moves, and its signal fires, only when a node is really added.
void ApiDomainManager::addDomain(const QString& domain)
{
    const QString normalized = normalizeDomain(domain);
    for (const auto& node : m_nodes)
        if (node->domain == normalized)
            return;
    auto node = std::make_shared<ApiDomainNode>();
    node->domain = normalized;
    m_nodes.append(node);
    ++m_changeCounter;
    Q_EMIT changeCounterChanged(m_changeCounter);
}

// Normalizes the given names first, because the nodes hold normalized ones. The remaining nodes
// keep their order and their measurements.
void ApiDomainManager::retainOnly(const QStringList& domains)
{
    std::set<QString> wanted;
    for (const QString& d : domains)
        wanted.insert(normalizeDomain(d));
    m_nodes.removeIf([&](const ApiDomainNodePtr& node) { return !wanted.count(node->domain); });
}

// The order of steps matters. With A and B stored and B and C given, loading yields A and B,
// adding yields A, B and C, and retaining leaves B and C, with B keeping its stored data. An empty
// list changes nothing, so nodes from an earlier call stay.
QCoro::Task<void> ApiDomainManager::initialize(QStringList domains)
{
    if (domains.isEmpty()) {
        log(QStringLiteral("No API domains provided, skipping initialization"));
        co_return;
    }
    co_await loadState();
    for (const QString& domain : domains)
        addDomain(domain);
    retainOnly(domains);
    // Runs after retainOnly, so a stored choice that the provider no longer lists finds no node
    // and is not restored.
    co_await restoreSticky();
    co_await probeAll();
    chooseSticky();
    co_await saveState();
    startPeriodicProbe();
    log(QStringLiteral("Initialized with %1 domains, sticky: %2")
            .arg(m_nodes.size())
            .arg(m_sticky ? m_sticky->domain : QStringLiteral("null")));
}

void ApiDomainManager::startPeriodicProbe()
{
    // Without this a second initialize would leave two timers running. Deleting a null pointer is
    // harmless on the first call.
    delete m_periodicTimer.data();
    m_periodicTimer = new QTimer(this);
    m_periodicTimer->setInterval(Timing::scaled(std::chrono::milliseconds(kProbeIntervalMs)));
    connect(m_periodicTimer, &QTimer::timeout, this, [this] {
        // The pointer is a parameter and not a capture: parameters are copied into the coroutine's
        // frame, while captures would die with the lambda object before the coroutine resumes.
        auto pass = [](QPointer<ApiDomainManager> self) -> QCoro::Task<void> {
            co_await self->probeAll();
            // The manager may have been destroyed during the probes, so it is checked before its
            // members are used again.
            if (!self)
                co_return;
            self->chooseSticky();
            co_await self->saveState();
        };
        DetachedTasks::start(pass(this), "ApiDomainManager");
    });
    m_periodicTimer->start();
}

// Changes the list without probing or choosing; new nodes get their first measurement from a later
// probe pass. An empty list is ignored and does not clear the nodes.
QCoro::Task<void> ApiDomainManager::updateDomains(QStringList domains)
{
    if (domains.isEmpty())
        co_return;
    for (const QString& domain : domains)
        addDomain(domain);
    retainOnly(domains);
    co_await saveState();
    log(QStringLiteral("Updated domains: %1 total").arg(m_nodes.size()));
}

QCoro::Task<void> ApiDomainManager::loadState()
{
    try {
        const std::optional<QString> text = co_await storage().read(QString::fromLatin1(kNodesKey));
        if (text && !text->isEmpty()) {
            const std::optional<Json> list = json::parse(*text);
            // The exception is caught below, so an unreadable list is logged and initialization
            // goes on with the given domains alone.
            if (!list || !list->is_array())
                throw FormatError(QStringLiteral("stored API domain list is not a JSON array"));
            for (const Json& element : *list) {
                ApiDomainNode node = ApiDomainNode::fromJson(element);
                // A node already in memory wins over its stored copy, so a repeated initialize
                // does not overwrite newer measurements.
                const bool known = std::any_of(m_nodes.begin(), m_nodes.end(),
                                               [&](const ApiDomainNodePtr& n) { return n->domain == node.domain; });
                if (!known)
                    m_nodes.append(std::make_shared<ApiDomainNode>(std::move(node)));
            }
            log(QStringLiteral("Loaded %1 cached API domain nodes").arg(m_nodes.size()));
        }
    } catch (const std::exception& e) {
        log("Failed to load cached nodes: " + errorText(e));
    }
}

// Points m_sticky at the node in the list and not at a copy, so the probes that follow update the
// health chooseSticky looks at.
QCoro::Task<void> ApiDomainManager::restoreSticky()
{
    try {
        const std::optional<QString> text = co_await storage().read(QString::fromLatin1(kStickyKey));
        if (text && !text->isEmpty()) {
            for (const auto& node : m_nodes) {
                if (node->domain == *text) {
                    m_sticky = node;
                    log("Restored sticky domain: " + *text);
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        log("Failed to restore sticky domain: " + errorText(e));
    }
}

QCoro::Task<void> ApiDomainManager::probeAll()
{
    if (m_nodes.isEmpty())
        co_return;
    // A copy, because the list may change while the probes run. Its size then matches the count
    // the pass waits for.
    const QList<ApiDomainNodePtr> nodes = m_nodes;
    log(QStringLiteral("Testing %1 API domains...").arg(nodes.size()));
    struct Pass {
        int remaining = 0;
        AwaitLatch done;
    };
    auto pass = std::make_shared<Pass>();
    // Set in full before the first probe starts. Counting up inside the loop could let a probe
    // that ends at once bring the count to 0 too early.
    pass->remaining = int(nodes.size());
    // A probe touches only its node and the pass after its wait, so it may outlive the manager.
    auto runOne = [](ApiDomainManager* self, ApiDomainNodePtr node, std::shared_ptr<Pass> pass) -> QCoro::Task<void> {
        // probe turns its failures into node state instead of throwing, so the countdown goes on
        // after a dead domain: with three nodes it runs 3, 2, 1, 0.
        co_await self->probe(node);
        if (--pass->remaining == 0)
            pass->done.set();
    };
    for (const auto& node : nodes)
        DetachedTasks::start(runOne(this, node, pass), "ApiDomainManager");
    // All probes may have finished inside the loop. The signal has then already fired, and waiting
    // for it would not end.
    if (!pass->done.isSet())
        co_await qCoro(&pass->done, &AwaitLatch::fired);
}

QCoro::Task<void> ApiDomainManager::probe(ApiDomainNodePtr node)
{
    QElapsedTimer watch;
    watch.start();
    QString reason;
    bool cancelled = false;
    try {
        const HttpHeaders headers{{QStringLiteral("Accept"), QStringLiteral("text/html,application/json")}};
        // Copied into a local because the timeout text below is built after the wait, when the
        // manager may no longer exist.
        const int limitMs = m_probeTimeoutMs;
        auto response = co_await bounded::awaitWithin(
            http().request(QStringLiteral("GET"), node->domain + QStringLiteral("/"), headers, std::nullopt, limitMs),
            Timing::scaled(std::chrono::milliseconds(limitMs)));
        // Any status below 500 counts as reachable: a 404 after 120 ms gives a healthy node with
        // latency 120, while a 502 or no answer marks it as failed.
        if (!response) {
            reason = QStringLiteral("TimeoutException: no answer within %1 ms").arg(Timing::scaledMs(limitMs));
        } else if (response->statusCode >= 500) {
            reason = QStringLiteral("HTTP %1").arg(response->statusCode);
        } else {
            node->latency = watch.elapsed();
            node->isHealthy = true;
            node->failCount = 0;
            node->lastCheck = Clock::now();
            log(QStringLiteral("  %1 -> %2ms (OK)").arg(node->domain).arg(node->latency));
            co_return;
        }
    } catch (const CancelledError&) {
        cancelled = true;
    } catch (const std::exception& e) {
        reason = errorText(e);
    }
    // Returns before the failure values are written, so the node keeps the result of its previous
    // probe.
    if (cancelled) {
        // Cut short by the quit: says nothing about the domain.
        log(QStringLiteral("  %1 -> cancelled").arg(node->domain));
        co_return;
    }
    // One failed probe is enough: a domain is either reachable now or not worth choosing.
    node->failCount = 3;
    node->isHealthy = false;
    // Together with the health flag this keeps the node out of chooseSticky, which takes only
    // latencies above 0.
    node->latency = -1;
    node->lastCheck = Clock::now();
    log(QStringLiteral("  %1 -> FAIL (%2)").arg(node->domain, reason));
}

// A healthy sticky domain stays even if another is faster: at 300 ms it is kept against one at 40
// ms. A new choice is made once it has failed a probe or when none is set.
void ApiDomainManager::chooseSticky()
{
    if (m_sticky && m_sticky->isHealthy && m_sticky->latency > 0) {
        log(QStringLiteral("Keeping sticky domain: %1 (%2ms)").arg(m_sticky->domain).arg(m_sticky->latency));
        return;
    }
    QList<ApiDomainNodePtr> healthy;
    for (const auto& node : m_nodes)
        if (node->isHealthy && node->latency > 0)
            healthy << node;
    if (!healthy.isEmpty()) {
        // The stable sort keeps list order among equals: for 80, 40 and 40 ms the first of the two
        // 40 ms nodes is chosen.
        std::stable_sort(healthy.begin(), healthy.end(),
                         [](const ApiDomainNodePtr& a, const ApiDomainNodePtr& b) { return a->latency < b->latency; });
        m_sticky = healthy.first();
        log(QStringLiteral("Selected best domain: %1 (%2ms)").arg(m_sticky->domain).arg(m_sticky->latency));
        return;
    }
    // Gives callers a domain to try even when all probes failed. It is still marked unhealthy, so
    // the next pass looks for a better one.
    if (!m_nodes.isEmpty()) {
        m_sticky = m_nodes.first();
        log("No healthy domains, falling back to first: " + m_sticky->domain);
        return;
    }
    m_sticky = nullptr;
    log(QStringLiteral("No domains available"));
}

QCoro::Task<void> ApiDomainManager::saveState()
{
    try {
        // The list is turned into text before the first wait, so the stored nodes are one
        // consistent snapshot even if the list changes during the write.
        Json list = Json::array();
        for (const auto& node : m_nodes)
            list.push_back(node->toJson());
        co_await storage().write(QString::fromLatin1(kNodesKey), json::toText(list));
        // Without a sticky domain the stored choice is left as it was.
        if (m_sticky)
            co_await storage().write(QString::fromLatin1(kStickyKey), m_sticky->domain);
    } catch (const std::exception& e) {
        log("Failed to save state: " + errorText(e));
    }
}
