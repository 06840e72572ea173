#include "backend/query/ApiConfig.h"

#include "backend/query/PendingSignOut.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "ApiConfig";

struct SharedSession {
    std::optional<QString> token;
    bool migrated = false;
};

SharedSession& shared()
{
    static SharedSession session;
    return session;
}

}  // namespace

ApiConfig::ApiConfig() : ApiConfig(nullptr, nullptr) {}

ApiConfig::ApiConfig(SecureStorage* storage, PreferencesStore* preferences) : m_storage(storage), m_preferences(preferences) {}

ApiConfig& ApiConfig::instance() { return ServiceSlot<ApiConfig>::get(); }

SecureStorage& ApiConfig::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }
PreferencesStore& ApiConfig::preferences() { return m_preferences ? *m_preferences : PreferencesStore::instance(); }

void ApiConfig::resetSharedState() { shared() = SharedSession{}; }

QCoro::Task<std::optional<QString>> ApiConfig::getV2SessionToken()
{
    if (shared().token)
        co_return std::optional<QString>(shared().token);
    // A signed-out session whose removal is not on disk yet is not read back.
    if (PendingSignOut::isPending())
        co_return std::nullopt;
    co_await migrateToSecureStorage();
    const auto token = co_await storage().read(kSessionTokenKey);
    shared().token = token;
    co_return token;
}

QCoro::Task<void> ApiConfig::saveV2SessionToken(std::optional<QString> token)
{
    if (token && !token->isEmpty()) {
        // The memory copy follows the store: a token that could not be saved is not used as if it were.
        const std::optional<QString> previous = shared().token;
        shared().token = token;
        try {
            co_await storage().write(kSessionTokenKey, *token);
        } catch (...) {
            shared().token = previous;
            throw;
        }
        co_return;
    }
    // "No session" rather than "not read yet" while the removal is on its way: the store is not read back.
    shared().token = QString();
    co_await storage().remove(kSessionTokenKey);
    if (shared().token && shared().token->isEmpty())
        shared().token = token;  // removed: the copy says what was asked for (a new session's token stays)
    co_await changePreferenceInWorker(preferences(), QStringLiteral("v2_session_token"), std::nullopt);
}

std::optional<QString> ApiConfig::sessionInMemory() { return shared().token; }

std::optional<QString> ApiConfig::forgetSessionInMemory()
{
    std::optional<QString> held = shared().token;
    shared().token = QString();
    return held;
}

QCoro::Task<void> ApiConfig::clearAuthData()
{
    // "No session" at once and while the removals are on their way, also when one of them fails.
    shared().token = QString();
    for (const char* name : {"auth_api_token", "auth_api_auth_data", "auth_panel_cookie", kSessionTokenKey})
        co_await storage().remove(QString::fromLatin1(name));
    if (shared().token && shared().token->isEmpty())
        shared().token.reset();  // removed: the store answers for itself again (a new session's token stays)
    for (const char* key : {"api_token", "api_auth_data", "panel_cookie", "v2_session_token"})
        co_await changePreferenceInWorker(preferences(), QString::fromLatin1(key), std::nullopt);
}

QCoro::Task<void> ApiConfig::migrateToSecureStorage()
{
    if (shared().migrated)
        co_return;
    try {
        const auto secureToken = co_await storage().read(QStringLiteral("auth_api_token"));
        const auto plainToken = preferences().getString(QStringLiteral("api_token"));
        if (!secureToken && plainToken) {
            Log::console(kTag, "Migrating auth data to secure storage...");
            if (!plainToken->isEmpty()) {
                co_await storage().write(QStringLiteral("auth_api_token"), *plainToken);
                co_await changePreferenceInWorker(preferences(), QStringLiteral("api_token"), std::nullopt);
            }
            const auto authData = preferences().getString(QStringLiteral("api_auth_data"));
            if (authData && !authData->isEmpty()) {
                co_await storage().write(QStringLiteral("auth_api_auth_data"), *authData);
                co_await changePreferenceInWorker(preferences(), QStringLiteral("api_auth_data"), std::nullopt);
            }
            const auto cookie = preferences().getString(QStringLiteral("panel_cookie"));
            if (cookie && !cookie->isEmpty()) {
                co_await storage().write(QStringLiteral("auth_panel_cookie"), *cookie);
                co_await changePreferenceInWorker(preferences(), QStringLiteral("panel_cookie"), std::nullopt);
            }
            Log::console(kTag, "Migration completed");
        }
    } catch (const std::exception& e) {
        Log::console(kTag, "Migration error: " + errorText(e));
    }
    shared().migrated = true;
}

QCoro::Task<void> ApiConfig::refreshAuthCache()
{
    co_await migrateToSecureStorage();
    co_await storage().read(QStringLiteral("auth_api_token"));
    co_await storage().read(QStringLiteral("auth_api_auth_data"));
}
