/*
 * Implements the in-process backend and the fixture behind the query tests. A POST enters through
 * poster(); handle() applies the delay and the time limit, and answer() applies the failures
 * scripted for the base URL before it passes the request to keyRegister() or query().
 * keyRegister() issues a master key encrypted to the client's public key and keeps it under a key
 * id. query() finds that key again, verifies and decrypts the envelope, and seals a signed reply
 * with it. The scripted fields are read at every request, so a test can change them between calls.
 */
#include "QueryTestSupport.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QCoroTimer>

#include "backend/http/HttpErrors.h"
#include "backend/query/CryptoService.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"

const RsaKeyPair& sharedTestKeyPair()
{
    static const RsaKeyPair pair = rsakeys::generateRsaKeyPair();
    return pair;
}

QByteArray rsaOaepEncryptTo(const QByteArray& spkiDer, const QByteArray& plaintext)
{
    // d2i_PUBKEY() advances the pointer it is given, so it gets this copy.
    const auto* p = reinterpret_cast<const unsigned char*>(spkiDer.constData());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spkiDer.size()));
    if (!key)
        throw std::runtime_error("bad SPKI");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    QByteArray out;
    // The first encrypt call has no output buffer and only reports the size needed; the second
    // writes the data and sets the real length. OAEP and MGF1 both use SHA-256, which the
    // decrypting side must match. If a step in this condition fails, the result is an empty array.
    if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plaintext.constData()), size_t(plaintext.size())) == 1) {
        out.resize(qsizetype(len));
        EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(plaintext.constData()), size_t(plaintext.size()));
        out.resize(qsizetype(len));
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

// Header names are compared without regard to case, as HTTP requires. The first match wins, and a
// missing header gives a null string.
QString headerOf(const HttpHeaders& headers, const QString& name)
{
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

namespace {
// What the transport says of a server that has not begun to answer by the request's limit.
const char* const kNoAnswerText = "no response data within the request's time limit";
// Read from Clock, so a FakeClock holds the backend and the client at the same time and limits can
// be tested to the second.
qint64 nowSeconds() { return Clock::nowUs() / 1'000'000; }
RhttpResponse jsonReply(int status, const Json& body) { return RhttpResponse{status, json::toBytes(body), {}}; }
}  // namespace

KeyManager::Poster FakeBackend::poster()
{
    // The lambda keeps this pointer, so the backend must stay where it is and outlive every object
    // that holds a poster.
    return [this](QString url, Json body, HttpHeaders headers, int timeoutMs) {
        return handle(std::move(url), std::move(body), std::move(headers), timeoutMs);
    };
}

QCoro::Task<RhttpResponse> FakeBackend::handle(QString url, Json body, HttpHeaders headers, int timeoutMs)
{
    // The request's limit holds here as it does in the transport, which scales it and gives up at it. A late
    // answer was still worked out (the query opened, a key issued): only its reply never arrives.
    ++received;
    // A limit of 20,000 ms at a scale of 0.1 becomes 2,000 ms: a delayMs of 2,000 is then a
    // time-out, while 1,999 is still answered. delayMs itself is not scaled.
    const int limit = Timing::scaledMs(timeoutMs);
    if (delayMs > 0 && delayMs >= limit) {
        // The url is copied here because the error text below needs it. A scripted transport error
        // leaves at this point, before the wait.
        [[maybe_unused]] const RhttpResponse unheard = co_await answer(url, std::move(body), std::move(headers));
        co_await QCoro::sleepFor(std::chrono::milliseconds(limit));
        throw TimeoutError(QStringLiteral("POST %1 was not answered within %2 ms: %3").arg(url).arg(limit).arg(kNoAnswerText));
    }
    if (delayMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
    co_return co_await answer(std::move(url), std::move(body), std::move(headers));
}

QCoro::Task<RhttpResponse> FakeBackend::answer(QString url, Json body, HttpHeaders headers)
{
    const qsizetype api = url.indexOf("/api/v2/");
    // The scripts are looked up by this text, so a test must write a base URL exactly as the
    // client does, without a trailing slash.
    const QString base = url.left(api);
    // The order decides when several scripts name one base: raw reply, refused connection, failed
    // lookup, then forced status.
    if (const auto raw = rawReplyFor.find(base); raw != rawReplyFor.end())
        co_return RhttpResponse{raw->second.first, raw->second.second.toUtf8(), {}};
    if (refusedBases.count(base))
        throw RhttpNetworkException(url, "POST", SocketErrorCause{"SocketException: Connection refused", 111}, true);
    if (const auto dns = dnsFailureFor.find(base); dns != dnsFailureFor.end())
        throw SocketError(QStringLiteral("Failed host lookup: '%1'").arg(dns->second), 7);
    if (const auto status = statusFor.find(base); status != statusFor.end())
        co_return jsonReply(status->second, Json{{"code", status->second}, {"message", "forced"}});
    if (url.endsWith("/api/v2/key/register"))
        co_return keyRegister(body);
    // Only a query that passed every per-base script is recorded, so a candidate that was refused
    // or forced to a status leaves no entry.
    queryUrls.append(url);
    co_return query(body, headers);
}

RhttpResponse FakeBackend::keyRegister(const Json& body)
{
    // Counted before any refusal, so 429 and 4007 answers are included.
    ++keyRegistrations;
    keyRequests.append(body);
    if (key429 > 0) {
        --key429;
        return jsonReply(429, Json{{"code", 429}, {"message", "slow down"}});
    }
    // With rejectCredential, an exchange that sends no refresh credential still succeeds, so a
    // client can recover by leaving it out.
    if (rejectAlways4007 || (rejectCredential && body.contains("refresh_credential")))
        return jsonReply(200, Json{{"code", 4007}, {"message", "invalid refresh credential"}});
    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(body.at("public_key").get<std::string>()));
    CryptoService crypto;
    const QByteArray master = crypto.randomKey();
    // Ids run k_1, k_2 and so on, which makes a renewal visible as a changed key id.
    const QString keyId = QStringLiteral("k_%1").arg(m_nextKey++);
    keys[keyId] = master;
    const QString credential = "rc_issued_" + keyId;
    issuedCredentials.insert(credential);
    Json data = Json::object();
    data["encrypted_key"] = rsaOaepEncryptTo(der, master).toBase64().toStdString();
    data["key_id"] = keyId.toStdString();
    data["expires_at"] = nowSeconds() + 3600;
    data["refresh_credential"] = credential.toStdString();
    if (serviceConfig)
        data["service_config"] = *serviceConfig;
    return jsonReply(200, Json{{"code", 0}, {"message", "ok"}, {"data", data}});
}

RhttpResponse FakeBackend::query(const Json& body, const HttpHeaders& headers)
{
    queryHeaders.append(headers);
    const QString keyId = headerOf(headers, "X-Key-ID");
    if (forgetKeysBeforeNextQueries > 0) {
        --forgetKeysBeforeNextQueries;
        // Only the key this query names is forgotten; the others stay valid.
        keys.erase(keyId);
    }
    const auto found = keys.find(keyId);
    if (found == keys.end())
        return jsonReply(200, Json{{"code", 1001}, {"message", "unknown key id"}});
    const QByteArray master = found->second;
    const QString ed = json::qstr(body.at("encrypted_data").get<std::string>());
    const QString iv = json::qstr(body.at("iv").get<std::string>());
    const QString tag = json::qstr(body.at("tag").get<std::string>());
    const qint64 ts = body.at("timestamp").get<qint64>();
    // The signature covers the base64 texts and the timestamp as sent, not the decoded bytes.
    if (EncryptedHttpClient::signatureFor(master, ed, iv, tag, ts) != json::qstr(body.at("signature").get<std::string>()))
        return jsonReply(200, Json{{"code", 1003}, {"message", "bad request signature"}});
    CryptoService crypto;
    crypto.setMasterKey(master);
    const QString plain = crypto.decryptToString(
        EncryptedPayload{QByteArray::fromBase64(ed.toLatin1()), QByteArray::fromBase64(iv.toLatin1()), QByteArray::fromBase64(tag.toLatin1()), ts});
    const Json envelope = *json::parse(plain);
    // Recorded only after the key, the signature and the decryption have held, so a 1001 or 1003
    // reply adds no envelope.
    envelopes.append(envelope);
    // An outer reply is returned before the handler runs, so it wins over a handler or innerText
    // that is still set.
    if (outerReply)
        return jsonReply(200, *outerReply);
    if (outerText)
        return RhttpResponse{200, outerText->toUtf8(), {}};
    const QString action = json::qstr(envelope.at("a").get<std::string>());
    const Json inner = handler ? handler(action, envelope) : Json{{"c", 0}, {"m", "ok"}, {"d", Json::object()}};

    EncryptedPayload sealed = crypto.encryptString(innerText ? *innerText : json::toText(inner));
    // One bit is flipped before the signature is computed. The signature therefore matches and
    // only the GCM tag can expose the change.
    if (tamper)
        sealed.ciphertext[0] = char(sealed.ciphertext[0] ^ 1);
    // The shifted time is signed as well, so an old or early reply fails on its age and not on its
    // signature.
    const qint64 replyTs = nowSeconds() + replyTimestampOffset;
    const QString red = QString::fromLatin1(sealed.ciphertext.toBase64());
    const QString riv = QString::fromLatin1(sealed.iv.toBase64());
    const QString rtag = QString::fromLatin1(sealed.tag.toBase64());
    Json reply = Json::object();
    reply["code"] = 0;
    reply["encrypted_data"] = red.toStdString();
    reply["iv"] = riv.toStdString();
    reply["tag"] = rtag.toStdString();
    reply["timestamp"] = replyTs;
    QString signature = EncryptedHttpClient::signatureFor(master, red, riv, rtag, replyTs);
    if (badSignature)
        signature = QString(64, '0');
    if (emptySignature)
        signature.clear();
    // emptySignature sends the field without content, whereas unsigned_ leaves the field out and
    // wins if both are set.
    if (!unsigned_)
        reply["signature"] = signature.toStdString();
    return jsonReply(200, reply);
}

QueryFixture::QueryFixture()
{
    ApiConfig::resetSharedState();
    MiddlewareAttemptStats::clear();
    keys.setKeyPairForTesting(sharedTestKeyPair());
    keys.setCurrentBase(primaryApiBaseUrl());
    fx.write("device_id", "dev-test-1");
    // Once, while the built-in base URL is still the local placeholder, so no test's made-up host is probed.
    runTask(middleware.initialize());
    // The first sweep of the nodes runs after the start has gone on and chooses the node to ask first: it has
    // ended before a test asks anything, whatever the storage's writes took.
    runTask(middleware.settle());
}

QueryFixture::~QueryFixture()
{
    // Background work must end while the members it uses still exist.
    runTask(middleware.settle());
    ApiConfig::resetSharedState();
    // The normalizer is static, so one set by a test would otherwise reach the next.
    PanelApi::setOrderNormalizer({});
}
