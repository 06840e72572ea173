#include "backend/query/KeyManager.h"

#include <algorithm>

#include <openssl/crypto.h>

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTimer>

#include "backend/http/RhttpClient.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/EncryptedHttpClient.h"
#include "backend/query/QueryErrors.h"
#include "backend/query/PendingSignOut.h"
#include "foundation/SessionScope.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"
#include "foundation/Worker.h"

namespace {

constexpr const char* kTag = "KeyManager";
const QString kMasterKeyName = QStringLiteral("security_master_key");
const QString kKeyIdName = QStringLiteral("security_key_id");
const QString kKeyHashName = QStringLiteral("security_aes_key_hash");
const QString kKeyInfoName = QStringLiteral("security_key_info");
const QString kRefreshName = QStringLiteral("security_refresh_credential");
const QString kPublicName = QStringLiteral("security_rsa_public_key");
const QString kPrivateName = QStringLiteral("security_rsa_private_key");

qint64 unixSeconds() { return Clock::nowUs() / 1'000'000; }

bool isDnsText(const QString& lowered)
{
    return lowered.contains("failed host lookup") || lowered.contains("errno = 7") || lowered.contains("errno=7");
}

QFuture<std::shared_ptr<const PreparedRsaKey>> prepareOnWorker(RsaPrivateKey key)
{
    return QtConcurrent::run(&workerPool(), [key = std::move(key)] {
        yieldToInterfaceThread();
        auto prepared = CryptoService::prepareRsaKey(key);
        OPENSSL_thread_stop();  // the pool's threads keep no TLS library state (see runInWorker)
        return prepared;
    });
}

}  // namespace

KeyManager::KeyManager() : KeyManager(nullptr, nullptr, nullptr, {}) {}

KeyManager::KeyManager(SecureStorage* storage, MiddlewareManager* middleware, AirportService* airport, Poster poster)
    : m_storage(storage), m_middleware(middleware), m_airport(airport), m_poster(std::move(poster))
{
    if (!m_poster)
        m_poster = [](QString url, Json body, HttpHeaders headers, int timeoutMs) {
            return posterFor(RhttpClient::instance())(std::move(url), std::move(body), std::move(headers), timeoutMs);
        };
    const QByteArray entropy = m_crypto.randomBytes(4);
    m_jitter.seed(quint32(quint8(entropy[0])) << 24 | quint32(quint8(entropy[1])) << 16 | quint32(quint8(entropy[2])) << 8 |
                  quint32(quint8(entropy[3])));
}

KeyManager::~KeyManager() = default;

KeyManager& KeyManager::instance() { return ServiceSlot<KeyManager>::get(); }

// A key exchange's reply is a few hundred bytes: its time-out bounds the whole exchange, so a peer that
// trickles its answer a byte at a time ends it as surely as one that never answers.
KeyManager::Poster KeyManager::posterFor(RhttpClient& http)
{
    return [&http](QString url, Json body, HttpHeaders headers, int timeoutMs) {
        return http.postJson(std::move(url), std::move(body), std::move(headers), timeoutMs,
                             RhttpClient::LimitCovers::wholeExchange);
    };
}

SecureStorage& KeyManager::storage() { return m_storage ? *m_storage : SecureStorage::instance(); }
MiddlewareManager& KeyManager::middleware() const { return m_middleware ? *m_middleware : MiddlewareManager::instance(); }
AirportService& KeyManager::airport() const { return m_airport ? *m_airport : AirportService::instance(); }

bool KeyManager::cacheRuleHolds(const std::optional<QString>& base) const
{
    return m_masterKey && m_keyInfo && !m_keyInfo->isExpired() && (!base || m_keyInfo->source == KeySource::remote);
}

// ---- master key ---------------------------------------------------------------------------------

QCoro::Task<QByteArray> KeyManager::getMasterKey(bool fastFail)
{
    std::optional<QString> base = currentBaseUrl();
    if (cacheRuleHolds(base))
        co_return QByteArray(*m_masterKey);
    while (m_fetchSignal) {
        const std::shared_ptr<AwaitLatch> running = m_fetchSignal;
        if (!running->isSet())
            co_await qCoro(running.get(), &AwaitLatch::fired);
        base = currentBaseUrl();
        if (cacheRuleHolds(base))
            co_return QByteArray(*m_masterKey);
        if (m_rateLimitedError && m_rateLimitedFetch.lock() == running)
            std::rethrow_exception(m_rateLimitedError);
    }
    const auto signal = std::make_shared<AwaitLatch>();
    m_fetchSignal = signal;
    std::exception_ptr failure;
    QByteArray key;
    try {
        key = co_await fetchMasterKey(base, fastFail);
    } catch (const KeyExchangeRateLimitedError&) {
        failure = std::current_exception();
        m_rateLimitedFetch = signal;
        m_rateLimitedError = failure;
    } catch (...) {
        failure = std::current_exception();
    }
    m_fetchSignal.reset();
    signal->set();
    if (failure)
        std::rethrow_exception(failure);
    co_return key;
}

QCoro::Task<QByteArray> KeyManager::fetchMasterKey(std::optional<QString> base, bool fastFail)
{
    if (cacheRuleHolds(base))
        co_return QByteArray(*m_masterKey);
    const bool backendKnown = base || !builtInApiBaseUrls().isEmpty() || middleware().selectedNode();
    std::exception_ptr rateLimited;
    if (backendKnown) {
        try {
            const auto key = co_await registerKeyWithFailover(fastFail ? 0 : kRetries, fastFail ? kFastFailTimeoutMs : kTimeoutMs);
            if (key) {
                m_masterKey = *key;
                co_return *key;
            }
        } catch (const KeyExchangeRateLimitedError& e) {
            Log::info(kTag, "Failed to fetch key from API: " + errorText(e));
            rateLimited = std::current_exception();
        } catch (const std::exception& e) {
            Log::info(kTag, "Failed to fetch key from API: " + errorText(e));
        }
    }
    const auto stored = co_await loadStoredKey();
    if (stored && m_keyInfo && !m_keyInfo->isExpired() && (!base || m_keyInfo->source == KeySource::remote)) {
        m_masterKey = *stored;
        co_return *stored;
    }
    // A backend that answered "too many requests" through every retry is there: a key made here would be
    // refused by it and start the whole exchange again (and again, for every step of the request). The
    // request fails with the exchange's own error instead. The start-up's fast attempt still goes on with a
    // local key, as when no backend answers, so the window is not held; the first request asks again.
    if (rateLimited && !fastFail)
        std::rethrow_exception(rateLimited);
    co_return co_await generateLocalKey();
}

QCoro::Task<QByteArray> KeyManager::generateLocalKey()
{
    const QByteArray key = m_crypto.randomKey();
    KeyInfo info;
    info.createdAt = unixSeconds();
    info.keyId = QStringLiteral("local_%1_%2").arg(info.createdAt).arg(QString::fromLatin1(m_crypto.randomBytes(8).toHex()));
    info.source = KeySource::local;
    m_keyInfo = info;
    co_await storeKeyMaterial(key, info);
    m_masterKey = key;
    co_return key;
}

QCoro::Task<void> KeyManager::storeKeyMaterial(QByteArray key, KeyInfo info, std::optional<QString> credential)
{
    // The key and its id are only of use as a pair, and the hash tells a restart that the pair is whole: they
    // are saved together, so the store never holds a key beside another key's id, and the exchange waits for
    // one synced write instead of one per value.
    const QString hash = CryptoService::sha256Hex(key);
    QList<std::pair<QString, std::optional<QString>>> values;
    values.append({kMasterKeyName, QString::fromLatin1(key.toBase64())});
    values.append({kKeyIdName, json::toText(info.toJson())});
    values.append({kKeyHashName, hash});
    const QString trimmedCredential = credential ? credential->trimmed() : QString();
    if (credential)
        values.append({kRefreshName, trimmedCredential.isEmpty() ? std::nullopt : std::optional<QString>(trimmedCredential)});
    co_await storage().writeAll(std::move(values));
    m_keyHash = hash;
    Log::info(kTag, "aes_key_hash computed and cached");
    if (credential)
        logRefreshCredential(trimmedCredential);
}

QCoro::Task<std::optional<QByteArray>> KeyManager::loadStoredKey()
{
    const auto key = co_await storage().readBytes(kMasterKeyName);
    if (!key)
        co_return std::nullopt;
    if (key->size() != 32) {
        Log::info(kTag, QStringLiteral("Stored master key has a wrong length (%1 bytes); ignored").arg(key->size()));
        co_return std::nullopt;
    }
    const auto infoJson = co_await storage().readJson(kKeyIdName);
    if (infoJson) {
        try {
            m_keyInfo = KeyInfo::fromJson(*infoJson);
        } catch (const std::exception& e) {
            Log::info(kTag, "Stored key info unreadable: " + errorText(e));
            m_keyInfo.reset();
        }
    }
    const auto hash = co_await storage().read(kKeyHashName);
    if (hash && !hash->isEmpty()) {
        // The hash is saved after the key and its id: one that does not fit the key marks a save that stopped
        // halfway (a full disk), and the key may sit beside another key's id.
        if (*hash != CryptoService::sha256Hex(*key)) {
            Log::info(kTag, QStringLiteral("Stored master key does not match its saved hash (an unfinished save); ignored"));
            co_return std::nullopt;
        }
        m_keyHash = *hash;
    } else {
        co_await cacheKeyHash(*key);
    }
    co_return key;
}

QCoro::Task<void> KeyManager::cacheKeyHash(QByteArray key)
{
    const QString hash = CryptoService::sha256Hex(key);
    m_keyHash = hash;
    co_await storage().write(kKeyHashName, hash);
    Log::info(kTag, "aes_key_hash computed and cached");
}

QCoro::Task<bool> KeyManager::refreshFromServer()
{
    try {
        const auto key = co_await registerKeyWithFailover(kRetries, kTimeoutMs);
        if (!key)
            co_return false;
        m_masterKey = *key;
        co_return true;
    } catch (const std::exception& e) {
        Log::info(kTag, "Failed to refresh key: " + errorText(e));
    }
    co_return false;
}

// ---- key exchange -------------------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> KeyManager::registerKeyWithFailover(int retries, int timeoutMs, bool skipCredential)
{
    const QStringList candidates = candidateBaseUrls();
    if (candidates.isEmpty())
        co_return std::nullopt;
    const int n = int(candidates.size());
    int transportFailures = 0;
    int dnsClass = 0;
    std::exception_ptr last;
    for (int k = 0; k < n; ++k) {
        bool next = false;
        try {
            auto result = co_await registerKey(candidates[k], retries, skipCredential, timeoutMs);
            if (transportFailures > 0)
                Log::info(kTag, QStringLiteral("key/register succeeded on candidate %1/%2 after %3 transport failure(s) on prior candidates")
                                    .arg(k + 1).arg(n).arg(transportFailures));
            co_return result;
        } catch (const std::exception& e) {
            last = std::current_exception();
            if (isTransportFailure(e)) {
                ++transportFailures;
                const QString text = errorText(e);
                if (isDnsText(text.toLower()))
                    ++dnsClass;
                if (k < n - 1) {
                    Log::info(kTag, QStringLiteral("key/register transport failure on candidate %1/%2: %3. Trying next candidate.")
                                        .arg(k + 1).arg(n).arg(text));
                    next = true;
                }
            }
        } catch (...) {
            last = std::current_exception();
        }
        if (!next)
            break;
    }
    if (transportFailures > 0)
        Log::info(kTag, QStringLiteral("key/register exhausted %1 candidates with %2 transport failure(s) (%3 DNS-class)")
                            .arg(n).arg(transportFailures).arg(dnsClass));
    std::rethrow_exception(last);
}

QCoro::Task<std::optional<QByteArray>> KeyManager::registerKey(QString base, int retries, bool skipCredential, int timeoutMs)
{
    // The refresh credential the answer brings belongs to the session the exchange started in: a sign-out that
    // ends it meanwhile, or removes the credential while the exchange is on the wire (an exchange begun by the
    // ended session's last requests, after its scope ended), has removed the credentials, and this one must
    // not come back behind it.
    const SessionScope::Ticket session = SessionScope::instance().ticket();
    const quint64 removalsBefore = m_credentialRemovals;
    RsaKeyPair pair = co_await loadOrCreateRsaKeyPair();
    const auto deviceId = co_await storage().read(QStringLiteral("device_id"));
    if (!deviceId || deviceId->isEmpty())
        co_return std::nullopt;
    // The private key's prepared form is worked out on a worker while the exchange is on the wire.
    QFuture<std::shared_ptr<const PreparedRsaKey>> preparing;
    if (!pair.privateKey.prepared)
        preparing = prepareOnWorker(pair.privateKey);
    std::optional<QString> credential;
    if (!skipCredential)
        credential = co_await loadRefreshCredential();

    const QString url = base + "/api/v2/key/register";
    const QString publicKey = rsakeys::encodeSpkiBase64(pair.publicKey);
    RhttpResponse response;
    qint64 requestSecond = 0;
    for (int attempt = 0;; ++attempt) {
        requestSecond = unixSeconds();
        Json body = Json::object();
        body["device_id"] = json::utf8(*deviceId);
        body["public_key"] = json::utf8(publicKey);
        body["client_version"] = json::utf8(ProviderBuildSettings::clientVersion());
        body["platform"] = "windows";
        body["timestamp"] = requestSecond;
        if (m_pendingQrToken)
            body["qr_token"] = json::utf8(*m_pendingQrToken);
        if (credential)
            body["refresh_credential"] = json::utf8(*credential);
        const HttpHeaders headers{{"X-Device-ID", *deviceId},
                                  {"X-Airport-ID", airport().currentAirportId()},
                                  {"Content-Type", "application/json"}};
        // The limit goes unscaled: the transport scales every limit it is given.
        response = co_await m_poster(url, std::move(body), headers, timeoutMs);
        if (response.statusCode != 429)
            break;
        if (attempt >= retries)
            throw KeyExchangeRateLimitedError(retries);
        const int baseMs = kBackoffMs[std::min(attempt, 2)];
        const int jitter = int(std::uniform_int_distribution<int>(0, baseMs / 2 - 1)(m_jitter));
        const int delay = baseMs + jitter;
        Log::info(kTag, QStringLiteral("Key exchange rate limited (429), retrying in %1ms (attempt %2/%3)")
                            .arg(delay).arg(attempt + 1).arg(retries));
        // Ended by the quit like a request in flight: a back-off of up to a minute would outlive the loop.
        co_await RhttpClient::instance().retryPause(Timing::scaled(std::chrono::milliseconds(delay)));
    }
    if (response.statusCode != 200)
        throw GeneralError(QStringLiteral("Key registration failed: %1").arg(response.statusCode));
    const auto reply = json::parse(response.body);
    if (!reply || !reply->is_object())
        throw GeneralError(QStringLiteral("Invalid response format"));
    const auto code = json::intAt(*reply, "code");
    if (code && *code == 4007) {
        co_await clearRefreshCredential();
        if (!skipCredential) {
            Log::info(kTag, QString::fromUtf8("4007 invalid refresh credential — cleared local copy, retrying without credential"));
            co_return co_await registerKeyWithFailover(retries, timeoutMs, true);
        }
        throw GeneralError(QStringLiteral("Key registration error: invalid refresh credential (4007) persisted on credential-less retry"));
    }
    if (!code || *code != 0)
        throw GeneralError("Key registration error: " + json::stringAt(*reply, "message").value_or(QString()));

    const auto dataIt = reply->find("data");
    if (dataIt == reply->end() || !dataIt->is_object())
        throw GeneralError(QStringLiteral("Invalid data format"));
    const Json data = *dataIt;
    if (const auto config = data.find("service_config"); config != data.end() && config->is_object())
        co_await airport().applyServiceConfig(*config);
    const auto encrypted = json::stringAt(data, "encrypted_key");
    if (!encrypted)
        throw GeneralError(QStringLiteral("Invalid data format"));
    if (preparing.isValid()) {
        pair.privateKey.prepared = co_await preparing;
        // Kept with the held pair: a later exchange of this process (a renewal) finds it made.
        if (m_keyPair && m_keyPair->privateKey.n == pair.privateKey.n && !m_keyPair->privateKey.prepared)
            m_keyPair->privateKey.prepared = pair.privateKey.prepared;
    }
    const QByteArray master = CryptoService::rsaOaepDecrypt(QByteArray::fromBase64(encrypted->toLatin1()), pair.privateKey);
    if (master.size() != 32)
        throw GeneralError(QStringLiteral("Key registration error: master key has %1 bytes").arg(master.size()));

    KeyInfo info;
    info.keyId = json::stringAt(data, "key_id").value_or(QString());
    info.source = KeySource::remote;
    info.createdAt = requestSecond;
    info.expiresAt = json::intAt(data, "expires_at");
    m_keyInfo = info;
    // The backend now knows this key: it is the one to use, saved or not. A store that cannot take it (a full
    // disk) must not leave a new key beside the old key id, nor cost the session.
    std::optional<QString> issued = json::stringAt(data, "refresh_credential");
    if (issued && (!SessionScope::instance().holds(session) || m_credentialRemovals != removalsBefore)) {
        Log::info(kTag, "The session ended or its credential was removed during the exchange: the refresh credential it brings is not kept");
        issued.reset();
    }
    try {
        co_await storeKeyMaterial(master, info, std::move(issued));
    } catch (const std::exception& e) {
        Log::info(kTag, "Key material could not be saved; the new key serves this session only: " + errorText(e));
        m_keyHash = CryptoService::sha256Hex(master);
    }
    co_return master;
}

// ---- RSA key pair -------------------------------------------------------------------------------

QCoro::Task<QByteArray> KeyManager::blobTagKey()
{
    const auto stored = co_await storage().readBytes(kBlobTagKeyName);
    if (stored && stored->size() == 32)
        co_return *stored;
    const QByteArray key = m_crypto.randomKey();
    co_await storage().writeBytes(kBlobTagKeyName, key);
    co_return key;
}

QCoro::Task<RsaKeyPair> KeyManager::loadOrCreateRsaKeyPair()
{
    if (m_keyPair)
        co_return RsaKeyPair(*m_keyPair);
    const auto publicText = co_await storage().read(kPublicName);
    const auto privateText = co_await storage().read(kPrivateName);
    const QByteArray tagKey = co_await blobTagKey();
    if (publicText && privateText) {
        if (publicText->startsWith("MII")) {
            // Older versions sealed the blob under whichever master key was held when it was written; that
            // key may still be held or stored, so a blob it sealed is taken once and sealed again under the
            // installation's tag key.
            QList<QByteArray> tagKeys{tagKey};
            if (m_masterKey)
                tagKeys.append(*m_masterKey);
            if (const auto storedMaster = co_await storage().readBytes(kMasterKeyName); storedMaster && storedMaster->size() == 32)
                tagKeys.append(*storedMaster);
            std::optional<RsaKeyPair> pair;
            int used = -1;
            try {
                RsaKeyPair loaded;
                loaded.publicKey = rsakeys::decodeSpki(QByteArray::fromBase64(publicText->toLatin1()));
                loaded.privateKey = rsakeys::decodePrivateKeyBlob(*privateText, tagKeys, &used);
                pair = loaded;
            } catch (const std::exception& e) {
                Log::info(kTag, "Stored RSA key pair unreadable (" + errorText(e) + "); generating a new one");
            }
            if (pair) {
                m_keyPair = pair;
                if (used > 0) {
                    co_await storage().write(kPrivateName, rsakeys::encodePrivateKeyBlob(pair->privateKey, tagKey));
                    Log::info(kTag, "RSA private key re-sealed under the installation tag key");
                }
                co_return *pair;
            }
            co_await storage().remove(kPublicName);
            co_await storage().remove(kPrivateName);
        } else {
            Log::info(kTag, "Stored RSA key pair has an older format; replacing it and the stored master key");
            for (const QString& name : {kPublicName, kPrivateName, kMasterKeyName, kKeyIdName, kKeyInfoName})
                co_await storage().remove(name);
            m_keyPair.reset();
        }
    }
    const RsaKeyPair pair = co_await runInWorker([] { return rsakeys::generateRsaKeyPair(); });
    m_keyPair = pair;
    co_await storage().write(kPublicName, rsakeys::encodeSpkiBase64(pair.publicKey));
    co_await storage().write(kPrivateName, rsakeys::encodePrivateKeyBlob(pair.privateKey, tagKey));
    co_return pair;
}

// ---- refresh credential, QR token ----------------------------------------------------------------

QCoro::Task<void> KeyManager::saveRefreshCredential(std::optional<QString> value)
{
    const QString trimmed = value ? value->trimmed() : QString();
    if (!trimmed.isEmpty()) {
        co_await storage().write(kRefreshName, trimmed);
    } else {
        ++m_credentialRemovals;
        co_await storage().remove(kRefreshName);
    }
    logRefreshCredential(trimmed);
}

void KeyManager::logRefreshCredential(const QString& saved)
{
    if (!saved.isEmpty())
        Log::info(kTag, QStringLiteral("Refresh credential saved (length=%1)").arg(saved.size()));
    else
        Log::info(kTag, "Refresh credential cleared");
}

QCoro::Task<std::optional<QString>> KeyManager::loadRefreshCredential()
{
    // Removed by a sign-out whose removal is not on disk yet: not sent again.
    if (PendingSignOut::isPending())
        co_return std::nullopt;
    const auto value = co_await storage().read(kRefreshName);
    if (value && !value->isEmpty())
        co_return value;
    co_return std::nullopt;
}

QCoro::Task<void> KeyManager::clearRefreshCredential() { co_await saveRefreshCredential(std::nullopt); }

void KeyManager::setQrToken(const QString& token)
{
    const QString trimmed = token.trimmed();
    if (trimmed.isEmpty())
        m_pendingQrToken.reset();
    else
        m_pendingQrToken = trimmed;
}

void KeyManager::invalidateMemoryCache()
{
    m_masterKey.reset();
    m_keyInfo.reset();
    m_keyHash.reset();
    Log::info(kTag, "In-memory key cache invalidated");
}

// ---- base URLs ----------------------------------------------------------------------------------

QStringList KeyManager::candidateBaseUrls() const
{
    QStringList first;
    if (m_currentBase)
        first << *m_currentBase;
    if (const auto selected = middleware().selectedNode())
        first << selected->url;
    return middleware().candidateUrls(first);
}

std::optional<QString> KeyManager::currentBaseUrl() const
{
    if (m_currentBase && !m_currentBase->trimmed().isEmpty())
        return m_currentBase->trimmed();
    if (const auto selected = middleware().selectedNode(); selected && !selected->url.trimmed().isEmpty())
        return selected->url.trimmed();
    const QString primary = primaryApiBaseUrl();
    if (!primary.isEmpty())
        return primary;
    return std::nullopt;
}
