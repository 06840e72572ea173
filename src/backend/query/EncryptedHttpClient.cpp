/*
 * Sends queries to the backend through interchangeable middleware nodes, with both directions
 * encrypted and signed under the master key. A query is sealed by encryptRequest, carried by
 * sendWithFailover, and its reply opened on a worker by openReply, which hands results or errors
 * back as a value. Back on the calling thread, query either returns the inner object or throws by
 * server code, after at most one key refresh and resend. The cipher's key, the initialised mark
 * and the refresh in flight are the state its calls share.
 */
#include "backend/query/EncryptedHttpClient.h"

#include <QMessageAuthenticationCode>
#include <QStringDecoder>

#include <cstdlib>

#include <openssl/crypto.h>

#include <QCoroSignal>

#include "backend/http/HttpErrors.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/KeyManager.h"
#include "backend/query/MiddlewareAttemptStats.h"
#include "backend/query/QueryErrors.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"
#include "foundation/Worker.h"

namespace {

constexpr const char* kTag = "EncryptedHttp";

qint64 unixSeconds() { return Clock::nowUs() / 1'000'000; }

// A signature check whose running time does not tell an attacker how many leading characters were right.
bool sameSignature(const QString& expected, const QString& received)
{
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides.
    const QByteArray a = expected.toUtf8();
    const QByteArray b = received.toUtf8();
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

Json parseObject(const QByteArray& text, const char* what)
{
    auto value = json::parse(text);
    if (!value || !value->is_object())
        throw FormatError(QStringLiteral("%1 is not a JSON object").arg(what));
    return std::move(*value);
}

// A text member as the reply holds it, without a copy (a subscription's payload is tens of megabytes).
const std::string& requiredString(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw FormatError(QStringLiteral("'%1' must be text").arg(key));
    // The reference points into the object, so the object must outlive it and stay unchanged
    // meanwhile.
    return it->get_ref<const std::string&>();
}

QByteArray strictBase64(const std::string& text, const char* what)
{
    // The raw-data wrapper borrows the text for the length of the call; the decoded bytes are a
    // new array. By default Qt skips characters that are not base64, so without the abort option a
    // damaged text would decode to something else unnoticed.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError(QStringLiteral("'%1' is not valid base64").arg(what));
    return *decoded;
}

// Strict UTF-8, checked a piece at a time so that no text of the whole payload is made for it. A piece ends
// before a byte that begins a character, so each piece reads on its own exactly as it would inside the whole.
void requireUtf8(const QByteArray& bytes)
{
    constexpr qsizetype kPiece = 1 << 20;
    const auto continues = [&bytes](qsizetype at) { return (quint8(bytes[at]) & 0xc0) == 0x80; };
    for (qsizetype at = 0; at < bytes.size();) {
        // If a three-byte character starts at 1048575, the first cut at 1048576 falls on a
        // continuation byte; one step back puts the cut before the character, and the next piece
        // starts with it. Three steps are enough, as a UTF-8 character has at most four bytes.
        // Requiring end > at + 1 keeps each piece at least one byte long, so the loop always
        // advances, even over bytes that are all continuations.
        qsizetype end = std::min(bytes.size(), at + kPiece);
        for (int back = 0; back < 3 && end < bytes.size() && end > at + 1 && continues(end); ++back)
            --end;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The text is thrown away; only the decoder's error mark matters, and memory stays bounded
        // by one piece.
        const QString piece = decoder(QByteArrayView(bytes).sliced(at, end - at));
        if (decoder.hasError())
            throw FormatError("Invalid UTF-8 in decrypted payload");
        at = end;
    }
}

}  // namespace

const QString EncryptedHttpClient::kFallbackMessage = QString::fromUtf8("请求失败");

bool isTransportFailure(const std::exception& error)
{
    // Known types are recognised first; other exceptions are judged by their text. The answer
    // decides whether sendWithFailover marks the node as failed and may move on.
    if (dynamic_cast<const TimeoutError*>(&error) || dynamic_cast<const RhttpNetworkException*>(&error) ||
        dynamic_cast<const SocketError*>(&error) || dynamic_cast<const TlsError*>(&error))
        return true;
    // The text is lower-cased, so a new marker must be written in lower case or it never matches.
    const QString text = errorText(error).toLower();
    static const char* const markers[] = {"connection reset", "connectionreset", "timed out", "timeout",
                                          "failed host lookup", "socketexception", "tls", "handshake",
                                          "certificate_verify_failed",
                                          // how the own HTTP stack begins its connection-failure texts
                                          "rhttpnetworkexception", "connection establishment failed"};
    for (const char* marker : markers) {
        if (text.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

bool isDnsClassFailure(const std::exception& error)
{
    // Only sendWithFailover's count depends on this here, and it asks only about errors that
    // isTransportFailure has accepted.
    const QString text = errorText(error).toLower();
    return text.contains("failed host lookup") || text.contains("no address associated with hostname") ||
           text.contains("errno = 7") || text.contains("errno=7");
}

// One key refresh as its waiting callers see it. It is held by shared pointer because a waiter may
// still read the outcome after the client has dropped its own reference.
struct EncryptedHttpClient::RefreshState {
    AwaitLatch done;
    bool result = false;
    std::exception_ptr error;
};

EncryptedHttpClient::EncryptedHttpClient() : EncryptedHttpClient(nullptr, nullptr, nullptr, nullptr, {}) {}

EncryptedHttpClient::EncryptedHttpClient(KeyManager* keys, SecureStorage* storage, MiddlewareManager* middleware,
                                         AirportService* airport, Poster poster)
    : m_keys(keys), m_storage(storage), m_middleware(middleware), m_airport(airport), m_poster(std::move(poster))
{
    // Without an injected poster the requests go to the shared HTTP client, looked up at each call
    // rather than captured here.
    if (!m_poster)
        m_poster = [](QString url, Json body, HttpHeaders headers, int timeoutMs) {
            return RhttpClient::instance().postJson(std::move(url), std::move(body), std::move(headers), timeoutMs);
        };
}

EncryptedHttpClient::~EncryptedHttpClient() = default;

EncryptedHttpClient& EncryptedHttpClient::instance() { return ServiceSlot<EncryptedHttpClient>::get(); }

// The injected collaborators are not owned and must outlive the client; for a null one the
// singleton is looked up at every use.
KeyManager& EncryptedHttpClient::keys() const { return m_keys ? *m_keys : KeyManager::instance(); }
SecureStorage& EncryptedHttpClient::storage() const { return m_storage ? *m_storage : SecureStorage::instance(); }
MiddlewareManager& EncryptedHttpClient::middleware() const { return m_middleware ? *m_middleware : MiddlewareManager::instance(); }
AirportService& EncryptedHttpClient::airport() const { return m_airport ? *m_airport : AirportService::instance(); }

QString EncryptedHttpClient::signatureFor(const QByteArray& masterKey, const QString& encryptedData, const QString& iv,
                                          const QString& tag, qint64 timestamp)
{
    // The HMAC key is the 64 hexadecimal characters of the hash as text, not its 32 raw bytes. The
    // signed text is the base64 strings and the decimal timestamp joined without separators, in
    // this order; openPayload feeds the same sequence, so the two must change together.
    const QByteArray signingKey = CryptoService::sha256Hex(masterKey).toLatin1();
    const QByteArray text = (encryptedData + iv + tag + QString::number(timestamp)).toUtf8();
    return QString::fromLatin1(CryptoService::hmacSha256(text, signingKey).toHex());
}

QCoro::Task<void> EncryptedHttpClient::ensureInitialized(bool fastFail)
{
    if (m_initialized)
        co_return;
    co_await storage().ensureInitialized();
    co_await middleware().initialize();
    const QByteArray key = co_await keys().getMasterKey(fastFail);
    m_crypto.setMasterKey(key);
    // Set last: if any step above throws, the mark stays false and the next call runs the steps
    // again.
    m_initialized = true;
}

QCoro::Task<Json> EncryptedHttpClient::encryptRequest(Json envelope)
{
    const QString text = json::toText(envelope);
    // The key is asked for anew for each request, and the same bytes go to the cipher and the
    // signature, so the two cannot disagree after a refresh.
    const QByteArray key = co_await keys().getMasterKey();
    m_crypto.setMasterKey(key);
    const EncryptedPayload sealed = m_crypto.encryptString(text);
    // This second is both sent and signed; the one inside the sealed payload is not used.
    const qint64 timestamp = unixSeconds();
    const QString ed = QString::fromLatin1(sealed.ciphertext.toBase64());
    const QString iv = QString::fromLatin1(sealed.iv.toBase64());
    const QString tag = QString::fromLatin1(sealed.tag.toBase64());
    Json body = Json::object();
    body["encrypted_data"] = json::utf8(ed);
    body["iv"] = json::utf8(iv);
    body["tag"] = json::utf8(tag);
    body["timestamp"] = timestamp;
    // The signature covers the base64 texts as sent, not the bytes they stand for.
    body["signature"] = json::utf8(signatureFor(key, ed, iv, tag, timestamp));
    co_return body;
}

QCoro::Task<Json> EncryptedHttpClient::query(bool allowFailover, Json envelope, bool retryOnKeyExpired)
{
    if (!m_initialized)
        co_await ensureInitialized();
    // The envelope is copied, not moved, because a resend after a key refresh has to seal it
    // again.
    Json body = co_await encryptRequest(envelope);
    const auto deviceId = co_await storage().read(QStringLiteral("device_id"));
    // A missing key info or device id goes out as an empty header value and does not stop the
    // query.
    const auto& info = keys().keyInfo();
    const HttpHeaders headers{{"Content-Type", "application/json"},
                              {"X-Device-ID", deviceId.value_or(QString())},
                              {"X-Key-ID", info ? info->keyId : QString()},
                              {"X-Airport-ID", airport().currentAirportId()}};
    const QString action = envelope.is_object() ? json::stringAt(envelope, "a").value_or(QString()) : QString();
    const QString label = ("v2 query " + action).trimmed();

    // Transport errors leave through an exception. A 5xx from the last node tried comes back as an
    // ordinary answer and becomes an exception at the status check below.
    MiddlewareResponse answer = co_await sendWithFailover(allowFailover, std::move(body), headers, label);
    const int status = answer.response.statusCode;
    Log::info(kTag, QStringLiteral("v2 query -> %1/api/v2/query, status=%2").arg(answer.baseUrl).arg(status));
    if (status != 200)
        throw EncryptedHttpException(QStringLiteral("HTTP %1").arg(status), status);

    // The reply is opened on a worker: a subscription's reply is megabytes of JSON around a base64 payload, and
    // parsing, checking and decrypting it on this thread would freeze the window for as long.
    const QByteArray key = co_await keys().getMasterKey();
    // Named before the await: g++ 12 may destroy temporaries inside an awaited expression twice.
    // Moved, not shared: the reply's text is let go inside the opening, once its envelope is read.
    QByteArray replyText = std::move(answer.response.body);
    // The worker gets its own copy, since a refresh on this side may replace the key in m_crypto
    // while the reply is being opened.
    CryptoService crypto = m_crypto;
    auto opening = openOnWorker(std::move(replyText), std::move(crypto), key);
    OpenedReply opened = co_await std::move(opening);
    // openReply catches whatever it meets on the worker and stores it; here it continues as a
    // normal exception of this query.
    if (opened.error)
        std::rethrow_exception(opened.error);
    if (opened.code) {
        // Code 1001 triggers a key refresh and one resend with the flag off, so a second 1001
        // cannot loop and is thrown below. The same happens when the refresh answers false; a
        // refresh that throws ends the query with its own error.
        if (*opened.code == 1001 && retryOnKeyExpired) {
            if (co_await refreshKey())
                co_return co_await query(allowFailover, std::move(envelope), false);
        }
        // This throws for every code, so the lines below run only for a reply whose inner object
        // was filled.
        throwForServerCode(int(*opened.code), opened.outer);
    }
    // Moved, never copied, on this thread: a subscription's reply holds megabytes of text.
    Json inner = std::move(opened.inner);
    // The decrypted object carries a result code of its own. When none can be read it counts as -1
    // and thus as a failure; on 0 the whole object is returned, with its code member still in it.
    const qint64 c = json::integerMember(inner, "c").value_or(-1);
    if (c == 0)
        co_return std::move(inner);
    const QString message = json::textMember(inner, "m").value_or(kFallbackMessage);
    // The device codes reach the device manager as the same errors whichever form the backend chose.
    if (c == 3001)
        throw DeviceLimitException(message);
    if (c == 3002)
        throw DeviceKickedException(message);
    throw EncryptedHttpException(message, int(c));
}

namespace {

// The checked, decrypted payload of an outer reply, as bytes. The payload is read from the reply as it holds it
// and signed over in pieces: for a subscription it is tens of megabytes, and every copy of it counts.
QByteArray openPayload(const Json& outer, const CryptoService& crypto, const QByteArray& masterKey)
{
    // Presence is checked before any type, so an incomplete reply gets this error and not a format
    // error. The 500 in these exceptions is set here and is not an HTTP status received.
    for (const char* key : {"encrypted_data", "iv", "tag", "timestamp"}) {
        if (!outer.contains(key))
            throw EncryptedHttpException(QString::fromUtf8("响应缺少加密字段"), 500);
    }
    const auto timestamp = json::integerMember(outer, "timestamp");
    if (!timestamp)
        throw FormatError(QStringLiteral("'timestamp' must be an integer"));
    const qint64 now = unixSeconds();
    // The distance counts in both directions: a reply stamped 10 seconds ahead is as far off as
    // one 10 seconds old. A distance equal to the window still passes.
    if (std::llabs(now - *timestamp) > EncryptedHttpClient::kReplyWindowSeconds) {
        Log::info(kTag, QStringLiteral("Response timestamp expired: response=%1, now=%2").arg(*timestamp).arg(now));
        throw EncryptedHttpException(QString::fromUtf8("响应已过期，拒绝接受"), 500);
    }
    const std::string& ivText = requiredString(outer, "iv");
    const std::string& tagText = requiredString(outer, "tag");
    const QByteArray iv = strictBase64(ivText, "iv");
    const QByteArray tag = strictBase64(tagText, "tag");
    // The cipher would refuse these lengths as well, but only with the general authentication
    // error; here each gets its own message.
    if (iv.size() != 12)
        throw EncryptedHttpException(QString::fromUtf8("IV 长度无效"), 500);
    if (tag.size() != 16)
        throw EncryptedHttpException(QString::fromUtf8("Tag 长度无效"), 500);
    const std::string& edText = requiredString(outer, "encrypted_data");
    QByteArray ciphertext = strictBase64(edText, "encrypted_data");

    const auto signature = json::textMember(outer, "signature");
    if (signature && !signature->isEmpty()) {
        // The same as EncryptedHttpClient::signatureFor over the texts joined, without joining them.
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, CryptoService::sha256Hex(masterKey).toLatin1());
        // The texts go in exactly as received, still in base64 and in the order of the joined
        // form. Adding the decoded bytes or changing the order would make every signature differ.
        mac.addData(edText.data(), qsizetype(edText.size()));
        mac.addData(ivText.data(), qsizetype(ivText.size()));
        mac.addData(tagText.data(), qsizetype(tagText.size()));
        mac.addData(QByteArray::number(*timestamp));
        if (!sameSignature(QString::fromLatin1(mac.result().toHex()), *signature)) {
            Log::info(kTag, "Response signature mismatch");
            throw EncryptedHttpException(QString::fromUtf8("响应签名验证失败"), 500);
        }
    }
    return crypto.decrypt(EncryptedPayload{std::exchange(ciphertext, QByteArray()), iv, tag, *timestamp});
}

}  // namespace

QString EncryptedHttpClient::decryptResponse(const Json& outer, const CryptoService& crypto, const QByteArray& masterKey)
{
    // Unlike openReply, this builds the text of the whole payload, so the UTF-8 check can be made
    // in a single pass over it.
    const QByteArray plaintext = openPayload(outer, crypto, masterKey);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(plaintext);
    if (decoder.hasError())
        throw FormatError("Invalid UTF-8 in decrypted payload");
    return text;
}

namespace {
// One observer for the whole process. openReply calls it on whatever thread it runs on, which for
// a query is a worker.
std::function<void()>& openedObserver()
{
    static std::function<void()> observer;
    return observer;
}
}  // namespace

void EncryptedHttpClient::setReplyOpenedObserver(std::function<void()> observer) { openedObserver() = std::move(observer); }

EncryptedHttpClient::OpenedReply EncryptedHttpClient::openReply(QByteArray body, const CryptoService& crypto,
                                                                 const QByteArray& masterKey)
{
    OpenedReply opened;
    // Nothing may escape: any exception, the observer's included, travels back in the result's
    // error field.
    try {
        if (openedObserver())
            openedObserver()();
        // Each form of the reply goes as soon as the next is built: for a subscription every one of them is
        // tens of megabytes, and all of them alive at once would be the process's peak.
        opened.outer = parseObject(std::exchange(body, QByteArray()), "Response");
        // A missing code counts as success. For another code the outer reply is kept, because
        // throwForServerCode reads its message from it, and the payload is not decrypted.
        const auto code = json::integerMember(opened.outer, "code");
        if (code && *code != 0) {
            opened.code = code;
            return opened;
        }
        QByteArray plaintext = openPayload(opened.outer, crypto, masterKey);
        // The outer envelope is not needed past here; its payload text is the size of the reply.
        opened.outer = Json();
        // Checked ahead of the parse, so bad UTF-8 is reported as such and not as broken JSON.
        requireUtf8(plaintext);
        opened.inner = parseObject(std::exchange(plaintext, QByteArray()), "Decrypted response");
    } catch (...) {
        opened.error = std::current_exception();
    }
    return opened;
}

QCoro::Task<EncryptedHttpClient::OpenedReply> EncryptedHttpClient::openOnWorker(QByteArray body, CryptoService crypto, QByteArray masterKey)
{
    // The job owns the reply, the cipher and the key, so it refers to nothing in this coroutine's
    // frame. It is mutable because the body is moved out when it runs.
    auto job = [body = std::move(body), crypto = std::move(crypto), key = std::move(masterKey)]() mutable {
        return openReply(std::move(body), crypto, key);
    };
    OpenedReply opened = co_await runInWorker(std::move(job));
    co_return opened;
}

void EncryptedHttpClient::throwForServerCode(int code, const Json& outer)
{
    const QString message = json::textMember(outer, "message").value_or(QStringLiteral("Unknown error"));
    // Each call throws, so the cases below need no break and never run into the next one. The code
    // is passed on in the exception next to the prefixed message.
    const auto raise = [&](const char* prefix) { throw EncryptedHttpException(QString::fromUtf8(prefix) + message, code); };
    switch (code) {
    case 1001: raise("密钥无效: ");
    case 1002: raise("RSA key error: ");
    case 1003: raise("签名验证失败: ");
    case 1004: raise("解密失败: ");
    case 2001: raise("Server connection failed: ");
    case 2002: raise("认证失败: ");
    case 2003: raise("请求过于频繁: ");
    // Same exception types as for the inner codes 3001 and 3002, so a caller handles both forms
    // alike.
    case 3001: throw DeviceLimitException(message);
    case 3002: throw DeviceKickedException(message);
    case 3003: raise("Device not found: ");
    case 4001: raise("Invalid parameters: ");
    case 4002: raise("Service disabled: ");
    case 5001: raise("Key configuration error: ");
    default: throw EncryptedHttpException(message, code);
    }
}

QCoro::Task<bool> EncryptedHttpClient::refreshKey()
{
    // Only one refresh runs at a time: callers that arrive meanwhile wait for it and share its
    // result or its error. The local pointer keeps the state alive after the first caller has
    // reset the member.
    if (m_refreshInFlight) {
        const std::shared_ptr<RefreshState> running = m_refreshInFlight;
        // A latch that is already set is not awaited, as its signal would not come again.
        if (!running->done.isSet())
            co_await qCoro(&running->done, &AwaitLatch::fired);
        if (running->error)
            std::rethrow_exception(running->error);
        co_return running->result;
    }
    const auto state = std::make_shared<RefreshState>();
    m_refreshInFlight = state;
    try {
        state->result = co_await keys().refreshFromServer();
        if (state->result)
            m_crypto.setMasterKey(co_await keys().getMasterKey());
    } catch (...) {
        // Kept rather than thrown at once: the member must be cleared and the latch set first, or
        // later callers would wait on a refresh that has already ended.
        state->error = std::current_exception();
    }
    // Cleared before the latch is set, so a caller that reacts to the signal by asking again
    // starts a new refresh instead of joining the finished one.
    m_refreshInFlight.reset();
    state->done.set();
    if (state->error)
        std::rethrow_exception(state->error);
    co_return state->result;
}

QString EncryptedHttpClient::currentMiddlewareUrl() const { return middleware().currentUrl(); }

QStringList EncryptedHttpClient::middlewareCandidates() const { return middleware().candidateUrls({currentMiddlewareUrl()}); }

QCoro::Task<MiddlewareResponse> EncryptedHttpClient::sendWithFailover(bool allowFailover, Json body, HttpHeaders headers, QString label)
{
    // The list is taken once; marking nodes during the loop does not change which candidates this
    // send goes through.
    const QStringList candidates = middlewareCandidates();
    if (candidates.isEmpty())
        throw EncryptedHttpException(QStringLiteral("No middleware available"), 0);
    const int n = int(candidates.size());
    // Only transport errors are counted, not HTTP error statuses. With three candidates, a DNS
    // failure, a timeout and another DNS failure are recorded as 3, 2, 3; if the second answers
    // 503 instead, the record is 3, 2, 2.
    int dnsFailures = 0;
    int attemptedEntries = 0;
    std::exception_ptr last;
    for (int i = 0; i < n; ++i) {
        const QString& candidate = candidates[i];
        const QString url = candidate + "/api/v2/query";
        std::optional<RhttpResponse> response;
        bool tryNext = false;
        // Body and headers are not moved into the call, so the next candidate receives the same
        // sealed body with the same timestamp and signature.
        try {
            // The limit goes unscaled: the transport scales every limit it is given.
            response = co_await m_poster(url, body, headers, kAttemptTimeoutMs);
        } catch (const std::exception& e) {
            last = std::current_exception();
            // Any other exception leaves tryNext false: it is rethrown below without marking the
            // node or trying another.
            if (isTransportFailure(e)) {
                middleware().markNodeFailure(candidate);
                if (isDnsClassFailure(e))
                    ++dnsFailures;
                ++attemptedEntries;
                // Without failover the first candidate is the only one tried; the last candidate
                // has no successor either way.
                if (allowFailover && i < n - 1) {
                    Log::info(kTag, QStringLiteral("Retryable middleware transport error from %1: %2. Trying next candidate")
                                        .arg(candidate, errorText(e)));
                    tryNext = true;
                }
            }
        } catch (...) {
            last = std::current_exception();
        }
        if (!response) {
            if (tryNext)
                continue;
            // Recorded only when the send ends in an exception, not when some node finally
            // answers.
            MiddlewareAttemptStats::record(n, dnsFailures, attemptedEntries);
            std::rethrow_exception(last);
        }
        const int status = response->statusCode;
        Log::info(kTag, QStringLiteral("%1 -> %2, status=%3").arg(label, url).arg(status));
        // A timeout status or server error counts against the node like a transport failure. If no
        // candidate may follow, the response itself is handed back instead of an exception.
        if (status == 408 || (status >= 500 && status <= 599)) {
            middleware().markNodeFailure(candidate);
            if (allowFailover && i < n - 1) {
                Log::info(kTag, QStringLiteral("Retryable middleware status %1 from %2, trying next candidate").arg(status).arg(candidate));
                continue;
            }
            co_return MiddlewareResponse{candidate, std::move(*response)};
        }
        // Any other status, a 404 included, proves that the node was reachable, so it counts as a
        // success here; judging the status is left to the caller.
        middleware().markNodeSuccess(candidate);
        co_return MiddlewareResponse{candidate, std::move(*response)};
    }
    MiddlewareAttemptStats::record(n, dnsFailures, attemptedEntries);
    if (last)
        std::rethrow_exception(last);
    throw EncryptedHttpException(QStringLiteral("All middleware attempts failed"), 0);
}
