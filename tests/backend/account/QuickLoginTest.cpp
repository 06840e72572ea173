/*
 * Checks how a quick-login text is parsed or refused, then how the service acts on such a link.
 * Most service tests replace its two outgoing calls with recorders that can be told to throw. That
 * shows what was sent and what the service does around a call: it checks airport and action
 * before, holds the QR token during a login, then clears the token and maps error codes. The last
 * test keeps the service's own calls and scripts the backend instead.
 */
#include <gtest/gtest.h>

#include "AccountTestSupport.h"
#include "backend/account/AccountErrors.h"
#include "backend/account/QuickLoginLink.h"
#include "backend/account/QuickLoginService.h"

namespace {

const QString kInvalid = QString::fromUtf8("无效的链接");

// Fields left out stay "" and are compared too, so a row also states which parts its link must
// leave empty.
struct ParseCase {
    const char* link;
    std::optional<QuickLoginKind> kind;  // none: refused with "无效的链接"
    const char* airport = "";
    const char* token = "";
    const char* sid = "";
    const char* name = "";
    const char* platform = "";
};

}  // namespace

TEST(QuickLoginLinkTest, ParseTable)
{
    // Values are percent-decoded and trimmed at the ends: %20%20qr_2%20 gives qr_2, the blank
    // inside My Office stays, and a token of %20%20 ends up empty and is refused like a missing
    // one.
    const ParseCase cases[] = {
        {"korvalenx://login?airport=AIRPORT_7B3D90A4E615&token=qr_1", QuickLoginKind::tokenLogin, "AIRPORT_7B3D90A4E615", "qr_1"},
        // scheme and action in capitals, blanks around the values
        {"KORVALENX://LOGIN?airport=%20A1%20&token=%20%20qr_2%20&code=%209%20", QuickLoginKind::tokenLogin, "A1", "qr_2"},
        // raw blanks and "|" in the values, as a link typed or pasted by hand carries them
        {"korvalenx://login?airport= A1 &token= qr_3|x ", QuickLoginKind::tokenLogin, "A1", "qr_3|x"},
        {"korvalenx://confirm-desktop?airport=A1&sid= s|1 &name= My Office |2 &platform= windows",
         QuickLoginKind::desktopConfirm, "A1", "", "s|1", "My Office |2", "windows"},
        {"korvalenx://login?airport=A1&token=   ", std::nullopt},
        // the action in the path, with or without slashes
        {"korvalenx:login?airport=A1&token=t", QuickLoginKind::tokenLogin, "A1", "t"},
        {"korvalenx:///login/?airport=A1&token=t", QuickLoginKind::tokenLogin, "A1", "t"},
        {"korvalenx://confirm-desktop?airport=A1&sid=s1&name=%20Office%20&platform=windows",
         QuickLoginKind::desktopConfirm, "A1", "", "s1", "Office", "windows"},
        {"korvalenx://Confirm-Desktop?airport=A1&sid=s1", QuickLoginKind::desktopConfirm, "A1", "", "s1"},
        // refusals
        {"korvalenx://login?airport=A1&token=", std::nullopt},
        {"korvalenx://login?airport=A1&token=%20%20", std::nullopt},
        {"korvalenx://login?token=t", std::nullopt},
        {"korvalenx://confirm-desktop?airport=A1", std::nullopt},
        {"korvalenx://logout?airport=A1&token=t", std::nullopt},
        {"https://login?airport=A1&token=t", std::nullopt},
        {"not a link", std::nullopt},
        {"", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.link);
        if (!c.kind) {
            try {
                QuickLoginLink::parse(QString::fromUtf8(c.link));
                ADD_FAILURE() << "accepted";
            } catch (const QuickLoginException& e) {
                EXPECT_EQ(e.message(), kInvalid);
                // A refusal by the parser carries no code, unlike the service's errors that are
                // mapped from a backend code.
                EXPECT_FALSE(e.code());
            }
            continue;
        }
        const QuickLoginLink link = QuickLoginLink::parse(QString::fromUtf8(c.link));
        EXPECT_EQ(link.kind, *c.kind);
        EXPECT_EQ(link.airport, c.airport);
        EXPECT_EQ(link.token, c.token);
        EXPECT_EQ(link.sid, c.sid);
        EXPECT_EQ(link.name, c.name);
        EXPECT_EQ(link.platform, c.platform);
    }
    EXPECT_EQ(QuickLoginLink::parse("KORVALENX://LOGIN?airport=A1&token=t&code=%209%20").code, "9");
    // The bare action passes without parameters, so a true answer does not mean that parse accepts
    // the text.
    EXPECT_TRUE(QuickLoginLink::isQuickLoginLink(QuickLoginLink::toUri("korvalenx://confirm-desktop")));
    EXPECT_FALSE(QuickLoginLink::isQuickLoginLink(QuickLoginLink::toUri("korvalenx://other")));
    EXPECT_FALSE(QuickLoginLink::isQuickLoginLink(std::nullopt));
}

namespace {

class QuickLoginServiceTest : public ::testing::Test {
protected:
    QuickLoginServiceTest()
    {
        service.setCalls(
            [this](QString token, QString airportId) -> QCoro::Task<Json> {
                calls.append("token_login " + token + " " + airportId);
                // Read during the call because the service clears the token afterwards, when a
                // look could no longer show that it had been set.
                qrTokenDuringCall = f.keys.pendingQrToken();
                if (tokenLoginError)
                    std::rethrow_exception(tokenLoginError);
                co_return userMap;
            },
            [this](QString sid, QString airportId) -> QCoro::Task<void> {
                calls.append("confirm " + sid + " " + airportId);
                if (confirmError)
                    std::rethrow_exception(confirmError);
                // This keeps the lambda a coroutine, so an exception thrown above is stored in the
                // task and surfaces where the service awaits it.
                co_return;
            });
    }

    // Returns the refusal's message, or a null string after marking the test failed when the link
    // is accepted. The confirm flag picks the method whatever the link's action is, so a link can
    // be given to the wrong one. Other exception types pass through to the test.
    QString expectRefusal(const QString& link, bool confirm = false)
    {
        try {
            if (confirm)
                runTask(service.confirmDesktop(link));
            else
                runTask(service.tokenLogin(link));
        } catch (const QuickLoginException& e) {
            return e.message();
        }
        ADD_FAILURE() << "accepted " << link.toStdString();
        return {};
    }

    AccountFixture f;
    QuickLoginService service{QuickLoginService::Services{&f.api, &f.keys, &f.airport}};
    QStringList calls;
    std::optional<QString> qrTokenDuringCall;
    std::exception_ptr tokenLoginError;
    std::exception_ptr confirmError;
    Json userMap = Json{{"email", "demo@vabrix.test"}};
};

const QString kHere = QStringLiteral("AIRPORT_7B3D90A4E615");

}  // namespace

TEST_F(QuickLoginServiceTest, TokenLoginSetsTheQrTokenForTheCallAndAlwaysClearsIt)
{
    // The links below are built from kHere, so it has to be the airport the service takes as its
    // own.
    EXPECT_EQ(service.editionAirportId(), kHere);
    const QuickLoginResult result = runTask(service.tokenLogin("korvalenx://login?airport=" + kHere + "&token=%20qr_7%20"));
    EXPECT_EQ(result.email, "demo@vabrix.test");
    EXPECT_EQ(calls, QStringList{"token_login qr_7 " + kHere});
    EXPECT_EQ(qrTokenDuringCall, QStringLiteral("qr_7"));
    EXPECT_FALSE(f.keys.pendingQrToken());

    // A failing call: the backend's codes are mapped, and the token is cleared all the same.
    const struct {
        int code;
        QString message;
    } mapped[] = {{2001, QString::fromUtf8("QR 码已过期，请重新获取")},
                  {4001, kInvalid},
                  {4003, QString::fromUtf8("服务暂不可用")},
                  {4999, QStringLiteral("backend says no")}};
    // The thrown text is the same each time, so 2001, 4001 and 4003 must get their messages from
    // the code, while 4999 has no message of its own and keeps the thrown text. The code itself is
    // passed on in all four cases.
    for (const auto& m : mapped) {
        tokenLoginError = std::make_exception_ptr(EncryptedHttpException("backend says no", m.code));
        try {
            runTask(service.tokenLogin("korvalenx://login?airport=" + kHere + "&token=qr_8"));
            ADD_FAILURE();
        } catch (const QuickLoginException& e) {
            EXPECT_EQ(e.message(), m.message);
            EXPECT_EQ(e.code(), m.code);
        }
        // Shows that the token was set before the failure, so its absence on the next line comes
        // from clearing.
        EXPECT_EQ(qrTokenDuringCall, QStringLiteral("qr_8"));
        EXPECT_FALSE(f.keys.pendingQrToken());
    }
    // Other errors pass unchanged.
    tokenLoginError = std::make_exception_ptr(TimeoutError("slow"));
    EXPECT_THROW(runTask(service.tokenLogin("korvalenx://login?airport=" + kHere + "&token=qr_9")), TimeoutError);
    EXPECT_FALSE(f.keys.pendingQrToken());

    tokenLoginError = nullptr;
    userMap = Json::object();
    EXPECT_EQ(runTask(service.tokenLogin("korvalenx://login?airport=" + kHere + "&token=qr_10")).email, "");
}

TEST_F(QuickLoginServiceTest, AirportChecksComeBeforeAnyCall)
{
    EXPECT_EQ(expectRefusal("korvalenx://login?airport=OTHER&token=qr_1"),
              QString::fromUtf8("二维码不属于当前机场版本，请使用对应机场客户端"));
    // After this the same foreign link gets another text, and confirmDesktop answers with a third
    // one of its own.
    service.setEdition(false, {});
    EXPECT_EQ(expectRefusal("korvalenx://login?airport=OTHER&token=qr_1"),
              QString::fromUtf8("当前客户端不支持跨机场登录，请使用对应机场客户端"));
    EXPECT_EQ(expectRefusal("korvalenx://confirm-desktop?airport=OTHER&sid=s", true),
              QString::fromUtf8("当前登录机场与二维码不匹配"));
    // The airport matches in these two, so the refusal comes from an action that does not fit the
    // method.
    EXPECT_EQ(expectRefusal("korvalenx://confirm-desktop?airport=" + kHere + "&sid=s"), kInvalid);
    EXPECT_EQ(expectRefusal("korvalenx://login?airport=" + kHere + "&token=t", true), kInvalid);
    // Five refusals so far, and none reached a call or left a token behind.
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(f.keys.pendingQrToken());

    runTask(service.confirmDesktop("korvalenx://confirm-desktop?airport=" + kHere + "&sid=%20s9%20"));
    EXPECT_EQ(calls, QStringList{"confirm s9 " + kHere});
    // The login recorder alone fills this, so it stays empty when just the confirmation ran.
    EXPECT_FALSE(qrTokenDuringCall);
}

TEST_F(QuickLoginServiceTest, TheRealPanelCallsSaveTheSessionOnlyFromASuccessfulReply)
{
    // Without setCalls the requests go through f.api to the handler below.
    QuickLoginService real{QuickLoginService::Services{&f.api, &f.keys, &f.airport}};
    f.backend.handler = [](const QString& action, const Json& envelope) -> Json {
        if (action == "auth.token_login" && envelope["p"].value("token", "") == "qr_good")
            return AccountFixture::ok(Json{{"s", "st_1"}, {"u", {{"email", "a@b.c"}}}});
        if (action == "auth.token_login")
            return AccountFixture::fail(2001, "expired");
        return AccountFixture::ok();
    };
    try {
        runTask(real.tokenLogin("korvalenx://login?airport=" + kHere + "&token=qr_bad"));
        ADD_FAILURE();
    } catch (const QuickLoginException& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8("QR 码已过期，请重新获取"));
    }
    // The refused login must leave no session token; the reply to qr_good is the one that carries
    // it, as st_1 in "s".
    EXPECT_FALSE(runTask(f.config.getV2SessionToken()));
    EXPECT_EQ(runTask(real.tokenLogin("korvalenx://login?airport=" + kHere + "&token=qr_good")).email, "a@b.c");
    EXPECT_EQ(runTask(f.config.getV2SessionToken()), QStringLiteral("st_1"));
    EXPECT_FALSE(f.keys.pendingQrToken());
}
