#include "subscription/SubscriptionService.h"

#include <QFile>

#include "backend/http/HttpErrors.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/BackendOrigins.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/ApiConfig.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/AppPaths.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/FreedMemory.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"
#include "foundation/SessionScope.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SharedTask.h"
#include "foundation/Worker.h"
#include "subscription/CompactOutbound.h"
#include "subscription/CoreApiException.h"
#include "subscription/KorvalV2CoreApi.h"
#include "subscription/ShareLinks.h"
#include "subscription/SubscriptionCacheKey.h"
#include "subscription/SubscriptionContent.h"
#include "subscription/SubscriptionError.h"

namespace {

using NodeList = QList<ServerNode>;

void subLog(const QString& message) { Log::info("Sub", message); }

std::string_view viewOf(const QByteArray& bytes) { return std::string_view(bytes.constData(), size_t(bytes.size())); }

const qsizetype kRawSchemeLength = QByteArrayView(SubscriptionService::kRawScheme).size();

// The UTF-16 length of the text that UTF-8 stands for (one unit a character, two past the basic plane): what the
// content limit counts. Exact for UTF-8, which every text handed to the reader is.
qsizetype utf16Length(std::string_view utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80;
        units += byte >= 0xF0;
    }
    return units;
}

// A subscription past what the client holds. A reply refused by the transport was never read, so nothing
// is known of its nodes: the size is all it says.
SubscriptionError tooLarge(const QString& what)
{
    return SubscriptionError(SubscriptionError::Reason::tooLarge,
                             QStringLiteral("The subscription is larger than this client accepts (%1)").arg(what));
}

}  // namespace

struct SubscriptionService::InFlight {
    // A fetch of an earlier session is never joined: its answer is that account's nodes.
    SessionShared<SharedTask<NodeList>> fetch;
    QList<std::shared_ptr<SharedTask<void>>> background;
};

SubscriptionService::SubscriptionService() : SubscriptionService(Services{}) {}

SubscriptionService::SubscriptionService(Services services, CookieTarget cookieTarget)
    : m_services(services),
      m_cookieTarget(cookieTarget ? std::move(cookieTarget) : CookieTarget(&BackendOrigins::contains)),
      m_inFlight(std::make_shared<InFlight>())
{
}

SubscriptionService::~SubscriptionService() = default;

SubscriptionService& SubscriptionService::instance() { return ServiceSlot<SubscriptionService>::get(); }

KorvalV2CoreApi& SubscriptionService::coreApi()
{
    if (m_services.coreApi)
        return *m_services.coreApi;
    if (!m_ownCoreApi)
        m_ownCoreApi = KorvalV2CoreApi::create();
    return *m_ownCoreApi;
}
ApiConfig& SubscriptionService::config() { return m_services.config ? *m_services.config : ApiConfig::instance(); }
ApiMemoryCache& SubscriptionService::cache() { return m_services.cache ? *m_services.cache : ApiMemoryCache::instance(); }
PreferencesStore& SubscriptionService::preferences()
{
    return m_services.preferences ? *m_services.preferences : PreferencesStore::instance();
}
SecureStorage& SubscriptionService::storage() { return m_services.storage ? *m_services.storage : SecureStorage::instance(); }
AirportService& SubscriptionService::airport() const
{
    return m_services.airport ? *m_services.airport : AirportService::instance();
}
RhttpClient& SubscriptionService::http() { return m_services.http ? *m_services.http : RhttpClient::instance(); }

QString SubscriptionService::currentAirportId() const
{
    const std::optional<QString> runtime =
        m_services.runtimeAirportId ? m_services.runtimeAirportId() : airport().runtimeAirportId();
    const QString id = runtime.value_or(QString()).trimmed();
    return id.isEmpty() ? ProviderBuildSettings::builtInAirportId() : id;
}

QString SubscriptionService::redactSource(QByteArrayView source)
{
    // A source is a credential: a URL carrying the subscription token in any parameter or path segment,
    // or the node list itself with every password. Nothing of it past the host reaches a log.
    const QByteArrayView raw(kRawScheme);
    if (source.startsWith(raw))
        return QStringLiteral("%1…(%2 bytes)").arg(QLatin1String(raw)).arg(source.size() - raw.size());
    const qsizetype sep = source.indexOf("://");
    if (sep <= 0)
        return QStringLiteral("…(%1 bytes)").arg(source.size());
    const QString scheme = QString::fromUtf8(source.first(sep));
    // The host is read from the first line: a source that is the node list itself is megabytes.
    const qsizetype lineEnd = source.indexOf('\n');
    const QString head = QString::fromUtf8(lineEnd < 0 ? source : source.first(lineEnd));
    const QUrl url(head);
    const QString host = url.isValid() ? url.host() : QString();
    const QString prefix = scheme + "://" + host;
    if (!host.isEmpty() && head.startsWith(prefix, Qt::CaseInsensitive))
        return QStringLiteral("%1…(%2 bytes)").arg(prefix).arg(source.size() - prefix.toUtf8().size());
    return QStringLiteral("%1://…(%2 bytes)").arg(scheme).arg(source.size() - sep - 3);
}

QCoro::Task<std::pair<std::optional<NodeList>, bool>> SubscriptionService::fastLoadNodes()
{
    const std::optional<NodeList> held = cache().nodes<NodeList>();
    if (held && !held->isEmpty()) {
        const bool expired = cache().isNodesStale();
        subLog(QStringLiteral("fast load: returning %1 cached nodes, expired=%2")
                   .arg(held->size())
                   .arg(expired ? "true" : "false"));
        co_return std::make_pair(held, expired);
    }
    subLog("fast load: no cache, fetching from network");
    NodeList fetched = co_await fetchNodes(false);
    co_return std::make_pair(std::optional<NodeList>(std::move(fetched)), false);
}

QCoro::Task<NodeList> SubscriptionService::fetchNodes(bool force)
{
    std::shared_ptr<InFlight> inFlight = m_inFlight;
    std::shared_ptr<SharedTask<NodeList>> running = inFlight->fetch.joinable();
    if (!force && running && !running->isDone()) {
        subLog("coalescing concurrent fetchNodes onto in-flight request");
        // A list shares its nodes: taking it out of the shared result copies no node.
        std::shared_ptr<const NodeList> shared = co_await running->wait();
        NodeList nodes = *shared;
        co_return nodes;
    }
    std::shared_ptr<SharedTask<NodeList>> mine = SharedTask<NodeList>::start(downloadAndParse(force));
    inFlight->fetch.set(mine);
    NodeList result;
    try {
        std::shared_ptr<const NodeList> shared = co_await mine->wait();
        result = *shared;
    } catch (...) {
        inFlight->fetch.release(mine);
        throw;
    }
    inFlight->fetch.release(mine);
    co_return result;
}

QCoro::Task<std::optional<NodeList>> SubscriptionService::cachedOrNone()
{
    std::optional<NodeList> cached = co_await getCachedNodes(true);
    if (cached && !cached->isEmpty())
        co_return cached;
    co_return std::nullopt;
}

QCoro::Task<NodeList> SubscriptionService::downloadAndParse(bool force)
{
    const qint64 now = Clock::nowMs();
    if (m_backoff.isActive(now)) {
        std::optional<NodeList> cached = co_await cachedOrNone();
        if (!cached)
            throw SubscriptionError(SubscriptionError::Reason::unavailable,
                                    QStringLiteral("Subscription temporarily unavailable; retry in %1s")
                                        .arg(m_backoff.remainingSecondsAtLeastOne(now)));
        subLog(QStringLiteral("in backoff window (%1s remaining); serving cached nodes instead of network call")
                   .arg(m_backoff.remainingSeconds(now)));
        co_return *cached;
    }
    const SessionScope::Ticket session = cache().ticket();
    QString failure;
    SubscriptionError::Reason reason = SubscriptionError::Reason::unavailable;
    std::exception_ptr cause;
    try {
        NodeList nodes = co_await downloadAndParseSteps(force);
        co_return nodes;
    } catch (const std::exception& e) {
        failure = errorText(e);
        reason = SubscriptionError::reasonOf(e);
        cause = std::current_exception();
    }
    // A fetch of a session that has ended is served nothing: what the cache holds now is the next one's.
    if (!cache().holds(session))
        throw GeneralError("Failed to fetch nodes: " + failure);
    std::optional<NodeList> cached = co_await cachedOrNone();
    if (cached)
        co_return *cached;
    throw SubscriptionError(reason, "Failed to fetch nodes: " + failure, cause);
}

namespace {
void dropIfCleared(quint64 before, quint64 now)
{
    if (before != now)
        throw GeneralError(QStringLiteral("subscription reply arrived after the cache was cleared; dropped"));
}

// What a fetch of a session that has ended meanwhile read or received belongs to that account.
void dropIfEnded(const ApiMemoryCache& cache, SessionScope::Ticket session)
{
    if (!cache.holds(session))
        throw GeneralError(QStringLiteral("subscription reply arrived after the session ended; dropped"));
}
}  // namespace

QCoro::Task<NodeList> SubscriptionService::downloadAndParseSteps(bool force)
{
    const std::optional<QString> versionBefore = m_subscriptionVersion;
    const SessionScope::Ticket session = cache().ticket();
    if (!force) {
        std::optional<NodeList> fresh = co_await getCachedNodes(false);
        if (fresh && !fresh->isEmpty())
            co_return *fresh;
    }
    const QByteArray source = co_await resolveSubscriptionSource();
    dropIfEnded(cache(), session);
    // Taken after the source: its own airport check may have cleared the cache on purpose.
    const quint64 generation = m_generation;
    const bool raw = source.startsWith(kRawScheme);
    if (raw || shareLinks::isShareLinkContent(viewOf(source))) {
        // The text after the raw scheme is read where it lies, in the source the cache holds: no copy is made.
        // Named before the await: g++ 12 mishandles a conditional expression inside one.
        const qsizetype from = raw ? kRawSchemeLength : 0;
        subscriptionContent::ContentReading reading = co_await readContent(source, from);
        dropIfCleared(generation, m_generation);
        dropIfEnded(cache(), session);
        m_outcome = reading.outcome();
        NodeList nodes = std::move(reading.nodes);
        m_backoff.reset();
        if (!nodes.isEmpty()) {
            // A text after the raw scheme is already held, whole, as the remembered source, and read again
            // from there once the nodes expire: a body of its own would be a second copy of the subscription.
            // A source that is the node list itself is the body, shared.
            if (!raw)
                cache().setSubscriptionBody(session, source, std::nullopt, std::nullopt);
            cache().setNodes(session, nodes);
            m_lastAirportId = currentAirportId();
        }
        co_return nodes;
    }

    const QString url = QString::fromUtf8(source);
    const QString key = SubscriptionCacheKey::of(url, currentAirportId());
    const std::optional<QString> sentEtag = cache().etagForKey(key);
    SubscriptionDownloadResult result = co_await downloadDirect(url, sentEtag);
    dropIfCleared(generation, m_generation);
    dropIfEnded(cache(), session);
    std::optional<QByteArray> body;
    std::optional<QString> etag;
    std::optional<SubscriptionError::Reason> downloadFailure;
    if (result.rateLimited) {
        m_backoff.step(SubscriptionBackoff::Kind::rateLimited, Clock::nowMs());
        const qint64 now = Clock::nowMs();
        subLog(QStringLiteral("429 received; backoff window started for %1s").arg(m_backoff.remainingSeconds(now)));
        std::optional<NodeList> cached = co_await cachedOrNone();
        if (cached)
            co_return *cached;
        throw GeneralError(QStringLiteral("Rate limited; retry in %1s").arg(m_backoff.remainingSecondsAtLeastOne(now)));
    }
    if (result.notModified) {
        const std::optional<QByteArray> stored = cache().bodyForKey(key);
        if (stored && !stored->isEmpty()) {
            cache().touchBody(key);
            subLog(QStringLiteral("reusing cached subscription via 304 (%1 bytes)").arg(stored->size()));
            body = stored;
            etag = result.etag ? result.etag : sentEtag;
        } else {
            subLog("warn: 304 with empty cache; retrying without If-None-Match");
            SubscriptionDownloadResult again = co_await downloadDirect(url, std::nullopt);
            dropIfCleared(generation, m_generation);
            dropIfEnded(cache(), session);
            if (again.rateLimited) {
                m_backoff.step(SubscriptionBackoff::Kind::rateLimited, Clock::nowMs());
                throw GeneralError(QStringLiteral("Rate limited on retry; retry in %1s")
                                       .arg(m_backoff.remainingSecondsAtLeastOne(Clock::nowMs())));
            }
            body = again.body;
            etag = again.etag;
            downloadFailure = again.failure;
        }
    } else {
        body = result.body;
        etag = result.etag;
        downloadFailure = result.failure;
    }

    if (body && !body->isEmpty()) {
        if (versionBefore && m_subscriptionVersion && *versionBefore != *m_subscriptionVersion) {
            subLog(QString::fromUtf8("subscription version advanced during download (%1 → %2); discarding parsed "
                                     "content to avoid pinning stale to new identity")
                       .arg(*versionBefore, *m_subscriptionVersion));
            m_backoff.reset();
            std::optional<NodeList> cached = co_await cachedOrNone();
            co_return cached.value_or(NodeList());
        }
        subscriptionContent::ContentReading reading = co_await readContent(*body, 0);
        dropIfCleared(generation, m_generation);
        dropIfEnded(cache(), session);
        m_outcome = reading.outcome();
        NodeList nodes = std::move(reading.nodes);
        m_backoff.reset();
        if (!nodes.isEmpty()) {
            cacheInMemory(session, *body, etag, key);
            cache().setNodes(session, nodes);
        }
        co_return nodes;
    }

    m_backoff.step(SubscriptionBackoff::Kind::transient, Clock::nowMs());
    std::optional<NodeList> cached = co_await cachedOrNone();
    if (cached)
        co_return *cached;
    throw SubscriptionError(downloadFailure.value_or(SubscriptionError::Reason::unavailable),
                            QStringLiteral("Failed to download subscription"));
}

QCoro::Task<std::optional<NodeList>> SubscriptionService::getCachedNodes(bool allowExpired)
{
    try {
        const SessionScope::Ticket session = cache().ticket();
        const QString current = currentAirportId();
        if (m_lastAirportId && *m_lastAirportId != current) {
            subLog(QStringLiteral("cached nodes belong to another airport: %1 -> %2, clearing").arg(*m_lastAirportId, current));
            cache().clearSubscriptionBody();
            cache().clearSubscriptionSource();
            cache().clearParsedNodes();
            m_lastAirportId.reset();
            co_return std::nullopt;
        }
        const std::optional<NodeList> nodes = allowExpired ? cache().nodes<NodeList>() : cache().freshNodes<NodeList>();
        if (nodes && !nodes->isEmpty()) {
            subLog(QStringLiteral("using cached nodes from memory: %1 nodes").arg(nodes->size()));
            co_return nodes;
        }
        const std::optional<QByteArray> body = cache().freshBody();
        if (!body || body->isEmpty())
            co_return std::nullopt;
        subLog("parsing nodes from memory cached subscription");
        NodeList parsed = co_await parseNodes(*body);
        // A sign-out during the parse: the nodes (with their credentials) are the old account's.
        if (!cache().holds(session)) {
            subLog("cached subscription parsed after the session ended; dropped");
            co_return std::nullopt;
        }
        if (!parsed.isEmpty())
            cache().setNodes(session, parsed);
        co_return parsed;
    } catch (const std::exception& e) {
        subLog("getCachedNodes error: " + errorText(e));
    }
    co_return std::nullopt;
}

void SubscriptionService::cacheInMemory(SessionScope::Ticket session, const QByteArray& body,
                                        const std::optional<QString>& etag, const QString& key)
{
    m_lastAirportId = currentAirportId();
    cache().setSubscriptionBody(session, body, etag, key);
    subLog(QStringLiteral("subscription cached in memory (%1 bytes, identity=%2%3)")
               .arg(body.size())
               .arg(SubscriptionCacheKey::shortForm(key), etag ? QStringLiteral(", etag=present") : QString()));
}

QCoro::Task<QByteArray> SubscriptionService::resolveSubscriptionSource()
{
    const SessionScope::Ticket session = cache().ticket();
    const QString current = currentAirportId();
    if (m_lastAirportId && *m_lastAirportId != current) {
        subLog(QStringLiteral("airport changed in-memory: %1 -> %2, clearing subscription cache").arg(*m_lastAirportId, current));
        co_await clearCache();
    }
    if (const std::optional<QByteArray> memory = cache().subscriptionSource(); memory && !memory->isEmpty()
        && (!m_lastAirportId || *m_lastAirportId == current)) {
        subLog("using memory cached subscription url");
        m_lastAirportId = current;
        co_return *memory;
    }
    try {
        const auto [stored, storedAirport] = co_await storedSource();
        if (stored && !stored->isEmpty()) {
            // Read on a worker: a sign-out meanwhile has removed it from the store, and it must not come
            // back through the memory cache for the next account.
            dropIfEnded(cache(), session);
            if (storedAirport == current) {
                subLog("using disk cached subscription url");
                cache().setSubscriptionSource(session, *stored);
                m_lastAirportId = current;
                co_return *stored;
            }
            if (!storedAirport.isEmpty()) {
                subLog(QStringLiteral("disk cached subscription url belongs to another airport: %1 -> %2, ignoring")
                           .arg(storedAirport, current));
                co_await removeStoredSource();
            }
        }
    } catch (const std::exception&) {
        // A store that cannot be read is no reason not to ask the backend.
    }
    dropIfEnded(cache(), session);

    const quint64 generation = m_generation;
    const QByteArray source = co_await fetchRawSubscription();
    if (generation != m_generation || !cache().holds(session)) {
        // The answer belongs to the account that signed out meanwhile: it carries that account's node
        // credentials and must reach neither the memory cache nor the encrypted store.
        subLog("subscription reply arrived after the cache was cleared; dropped");
        throw GeneralError(QStringLiteral("subscription reply arrived after the cache was cleared; dropped"));
    }
    subLog("subscription url: " + redactSource(source));
    m_lastAirportId = current;
    cache().setSubscriptionSource(session, source);
    auto persist = [](SubscriptionService* self, SessionScope::Ticket ticket, QByteArray text,
                      QString airportId) -> QCoro::Task<void> {
        try {
            if (!self->cache().holds(ticket))
                co_return;
            co_await self->persistSubscriptionUrl(std::move(text), std::move(airportId));
            // The sign-out's removal may have run while the write was under way: the file must not keep the
            // account that signed out.
            if (!self->cache().holds(ticket))
                co_await self->removeStoredSource();
        } catch (const std::exception&) {
        }
    };
    m_inFlight->background.removeIf([](const auto& t) { return t->isDone(); });
    m_inFlight->background.append(SharedTask<void>::start(persist(this, session, source, current)));
    co_return source;
}

QCoro::Task<QByteArray> SubscriptionService::fetchRawSubscription()
{
    SharedJson reply;
    try {
        reply = co_await coreApi().userSub();
    } catch (const EncryptedHttpException& e) {
        throw CoreApiException(e.message(), e.code());
    } catch (const BodyTooLargeError& e) {
        subLog("user.sub reply refused: " + errorText(e));
        throw tooLarge(QStringLiteral("the reply passed %1 bytes").arg(bodyLimits::kResponseBody));
    }
    // The text is megabytes for a large subscription: its UTF-8 is taken out of the reply (and the reply freed)
    // on a worker. None when the reply is no object or "raw" is there but not a text.
    auto extract = [shared = std::move(reply)]() -> std::optional<QByteArray> {
        const Json& reply = *shared;
        QByteArray source(kRawScheme);
        if (!reply.is_object())
            return std::nullopt;
        {
            const auto it = reply.find("raw");
            if (it != reply.end()) {
                if (!it->is_string())
                    return std::nullopt;
                std::string_view raw = it->get_ref<const std::string&>();
                // The text, as reading it as a text gives it: a leading byte-order mark is no part of it.
                if (raw.starts_with("\xEF\xBB\xBF"))
                    raw.remove_prefix(3);
                source.reserve(source.size() + qsizetype(raw.size()));
                source.append(raw.data(), qsizetype(raw.size()));
            }
        }
        return source;
    };
    std::optional<QByteArray> source = co_await runInWorker(std::move(extract));
    if (!source)
        throw SubscriptionError(SubscriptionError::Reason::wrongType, QStringLiteral("user.sub raw is not a text"));
    co_return std::move(*source);
}

QCoro::Task<std::pair<std::optional<QByteArray>, QString>> SubscriptionService::storedSource()
{
    std::optional<QByteArray> source = co_await storage().readUtf8(kSourceKey);
    if (!source || source->isEmpty()) {
        // Left in the clear by an earlier release.
        const std::optional<QString> clear = preferences().getString(kSourceKey);
        source = clear ? std::optional(clear->toUtf8()) : std::nullopt;
    }
    const QString airportId = preferences().getString(kSourceAirportKey).value_or(QString()).trimmed();
    co_return std::make_pair(source, airportId);
}

QCoro::Task<void> SubscriptionService::persistSubscriptionUrl(QByteArray source, QString airportId)
{
    co_await storage().writeUtf8(kSourceKey, std::move(source));
    // Synced writes, off the interface thread.
    std::optional<Json> airport = Json(airportId.trimmed().toStdString());
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kSourceAirportKey), std::move(airport));
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kSourceKey), std::nullopt);
}

QCoro::Task<void> SubscriptionService::removeStoredSource()
{
    try {
        co_await storage().remove(kSourceKey);
    } catch (const std::exception&) {
    }
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kSourceKey), std::nullopt);
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kSourceAirportKey), std::nullopt);
}

QCoro::Task<std::optional<QString>> SubscriptionService::panelCookie()
{
    co_await config().migrateToSecureStorage();
    std::optional<QString> cookie = co_await storage().read("auth_panel_cookie");
    co_return cookie;
}

QCoro::Task<SubscriptionDownloadResult> SubscriptionService::downloadDirect(QString url, std::optional<QString> etag)
{
    const bool withEtag = etag && !etag->isEmpty();
    subLog("downloading directly: " + redactSource(url.toUtf8()) + (withEtag ? " (If-None-Match present)" : ""));
    SubscriptionDownloadResult out;
    try {
        HttpHeaders headers;
        headers.append({QStringLiteral("User-Agent"), QString::fromLatin1(kUserAgent)});
        // The panel's session cookie is for the panel: a subscription served by anyone else never sees it.
        if (m_cookieTarget(QUrl(url))) {
            const std::optional<QString> cookie = co_await panelCookie();
            if (cookie && !cookie->isEmpty())
                headers.append({QStringLiteral("Cookie"), *cookie});
        }
        if (withEtag)
            headers.append({QStringLiteral("If-None-Match"), *etag});
        const RhttpResponse response = co_await http().get(url, headers);
        std::optional<QString> replyEtag;
        if (const auto it = response.headers.find("etag"); it != response.headers.end())
            replyEtag = it->second;
        if (response.statusCode == 304) {
            subLog("direct download 304 not modified (etag echoed)");
            out.notModified = true;
            out.etag = replyEtag ? replyEtag : etag;
            co_return out;
        }
        if (response.statusCode == 429) {
            subLog("direct download rate-limited (429)");
            out.rateLimited = true;
            co_return out;
        }
        if (response.statusCode == 200 && !response.body.isEmpty()) {
            subLog(QStringLiteral("direct download success: %1 bytes%2")
                       .arg(response.body.size())
                       .arg(replyEtag ? QStringLiteral(" etag=present") : QString()));
            out.body = response.body;
            out.etag = replyEtag;
            co_return out;
        }
        subLog(QStringLiteral("direct download failed: status=%1").arg(response.statusCode));
    } catch (const std::exception& e) {
        subLog("direct download error: " + errorText(e));
        SubscriptionDownloadResult failed;
        failed.failure = SubscriptionError::reasonOf(e);
        co_return failed;
    }
    co_return SubscriptionDownloadResult{};
}

QCoro::Task<NodeList> SubscriptionService::parseNodes(QByteArray content)
{
    subscriptionContent::ContentReading reading = co_await readContent(std::move(content), 0);
    co_return std::move(reading.nodes);
}

QCoro::Task<subscriptionContent::ContentReading> SubscriptionService::readContent(QByteArray document, qsizetype from)
{
    // Every entry is read, and its tag worked out, on its own inside the job: the node list finds and shows
    // nodes by tag, and for a large subscription working them out on the event loop would hold the window
    // for seconds. The job never throws, so nothing is ever parsed again on the event loop. The text is read
    // where it lies in the document, which the job shares: it is never copied.
    const qsizetype length = document.size() - from;
    struct Outcome {
        std::optional<subscriptionContent::ContentReading> reading;  // none: the text is over the limit
        qsizetype characters = 0;
    };
    auto job = [document = std::move(document), from]() {
        const std::string_view text = viewOf(document).substr(size_t(from));
        Outcome out;
        // A text has at most as many characters as UTF-8 bytes: only a longer one needs them counted.
        out.characters = qsizetype(text.size()) > kMaxContentChars ? utf16Length(text) : qsizetype(text.size());
        if (out.characters > kMaxContentChars)
            return out;
        out.reading = subscriptionContent::readNodes(text);
        // What the parse held at its peak (the reader's work) is given back at its end.
        freedMemory::giveBack();
        return out;
    };
    Outcome outcome = co_await runInWorker(std::move(job));
    if (!outcome.reading) {
        subLog(QStringLiteral("subscription too large (%1 bytes), rejecting").arg(length));
        throw tooLarge(QStringLiteral("%1 characters").arg(outcome.characters));
    }
    subscriptionContent::ContentReading reading = std::move(*outcome.reading);
    if (reading.documentUnreadable)
        subLog(QStringLiteral("the subscription could not be read (%1 bytes): neither a Clash list nor any link")
                   .arg(length));
    if (reading.skipped() > 0)
        subLog(QStringLiteral("%1 entries of the subscription left out or unusable (%2 unreadable, %3 of an unknown "
                              "scheme, %4 of a protocol without a core entry, %5 unbuildable, %6 needing an option "
                              "their entry cannot carry); %7 usable nodes")
                   .arg(reading.skipped())
                   .arg(reading.unreadable)
                   .arg(reading.unknownScheme)
                   .arg(reading.unknownProtocol)
                   .arg(reading.unbuildable)
                   .arg(reading.optionNotCarried)
                   .arg(reading.usable()));
    co_return reading;
}

QCoro::Task<void> SubscriptionService::clearCache()
{
    ++m_generation;
    // The next fetch starts its own: one of the account or airport being cleared answers with its nodes.
    m_inFlight->fetch.reset();
    m_lastAirportId.reset();
    m_subscriptionVersion.reset();
    m_backoff.reset();
    m_outcome.reset();
    cache().clearSubscriptionBody();
    cache().clearSubscriptionSource();
    cache().clearParsedNodes();
    const QString legacy = AppPaths::documentsDir() + "/subscription.txt";
    if (QFile::exists(legacy) && QFile::remove(legacy))
        subLog("cleared legacy disk cache");
    co_await changePreferenceInWorker(preferences(), QStringLiteral("nodes_last_update"), std::nullopt);
    co_await removeStoredSource();
}

void SubscriptionService::onSubscriptionVersion(const std::optional<QString>& version)
{
    if (!version || version->isEmpty())
        return;
    if (!m_subscriptionVersion) {
        subLog("subscription version recorded (first): " + *version);
        m_subscriptionVersion = version;
        return;
    }
    if (*m_subscriptionVersion == *version)
        return;
    subLog(QString::fromUtf8("subscription version changed: %1 → %2; evicting cache").arg(*m_subscriptionVersion, *version));
    m_subscriptionVersion = version;
    cache().clearSubscriptionBody();
    cache().clearParsedNodes();
}

QCoro::Task<void> SubscriptionService::settle()
{
    while (true) {
        std::shared_ptr<InFlight> inFlight = m_inFlight;
        inFlight->background.removeIf([](const auto& t) { return t->isDone(); });
        if (inFlight->background.isEmpty())
            co_return;
        std::shared_ptr<SharedTask<void>> first = inFlight->background.first();
        co_await first->wait();
    }
}
