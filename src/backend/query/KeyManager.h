#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "backend/http/RhttpClient.h"
#include "backend/query/CryptoService.h"
#include "backend/query/KeyInfo.h"
#include "backend/query/RsaKeyPair.h"
#include "foundation/Json.h"

class AirportService;
class AwaitLatch;
class MiddlewareManager;
class SecureStorage;

// Owns the 32-byte master key that protects every query, its KeyInfo and hash, the RSA key pair through
// which the backend hands the key over (and the installation's tag key that seals the stored private key),
// the refresh credential of later exchanges and the pending QR token of a quick login. Obtains the key by
// the key exchange over the candidate base URLs and falls back to a stored or a locally made key.
// Process-wide; all work runs on the one event loop, and master-key fetches are serialised here.
class KeyManager {
public:
    // One HTTP POST of a JSON body (RhttpClient::postJson by default); tests replace it.
    using Poster = std::function<QCoro::Task<RhttpResponse>(QString url, Json body, HttpHeaders headers, int timeoutMs)>;

    KeyManager();  // the store's, middleware's, airport's and HTTP client's singletons
    // Tests: explicit collaborators (not owned; each must outlive the manager). Null = the singleton;
    // an empty poster = the shared RhttpClient.
    KeyManager(SecureStorage* storage, MiddlewareManager* middleware, AirportService* airport, Poster poster = {});
    ~KeyManager();

    static KeyManager& instance();

    static constexpr int kFastFailTimeoutMs = 12'000;
    static constexpr int kTimeoutMs = 20'000;
    static constexpr int kRetries = 3;
    static constexpr int kBackoffMs[3] = {5'000, 15'000, 45'000};
    // The installation's random key that seals the stored private-key blob.
    static constexpr const char* kBlobTagKeyName = "security_rsa_blob_tag_key";

    static Poster posterFor(RhttpClient& http);

    // The held key when it may be used, else one fetch at a time (waiters re-check after it).
    QCoro::Task<QByteArray> getMasterKey(bool fastFail = false);
    QCoro::Task<QByteArray> fetchMasterKey(std::optional<QString> base, bool fastFail);
    QCoro::Task<QByteArray> generateLocalKey();
    // The stored master key with its KeyInfo and hash (kept as the held KeyInfo and hash); none when absent.
    QCoro::Task<std::optional<QByteArray>> loadStoredKey();
    QCoro::Task<void> cacheKeyHash(QByteArray key);
    // Forced exchange after the backend refused the key; false on any failure.
    QCoro::Task<bool> refreshFromServer();
    QCoro::Task<std::optional<QByteArray>> registerKeyWithFailover(int retries, int timeoutMs, bool skipCredential = false);
    QCoro::Task<std::optional<QByteArray>> registerKey(QString base, int retries, bool skipCredential, int timeoutMs);
    QCoro::Task<RsaKeyPair> loadOrCreateRsaKeyPair();

    QCoro::Task<void> saveRefreshCredential(std::optional<QString> value);
    QCoro::Task<std::optional<QString>> loadRefreshCredential();
    QCoro::Task<void> clearRefreshCredential();

    void setQrToken(const QString& token);  // trimmed; empty means none
    void clearQrToken() { m_pendingQrToken.reset(); }
    std::optional<QString> pendingQrToken() const { return m_pendingQrToken; }

    void invalidateMemoryCache();

    QStringList candidateBaseUrls() const;
    std::optional<QString> currentBaseUrl() const;
    void setCurrentBase(std::optional<QString> base) { m_currentBase = std::move(base); }

    const std::optional<QByteArray>& masterKey() const { return m_masterKey; }
    const std::optional<KeyInfo>& keyInfo() const { return m_keyInfo; }
    const std::optional<QString>& keyHash() const { return m_keyHash; }

    // Tests: a pair to hold instead of generating one (RSA generation is slow under the sanitizers).
    void setKeyPairForTesting(RsaKeyPair pair) { m_keyPair = std::move(pair); }

private:
    SecureStorage& storage();
    MiddlewareManager& middleware() const;
    AirportService& airport() const;
    bool cacheRuleHolds(const std::optional<QString>& base) const;
    QCoro::Task<QByteArray> blobTagKey();
    // The key, its id and hash (and the refresh credential of the exchange that brought the key, when there is
    // one) in one save: all of them, or none.
    QCoro::Task<void> storeKeyMaterial(QByteArray key, KeyInfo info, std::optional<QString> credential = std::nullopt);
    static void logRefreshCredential(const QString& saved);

    SecureStorage* m_storage = nullptr;
    MiddlewareManager* m_middleware = nullptr;
    AirportService* m_airport = nullptr;
    Poster m_poster;
    CryptoService m_crypto;
    std::minstd_rand m_jitter;
    std::optional<QByteArray> m_masterKey;
    std::optional<KeyInfo> m_keyInfo;
    std::optional<QString> m_keyHash;
    // Raised by every removal of the refresh credential: an exchange that began before one keeps no credential.
    quint64 m_credentialRemovals = 0;
    std::optional<RsaKeyPair> m_keyPair;
    std::optional<QString> m_pendingQrToken;
    std::optional<QString> m_currentBase;
    std::shared_ptr<AwaitLatch> m_fetchSignal;
    // The fetch that ended rate limited and its error: whoever waited for that fetch takes the error
    // instead of asking a backend that has just refused three times.
    std::weak_ptr<AwaitLatch> m_rateLimitedFetch;
    std::exception_ptr m_rateLimitedError;
};
