#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/Errors.h"
#include "screens/account/QrHandOverSteps.h"

namespace {

// Steps that record their order; the named one fails as the real service would (it throws).
struct RecordingSteps {
    QStringList calls;
    QString failAt;

    QrHandOverSteps steps()
    {
        QrHandOverSteps s;
        s.clearAuthData = [this]() -> QCoro::Task<void> { step("clearAuthData"); co_return; };
        s.clearReplyCache = [this] {
            step("clearReplyCache");
            return SessionScope::Ticket{};
        };
        s.clearSubscriptionCache = [this]() -> QCoro::Task<void> { step("clearSubscriptionCache"); co_return; };
        s.prepareMasterKey = [this]() -> QCoro::Task<void> { step("prepareMasterKey"); co_return; };
        s.saveSessionToken = [this](QString token) -> QCoro::Task<void> { step("saveSessionToken:" + token); co_return; };
        s.setUserMap = [this](SessionScope::Ticket, Json) { step("setUserMap"); };
        s.saveUserId = [this](QString id) -> QCoro::Task<void> { step("saveUserId:" + id); co_return; };
        s.refreshConfig = [this]() -> QCoro::Task<void> { step("refreshConfig"); co_return; };
        return s;
    }
    void step(const QString& name)
    {
        calls << name;
        if (!failAt.isEmpty() && name.startsWith(failAt))
            throw StateError("storage unavailable");
    }
};

}  // namespace

TEST(QrHandOverSteps, ForgetsThePreviousAccountThenStoresTheNewUserIdBeforeAnythingElseRuns)
{
    RecordingSteps r;
    const Json user = Json{{"email", "other@vabrix.test"}, {"uuid", " 5c1d-other "}};
    runTask(r.steps().run("qr_token_2", user));
    EXPECT_EQ(r.calls, (QStringList{"clearAuthData", "clearReplyCache", "clearSubscriptionCache", "prepareMasterKey",
                                    "saveSessionToken:qr_token_2", "setUserMap", "saveUserId:5c1d-other",
                                    "refreshConfig"}));
}

TEST(QrHandOverSteps, TheUserIdIsTheUuidElseTheEmailAndNothingIsSavedWithoutOne)
{
    struct Case {
        Json user;
        QString savedId;  // empty: no saveUserId
        bool userMap;
    };
    const Case cases[] = {
        {Json{{"email", "a@vabrix.test"}}, "a@vabrix.test", true},
        {Json{{"uuid", nullptr}, {"email", " b@vabrix.test "}}, "b@vabrix.test", true},
        {Json{{"uuid", 42}}, "42", true},
        {Json{{"uuid", "   "}, {"email", "c@vabrix.test"}}, "", true},  // a blank uuid is no id, not the e-mail
        {Json{{"plan_id", 1}}, "", true},
        {Json::object(), "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.user.dump());
        RecordingSteps r;
        runTask(r.steps().run("t", k.user));
        EXPECT_EQ(r.calls.contains("setUserMap"), k.userMap);
        const QStringList saved = r.calls.filter("saveUserId:");
        if (k.savedId.isEmpty())
            EXPECT_TRUE(saved.isEmpty()) << saved.join(", ").toStdString();
        else
            EXPECT_EQ(saved, QStringList{"saveUserId:" + k.savedId});
        EXPECT_EQ(r.calls.last(), "refreshConfig");
    }
}

TEST(QrHandOverSteps, AFailingStepStopsTheHandOverAndReachesTheCaller)
{
    RecordingSteps r;
    r.failAt = "saveSessionToken";
    EXPECT_THROW(runTask(r.steps().run("t", Json{{"uuid", "u"}})), StateError);
    EXPECT_EQ(r.calls.last(), "saveSessionToken:t");
    EXPECT_FALSE(r.calls.contains("saveUserId:u"));
    EXPECT_FALSE(r.calls.contains("refreshConfig"));
}
