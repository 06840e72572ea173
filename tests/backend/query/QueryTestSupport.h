#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoroTask>

#include "../provider/ProviderTestSupport.h"
#include "backend/http/HttpErrors.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/EncryptedHttpClient.h"
#include "backend/query/KeyManager.h"
#include "backend/query/MiddlewareAttemptStats.h"
#include "backend/query/PanelApi.h"
#include "backend/query/RsaKeyPair.h"
#include "backend/query/V2QueryClient.h"
#include "foundation/Clock.h"

// One RSA pair for the whole test process (generation is slow under the sanitizers).
const RsaKeyPair& sharedTestKeyPair();

// RSA-OAEP-SHA256 encryption to an SPKI public key (what the backend does with the client's key).
QByteArray rsaOaepEncryptTo(const QByteArray& spkiDer, const QByteArray& plaintext);

// An in-process backend behind the transport's and key manager's POST seam: the key exchange and the signed,
// encrypted query endpoint, with scripted failures. Requests and envelopes are recorded.
class FakeBackend {
public:
    using Handler = std::function<Json(const QString& action, const Json& envelope)>;  // the inner reply {c, m, d}

    KeyManager::Poster poster();

    // Key exchange.
    int keyRegistrations = 0;
    QList<Json> keyRequests;
    int key429 = 0;                        // the next n exchanges answer 429
    bool rejectCredential = false;         // 4007 when a refresh credential is sent
    bool rejectAlways4007 = false;         // 4007 whatever is sent
    std::optional<Json> serviceConfig;
    std::map<QString, QByteArray> keys;    // key id -> master
    std::set<QString> issuedCredentials;

    // Query endpoint.
    QList<Json> envelopes;
    QList<HttpHeaders> queryHeaders;
    QStringList queryUrls;
    Handler handler;                       // default: {c: 0, m: "ok", d: {}}
    std::optional<Json> outerReply;        // answered instead of an encrypted reply
    std::optional<QString> outerText;      // answered as it stands instead of an encrypted reply
    std::optional<QString> innerText;      // sealed as it stands instead of the handler's reply
    int forgetKeysBeforeNextQueries = 0;   // the next n queries find their key unknown (1001)
    qint64 replyTimestampOffset = 0;
    bool badSignature = false;
    bool unsigned_ = false;
    bool emptySignature = false;
    bool tamper = false;
    int received = 0;                      // requests that reached the backend, answered or not yet
    int delayMs = 0;                       // before every answer; one at or past the request's limit is a time-out

    // Per base URL: a forced status, or a thrown transport error.
    std::map<QString, int> statusFor;
    std::map<QString, QString> dnsFailureFor;  // base -> host name of a failed lookup
    std::set<QString> refusedBases;            // base -> connection refused
    std::map<QString, std::pair<int, QString>> rawReplyFor;  // base -> a status and body answered as they stand

private:
    QCoro::Task<RhttpResponse> handle(QString url, Json body, HttpHeaders headers, int timeoutMs);
    QCoro::Task<RhttpResponse> answer(QString url, Json body, HttpHeaders headers);
    RhttpResponse keyRegister(const Json& body);
    RhttpResponse query(const Json& body, const HttpHeaders& headers);
    int m_nextKey = 1;
};

QString headerOf(const HttpHeaders& headers, const QString& name);

// A fresh installation with the whole query stack wired to a FakeBackend: store, cache, airport service,
// middleware manager, key manager (holding the shared test pair), transport, session store, query client
// and panel API. The device id is stored unless the test removes it.
class QueryFixture {
public:
    QueryFixture();
    ~QueryFixture();

    ProviderFixture fx;
    FakeBackend backend;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, backend.poster()};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, backend.poster()};
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
    PanelApi api{PanelApi::Services{&client, &config, &fx.cache(), &keys, &fx.storage(), &airport}};

    // The last envelope the backend decrypted.
    const Json& lastEnvelope() const { return backend.envelopes.last(); }
};
