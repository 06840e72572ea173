/*
 * Checks the rules of the query client and its transport against the in-process FakeBackend:
 * envelope and headers, candidate order and failover, reply checks, error mapping and key renewal.
 * A test scripts the backend's fields, sends a query through the whole stack with ask(), and looks
 * at the result, the recorded requests or the log. Each test has its own QueryFixture, so a script
 * never reaches another test, but within a test it holds until it is reset. Tests that force a
 * status or transport error on a candidate fetch the master key first, so that the failure meets
 * the query and not the key exchange.
 */
#include <gtest/gtest.h>

#include "QueryTestSupport.h"
#include "backend/query/QueryErrors.h"
#include "foundation/Errors.h"

namespace {

class QueryTransportTest : public ::testing::Test {
protected:
    // runTask() drives the coroutine to its end and lets its exception through, so EXPECT_THROW
    // and try blocks can be put around this call.
    Json ask(const QString& action, Json params = Json::object()) { return runTask(q.client.query(action, std::move(params))); }

    // The built-in base URL the fixture started with: the middleware manager's one node.
    static QString local() { return QStringLiteral("http://127.0.0.1:9"); }

    QueryFixture q;
};

// Gives the names in the order the object holds them, so the expected v, a, p, s, t also proves
// that they are not sorted alphabetically.
QStringList keysOf(const Json& object)
{
    QStringList out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out << QString::fromStdString(it.key());
    return out;
}

}  // namespace

TEST_F(QueryTransportTest, EnvelopeHasKeysInOrderAndPublicActionsGoWithoutTheSession)
{
    // A session is stored before the login, so the null "s" below comes from the action being
    // public and not from a missing token.
    runTask(q.config.saveV2SessionToken(QStringLiteral("st_stored")));
    ask("auth.login", Json{{"e", "a@b"}});
    const Json publicEnvelope = q.lastEnvelope();
    EXPECT_EQ(keysOf(publicEnvelope), (QStringList{"v", "a", "p", "s", "t"}));
    EXPECT_EQ(publicEnvelope["v"], 2);
    EXPECT_EQ(publicEnvelope["a"], "auth.login");
    EXPECT_TRUE(publicEnvelope["s"].is_null());
    EXPECT_TRUE(publicEnvelope["t"].is_number_integer());
    // "t" counts whole seconds, hence the division by 1000; two seconds of slack allow for a slow
    // machine.
    EXPECT_LE(std::llabs(publicEnvelope["t"].get<qint64>() - Clock::nowMs() / 1000), 2);

    ask("user.info");
    EXPECT_EQ(q.lastEnvelope()["s"], "st_stored");
    EXPECT_EQ(q.lastEnvelope()["p"], Json::object());

    runTask(q.config.saveV2SessionToken(std::nullopt));
    ask("user.info");
    // Without a session the key stays in the envelope with a null value instead of being left out.
    EXPECT_TRUE(q.lastEnvelope().contains("s"));
    EXPECT_TRUE(q.lastEnvelope()["s"].is_null());
}

TEST_F(QueryTransportTest, RequestCarriesTheHeadersOfDeviceKeyAndAirport)
{
    ask("user.info");
    const HttpHeaders& headers = q.backend.queryHeaders.last();
    EXPECT_EQ(headerOf(headers, "X-Device-ID"), "dev-test-1");
    // Read after the query, since that query also made the key exchange.
    EXPECT_EQ(headerOf(headers, "X-Key-ID"), q.keys.keyInfo()->keyId);
    EXPECT_EQ(headerOf(headers, "X-Airport-ID"), q.airport.currentAirportId());
    EXPECT_EQ(headerOf(headers, "Content-Type"), "application/json");
}

TEST_F(QueryTransportTest, ReplyDataMissingOrNullIsAnEmptyObjectAndAListIsATypeError)
{
    q.backend.handler = [](const QString&, const Json&) { return Json{{"c", 0}, {"m", "ok"}, {"d", nullptr}}; };
    EXPECT_EQ(ask("user.info"), Json::object());
    q.backend.handler = [](const QString&, const Json&) { return Json{{"c", 0}}; };
    EXPECT_EQ(ask("user.info"), Json::object());
    // Only null or nothing counts as empty: callers are promised an object, so a list is refused
    // instead of being passed on.
    q.backend.handler = [](const QString&, const Json&) { return Json{{"c", 0}, {"d", Json::array({1})}}; };
    EXPECT_THROW(ask("user.info"), FormatError);
}

// Tens of thousands of nested arrays parse without recursion, but copying or writing out such a document
// recurses once per level: a reply that deep is malformed, outer or inner, and the client goes on.
TEST_F(QueryTransportTest, AReplyNestedTensOfThousandsDeepIsAMalformedReply)
{
    constexpr int kLevels = 60'000;
    // The brackets are balanced, so the text is valid JSON and nothing but its depth can make it
    // fail.
    const QString deep = QString(kLevels, '[') + QString(kLevels, ']');
    // innerText is sealed and so is parsed after decryption, while outerText further down is
    // parsed before it. The two parses are separate and both need the limit.
    q.backend.innerText = QStringLiteral(R"({"c":0,"m":"ok","d":{"raw":%1}})").arg(deep);
    EXPECT_THROW(ask("user.sub"), FormatError);
    q.backend.innerText.reset();
    q.backend.outerText = QStringLiteral(R"({"code":0,"x":%1})").arg(deep);
    EXPECT_THROW(ask("user.sub"), FormatError);
    q.backend.outerText.reset();
    // An ordinary query afterwards shows that the failures left the client usable.
    EXPECT_EQ(ask("user.info"), Json::object());
}

TEST_F(QueryTransportTest, CandidatesAreTheSelectedOrPrimaryThenNodesThenBuiltInsWithoutRepeats)
{
    // The list has stray spaces and repeats the primary, so the candidates must come out trimmed
    // and with one.test just once.
    q.fx.setPrimary("https://one.test", " https://two.test ,https://one.test");
    // The first sweep found no node healthy and fell back to the first one, which is asked first.
    ASSERT_TRUE(q.middleware.selectedNode());
    EXPECT_EQ(q.transport.middlewareCandidates(), (QStringList{local(), "https://one.test", "https://two.test"}));
}

TEST_F(QueryTransportTest, NoFailoverActionsStopAtTheFirstFailingCandidate)
{
    // The exchange would otherwise run within the first ask(), where the forced 503 could stop it
    // before any query was sent.
    runTask(q.keys.getMasterKey());
    q.fx.setPrimary("https://one.test", "https://two.test");
    // The first candidate fails; the one after it answers.
    const QStringList candidates = q.transport.middlewareCandidates();
    ASSERT_GE(candidates.size(), 2);
    q.backend.statusFor[candidates[0]] = 503;

    // A failed reply does not prove that the first server did nothing. Sent again to another
    // candidate, an action such as plan.order could take effect twice.
    for (const char* action : {"auth.register", "auth.forget", "device.register", "device.remove", "user.change_pwd",
                               "plan.order", "order.cancel", "airport.2fa_verify"}) {
        SCOPED_TRACE(action);
        // The backend does not record a query it answers with a forced status, so an unchanged
        // count means that no other candidate was reached.
        const int before = int(q.backend.queryUrls.size());
        try {
            ask(action);
            ADD_FAILURE() << "no error";
        } catch (const EncryptedHttpException& e) {
            EXPECT_EQ(e.code(), 503);
            EXPECT_EQ(e.message(), "HTTP 503");
        }
        EXPECT_EQ(q.backend.queryUrls.size(), before);  // the next candidate was never asked
    }
    // A sign-in is not on the list above, so the same 503 now leads to the next candidate.
    ask("auth.login");
    EXPECT_EQ(q.backend.queryUrls.last(), candidates[1] + "/api/v2/query");
    // One line in all: the eight actions before did not announce a next candidate.
    EXPECT_EQ(q.fx.logged("Retryable middleware status 503 from " + candidates[0] + ", trying next candidate"), 1);
}

TEST_F(QueryTransportTest, TransportFailuresMoveOnAndTheLastOneIsRaisedWithStatistics)
{
    runTask(q.keys.getMasterKey());
    // With the fixture's own node in front there are four candidates: local() and b.test refuse,
    // the lookup of a.test fails, and c.test answers.
    q.fx.setPrimary("https://a.test", "https://b.test,https://c.test");
    q.backend.dnsFailureFor["https://a.test"] = "a.test";
    q.backend.refusedBases.insert(local());
    q.backend.refusedBases.insert("https://b.test");
    EXPECT_NO_THROW(ask("user.info"));
    EXPECT_EQ(q.backend.queryUrls.last(), "https://c.test/api/v2/query");
    EXPECT_EQ(q.fx.logged("Retryable middleware transport error from https://a.test: SocketException: Failed host lookup"), 1);
    // A query that succeeds in the end leaves no statistics, however many candidates failed before
    // it.
    EXPECT_FALSE(MiddlewareAttemptStats::latest());

    // FakeBackend looks at refused connections before failed lookups, so b.test has to leave the
    // first set for its lookup failure to show.
    q.backend.refusedBases.erase("https://b.test");
    q.backend.dnsFailureFor["https://b.test"] = "b.test";
    q.backend.dnsFailureFor["https://c.test"] = "c.test";
    // The error raised is that of c.test, the last candidate.
    EXPECT_THROW(ask("user.info"), SocketError);
    const auto stats = MiddlewareAttemptStats::recent();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->totalEntries, 4);
    // The lookups of a.test, b.test and c.test fail; the fourth entry, local(), is refused and
    // counts as attempted only.
    EXPECT_EQ(stats->dnsFailures, 3);
    EXPECT_EQ(stats->attemptedEntries, 4);
}

TEST_F(QueryTransportTest, A404IsReturnedAtOnceAndA503OnTheLastCandidateIsRaised)
{
    runTask(q.keys.getMasterKey());
    q.fx.setPrimary("https://a.test", "https://b.test");
    const QStringList candidates = q.transport.middlewareCandidates();
    ASSERT_GE(candidates.size(), 3);
    // A 404 is an answer and not an outage, so it ends the query although two more candidates are
    // left.
    q.backend.statusFor[candidates[0]] = 404;
    try {
        ask("user.info");
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.code(), 404);
    }
    EXPECT_EQ(q.backend.queryUrls.size(), 0);  // the forced 404 came first; nobody else was asked
    // With every candidate at 503 the last one has no successor, and its status becomes the error.
    for (const QString& base : candidates)
        q.backend.statusFor[base] = 503;
    try {
        ask("user.info");
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.toString(), "EncryptedHttpException(503): HTTP 503");
    }
}

TEST_F(QueryTransportTest, ReplyTimestampIsAcceptedUpToExactly300SecondsEitherWay)
{
    // The clock stands still, so the reply is dated and checked in the same second. With a running
    // clock an offset of -300 could already be 301 seconds old when it is checked.
    FakeClock clock;
    struct Case {
        qint64 offset;
        bool accepted;
    };
    // The limit itself is accepted in both directions; one second more is refused.
    for (const Case c : {Case{300, true}, Case{-300, true}, Case{301, false}, Case{-301, false}}) {
        SCOPED_TRACE(c.offset);
        q.backend.replyTimestampOffset = c.offset;
        if (c.accepted) {
            EXPECT_NO_THROW(ask("user.info"));
            continue;
        }
        try {
            ask("user.info");
            ADD_FAILURE();
        } catch (const EncryptedHttpException& e) {
            // The backend answered with HTTP 200 and code 0, so this 500 is the client's own code
            // for a reply it rejects.
            EXPECT_EQ(e.code(), 500);
            EXPECT_EQ(e.message(), QString::fromUtf8("响应已过期，拒绝接受"));
        }
    }
}

TEST_F(QueryTransportTest, SignatureIsCheckedOnlyWhenPresentAndATamperedReplyFailsDecryption)
{
    q.backend.unsigned_ = true;
    EXPECT_NO_THROW(ask("user.info"));
    q.backend.unsigned_ = false;
    // A signature field without content is treated like a missing one.
    q.backend.emptySignature = true;
    EXPECT_NO_THROW(ask("user.info"));
    q.backend.emptySignature = false;

    q.backend.badSignature = true;
    try {
        ask("user.info");
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(e.message(), QString::fromUtf8("响应签名验证失败"));
    }
    EXPECT_EQ(q.fx.logged("[EncryptedHttp] Response signature mismatch"), 1);
    // The wrong signature must be gone first, otherwise it would be reported before the ciphertext
    // is opened.
    q.backend.badSignature = false;

    q.backend.tamper = true;  // correctly signed, but the ciphertext no longer authenticates
    EXPECT_THROW(ask("user.info"), GcmAuthenticationError);
}

TEST_F(QueryTransportTest, MalformedOuterRepliesAreRefusedWithTheirTexts)
{
    struct Case {
        Json outer;
        QString message;
    };
    // Each reply breaks one rule. The first lacks encrypted_data, and its timestamp of 1 is far
    // too old as well, so the fields are checked before the age. In the others the IV and then the
    // tag decode to 3 bytes instead of 12 and 16, with a current timestamp so that age is not the
    // cause. These two have no "code" at all and still get as far as the length checks.
    const QList<Case> cases = {
        {Json{{"code", 0}, {"iv", "x"}, {"tag", "x"}, {"timestamp", 1}}, QString::fromUtf8("响应缺少加密字段")},
        {Json{{"encrypted_data", "AA=="}, {"iv", "AAAA"}, {"tag", QByteArray(16, 'x').toBase64().toStdString()},
              {"timestamp", Clock::nowMs() / 1000}},
         QString::fromUtf8("IV 长度无效")},
        {Json{{"encrypted_data", "AA=="}, {"iv", QByteArray(12, 'x').toBase64().toStdString()}, {"tag", "AAAA"},
              {"timestamp", Clock::nowMs() / 1000}},
         QString::fromUtf8("Tag 长度无效")},
    };
    for (const Case& c : cases) {
        q.backend.outerReply = c.outer;
        try {
            ask("user.info");
            ADD_FAILURE() << c.message.toStdString();
        } catch (const EncryptedHttpException& e) {
            EXPECT_EQ(e.code(), 500);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // A code written as text is a malformed reply; it is not read as 1001 and starts no key
    // renewal.
    q.backend.outerReply = Json{{"code", "1001"}};
    EXPECT_THROW(ask("user.info"), FormatError);
}

TEST_F(QueryTransportTest, OuterCodesMapToTheirErrors)
{
    struct Case {
        int code;
        QString text;  // text form of the raised error
    };
    // Known codes put a fixed text before the server's message, while 3001 and 3002 have exception
    // types of their own and an unknown code such as 4242 passes the message on alone. 1001 is
    // absent because it starts a key renewal, which has its own tests below.
    const QList<Case> cases = {
        {1002, "EncryptedHttpException(1002): RSA key error: boom"},
        {1003, QString::fromUtf8("EncryptedHttpException(1003): 签名验证失败: boom")},
        {1004, QString::fromUtf8("EncryptedHttpException(1004): 解密失败: boom")},
        {2001, "EncryptedHttpException(2001): Server connection failed: boom"},
        {2002, QString::fromUtf8("EncryptedHttpException(2002): 认证失败: boom")},
        {2003, QString::fromUtf8("EncryptedHttpException(2003): 请求过于频繁: boom")},
        {3001, "DeviceLimitException: boom"},
        {3002, "DeviceKickedException: boom"},
        {3003, "EncryptedHttpException(3003): Device not found: boom"},
        {4001, "EncryptedHttpException(4001): Invalid parameters: boom"},
        {4002, "EncryptedHttpException(4002): Service disabled: boom"},
        {5001, "EncryptedHttpException(5001): Key configuration error: boom"},
        {4242, "EncryptedHttpException(4242): boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        q.backend.outerReply = Json{{"code", c.code}, {"message", "boom"}};
        try {
            ask("user.info");
            ADD_FAILURE();
        } catch (const AppError& e) {
            EXPECT_EQ(e.toString(), c.text);
        }
    }
    q.backend.outerReply = Json{{"code", 4242}};
    try {
        ask("user.info");
        ADD_FAILURE() << "a reply with code 4242 raised nothing";
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), "Unknown error");
    }
}

TEST_F(QueryTransportTest, DeviceCodesReachTheCallerAsTheSameErrorsInTheInnerForm)
{
    q.backend.handler = [](const QString&, const Json&) { return Json{{"c", 3001}, {"m", "limit"}}; };
    EXPECT_THROW(ask("device.register"), DeviceLimitException);
    // The handler is still set, but an outer reply is returned before it is asked.
    q.backend.outerReply = Json{{"code", 3001}, {"message", "limit"}};
    EXPECT_THROW(ask("device.register"), DeviceLimitException);
    // Without this reset the outer 3001 would hide the inner 3002 set next.
    q.backend.outerReply.reset();

    q.backend.handler = [](const QString&, const Json&) { return Json{{"c", 3002}, {"m", "kicked"}}; };
    try {
        ask("device.heartbeat");
        ADD_FAILURE();
    } catch (const DeviceKickedException& e) {
        EXPECT_EQ(e.message(), "kicked");
    }
    q.backend.outerReply = Json{{"code", 3002}, {"message", "kicked"}};
    EXPECT_THROW(ask("device.heartbeat"), DeviceKickedException);
}

TEST_F(QueryTransportTest, InnerErrorsCarryTheirMessageOrTheFallbackAndAMissingCodeIsMinusOne)
{
    struct Case {
        Json inner;
        QString text;  // text form of the raised error
        int code;
    };
    // An inner reply needs its code: without "c" it is an error with -1, whereas the outer replies
    // without "code" above were read on. Without "m" the fallback text stands in.
    const QList<Case> cases = {
        {Json{{"c", 4001}, {"m", "bad input"}}, "EncryptedHttpException(4001): bad input", 4001},
        {Json{{"c", 7}}, QString::fromUtf8("EncryptedHttpException(7): 请求失败"), 7},
        {Json{{"m", "no code"}}, "EncryptedHttpException(-1): no code", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner.dump());
        // The inner reply is copied into the handler, because the handler outlives the list of
        // cases.
        q.backend.handler = [inner = c.inner](const QString&, const Json&) { return inner; };
        try {
            ask("user.info");
            ADD_FAILURE() << "the inner reply raised nothing";
        } catch (const EncryptedHttpException& e) {
            EXPECT_EQ(e.toString(), c.text);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

TEST_F(QueryTransportTest, TwoConcurrent1001RepliesShareOneKeyExchangeAndBothRepeatOnce)
{
    // This first query fetches a key, so both later ones start with the same key and lose it
    // together.
    ask("user.info");
    const int exchanges = q.backend.keyRegistrations;
    const QString oldKey = q.keys.keyInfo()->keyId;
    q.backend.keys.clear();  // the backend forgot every key
    // The delay keeps both queries under way before the first 1001 comes back.
    q.backend.delayMs = 20;

    std::optional<Json> first, second;
    // The lambdas have names because a coroutine lambda keeps its captures in the lambda object,
    // which must live as long as its task.
    auto one = [&]() -> QCoro::Task<void> { first = co_await q.client.query("user.info"); };
    auto two = [&]() -> QCoro::Task<void> { second = co_await q.client.query("user.sub"); };
    auto a = one();
    auto b = two();
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    // A separate renewal for each 1001 would make this exchanges + 2; the second query has to use
    // the exchange the first one started.
    EXPECT_EQ(q.backend.keyRegistrations, exchanges + 1);
    EXPECT_NE(q.keys.keyInfo()->keyId, oldKey);
    EXPECT_EQ(q.backend.envelopes.size(), 3);  // one before, then each repeat; the 1001 replies carried none
    // One query before, two answered with 1001 and two repeats make five.
    EXPECT_EQ(q.backend.queryUrls.size(), 5);
}

TEST_F(QueryTransportTest, ASecond1001AfterTheRepeatIsRaised)
{
    ask("user.info");
    // The first count removes the old key and the second the renewed one, so the repeat fails as
    // well and the client must stop instead of exchanging again.
    q.backend.forgetKeysBeforeNextQueries = 2;
    try {
        ask("user.info");
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.code(), 1001);
        EXPECT_EQ(e.message(), QString::fromUtf8("密钥无效: unknown key id"));
    }
}

TEST_F(QueryTransportTest, TransportFailureClassification)
{
    // The two answers are independent: a failed lookup as SocketError is both, while the general
    // error about the hostname is DNS only.
    struct Case {
        std::function<void()> raise;
        bool transport;
        bool dns;
    };
    // Typed errors are recognised by their class, but a GeneralError has only its text to go by:
    // "Connection reset by peer" counts as transport, a failed key registration as neither.
    const QList<Case> cases = {
        {[] { throw TimeoutError("x"); }, true, false},
        {[] { throw TlsError("x"); }, true, false},
        {[] { throw SocketError("Failed host lookup: 'h'", 7); }, true, true},
        {[] { throw RhttpNetworkException("u", "POST", {"refused", 111}, true); }, true, false},
        {[] { throw GeneralError("Connection reset by peer"); }, true, false},
        {[] { throw GeneralError("No address associated with hostname"); }, false, true},
        {[] { throw GeneralError("Key registration failed: 500"); }, false, false},
        {[] { throw FormatError("bad json"); }, false, false},
    };
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            // Thrown and caught as std::exception, so the classifiers must find the real type
            // behind the base reference, as they would in a catch block.
            cases[i].raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(isTransportFailure(e), cases[i].transport);
            EXPECT_EQ(isDnsClassFailure(e), cases[i].dns);
        }
    }
}
