#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include "foundation/Enums.h"
#include "foundation/Json.h"
#include "subscription/RoutingRules.h"
#include "subscription/RoutingRulesSource.h"

class AirportService;
class ApiConfig;
class PanelApi;

// What a rule-blob download brought back: the body, the "x-rlrb-sha256" header (trimmed, lower case) and
// whether the bytes arrived over TLS (the final URL after any redirect was https).
struct RoutingRulesDownload {
    QByteArray body;
    std::optional<QString> headerDigest;
    bool overHttps = false;
};

// Keeps the routing rules of the current airport: the disk cache ("routing_rules.bin", and the legacy
// "routing_rules.json" it migrates), the refresh from the backend's "user.routing_rules" manifest with
// its digest-checked blob, the memory of a recent integrity failure, and serialised atomic saves. Hands
// the connection engine the set that fits a connect's route mode. Process-wide; one event loop.
class RoutingRulesService : public RoutingRulesSource {
public:
    struct Services {
        PanelApi* panel = nullptr;  // each null = the process-wide one
        ApiConfig* config = nullptr;
        AirportService* airport = nullptr;
        // The runtime airport id; empty = the airport service's.
        std::function<std::optional<QString>()> runtimeAirportId;
    };
    // GET of a blob URL; the bearer token is present only when it may go to that URL.
    using Downloader = std::function<QCoro::Task<RoutingRulesDownload>(QString url, std::optional<QString> bearer)>;
    // Whether the session token may go to a URL: by default an https URL on the backend's own origins.
    using TokenTarget = std::function<bool(const QUrl& url)>;

    RoutingRulesService();
    explicit RoutingRulesService(Services services, Downloader downloader = {}, TokenTarget tokenTarget = {});
    ~RoutingRulesService() override;

    static RoutingRulesService& instance();

    static constexpr std::chrono::milliseconds kFailureMemory{60'000};
    static constexpr std::chrono::milliseconds kDownloadTimeout{15'000};
    // A blob body past this is not read further, so an endless body cannot grow the process; the largest
    // rule sets served (a few hundred thousand domains) stay far below it.
    static constexpr qint64 kMaxBlobBytes = 16 * 1'048'576;

    static QString binaryCachePath();
    static QString legacyCachePath();

    QCoro::Task<void> ensureLoaded();
    bool isLoaded() const { return m_loaded; }
    std::optional<RoutingRules> currentForAirport() const;
    std::optional<RoutingRules> current() const { return m_current; }
    QCoro::Task<std::optional<RoutingRules>> refresh();
    QCoro::Task<std::optional<RoutingRules>> rulesForRouteMode(RouteMode mode) override;
    // Completes when the set is on disk; saves never overlap. Throws when the write failed.
    QCoro::Task<void> save(RoutingRules rules);
    // Sign-out: forgets the set in memory, the integrity-failure memory and both cache files. A refresh,
    // load or save still running when it is called leaves nothing behind.
    QCoro::Task<void> clearCache();

    QCoro::Task<std::optional<RoutingRules>> resolveManifest(Json reply, QString airportId);
    QCoro::Task<RoutingRulesDownload> downloadBinary(QString url);
    QCoro::Task<std::optional<RoutingRules>> loadFromDisk();

    // The trimmed runtime airport id, or the built-in default when it is empty.
    QString currentAirportId() const;
    // The default downloader: a fresh HTTP client per download, same-origin redirects only.
    static QCoro::Task<RoutingRulesDownload> httpDownload(QString url, std::optional<QString> bearer);
    // Completes once every background refresh and migration save started so far has finished (tests).
    QCoro::Task<void> settle();
    // Nothing of the service runs: no load, refresh, background refresh or save (the quit waits for it, so
    // a cache file is never left half written).
    bool isIdle() const;

private:
    struct Shared;

    QCoro::Task<std::optional<RoutingRules>> refreshFromServer(std::optional<RoutingRules> fallback);
    QCoro::Task<void> loadOnce();
    QCoro::Task<void> writeCache(RoutingRules rules);
    void startBackgroundRefresh();
    void migrateInBackground(RoutingRules rules);
    std::optional<RoutingRules> inlineFallback(const Json& reply, const QString& airportId) const;
    void recordFailure(const QString& url, const QString& digest);

    PanelApi& panel();
    ApiConfig& config();
    AirportService& airport() const;

    Services m_services;
    Downloader m_downloader;
    TokenTarget m_tokenTarget;
    std::optional<RoutingRules> m_current;
    bool m_loaded = false;
    std::shared_ptr<Shared> m_shared;
    std::optional<QString> m_failedUrl;
    std::optional<QString> m_failedDigest;
    qint64 m_failedAtMs = 0;
    quint64 m_generation = 0;  // bumped by clearCache; work begun before it stores nothing
};
