#pragma once

#include <optional>

#include <QString>

#include <QCoroTask>

class PreferencesStore;
class SecureStorage;

// The backend session: the session token that every non-public query carries, kept in the encrypted store
// with one process-wide copy in memory, and the one-time move of older plain-preference tokens into the
// encrypted store. Instances hold no state of their own; every instance shares the same copy.
class ApiConfig {
public:
    ApiConfig();  // the store's and the preferences' singletons
    // Tests: explicit collaborators (not owned). Null = the singleton.
    ApiConfig(SecureStorage* storage, PreferencesStore* preferences);

    static ApiConfig& instance();

    static constexpr const char* kSessionTokenKey = "auth_v2_session_token";

    QCoro::Task<std::optional<QString>> getV2SessionToken();
    // A non-empty token is stored; none or empty removes the stored token (and the older plain copy).
    QCoro::Task<void> saveV2SessionToken(std::optional<QString> token);
    QCoro::Task<void> clearAuthData();
    // The end of a session: the memory copy says "no session" at once, before any removal is awaited, and
    // the stored token is not read back while its removal is on its way. Answers the token it held.
    std::optional<QString> forgetSessionInMemory();
    // The memory copy as it stands (none: not read yet; empty: no session).
    static std::optional<QString> sessionInMemory();
    QCoro::Task<void> migrateToSecureStorage();
    // Runs the migration, then reads the two older keys and drops their values: the read rewrites a value
    // still kept in the store's older encrypted form in the current one.
    QCoro::Task<void> refreshAuthCache();

    // Tests: forget the process-wide copy and the migration mark.
    static void resetSharedState();

private:
    SecureStorage& storage();
    PreferencesStore& preferences();

    SecureStorage* m_storage = nullptr;
    PreferencesStore* m_preferences = nullptr;
};
