#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "backend/provider/AirportConfig.h"
#include "foundation/Enums.h"
#include "foundation/Json.h"

class ApiMemoryCache;
class RhttpClient;
class SecureStorage;

// The outcome of AirportService::init: no error means a configuration is applied.
struct AirportInitResult {
    std::optional<AirportConfigError> error;
};

// Owns the provider ("airport") configuration of the running client: the current airport id, the applied
// AirportConfig, its cached copy (encrypted store and the memory cache's airport slot) and the airport-bound
// secrets that must go when the cached configuration belongs to another airport. Process-wide; every
// reader of branding, features, DNS servers and API domains goes through current().
class AirportService : public QObject {
    Q_OBJECT
public:
    AirportService();  // the store's, the cache's and the HTTP client's singletons
    // Tests: explicit collaborators (not owned; each must outlive the service). Null = the singleton.
    AirportService(SecureStorage* storage, ApiMemoryCache* cache, RhttpClient* http);
    ~AirportService() override;

    static AirportService& instance();

    static constexpr int kInitFetchLimitMs = 15'000;

    // The runtime airport id when set and not empty, else the build's default; never empty.
    QString currentAirportId() const;
    const std::optional<AirportConfig>& current() const { return m_current; }
    bool isLoaded() const { return m_isLoaded; }
    std::optional<QString> runtimeAirportId() const { return m_runtimeAirportId; }
    // The applied configuration's DNS servers (empty when none is applied): what the name resolver and the
    // core configuration's DNS section read.
    QStringList currentDnsList() const { return m_current ? m_current->dnsList : QStringList(); }

    // Start-up load: a usable cached configuration of the current airport at once, else the bootstrap
    // (under the 15 s limit, which stops the wait but not the request). Never throws.
    QCoro::Task<AirportInitResult> init();
    QCoro::Task<void> reload();
    QCoro::Task<void> refreshConfig();            // never throws
    void refreshIfStale();                        // starts refreshConfig without waiting
    // The bootstrap request; caches the result but does not apply it. Throws on every failure:
    // InvalidAirportException (4001), AirportSuspendedException (4002), GeneralError otherwise,
    // FormatError for a configuration of the wrong shape.
    QCoro::Task<AirportConfig> fetchConfig();
    // The key exchange's "service_config". A configuration naming another airport is neither cached nor
    // applied. Throws FormatError for the wrong shape.
    QCoro::Task<void> applyServiceConfig(Json object);
    void applyConfig(const AirportConfig& config);
    QCoro::Task<void> saveConfigCache(AirportConfig config);                   // never throws
    QCoro::Task<std::optional<AirportConfig>> loadCachedConfig();             // never throws
    QCoro::Task<void> clearCache();                                           // never throws
    QCoro::Task<void> restoreRuntimeAirportId();                              // never throws
    QCoro::Task<void> initApiDomains(AirportConfig config);

    static bool isUsableCachedDomain(const std::optional<QString>& inviteDomain);

    // Drops the key manager's in-memory key material on an airport change (KeyManager::invalidateMemoryCache
    // by default); tests and the wiring may replace it.
    void setKeyInvalidator(std::function<void()> invalidator) { m_keyInvalidator = std::move(invalidator); }
    // Hands API domains on (ApiDomainManager::initialize / updateDomains by default).
    using DomainHandler = std::function<QCoro::Task<void>(QStringList domains)>;
    void setApiDomainHandlers(DomainHandler initialize, DomainHandler update);
    // The 15 s limit of init's bootstrap wait (scaled by Timing); tests shorten it.
    void setInitFetchLimitMs(int ms) { m_initFetchLimitMs = ms; }

Q_SIGNALS:
    // One event per applied configuration (the configuration-change stream).
    void configChanges(const AirportConfig& config);

private:
    SecureStorage& storage();
    ApiMemoryCache& cache();
    RhttpClient& http();

    SecureStorage* m_storage = nullptr;
    ApiMemoryCache* m_cache = nullptr;
    RhttpClient* m_http = nullptr;
    std::optional<AirportConfig> m_current;
    bool m_isLoaded = false;
    std::optional<QString> m_runtimeAirportId;
    std::function<void()> m_keyInvalidator;
    DomainHandler m_initDomains;
    DomainHandler m_updateDomains;
    int m_initFetchLimitMs = kInitFetchLimitMs;
};
