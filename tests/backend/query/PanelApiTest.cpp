/*
 * Runs the panel API calls against a fake backend and checks what is sent, what is answered and
 * what stays behind in the stores. A test installs a handler that builds the reply envelope,
 * drives a call to its end with runTask, then reads the last request, the config, the encrypted
 * store and the cache. The handler has to be in place before the call that needs it. The
 * file-replace step, the sign-out marker and the shared ApiConfig state are reached through static
 * functions, so tests that change them put them back or reset them themselves.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "QueryTestSupport.h"
#include "backend/query/PendingSignOut.h"
#include "foundation/AtomicFile.h"
#include "foundation/Errors.h"
#include "foundation/SecureStorage.h"

namespace {

// GoogleTest builds a new fixture object for each test, so handlers, tokens and cached users held
// by q do not carry over from one test to the next.
class PanelApiTest : public ::testing::Test {
protected:
    // Answers every action with d = reply.
    void answer(Json reply)
    {
        // The reply is captured by value because the handler runs later, after answer() has
        // returned, and may serve several calls.
        q.backend.handler = [reply](const QString&, const Json&) { return Json{{"c", 0}, {"m", "ok"}, {"d", reply}}; };
    }
    // Reads the most recent request only, so it must follow the call under test and come before
    // the next one that sends something.
    Json lastParams() const { return q.lastEnvelope()["p"]; }
    QString lastAction() const { return QString::fromStdString(q.lastEnvelope()["a"].get<std::string>()); }

    QueryFixture q;
};

// Gives the error text of a call that is expected to fail. A call that returns normally gives an
// empty string, so a missing refusal shows up as a text mismatch instead of passing unnoticed.
QString panelErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return {};
}

}  // namespace

TEST_F(PanelApiTest, LoginStoresTheSessionAndCapabilitiesAndAnswersTheUser)
{
    // The capability map says false for change_pwd on purpose: with no map stored,
    // hasCapability("change_pwd") answers true, so only a false proves that the map was kept.
    answer(Json{{"s", "st_new"}, {"u", {{"email", "a@b"}}}, {"caps", {{"change_pwd", false}}}});
    const Json user = runTask(q.api.login("a@b", "pw"));
    EXPECT_EQ(lastParams(), (Json{{"e", "a@b"}, {"k", "pw"}}));
    EXPECT_EQ(user, (Json{{"email", "a@b"}}));
    EXPECT_EQ(runTask(q.config.getV2SessionToken()), "st_new");
    EXPECT_EQ(q.fx.read("auth_v2_session_token"), "st_new");
    EXPECT_FALSE(q.api.hasCapability("change_pwd"));
    // Once a map is stored, a name that is not in it counts as not granted.
    EXPECT_FALSE(q.api.hasCapability("unknown"));

    answer(Json{{"u", {{"email", "c@d"}}}});  // no `s`: a malformed answer, and the stored session stays
    EXPECT_THROW(runTask(q.api.login("c@d", "pw")), FormatError);
    EXPECT_EQ(runTask(q.config.getV2SessionToken()), "st_new");

    // A token must be text: the number 5 is refused, not turned into "5".
    answer(Json{{"s", 5}});
    EXPECT_THROW(runTask(q.api.login("a@b", "pw")), FormatError);
}

TEST_F(PanelApiTest, ASignInAnswerWithoutASessionTokenFailsAndKeepsNothingOfIt)
{
    // Different ways for a reply to lack a usable token. Two spaces count as no token, and the "s
    // empty" case also brings a user and a capability map, so that anything kept from a refused
    // reply can be noticed.
    const struct {
        const char* name;
        Json d;
    } cases[] = {
        {"d null", nullptr},
        {"d empty", Json::object()},
        {"s empty", Json{{"s", ""}, {"u", {{"email", "x@y"}}}, {"caps", {{"change_pwd", false}}}}},
        {"s blank", Json{{"s", "  "}, {"u", {{"email", "x@y"}}}}},
        {"s null", Json{{"s", nullptr}, {"u", {{"email", "x@y"}}}}},
    };
    // The calls that open a session. They are held as functions, not as tasks, because every case
    // needs a newly started call.
    const std::function<QCoro::Task<Json>()> signIns[] = {
        [this] { return q.api.login("a@b", "pw"); },
        [this] { return q.api.registerAccount("a@b", "pw", "", "", ""); },
        [this] { return q.api.tokenLogin("qr_1", q.airport.currentAirportId()); },
    };
    for (const auto& c : cases) {
        // Five replies times three calls gives fifteen runs on one fixture, so something kept by
        // one run would also fail the checks of the runs after it.
        for (const auto& signIn : signIns) {
            SCOPED_TRACE(c.name);
            q.backend.handler = [d = c.d](const QString&, const Json&) { return Json{{"c", 0}, {"m", "ok"}, {"d", d}}; };
            // A try block is used in place of EXPECT_THROW so that the message can be compared as
            // well as the type.
            try {
                runTask(signIn());
                ADD_FAILURE() << "a sign-in without a session was accepted";
            } catch (const FormatError& e) {
                EXPECT_EQ(e.message(), "Login reply carries no session token");
            }
            // Accepts both a missing value and an empty one as "no session".
            EXPECT_TRUE(runTask(q.config.getV2SessionToken()).value_or(QString()).isEmpty());
            EXPECT_FALSE(q.fx.cache().userMap());
            EXPECT_TRUE(q.api.hasCapability("change_pwd"));  // no capability map was kept either
        }
    }
}

TEST_F(PanelApiTest, ASignInAnswerWithAMalformedPartKeepsNoToken)
{
    // The token is good in each of these replies and another part is malformed. Login therefore
    // has to check the whole reply before it stores anything; saving "tok_num" first and then
    // failing on u = 5 would leave a session behind a failed sign-in.
    const struct {
        const char* name;
        Json d;
    } cases[] = {
        {"caps not an object", Json{{"s", "tok_caps"}, {"caps", "not-an-object"}}},
        {"u not an object", Json{{"s", "tok_user"}, {"u", "someone"}}},
        {"u a number", Json{{"s", "tok_num"}, {"u", 5}, {"caps", Json::object()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.d);
        EXPECT_THROW(runTask(q.api.login("a@b", "pw")), FormatError);
        EXPECT_TRUE(runTask(q.config.getV2SessionToken()).value_or(QString()).isEmpty())
            << "a sign-in shown as failed kept its token";
        // Looks in the store directly, since the config could answer "no token" while a stored one
        // waits for the next start.
        EXPECT_FALSE(q.fx.read("auth_v2_session_token"));
        EXPECT_TRUE(q.api.hasCapability("change_pwd"));
    }
}

TEST_F(PanelApiTest, ASignOutThatCannotBeSavedEndsTheSessionNowAndIsFinishedAtTheNextStart)
{
    // A shared_ptr built from nullptr and a deleter still runs that deleter when it goes out of
    // scope, so the clean-up happens even if an ASSERT returns early. The normal replace step
    // comes back first, so the marker is cleared with file writes working again.
    const std::shared_ptr<void> cleanUp(nullptr, [](void*) {
        AtomicFile::setReplaceStepForTest({});
        PendingSignOut::clear();
    });
    answer(Json::object());
    // The session, the password and the keys must be saved before the replace step is made to
    // fail, or there would be nothing for the sign-out to remove.
    runTask(q.config.saveV2SessionToken(QStringLiteral("st_live")));
    q.fx.write("auth_remembered_password", "pw");
    runTask(q.keys.saveRefreshCredential(QStringLiteral("rc_live")));
    runTask(q.keys.getMasterKey());
    // A full disk: no file can be replaced.
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });

    // The failed save is not reported as an error: the backend is told, and the sign-out is
    // recorded as pending for later.
    EXPECT_NO_THROW(runTask(q.api.logout()));
    EXPECT_EQ(lastAction(), "auth.logout");
    // The marker must reach the disk even while replacing files fails, because it carries the
    // sign-out over a restart.
    EXPECT_TRUE(PendingSignOut::isPending());
    EXPECT_TRUE(QFile::exists(PendingSignOut::markerPath()));
    // Nothing of the session is used any more, though the store could not save its removal.
    EXPECT_TRUE(runTask(q.config.getV2SessionToken()).value_or(QString()).isEmpty());
    EXPECT_FALSE(runTask(q.keys.loadRefreshCredential()));

    // The next start, with room on the disk again: the removals are made and the marker goes.
    AtomicFile::setReplaceStepForTest({});
    // Both resets drop what is held in memory, as a new process would, so isPending() below has to
    // find the marker on disk.
    ApiConfig::resetSharedState();
    PendingSignOut::resetForTests();
    ASSERT_TRUE(PendingSignOut::isPending()) << "the marker did not survive the restart";
    // Must be checked before finishPendingSignOut(): once the removals are made, an absent token
    // would no longer show that the pending sign-out hides it.
    EXPECT_FALSE(runTask(q.config.getV2SessionToken())) << "the ended session was read back";
    EXPECT_TRUE(runTask(q.api.finishPendingSignOut()));
    EXPECT_FALSE(PendingSignOut::isPending());
    EXPECT_FALSE(q.fx.read("auth_v2_session_token"));
    EXPECT_FALSE(q.fx.read("auth_remembered_password"));
    EXPECT_FALSE(q.fx.read("security_refresh_credential"));
}

TEST_F(PanelApiTest, ASignInWhoseSessionCannotBeSavedFailsAndKeepsTheEarlierSession)
{
    const std::shared_ptr<void> cleanUp(nullptr, [](void*) { AtomicFile::setReplaceStepForTest({}); });
    // The earlier session is saved while writes still work; the failing step is installed only
    // after that.
    runTask(q.config.saveV2SessionToken(QStringLiteral("st_old")));
    answer(Json{{"s", "st_new"}, {"u", {{"email", "a@b"}}}});
    AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });

    EXPECT_THROW(runTask(q.api.login("a@b", "pw")), SecureStorageWriteError);
    // What is used is what the store holds: the new session was never kept, so it is not sent either.
    EXPECT_EQ(runTask(q.config.getV2SessionToken()), "st_old");
    // The first check saw the state in memory. Resetting it forces a new read, which shows that
    // the store and the memory agree on st_old.
    AtomicFile::setReplaceStepForTest({});
    ApiConfig::resetSharedState();
    EXPECT_EQ(runTask(q.config.getV2SessionToken()), "st_old");
    EXPECT_EQ(q.fx.read("auth_v2_session_token"), "st_old");
}

TEST_F(PanelApiTest, OptionalParametersAreLeftOutWhenEmpty)
{
    answer(Json{{"s", "st_1"}});  // a registration answers a session
    runTask(q.api.registerAccount("a@b", "pw", "", "", ""));
    EXPECT_EQ(lastParams(), (Json{{"e", "a@b"}, {"k", "pw"}}));
    runTask(q.api.registerAccount("a@b", "pw", "123", "INV", "cap"));
    // Comparing text also fixes the order of the keys. The arguments arrive as "123", "INV",
    // "cap", yet ic ("INV") is written before ec ("123").
    EXPECT_EQ(json::toText(lastParams()), R"({"e":"a@b","k":"pw","ic":"INV","ec":"123","recaptcha_data":"cap"})");
    runTask(q.api.forgetPassword("a@b", "", ""));
    EXPECT_EQ(lastParams(), (Json{{"e", "a@b"}}));
    runTask(q.api.createOrder(3, "month_price", ""));
    EXPECT_EQ(json::toText(lastParams()), R"({"pid":3,"period":"month_price"})");
    // Only empty text is left out. A number such as -1 is sent as it is.
    runTask(q.api.payOrder("T1", -1));
    EXPECT_EQ(json::toText(lastParams()), R"({"oid":"T1","mid":-1})");
    runTask(q.api.routingRules());
    EXPECT_EQ(json::toText(lastParams()), R"({"accept_formats":["rlrb-v1","json"]})");
    runTask(q.api.changePassword("old", "new"));
    EXPECT_EQ(json::toText(lastParams()), R"({"old_password":"old","new_password":"new"})");
}

TEST_F(PanelApiTest, ArgumentChecksRefuseBeforeAnythingIsSent)
{
    struct Case {
        std::function<void()> call;
        QString error;
    };
    const QString other = "AIRPORT_OTHER";
    const QString mine = q.airport.currentAirportId();
    // The codes are trimmed before their length is judged: " 12345 " leaves five characters and
    // "1234567" has seven, while six are accepted in the next test. "12.ab" has two parts and
    // "12.ab.zz" a wrong last part; "12.ab.cd" passes the token check, so its error comes from the
    // action.
    const QList<Case> cases = {
        {[&] { runTask(q.api.tokenLogin("  ", mine)); }, "Invalid argument(s): token is required"},
        {[&] { runTask(q.api.tokenLogin("qr_1", " ")); }, "Invalid argument(s): airportId is required"},
        {[&] { runTask(q.api.tokenLogin("qr_1", other)); }, QString::fromUtf8("Bad state: 当前登录机场与二维码不匹配")},
        {[&] { runTask(q.api.confirmDesktopLogin("", mine)); }, "Invalid argument(s): sid is required"},
        {[&] { runTask(q.api.confirmDesktopLogin("sid", other)); }, QString::fromUtf8("Bad state: 当前登录机场与二维码不匹配")},
        {[&] { runTask(q.api.verifyDebugCode(" 12345 ")); }, "Invalid argument(s): code is required"},
        {[&] { runTask(q.api.verifyDebugCode("1234567")); }, "Invalid argument(s): code is required"},
        {[&] { runTask(q.api.debugLog("12.ab", "tail")); }, "Invalid argument(s): debug_token is invalid"},
        {[&] { runTask(q.api.debugLog("12.ab.zz", "tail")); }, "Invalid argument(s): debug_token is invalid"},
        {[&] { runTask(q.api.debugLog("12.ab.cd", "purge")); }, "Invalid argument(s): invalid debug.log action"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelErrorOf(c.call), c.error);
    // The fixture is new, so a count of zero covers all the cases above: the checks come before
    // any request.
    EXPECT_EQ(q.backend.queryUrls.size(), 0);
}

TEST_F(PanelApiTest, TrimmedAndLowerCasedValuesAreSent)
{
    // expires_in comes as text here and is still read as 600 seconds; the absent remaining_tries
    // gives no value instead of 0.
    answer(Json{{"valid", true}, {"debug_token", "1.ab.cd"}, {"expires_in", "600"}});
    const DebugAccessGrant grant = runTask(q.api.verifyDebugCode(" abcdef "));
    EXPECT_EQ(lastParams(), (Json{{"code", "abcdef"}}));
    EXPECT_TRUE(grant.valid);
    EXPECT_EQ(grant.debugToken, "1.ab.cd");
    EXPECT_EQ(grant.expiresIn, std::chrono::seconds(600));
    EXPECT_FALSE(grant.remainingTries);

    // valid must be a real boolean, so the text "true" counts as false. An expires_in that is not
    // a number gives no value and does not fail the call.
    answer(Json{{"valid", "true"}, {"expires_in", "soon"}, {"remaining_tries", 2}});
    const DebugAccessGrant refused = runTask(q.api.verifyDebugCode("123456"));
    EXPECT_FALSE(refused.valid);
    EXPECT_FALSE(refused.expiresIn);
    EXPECT_EQ(refused.remainingTries, 2);

    // The token is trimmed but keeps its case, "17.AB.cd", while the action is trimmed and
    // lower-cased, " Tail " becoming "tail".
    runTask(q.api.debugLog(" 17.AB.cd ", " Tail "));
    EXPECT_EQ(json::toText(lastParams()), R"({"debug_token":"17.AB.cd","action":"tail"})");
    runTask(q.api.confirmDesktopLogin(" sid-1 ", q.airport.currentAirportId()));
    EXPECT_EQ(lastParams(), (Json{{"sid", "sid-1"}}));
}

TEST_F(PanelApiTest, TokenLoginKeepsTheRefreshCredentialAndANonEmptyUser)
{
    answer(Json{{"s", "st_qr"}, {"refresh_credential", "rc_from_login"}, {"u", {{"email", "a@b"}}}});
    EXPECT_EQ(runTask(q.api.tokenLogin(" qr_1 ", q.airport.currentAirportId())), (Json{{"email", "a@b"}}));
    EXPECT_EQ(lastParams(), (Json{{"token", "qr_1"}}));
    EXPECT_EQ(q.fx.read("security_refresh_credential"), "rc_from_login");
    EXPECT_EQ(q.fx.cache().userMap(), (Json{{"email", "a@b"}}));

    // Clears the first user so that the last check sees only what the second sign-in writes. An
    // empty user object is returned to the caller but not cached.
    q.fx.cache().clearUserMap();
    answer(Json{{"s", "st_qr2"}, {"u", Json::object()}});
    EXPECT_EQ(runTask(q.api.tokenLogin("qr_2", q.airport.currentAirportId())), Json::object());
    EXPECT_FALSE(q.fx.cache().userMap());
}

TEST_F(PanelApiTest, LogoutCleansUpEvenWhenTheBackendIsUnreachable)
{
    runTask(q.config.saveV2SessionToken(QStringLiteral("st_live")));
    q.fx.write("auth_remembered_password", "pw");
    runTask(q.keys.saveRefreshCredential(QStringLiteral("rc_live")));
    runTask(q.keys.getMasterKey());
    q.backend.refusedBases.insert(primaryApiBaseUrl());

    // The network error still reaches the caller, but only after the local removals, which the
    // checks below find done.
    EXPECT_THROW(runTask(q.api.logout()), RhttpNetworkException);
    EXPECT_FALSE(q.fx.read("auth_v2_session_token"));
    EXPECT_FALSE(q.fx.read("auth_remembered_password"));
    EXPECT_FALSE(q.fx.read("security_refresh_credential"));
    EXPECT_FALSE(runTask(q.config.getV2SessionToken()));
}

TEST_F(PanelApiTest, ListRepliesAreNormalisedAndAMissingListIsEmpty)
{
    // Short names are mapped to the long ones, month to month_price and transfer to
    // transfer_enable. A long name passes through, and a price the reply lacks becomes null, not
    // 0.
    answer(Json{{"items", {{{"id", 1}, {"name", "P"}, {"month", 100}, {"transfer", 50}, {"year_price", 900}}}}});
    const QList<Json> plans = runTask(q.api.fetchPlanList());
    ASSERT_EQ(plans.size(), 1);
    EXPECT_EQ(plans[0]["month_price"], 100);
    EXPECT_EQ(plans[0]["year_price"], 900);
    EXPECT_TRUE(plans[0]["quarter_price"].is_null());
    EXPECT_EQ(plans[0]["transfer_enable"], 50);

    answer(Json{{"items", {{{"id", 2}, {"title", "T"}, {"content", "C"}, {"createdAt", 5}, {"updated_at", 6}}}}});
    const QList<Json> notices = runTask(q.api.fetchNoticeItems());
    EXPECT_EQ(json::toText(notices.at(0)), R"({"id":2,"title":"T","content":"C","created_at":5,"updated_at":6})");

    // Items that are not an array, or are missing, give an empty list. An array with wrong
    // elements, as in {1, 2} below, is an error for orders.
    answer(Json{{"items", "none"}});
    EXPECT_TRUE(runTask(q.api.fetchOrders()).isEmpty());
    answer(Json::object());
    EXPECT_TRUE(runTask(q.api.fetchPaymentMethods()).isEmpty());
    answer(Json{{"items", {1, 2}}});
    EXPECT_THROW(runTask(q.api.fetchOrders()), FormatError);

    answer(Json{{"oid", "20260001"}, {"code", "INV9"}});
    EXPECT_EQ(runTask(q.api.createOrder(1, "month_price", "DEMO10")), "20260001");
    EXPECT_EQ(runTask(q.api.generateInviteCode()), "INV9");
    answer(Json::object());
    EXPECT_EQ(runTask(q.api.payOrder("T", 1)), "");
    EXPECT_EQ(runTask(q.api.createOrder(1, "month_price", "")), "");
}

// An element that is not an object costs the plan list and the notice list only that element; the order and
// payment-method lists, whose every element is a record the screens act on, fail as a whole.
TEST_F(PanelApiTest, AnElementThatIsNotAnObjectIsSkippedByThePlanListOnly)
{
    // The good element sits between two bad ones, so code that stops at the first bad element
    // would lose it and fail the test.
    const Json items = Json::array({"broken", Json{{"id", 7}, {"name", "Kept"}}, 3});
    struct Case {
        const char* list;
        std::function<QCoro::Task<QList<Json>>()> fetch;
        bool skips;
    };
    const Case cases[] = {
        {"plan.list", [&] { return q.api.fetchPlanList(); }, true},
        {"notice.list", [&] { return q.api.fetchNoticeItems(); }, true},
        {"order.list", [&] { return q.api.fetchOrders(); }, false},
        {"pay.methods", [&] { return q.api.fetchPaymentMethods(); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.list);
        answer(Json{{"items", items}});
        if (!k.skips) {
            EXPECT_THROW(runTask(k.fetch()), FormatError);
            continue;
        }
        const QList<Json> out = runTask(k.fetch());
        QList<Json> objects;
        for (const Json& e : out)
            if (e.is_object())
                objects << e;
        ASSERT_EQ(objects.size(), 1);
        EXPECT_EQ(objects[0].value("id", 0), 7);
    }
}

TEST_F(PanelApiTest, AnOrderIdOrPaymentUrlThatIsNotTextIsAMalformedReply)
{
    // The same value goes into oid and url, so one reply tests both calls. The number 20260001 is
    // refused although the text "20260001" is a valid order id.
    const Json wrong[] = {Json(20260001), Json(1.5), Json(true), Json::array({"T1"}), Json{{"id", "T1"}}};
    for (const Json& value : wrong) {
        SCOPED_TRACE(value.dump());
        answer(Json{{"oid", value}, {"url", value}});
        EXPECT_THROW(runTask(q.api.createOrder(1, "month_price", "")), FormatError);
        EXPECT_THROW(runTask(q.api.payOrder("T1", 1)), FormatError);
    }
    // Null is treated like a missing field and gives empty text, not an error.
    answer(Json{{"oid", nullptr}, {"url", nullptr}});
    EXPECT_EQ(runTask(q.api.createOrder(1, "month_price", "")), "");
    EXPECT_EQ(runTask(q.api.payOrder("T1", -1)), "");
}

TEST_F(PanelApiTest, UserInfoAnswersUOrTheWholeReply)
{
    // When u is present it alone is answered and x is dropped; without u the whole reply is taken
    // as the user.
    answer(Json{{"u", {{"email", "a@b"}}}, {"x", 1}});
    EXPECT_EQ(runTask(q.api.userInfo()), (Json{{"email", "a@b"}}));
    answer(Json{{"email", "c@d"}});
    EXPECT_EQ(runTask(q.api.userInfo()), (Json{{"email", "c@d"}}));
}

TEST(ApiConfigTest, OlderPlainTokensMoveIntoTheEncryptedStoreOnce)
{
    QueryFixture q;
    // The plain values must be set before the first token read, because that read starts the move
    // into the encrypted store.
    q.plainPrefs.setString("api_token", "");
    q.plainPrefs.setString("api_auth_data", "auth-data");
    q.plainPrefs.setString("panel_cookie", "cookie");
    EXPECT_FALSE(runTask(q.config.getV2SessionToken()));
    EXPECT_EQ(q.fx.logged("[ApiConfig] Migrating auth data to secure storage..."), 1);
    EXPECT_EQ(q.fx.logged("[ApiConfig] Migration completed"), 1);
    EXPECT_TRUE(q.plainPrefs.contains("api_token"));  // empty: neither copied nor removed
    EXPECT_FALSE(q.plainPrefs.contains("api_auth_data"));
    EXPECT_EQ(q.fx.read("auth_api_auth_data"), "auth-data");
    EXPECT_EQ(q.fx.read("auth_panel_cookie"), "cookie");

    // A saved empty token reads back as a value holding empty text, which differs from the "no
    // value" answered after clearAuthData() below.
    runTask(q.config.saveV2SessionToken(QString()));
    EXPECT_EQ(runTask(q.config.getV2SessionToken()), QString());
    runTask(q.config.saveV2SessionToken(QStringLiteral("st")));
    // Puts a plain copy back after the move has run, to show that clearAuthData() removes tokens
    // from the plain preferences as well as from the encrypted store.
    q.plainPrefs.setString("v2_session_token", "old");
    runTask(q.config.clearAuthData());
    EXPECT_FALSE(q.fx.read("auth_v2_session_token"));
    EXPECT_FALSE(q.fx.read("auth_panel_cookie"));
    EXPECT_FALSE(q.plainPrefs.contains("v2_session_token"));
    EXPECT_FALSE(runTask(q.config.getV2SessionToken()));
}

TEST(QuerySecretsTest, NoSecretReachesALogLine)
{
    QueryFixture q;
    const QString password = "pw-SECRET-4711";
    // Only the token sign-in hands out a refresh credential, and every secret has a distinctive
    // text that can be searched for in the log.
    q.backend.handler = [](const QString& action, const Json&) {
        if (action == "auth.token_login")
            return Json{{"c", 0}, {"d", {{"s", "st-SECRET-session"}, {"refresh_credential", "rc-SECRET-login"}, {"u", {{"id", 1}}}}}};
        return Json{{"c", 0}, {"d", {{"s", "st-SECRET-session"}, {"u", {{"id", 1}}}}}};
    };
    runTask(q.api.login("a@b", password));
    runTask(q.api.tokenLogin("qr_1", q.airport.currentAirportId()));
    runTask(q.api.userInfo());
    q.backend.keys.clear();  // force a refresh, which sends the refresh credential
    runTask(q.api.userInfo());
    runTask(q.api.logout());

    // Keys are binary, so their base64 and hex forms and their hash are searched for, as a log
    // line could hold any of these.
    const QByteArray master = *q.keys.masterKey();
    QStringList secrets = {password, "st-SECRET-session", "rc-SECRET-login", QString::fromLatin1(master.toBase64()),
                           QString::fromLatin1(master.toHex()), CryptoService::sha256Hex(master)};
    for (const auto& [id, key] : q.backend.keys)
        secrets << QString::fromLatin1(key.toBase64()) << CryptoService::sha256Hex(key);
    for (const QString& issued : q.backend.issuedCredentials)
        secrets << issued;
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_GT(Log::captured().size(), 5);
    for (const QString& line : Log::captured()) {
        for (const QString& secret : secrets)
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

TEST_F(PanelApiTest, TheSubscriptionAskedForAgainWhileOnItsWayIsFetchedOnceButNotAcrossASignOut)
{
    // Counts only the subscription queries. The number also ends the answer's text, so "#N3" tells
    // that it came from the third query.
    int asked = 0;
    q.backend.handler = [&](const QString& action, const Json&) {
        if (action == "user.sub")
            ++asked;
        return Json{{"c", 0}, {"m", "ok"}, {"d", Json{{"raw", "vless://a@127.0.0.1:1#N" + std::to_string(asked)}}}};
    };
    // The delay keeps the first query open long enough for the second caller to arrive while it is
    // still on its way.
    q.backend.delayMs = 20;

    // The node list and the plan record ask at once: one query answers both.
    SharedJson first, second;
    // A QCoro task starts running when it is called, and its captures live in the lambda object,
    // so the lambdas and the results must outlive the tasks.
    auto one = [&]() -> QCoro::Task<void> { first = co_await q.api.userSub(); };
    auto two = [&]() -> QCoro::Task<void> { second = co_await q.api.userSub(); };
    auto a = one();
    auto b = two();
    ASSERT_TRUE(waitUntil([&] { return first && second; }));
    EXPECT_EQ(asked, 1);
    // The one answer itself, not a copy of it for each caller.
    EXPECT_EQ(first.get(), second.get());

    // Once the answer is out, the next caller asks again.
    EXPECT_EQ((*runTask(q.api.userSub()))["raw"], "vless://a@127.0.0.1:1#N2");
    EXPECT_EQ(asked, 2);

    // A caller after a sign-out does not get the answer asked for the account that signed out.
    SharedJson before, after;
    auto three = [&]() -> QCoro::Task<void> { before = co_await q.api.userSub(); };
    auto four = [&]() -> QCoro::Task<void> { after = co_await q.api.userSub(); };
    auto c = three();
    // Clearing the cache is what marks the sign-out here. It must come after three() has started
    // and before four(), so that an open query exists that the later caller must not join.
    q.fx.cache().clear();
    auto d = four();
    ASSERT_TRUE(waitUntil([&] { return before && after; }));
    // One shared query, one repeated and two separate ones make four. The caller from before the
    // sign-out still gets its own answer, N3.
    EXPECT_EQ(asked, 4);
    EXPECT_EQ((*before)["raw"], "vless://a@127.0.0.1:1#N3");
    EXPECT_EQ((*after)["raw"], "vless://a@127.0.0.1:1#N4");
}
