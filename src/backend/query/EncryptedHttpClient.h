#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "backend/http/RhttpClient.h"
#include "backend/query/CryptoService.h"
#include "foundation/Json.h"

class AirportService;
class KeyManager;
class MiddlewareManager;
class SecureStorage;

// True for failures of reaching a candidate at all (time-out, connection, socket, TLS), which let a request
// move on to the next candidate.
bool isTransportFailure(const std::exception& error);
// True for failures of resolving the candidate's host name.
bool isDnsClassFailure(const std::exception& error);

// The candidate that answered and its response.
struct MiddlewareResponse {
    QString baseUrl;
    RhttpResponse response;
};

// Carries one query envelope to the backend's query endpoint and brings back the checked, decrypted inner
// reply. Owns its own CryptoService (holding the current master key), the one-time initialisation flag and
// the single key refresh that concurrent queries share after the backend refused the key (outer code 1001).
// Process-wide.
class EncryptedHttpClient {
public:
    using Poster = std::function<QCoro::Task<RhttpResponse>(QString url, Json body, HttpHeaders headers, int timeoutMs)>;

    EncryptedHttpClient();  // the key manager's, store's, middleware's, airport's and HTTP client's singletons
    // Tests: explicit collaborators (not owned). Null = the singleton; an empty poster = the shared RhttpClient.
    EncryptedHttpClient(KeyManager* keys, SecureStorage* storage, MiddlewareManager* middleware, AirportService* airport,
                        Poster poster = {});
    ~EncryptedHttpClient();

    static EncryptedHttpClient& instance();

    static constexpr int kAttemptTimeoutMs = 20'000;
    static constexpr qint64 kReplyWindowSeconds = 300;
    static const QString kFallbackMessage;  // inner reply without `m`

    // The inner reply {c: 0, m, d}. Throws EncryptedHttpException, DeviceLimitException, DeviceKickedException
    // or the transport's error.
    QCoro::Task<Json> query(bool allowFailover, Json envelope, bool retryOnKeyExpired = true);
    QCoro::Task<void> ensureInitialized(bool fastFail = false);
    bool isInitialized() const { return m_initialized; }

    QCoro::Task<Json> encryptRequest(Json envelope);
    QCoro::Task<MiddlewareResponse> sendWithFailover(bool allowFailover, Json body, HttpHeaders headers, QString label);
    // The checked, decrypted payload text of an outer reply {encrypted_data, iv, tag, timestamp, signature}.
    // Pure: safe on any thread.
    static QString decryptResponse(const Json& outer, const CryptoService& crypto, const QByteArray& masterKey);
    [[noreturn]] static void throwForServerCode(int code, const Json& outer);
    QCoro::Task<bool> refreshKey();

    QStringList middlewareCandidates() const;
    QString currentMiddlewareUrl() const;

    // The signature of a body or reply: lowercase hex HMAC-SHA256 over ed + iv + tag + timestamp, keyed with
    // the hex SHA-256 text of the master key.
    static QString signatureFor(const QByteArray& masterKey, const QString& encryptedData, const QString& iv,
                                const QString& tag, qint64 timestamp);

    // Tests: called on the thread that opens each reply (parses, checks and decrypts it).
    static void setReplyOpenedObserver(std::function<void()> observer);

private:
    struct RefreshState;
    // An outer reply opened: a refusal's code with its outer object, the inner reply, or the failure.
    struct OpenedReply {
        Json outer;
        std::optional<qint64> code;
        Json inner;
        std::exception_ptr error;
    };
    // Takes the reply's text: each form of a large reply (text, envelope, payload, decrypted text) is let go
    // once the next one is built.
    static OpenedReply openReply(QByteArray body, const CryptoService& crypto, const QByteArray& masterKey);
    static QCoro::Task<OpenedReply> openOnWorker(QByteArray body, CryptoService crypto, QByteArray masterKey);

    KeyManager& keys() const;
    SecureStorage& storage() const;
    MiddlewareManager& middleware() const;
    AirportService& airport() const;
    QCoro::Task<bool> runRefresh(std::shared_ptr<RefreshState> state);

    KeyManager* m_keys = nullptr;
    SecureStorage* m_storage = nullptr;
    MiddlewareManager* m_middleware = nullptr;
    AirportService* m_airport = nullptr;
    Poster m_poster;
    CryptoService m_crypto;
    bool m_initialized = false;
    std::shared_ptr<RefreshState> m_refreshInFlight;
};
