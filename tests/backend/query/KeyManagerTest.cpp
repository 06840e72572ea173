#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include "foundation/SessionScope.h"
#include "../http/HttpTestPeers.h"
#include "QueryTestSupport.h"
#include "foundation/CancelledError.h"
#include "foundation/ServiceSlot.h"
#include "backend/http/RhttpClient.h"
#include "foundation/AtomicFile.h"
#include "foundation/Errors.h"

namespace {

class KeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override { Timing::setScale(0.001); }
    void TearDown() override { Timing::setScale(1.0); }

    std::optional<QByteArray> exchange(int retries = 3) { return runTask(q.keys.registerKeyWithFailover(retries, 20'000)); }

    QueryFixture q;
};

QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return {};
}

}  // namespace

// A session that ends while its exchange is on the wire (a sign-out removes the credentials meanwhile): the key
// is still the one the backend knows and is kept, the credential its answer brings is not.
TEST_F(KeyManagerTest, AnExchangeThatOutlivesItsSessionKeepsTheKeyButNotTheCredential)
{
    Timing::setScale(1.0);  // the exchange's own limit, so that the backend's pause is a pause and not a time-out
    // The session's scope ends, or a sign-out removes the credential (an exchange begun by the ended session's
    // last requests, after its scope ended), while the answer is on its way.
    const std::vector<std::pair<const char*, std::function<void()>>> ends = {
        {"scope ended", [] { SessionScope::instance().end(); }},
        {"credential removed", [this] { runTask(q.keys.clearRefreshCredential()); }},
    };
    int exchanges = 0;
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        q.backend.delayMs = 300;
        auto exchanging = q.keys.registerKeyWithFailover(3, 20'000);
        ASSERT_TRUE(waitUntil([&] { return q.backend.received == exchanges + 1; }, std::chrono::seconds(10)));
        ASSERT_EQ(q.backend.keyRegistrations, exchanges) << "answered before the session could end";
        end();
        const QByteArray key = runTask(std::move(exchanging)).value_or(QByteArray());
        ++exchanges;
        EXPECT_EQ(key, q.backend.keys.at(QStringLiteral("k_%1").arg(exchanges)));
        EXPECT_EQ(runTask(q.fx.storage().readBytes("security_master_key")), key);
        EXPECT_FALSE(q.fx.read("security_refresh_credential")) << "a credential came back behind the session's end";
    }
    // An exchange within one session keeps what it is given.
    q.backend.delayMs = 0;
    exchange();
    EXPECT_EQ(q.fx.read("security_refresh_credential"), "rc_issued_k_3");
}

TEST_F(KeyManagerTest, ExchangeStoresTheRemoteKeyItsInfoHashAndCredential)
{
    const QByteArray key = runTask(q.keys.getMasterKey());
    ASSERT_EQ(q.backend.keyRegistrations, 1);
    EXPECT_EQ(key, q.backend.keys.at("k_1"));
    EXPECT_EQ(q.keys.keyInfo()->source, KeySource::remote);
    EXPECT_EQ(*q.keys.keyHash(), CryptoService::sha256Hex(key));
    EXPECT_EQ(runTask(q.fx.storage().readBytes("security_master_key")), key);
    EXPECT_EQ(runTask(q.fx.storage().readJson("security_key_id"))->at("key_id"), "k_1");
    EXPECT_EQ(q.fx.read("security_refresh_credential"), "rc_issued_k_1");

    const Json body = q.backend.keyRequests.first();
    QStringList keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"device_id", "public_key", "client_version", "platform", "timestamp"}));
    EXPECT_TRUE(body["public_key"].get<std::string>().starts_with("MII"));

    EXPECT_EQ(runTask(q.keys.getMasterKey()), key);  // held and valid: no second exchange
    EXPECT_EQ(q.backend.keyRegistrations, 1);

    runTask(q.keys.getMasterKey());
    q.keys.setQrToken("  qr_1 ");
    exchange();
    EXPECT_EQ(q.backend.keyRequests.last()["qr_token"], "qr_1");
    EXPECT_EQ(q.backend.keyRequests.last()["refresh_credential"], "rc_issued_k_1");
}

TEST_F(KeyManagerTest, AFullDiskKeepsTheNewKeyForTheSessionAndNeverAMismatchedPair)
{
    // The key, its id, its hash and the refresh credential go to the disk in one save: all of them, or none.
    const struct {
        const char* name;
        int savesBeforeFull;  // preference saves that still succeed once the exchange starts storing
        bool stored;          // whether the exchange's key material reached the disk
    } cases[] = {
        {"full before the key material is stored", 0, false},
        {"full once the key material's one save is through", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryFixture f;
        const QByteArray first = runTask(f.keys.getMasterKey());
        const QString firstId = f.keys.keyInfo()->keyId;
        int left = c.savesBeforeFull;
        AtomicFile::setReplaceStepForTest([&left](const QString& from, const QString& to) {
            if (left-- <= 0)
                return false;
            QFile::remove(to);
            return QFile::rename(from, to);
        });
        const bool refreshed = runTask(f.keys.refreshFromServer());
        AtomicFile::setReplaceStepForTest({});
        ASSERT_TRUE(refreshed);

        // The session goes on with the key the backend now holds, under that key's own id.
        const QString newId = f.keys.keyInfo()->keyId;
        ASSERT_NE(newId, firstId);
        EXPECT_EQ(*f.keys.masterKey(), f.backend.keys.at(newId));
        EXPECT_EQ(*f.keys.keyHash(), CryptoService::sha256Hex(*f.keys.masterKey()));
        EXPECT_EQ(f.fx.logged("[KeyManager] Key material could not be saved; the new key serves this session only"), c.stored ? 0 : 1);
        const QByteArray newKey = *f.keys.masterKey();
        runTask(f.api.userInfo());
        EXPECT_EQ(f.backend.queryHeaders.size(), 1);

        // What a restart reads without the backend is a stored pair whole: the new one when its save went
        // through, else the first.
        f.backend.refusedBases.insert(primaryApiBaseUrl());
        KeyManager restarted{&f.fx.storage(), &f.middleware, &f.airport, f.backend.poster()};
        restarted.setKeyPairForTesting(sharedTestKeyPair());
        restarted.setCurrentBase(primaryApiBaseUrl());
        const QByteArray afterRestart = runTask(restarted.getMasterKey(true));
        EXPECT_EQ(restarted.keyInfo()->source, KeySource::remote);
        EXPECT_EQ(afterRestart, c.stored ? newKey : first);
        EXPECT_EQ(restarted.keyInfo()->keyId, c.stored ? newId : firstId);
        EXPECT_EQ(f.fx.read("security_refresh_credential"), c.stored ? "rc_issued_" + newId : "rc_issued_" + firstId);
    }
}

TEST_F(KeyManagerTest, WithoutADeviceIdNoRequestIsMadeAndALocalKeyIsUsed)
{
    runTask(q.fx.storage().remove("device_id"));
    const QByteArray key = runTask(q.keys.getMasterKey());
    EXPECT_EQ(q.backend.keyRegistrations, 0);
    EXPECT_EQ(key.size(), 32);
    ASSERT_TRUE(q.keys.keyInfo());
    EXPECT_EQ(q.keys.keyInfo()->source, KeySource::local);
    EXPECT_TRUE(QRegularExpression("^local_\\d+_[0-9a-f]{16}$").match(q.keys.keyInfo()->keyId).hasMatch());
    EXPECT_EQ(runTask(q.fx.storage().readBytes("security_master_key")), key);
}

TEST_F(KeyManagerTest, UnreachableBackendFallsBackToAValidStoredRemoteKeyElseALocalOne)
{
    runTask(q.keys.getMasterKey());
    const QByteArray remote = *q.keys.masterKey();
    q.backend.refusedBases.insert(primaryApiBaseUrl());

    KeyManager restarted{&q.fx.storage(), &q.middleware, &q.airport, q.backend.poster()};
    restarted.setKeyPairForTesting(sharedTestKeyPair());
    restarted.setCurrentBase(primaryApiBaseUrl());
    EXPECT_EQ(runTask(restarted.getMasterKey(true)), remote);
    EXPECT_EQ(q.fx.logged("[KeyManager] Failed to fetch key from API: RhttpNetworkException"), 1);

    // An expired stored key is not taken: a local key replaces it.
    Json info = *runTask(q.fx.storage().readJson("security_key_id"));
    info["expires_at"] = Clock::nowMs() / 1000 - 1;
    runTask(q.fx.storage().writeJson("security_key_id", info));
    KeyManager again{&q.fx.storage(), &q.middleware, &q.airport, q.backend.poster()};
    again.setKeyPairForTesting(sharedTestKeyPair());
    again.setCurrentBase(primaryApiBaseUrl());
    EXPECT_NE(runTask(again.getMasterKey(true)), remote);
    EXPECT_EQ(again.keyInfo()->source, KeySource::local);
}

TEST_F(KeyManagerTest, RateLimitBacksOffThenSucceedsAndFastFailGivesUpAtOnce)
{
    q.backend.key429 = 1;
    EXPECT_TRUE(exchange(3));
    EXPECT_EQ(q.backend.keyRegistrations, 2);
    const QRegularExpression line("\\[KeyManager\\] Key exchange rate limited \\(429\\), retrying in (\\d+)ms \\(attempt 1/3\\)");
    bool seen = false;
    for (const QString& l : Log::captured()) {
        const auto m = line.match(l);
        if (m.hasMatch()) {
            seen = true;
            const int delay = m.captured(1).toInt();
            EXPECT_GE(delay, 5000);
            EXPECT_LT(delay, 7500);
        }
    }
    EXPECT_TRUE(seen);

    q.backend.key429 = 1;
    EXPECT_EQ(errorOf([&] { exchange(0); }), "Exception: Key exchange rate limited after 0 retries");
    q.backend.key429 = 5;
    EXPECT_EQ(errorOf([&] { exchange(2); }), "Exception: Key exchange rate limited after 2 retries");
}

TEST_F(KeyManagerTest, AnExchangeRateLimitedThroughEveryRetryFailsTheRequestWithoutAnotherExchange)
{
    q.backend.key429 = 1'000'000;  // every exchange, for as long as the test runs
    // The request: the exchange is tried once with its three retries, and the request fails with the
    // exchange's own error; no key is made here for the backend to refuse, so no query goes out either.
    EXPECT_EQ(errorOf([&] { runTask(q.api.userInfo()); }), "Exception: Key exchange rate limited after 3 retries");
    EXPECT_EQ(q.backend.keyRegistrations, 1 + KeyManager::kRetries);
    EXPECT_TRUE(q.backend.envelopes.isEmpty());
    EXPECT_FALSE(q.keys.masterKey());
    EXPECT_FALSE(runTask(q.fx.storage().readBytes("security_master_key")));

    // Callers that waited for that exchange take its failure: none of them starts the exchange again.
    q.backend.keyRegistrations = 0;
    QCoro::Task<QByteArray> first = q.keys.getMasterKey();
    QCoro::Task<QByteArray> second = q.keys.getMasterKey();
    EXPECT_EQ(errorOf([&] { runTask(std::move(first)); }), "Exception: Key exchange rate limited after 3 retries");
    EXPECT_EQ(errorOf([&] { runTask(std::move(second)); }), "Exception: Key exchange rate limited after 3 retries");
    EXPECT_EQ(q.backend.keyRegistrations, 1 + KeyManager::kRetries);

    // The start-up's fast attempt does not hold the window: one try, then a local key as without a backend.
    q.backend.keyRegistrations = 0;
    const QByteArray local = runTask(q.keys.getMasterKey(true));
    EXPECT_EQ(local.size(), 32);
    EXPECT_EQ(q.backend.keyRegistrations, 1);
    ASSERT_TRUE(q.keys.keyInfo());
    EXPECT_EQ(q.keys.keyInfo()->source, KeySource::local);

    // Once the backend answers again, the next request exchanges a key and goes out.
    q.backend.key429 = 0;
    runTask(q.api.userInfo());
    EXPECT_EQ(q.keys.keyInfo()->source, KeySource::remote);
    EXPECT_EQ(q.backend.envelopes.size(), 1);
}

// The quit cancels the HTTP client while an exchange waits out a rate limit's back-off: the wait ends then,
// as a request in flight does, instead of keeping a coroutine suspended past the event loop's end.
TEST_F(KeyManagerTest, TheQuitEndsARateLimitedExchangeInItsBackOffWithoutAnotherTry)
{
    Timing::setScale(1.0);  // the real pause, five seconds and more, so that the quit comes inside it
    RhttpClient client{RhttpClient::Options{}, &q.resolver};
    ServiceSlot<RhttpClient>::setOverride(&client);
    Log::clearCaptured();
    Log::setCapture(true);
    struct Restore {
        ~Restore()
        {
            ServiceSlot<RhttpClient>::setOverride(nullptr);
            Log::setCapture(false);
            Log::clearCaptured();
        }
    } restore;
    q.backend.key429 = 1'000'000;

    const auto pausing = [] {
        for (const QString& l : Log::captured())
            if (l.contains(QLatin1String("Key exchange rate limited (429), retrying in")))
                return true;
        return false;
    };
    ASSERT_FALSE(pausing());
    std::exception_ptr error;
    bool ended = false;
    const auto run = [](KeyManager& keys, std::exception_ptr& err, bool& done) -> QCoro::Task<void> {
        try {
            co_await keys.registerKeyWithFailover(3, 20'000);
        } catch (...) {
            err = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<void> task = run(q.keys, error, ended);
    ASSERT_TRUE(waitUntil(pausing));
    client.cancelAll();
    // Well inside the shortest back-off: an uncancelled pause would still be waiting.
    ASSERT_TRUE(waitUntil([&] { return ended; }, std::chrono::seconds(3)));
    EXPECT_TRUE(isCancelled(error));
    EXPECT_EQ(q.backend.keyRegistrations, 1);
}

TEST_F(KeyManagerTest, RejectedCredentialIsClearedAndTheExchangeRepeatsOnceWithoutIt)
{
    q.fx.setPrimary(primaryApiBaseUrl(), "https://second.test");
    q.fx.write("security_refresh_credential", "rc_old");
    q.backend.rejectCredential = true;
    EXPECT_TRUE(exchange());
    ASSERT_EQ(q.backend.keyRequests.size(), 2);
    EXPECT_EQ(q.backend.keyRequests[0]["refresh_credential"], "rc_old");
    EXPECT_FALSE(q.backend.keyRequests[1].contains("refresh_credential"));
    EXPECT_EQ(q.fx.logged("4007 invalid refresh credential"), 1);

    q.backend.rejectAlways4007 = true;
    EXPECT_EQ(errorOf([&] { exchange(); }),
              "Exception: Key registration error: invalid refresh credential (4007) persisted on credential-less retry");
    EXPECT_FALSE(q.fx.read("security_refresh_credential"));
}

TEST_F(KeyManagerTest, ADnsFailureOnTheFirstCandidateMovesToTheSecond)
{
    q.keys.setCurrentBase(QStringLiteral("https://dead.test"));
    q.backend.dnsFailureFor["https://dead.test"] = "dead.test";
    EXPECT_TRUE(exchange());
    EXPECT_EQ(q.fx.logged("key/register succeeded on candidate 2/2 after 1 transport failure(s) on prior candidates"), 1);
    EXPECT_EQ(q.fx.logged("exhausted"), 0);

    q.backend.refusedBases.insert(primaryApiBaseUrl());
    EXPECT_THROW(exchange(), RhttpNetworkException);
    EXPECT_EQ(q.fx.logged("key/register exhausted 2 candidates with 2 transport failure(s) (1 DNS-class)"), 1);

    // A refusal that is not a transport failure stops at once.
    q.backend.dnsFailureFor.clear();
    q.backend.statusFor["https://dead.test"] = 500;
    EXPECT_EQ(errorOf([&] { exchange(); }), "Exception: Key registration failed: 500");
}

// A key exchange's reply is a few hundred bytes: a peer that sends its head and then one byte of the body at
// a time, never silent for long, is ended by the exchange's own limit, not by a download's transfer limit.
TEST_F(KeyManagerTest, AKeyExchangeTricklingItsAnswerEndsAtTheExchangeLimit)
{
    int dripped = 0;
    TestHttpServer server([&dripped](TestPeer& peer, const ServedRequest&) {
        peer.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
        QTcpSocket* socket = peer.socket;
        auto* drip = new QTimer(socket);
        QObject::connect(drip, &QTimer::timeout, socket, [socket, &dripped] {
            socket->write(" ");
            socket->flush();
            ++dripped;
        });
        drip->start(10);
    });
    RhttpClient::Options options;  // in unscaled milliseconds: the fixture runs a thousand times faster
    options.bodyIdleTimeoutMs = 600'000'000;
    options.transferTimeoutMs = 600'000'000;
    RhttpClient http(options, &q.resolver);
    KeyManager keys(&q.fx.storage(), &q.middleware, &q.airport, KeyManager::posterFor(http));
    keys.setKeyPairForTesting(sharedTestKeyPair());
    const QString text = errorOf([&] { runTask(keys.registerKey(server.url(""), 0, false, 300'000)); });
    EXPECT_TRUE(text.startsWith("TimeoutException: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("did not complete within the request's time limit")) << text.toStdString();
    // Ended near its 300 ms: the transfer limit would have let it drip for ten minutes.
    EXPECT_LT(dripped, 3'000);
}

TEST_F(KeyManagerTest, CandidatesNeverRepeat)
{
    q.fx.setPrimary(primaryApiBaseUrl(), primaryApiBaseUrl() + ", https://b.test ,," + primaryApiBaseUrl());
    q.keys.setCurrentBase(" " + primaryApiBaseUrl() + " ");
    EXPECT_EQ(q.keys.candidateBaseUrls(), (QStringList{primaryApiBaseUrl(), "https://b.test"}));
}

TEST_F(KeyManagerTest, KeyInfoExpiresOnlyAfterItsSecond)
{
    FakeClock clock;
    KeyInfo info{"k", KeySource::remote, 1, clock.ms() / 1000};
    EXPECT_FALSE(info.isExpired());
    clock.advanceMs(1000);
    EXPECT_TRUE(info.isExpired());
    info.expiresAt.reset();
    EXPECT_FALSE(info.isExpired());
    EXPECT_EQ(KeyInfo::fromJson(info.toJson()).source, KeySource::remote);
    EXPECT_THROW(KeyInfo::fromJson(Json{{"key_id", "k"}, {"source", "cloud"}, {"created_at", 1}}), FormatError);
}

// The stored key pair survives a restart whether or not a master key is held when it is read back.
class KeyPairStorageTest : public ::testing::Test {
protected:
    KeyManager fresh() { return KeyManager{&q.fx.storage(), &q.middleware, &q.airport, q.backend.poster()}; }

    QueryFixture q;
};

TEST_F(KeyPairStorageTest, AStoredPairIsReadBackWithOrWithoutAHeldMasterKey)
{
    KeyManager first = fresh();
    runTask(first.generateLocalKey());  // a master key is held while the pair is made and stored
    const RsaKeyPair made = runTask(first.loadOrCreateRsaKeyPair());
    const auto storedBlob = q.fx.read("security_rsa_private_key");

    KeyManager second = fresh();  // no master key held
    EXPECT_FALSE(second.masterKey());
    EXPECT_EQ(runTask(second.loadOrCreateRsaKeyPair()).publicKey, made.publicKey);

    KeyManager third = fresh();
    runTask(third.generateLocalKey());  // another master key held
    EXPECT_EQ(runTask(third.loadOrCreateRsaKeyPair()).publicKey, made.publicKey);
    EXPECT_EQ(q.fx.read("security_rsa_private_key"), storedBlob);
    EXPECT_EQ(q.fx.logged("Stored RSA key pair unreadable"), 0);
}

TEST_F(KeyPairStorageTest, ABlobSealedUnderTheStoredMasterKeyIsAcceptedAndResealed)
{
    const RsaKeyPair& pair = sharedTestKeyPair();
    const QByteArray oldMaster(32, '\x5a');
    runTask(q.fx.storage().writeBytes("security_master_key", oldMaster));
    q.fx.write("security_rsa_public_key", rsakeys::encodeSpkiBase64(pair.publicKey));
    q.fx.write("security_rsa_private_key", rsakeys::encodePrivateKeyBlob(pair.privateKey, oldMaster));

    KeyManager manager = fresh();
    EXPECT_EQ(runTask(manager.loadOrCreateRsaKeyPair()).publicKey, pair.publicKey);
    const QByteArray tagKey = *runTask(q.fx.storage().readBytes(KeyManager::kBlobTagKeyName));
    EXPECT_EQ(tagKey.size(), 32);
    EXPECT_NO_THROW(rsakeys::decodePrivateKeyBlob(*q.fx.read("security_rsa_private_key"), {tagKey}));
    EXPECT_TRUE(SecureStorage::isSensitive(KeyManager::kBlobTagKeyName));
}

TEST_F(KeyPairStorageTest, ATamperedOrOldFormatPairIsReplaced)
{
    KeyManager first = fresh();
    const RsaKeyPair made = runTask(first.loadOrCreateRsaKeyPair());
    QByteArray blob = QByteArray::fromBase64(q.fx.read("security_rsa_private_key")->toLatin1());
    blob[10] = char(blob[10] ^ 1);
    q.fx.write("security_rsa_private_key", QString::fromLatin1(blob.toBase64()));
    KeyManager second = fresh();
    EXPECT_NE(runTask(second.loadOrCreateRsaKeyPair()).publicKey, made.publicKey);
    EXPECT_EQ(q.fx.logged("Private key integrity check failed"), 1);

    q.fx.write("security_rsa_public_key", "AAAA-older-format");
    runTask(q.fx.storage().writeBytes("security_master_key", QByteArray(32, 'k')));
    q.fx.write("security_key_info", "{}");
    KeyManager third = fresh();
    runTask(third.loadOrCreateRsaKeyPair());
    EXPECT_FALSE(runTask(q.fx.storage().readBytes("security_master_key")));
    EXPECT_FALSE(q.fx.read("security_key_info"));
    EXPECT_TRUE(q.fx.read("security_rsa_public_key")->startsWith("MII"));
}
