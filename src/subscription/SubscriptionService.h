#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include "backend/http/BodyLimits.h"
#include "foundation/SessionScope.h"
#include "subscription/ServerNode.h"
#include "subscription/SubscriptionBackoff.h"
#include "subscription/SubscriptionContent.h"
#include "subscription/SubscriptionError.h"

class AirportService;
class ApiConfig;
class ApiMemoryCache;
class KorvalV2CoreApi;
class PreferencesStore;
class RhttpClient;
class SecureStorage;

// One download of a subscription URL as the fetch reads it.
struct SubscriptionDownloadResult {
    std::optional<QByteArray> body;  // UTF-8, as the transport hands it on (shared, never copied)
    std::optional<QString> etag;
    bool notModified = false;
    bool rateLimited = false;
    // Why nothing came, when the download failed with an error rather than a status.
    std::optional<SubscriptionError::Reason> failure;
};

// Obtains the user's subscription for the current airport and turns it into server nodes: finds the
// source (remembered in memory or in the encrypted store, else the backend's "user.sub" text), downloads a
// URL source with ETag revalidation and a back-off after failures, parses on a worker within fixed limits
// and keeps body, ETag and nodes in the memory cache. Owns the remembered source and the back-off.
// Process-wide; one event loop.
class SubscriptionService {
public:
    struct Services {
        KorvalV2CoreApi* coreApi = nullptr;  // each null = the process-wide one
        ApiConfig* config = nullptr;
        ApiMemoryCache* cache = nullptr;
        PreferencesStore* preferences = nullptr;
        SecureStorage* storage = nullptr;
        AirportService* airport = nullptr;
        RhttpClient* http = nullptr;
        // The runtime airport id; empty = the airport service's.
        std::function<std::optional<QString>()> runtimeAirportId;
    };
    // Whether the panel cookie may go to a download URL: by default only to the backend's own origins.
    using CookieTarget = std::function<bool(const QUrl& url)>;

    SubscriptionService();
    explicit SubscriptionService(Services services, CookieTarget cookieTarget = {});
    ~SubscriptionService();

    static SubscriptionService& instance();

    static constexpr const char* kRawScheme = "korval-v2-raw://";
    static constexpr const char* kUserAgent = "ClashForWindows/0.20.39";
    static constexpr const char* kSourceKey = "cached_subscription_url";
    static constexpr const char* kSourceAirportKey = "cached_subscription_airport_id";
    // The largest subscription text parsed, in characters (UTF-16 units, as a text counts them): sized from the
    // largest subscriptions users carry.
    static constexpr qsizetype kMaxContentChars = 20'971'520;

    QCoro::Task<std::pair<std::optional<QList<ServerNode>>, bool>> fastLoadNodes();
    // Throws SubscriptionError ("Subscription temporarily unavailable; retry in <N>s", "Failed to fetch nodes: …"),
    // whose reason tells the kind of failure.
    QCoro::Task<QList<ServerNode>> fetchNodes(bool force = false);
    QCoro::Task<std::optional<QList<ServerNode>>> getCachedNodes(bool allowExpired = false);
    QCoro::Task<void> clearCache();
    void onSubscriptionVersion(const std::optional<QString>& version);

    // The source as UTF-8: a URL, or the subscription itself after kRawScheme (megabytes, shared with the cache).
    QCoro::Task<QByteArray> resolveSubscriptionSource();
    QCoro::Task<SubscriptionDownloadResult> downloadDirect(QString url, std::optional<QString> etag);
    // Entries that cannot be read or built are skipped and counted in the log. Throws SubscriptionError
    // (tooLarge) for content over kMaxContentChars; never parses on the event loop.
    QCoro::Task<QList<ServerNode>> parseNodes(QByteArray content);
    // What the last subscription read from its source (a download, the backend's text) made of its entries,
    // once: taken, it is gone until the next such reading. A list served from the cache has none to tell.
    std::optional<subscriptionContent::ReadingOutcome> takeOutcome() { return std::exchange(m_outcome, std::nullopt); }

    QString currentAirportId() const;
    const SubscriptionBackoff& backoff() const { return m_backoff; }
    std::optional<QString> lastAirportId() const { return m_lastAirportId; }
    std::optional<QString> subscriptionVersion() const { return m_subscriptionVersion; }

    // What a log may show of a source: the scheme, the host and the length of the rest.
    static QString redactSource(QByteArrayView source);
    // Tests: completes once the background store of a source has finished.
    QCoro::Task<void> settle();

private:
    struct InFlight;

    // parseNodes with what became of the entries, reading the document from `from` on (a raw source's text
    // after its scheme, read in the source itself).
    QCoro::Task<subscriptionContent::ContentReading> readContent(QByteArray document, qsizetype from);
    QCoro::Task<QList<ServerNode>> downloadAndParse(bool force);
    QCoro::Task<QList<ServerNode>> downloadAndParseSteps(bool force);
    QCoro::Task<QByteArray> fetchRawSubscription();
    QCoro::Task<std::optional<QString>> panelCookie();
    QCoro::Task<void> persistSubscriptionUrl(QByteArray source, QString airportId);
    QCoro::Task<std::pair<std::optional<QByteArray>, QString>> storedSource();
    QCoro::Task<void> removeStoredSource();
    void cacheInMemory(SessionScope::Ticket session, const QByteArray& body, const std::optional<QString>& etag, const QString& key);
    QCoro::Task<std::optional<QList<ServerNode>>> cachedOrNone();

    KorvalV2CoreApi& coreApi();
    ApiConfig& config();
    ApiMemoryCache& cache();
    PreferencesStore& preferences();
    SecureStorage& storage();
    AirportService& airport() const;
    RhttpClient& http();

    Services m_services;
    CookieTarget m_cookieTarget;
    std::unique_ptr<KorvalV2CoreApi> m_ownCoreApi;
    std::optional<QString> m_lastAirportId;
    // Raised by every cache clear (sign-out, another airport): what a request begun before it returns is
    // neither cached nor stored, so the next account never sees the old one's nodes.
    quint64 m_generation = 0;
    std::optional<QString> m_subscriptionVersion;
    SubscriptionBackoff m_backoff;
    std::shared_ptr<InFlight> m_inFlight;
    std::optional<subscriptionContent::ReadingOutcome> m_outcome;
};
