/*
 * Loads, caches and applies the provider configuration. At start the runtime airport id is
 * restored first, because the cached copy is accepted only if its id matches; otherwise the
 * airport-bound data is wiped and the bootstrap is fetched. An accepted configuration goes through
 * applyConfig, which publishes it, and then its API domains are handed to the domain manager. The
 * memory cache and the encrypted store hold the same configuration, with the memory copy read
 * first. The methods are coroutines, so the service may be destroyed while one of them waits.
 */
#include "backend/provider/AirportService.h"

#include <chrono>

#include <QPointer>

#include "backend/http/RhttpClient.h"
#include "backend/provider/ApiDomainManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/KeyManager.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/BoundedWait.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "AirportService";

// The airport service's lines go to the console only.
void log(const QString& message) { Log::console(kTag, message); }

// Stored key material tied to one airport; clearCache removes these entries before it calls the
// key invalidator.
const QStringList& airportBoundKeys()
{
    static const QStringList keys{QStringLiteral("security_master_key"), QStringLiteral("security_key_id"),
                                  QStringLiteral("security_key_timestamp"), QStringLiteral("security_key_info")};
    return keys;
}

// Stored sign-in data, removed by clearCache so that tokens of the previous airport are not
// carried over to the next one.
const QStringList& signInKeys()
{
    static const QStringList keys{QStringLiteral("auth_api_token"), QStringLiteral("auth_api_auth_data"),
                                  QStringLiteral("auth_panel_cookie"), QStringLiteral("auth_v2_session_token")};
    return keys;
}

}  // namespace

AirportService::AirportService() : AirportService(nullptr, nullptr, nullptr) {}

// Null collaborators are replaced on each access by the accessors below, not here. The default
// handlers likewise look up their singletons when called, so constructing this service does not
// create the key manager or the domain manager.
AirportService::AirportService(SecureStorage* storage, ApiMemoryCache* cache, RhttpClient* http)
    : m_storage(storage), m_cache(cache), m_http(http)
{
    m_keyInvalidator = [] { KeyManager::instance().invalidateMemoryCache(); };
    m_initDomains = [](QStringList domains) { return ApiDomainManager::instance().initialize(std::move(domains)); };
    m_updateDomains = [](QStringList domains) { return ApiDomainManager::instance().updateDomains(std::move(domains)); };
}

AirportService::~AirportService() = default;

AirportService& AirportService::instance() { return ServiceSlot<AirportService>::get(); }

SecureStorage& AirportService::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }

ApiMemoryCache& AirportService::cache() { return m_cache ? *m_cache : ApiMemoryCache::instance(); }

RhttpClient& AirportService::http() { return m_http ? *m_http : RhttpClient::instance(); }

// Replaces both handlers at once. An empty function switches its step off, since initApiDomains
// and refreshConfig test the handler before calling it.
void AirportService::setApiDomainHandlers(DomainHandler initialize, DomainHandler update)
{
    m_initDomains = std::move(initialize);
    m_updateDomains = std::move(update);
}

// An empty runtime id counts as unset, so the built-in id is used in that case too.
QString AirportService::currentAirportId() const
{
    if (m_runtimeAirportId && !m_runtimeAirportId->isEmpty())
        return *m_runtimeAirportId;
    return ProviderBuildSettings::builtInAirportId();
}

// Case is ignored and the hyphen matters: "Panel-API" and "api-1" are rejected, while "api.panel"
// passes. A missing or empty domain also makes the cached configuration unusable.
bool AirportService::isUsableCachedDomain(const std::optional<QString>& inviteDomain)
{
    if (!inviteDomain || inviteDomain->isEmpty())
        return false;
    const QString lower = inviteDomain->toLower();
    return !lower.contains(QLatin1String("-api")) && !lower.contains(QLatin1String("api-"));
}

QCoro::Task<AirportInitResult> AirportService::init()
{
    try {
        // Has to come before the comparison below, which would otherwise run against the built-in
        // id and take the cache of a runtime airport for a foreign one.
        co_await restoreRuntimeAirportId();
        const std::optional<AirportConfig> cached = co_await loadCachedConfig();
        if (cached && cached->airportId == currentAirportId()) {
            applyConfig(*cached);
            co_await initApiDomains(*cached);
            // The cached configuration is already applied at this point. A stale one is replaced
            // later in the background, which shows up as a second configChanges event.
            refreshIfStale();
            co_return AirportInitResult{};
        }
        if (cached) {
            log(QStringLiteral("Airport ID mismatch: cached=%1, current=%2. Clearing cache.").arg(cached->airportId, currentAirportId()));
            // Clearing must finish before the fetch, because fetchConfig stores the new
            // configuration under the same keys that are removed here.
            co_await clearCache();
        }
        const int limitMs = Timing::scaledMs(m_initFetchLimitMs);
        // No value means the limit ran out. The request goes on, so a late answer can still reach
        // the caches through fetchConfig, but nothing applies it in this run.
        std::optional<AirportConfig> fetched = co_await bounded::awaitWithin(fetchConfig(), std::chrono::milliseconds(limitMs));
        if (!fetched)
            throw GeneralError(QStringLiteral("bootstrap did not answer within %1 ms").arg(limitMs));
        applyConfig(*fetched);
        co_await initApiDomains(*fetched);
        co_return AirportInitResult{};
    } catch (const std::exception& e) {
        log("fetchConfig error: " + errorText(e));
    }
    // Reached from the catch block only. A timeout, a bad reply, an invalid airport and a
    // suspended one all give the same error to the caller; the difference is kept in the log line.
    co_return AirportInitResult{AirportConfigError::fetchFailed};
}

// Drops the applied configuration first, so current() is empty and isLoaded() is false until init
// applies one again. If init fails they stay that way.
QCoro::Task<void> AirportService::reload()
{
    log(QStringLiteral("Reloading config"));
    m_isLoaded = false;
    m_current.reset();
    co_await init();
}

// Fetches and applies without looking at the cache. A failed fetch leaves the applied
// configuration in place. The catch block touches no member, as the service may be gone by then.
QCoro::Task<void> AirportService::refreshConfig()
{
    const QPointer<AirportService> self(this);
    try {
        const AirportConfig config = co_await fetchConfig();
        if (!self)
            co_return;
        applyConfig(config);
        // Uses the update handler instead of the initialize one, since the domain manager is
        // expected to be running already.
        if (!config.apiDomains.isEmpty() && m_updateDomains)
            co_await m_updateDomains(config.apiDomains);
    } catch (const std::exception& e) {
        log("Refresh failed: " + errorText(e));
    }
}

// The task is detached, so the caller does not wait for it; refreshConfig handles its own
// exceptions.
void AirportService::refreshIfStale()
{
    if (cache().isAirportConfigStale())
        DetachedTasks::start(refreshConfig(), "AirportService");
}

QCoro::Task<AirportConfig> AirportService::fetchConfig()
{
    // The bootstrap may outlive init's wait (and the service): every await is followed by a look.
    const QPointer<AirportService> self(this);
    const auto gone = [] { return StateError(QStringLiteral("airport service closed")); };
    QString deviceId;
    // A store that fails or has no device id does not stop the bootstrap; the header is then sent
    // with an empty value.
    try {
        deviceId = (co_await storage().read(QStringLiteral("device_id"))).value_or(QString());
    } catch (const std::exception& e) {
        log("Device id unavailable for bootstrap: " + errorText(e));
    }
    if (!self)
        throw gone();
    const HttpHeaders headers{{QStringLiteral("X-Airport-ID"), currentAirportId()},
                              {QStringLiteral("X-Device-ID"), deviceId},
                              {QStringLiteral("X-Client-Version"), ProviderBuildSettings::clientVersion()}};
    // The bootstrap goes to the primary built-in URL only: no middleware node, API domain or fallback.
    const RhttpResponse response = co_await http().get(primaryApiBaseUrl() + QStringLiteral("/api/v2/bootstrap"), headers);
    if (!self)
        throw gone();
    // Other success codes such as 204 are refused as well, since a body with the configuration is
    // needed.
    if (response.statusCode != 200)
        throw GeneralError(QStringLiteral("HTTP %1").arg(response.statusCode));

    QString problem;
    std::optional<Json> parsed = json::parse(response.body, &problem);
    if (!parsed)
        throw GeneralError(QStringLiteral("Invalid JSON response: ") + problem);
    Json reply = std::move(*parsed);
    if (!reply.is_object())
        throw GeneralError(QStringLiteral("Invalid response format: expected JSON object"));

    // A missing code becomes null and matches none of the integer checks below, so the reply ends
    // as an error. The string "0" is not accepted as success either.
    const Json code = reply.contains("code") ? reply["code"] : Json(nullptr);
    if (code.is_number_integer() && code.get<long long>() == 0) {
        if (!reply.contains("data") || !reply["data"].is_object())
            throw GeneralError(QStringLiteral("Invalid config data format"));
        const Json& data = reply["data"];
        log("config data: " + json::toText(data));
        // Parsed before anything is stored, so a configuration of the wrong shape throws and
        // leaves both caches untouched.
        AirportConfig config = AirportConfig::fromJson(data);
        co_await saveConfigCache(config);
        if (!self)
            throw gone();
        // The memory cache takes the provider's JSON as received, while the store holds the output
        // of toJson. Both are read back through fromJson in loadCachedConfig.
        cache().setAirportConfig(data);
        co_return config;
    }
    if (code.is_number_integer() && code.get<long long>() == 4001)
        throw InvalidAirportException();
    if (code.is_number_integer() && code.get<long long>() == 4002)
        throw AirportSuspendedException();
    // Any other code ends here. A text message is passed on as it is, another JSON value is turned
    // into its JSON text, and a missing or null one gives "Unknown error".
    const Json message = reply.contains("message") ? reply["message"] : Json(nullptr);
    if (message.is_null())
        throw GeneralError(QStringLiteral("Unknown error"));
    throw GeneralError(message.is_string() ? QString::fromStdString(message.get<std::string>()) : json::toText(message));
}

QCoro::Task<void> AirportService::applyServiceConfig(Json object)
{
    // A FormatError leaves the method here, before the caches or the applied configuration change.
    const AirportConfig config = AirportConfig::fromJson(object);
    // A configuration of another airport must not reach the cache: at the next start it would count as
    // an airport change and wipe the master key and every sign-in token.
    if (config.airportId.isEmpty() || config.airportId != currentAirportId()) {
        log(QStringLiteral("Ignoring service_config for another airport: %1 (current %2)")
                .arg(config.airportId.isEmpty() ? QStringLiteral("<empty>") : config.airportId, currentAirportId()));
        co_return;
    }
    co_await saveConfigCache(config);
    cache().setAirportConfig(object);
    applyConfig(config);
    co_await initApiDomains(config);
}

void AirportService::applyConfig(const AirportConfig& config)
{
    // Both members are set before the signal, so a directly connected slot that calls current() or
    // isLoaded() already sees the new state.
    m_current = config;
    m_isLoaded = true;
    Q_EMIT configChanges(config);
}

QCoro::Task<void> AirportService::saveConfigCache(AirportConfig config)
{
    SecureStorage& store = storage();  // not the service: it may be gone after the first write
    try {
        co_await store.writeJson(QStringLiteral("airport_config"), config.toJson());
        // The timestamp is in whole seconds: 5'700'000 microseconds are stored as "5". It is
        // written second, so a failed configuration write does not make the old copy look fresh.
        co_await store.write(QStringLiteral("airport_config_timestamp"), QString::number(Clock::nowUs() / 1'000'000));
    } catch (const std::exception& e) {
        log("Save config to cache failed: " + errorText(e));
    }
}

// Returns no value for a missing, unusable or malformed copy alike, and init then turns to the
// bootstrap. The airport id is not compared here; that is left to init.
QCoro::Task<std::optional<AirportConfig>> AirportService::loadCachedConfig()
{
    try {
        if (const std::optional<Json> inMemory = cache().airportConfig()) {
            AirportConfig config = AirportConfig::fromJson(*inMemory);
            if (isUsableCachedDomain(config.inviteDomain))
                co_return config;
            // An unusable memory copy ends the search; the store is not asked for another one.
            co_return std::nullopt;
        }
        const std::optional<Json> stored = co_await storage().readJson(QStringLiteral("airport_config"));
        if (stored) {
            AirportConfig config = AirportConfig::fromJson(*stored);
            if (isUsableCachedDomain(config.inviteDomain)) {
                // Fills the memory cache, so the next load does not need the store.
                cache().setAirportConfig(*stored);
                co_return config;
            }
        }
    } catch (const std::exception& e) {
        log("Load cached config failed: " + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<void> AirportService::clearCache()
{
    try {
        co_await storage().remove(QStringLiteral("airport_config"));
        co_await storage().remove(QStringLiteral("airport_config_timestamp"));
        cache().clearAirportConfig();
        for (const QString& key : airportBoundKeys())
            co_await storage().remove(key);
        // The stored key entries are gone by now, so the key manager cannot pick the old ones up
        // from there after dropping its memory copy.
        if (m_keyInvalidator)
            m_keyInvalidator();
        for (const QString& key : signInKeys())
            co_await storage().remove(key);
        log(QStringLiteral("All cache cleared for airport change"));
    } catch (const std::exception& e) {
        log("Clear cache failed: " + errorText(e));
    }
}

// An id already held wins and the store is not read again, for instance on reload. An empty stored
// id is ignored, which leaves the built-in one in force.
QCoro::Task<void> AirportService::restoreRuntimeAirportId()
{
    if (m_runtimeAirportId)
        co_return;
    try {
        const std::optional<QString> stored = co_await storage().read(QStringLiteral("runtime_airport_id"));
        if (stored && !stored->isEmpty())
            m_runtimeAirportId = *stored;
    } catch (const std::exception& e) {
        log("Restore runtime airport failed: " + errorText(e));
    }
}

// With the default handler this waits for a full round of domain probes, so init returns after
// that round and not before. The configuration is taken by value because the coroutine outlives
// the call expression.
QCoro::Task<void> AirportService::initApiDomains(AirportConfig config)
{
    if (config.apiDomains.isEmpty() || !m_initDomains)
        co_return;
    log(QStringLiteral("Initializing ApiDomainManager with %1 domains").arg(config.apiDomains.size()));
    co_await m_initDomains(config.apiDomains);
}
