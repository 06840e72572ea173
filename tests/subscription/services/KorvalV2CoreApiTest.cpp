/*
 * Checks how the panel's account and subscription replies become one SubscriptionInfo. The first
 * two tests call the field readers directly on JSON built in place. The last one signs in to the
 * local panel peer and fetches three times; each control call comes before the fetch whose replies
 * it is to change.
 */
#include <gtest/gtest.h>

#include "PanelPeer.h"
#include "foundation/Errors.h"
#include "subscription/CoreApiException.h"
#include "subscription/KorvalV2CoreApi.h"

TEST(KorvalV2CoreApiTest, AccountFieldsTakeTheFirstPresentKeyAndRefuseWrongTypes)
{
    // A null counts as absent: expires is null, so expired_at supplies 1700. Where two names of
    // one field are both present the earlier choice wins, so download gives 6 and the 99 under d
    // is ignored.
    const SubscriptionInfo a = KorvalV2CoreApi::accountFields(
        Json{{"plan_id", 3}, {"expires", nullptr}, {"expired_at", 1700}, {"u", 5}, {"download", 6}, {"d", 99},
             {"transfer_enable", 100}, {"email", "a@b"}, {"plan_name", "Pro"}});
    EXPECT_EQ(a.planId, 3);
    EXPECT_EQ(a.expiredAt, 1700);
    EXPECT_EQ(a.upload, 5);
    EXPECT_EQ(a.download, 6);
    EXPECT_EQ(a.total, 100);
    EXPECT_EQ(a.email, "a@b");
    EXPECT_EQ(a.planName, "Pro");

    // An account with no known keys is a default record, not an error.
    const SubscriptionInfo empty = KorvalV2CoreApi::accountFields(Json::object());
    EXPECT_EQ(empty, SubscriptionInfo{});
    EXPECT_FALSE(empty.planName);

    // Values are refused, not converted: the text "3" is no plan id and 1.5 is not cut to 1.
    for (const Json& bad : {Json{{"plan_id", "3"}}, Json{{"upload", 1.5}}, Json{{"plan", Json{{"id", 1}}}},
                            Json{{"email", 7}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(KorvalV2CoreApi::accountFields(bad), FormatError);
    }
}

TEST(KorvalV2CoreApiTest, ConfigurationTextNormalisers)
{
    // Null and blank text both mean no configuration. Text is trimmed and an object is written
    // compactly, so both forms below end as the same string.
    EXPECT_FALSE(KorvalV2CoreApi::tesselConfigJson(Json(nullptr)));
    EXPECT_FALSE(KorvalV2CoreApi::tesselConfigJson(Json("   ")));
    EXPECT_EQ(KorvalV2CoreApi::tesselConfigJson(Json(" {\"a\":1} ")), "{\"a\":1}");
    EXPECT_EQ(KorvalV2CoreApi::tesselConfigJson(Json{{"a", 1}}), "{\"a\":1}");
    // For the h2 profiles an empty object also counts as none, whether it comes as text or as
    // JSON. The panel test below relies on this when it sends "{}".
    EXPECT_FALSE(KorvalV2CoreApi::h2ProfilesJson(Json("{}")));
    EXPECT_FALSE(KorvalV2CoreApi::h2ProfilesJson(Json::object()));
    EXPECT_EQ(KorvalV2CoreApi::h2ProfilesJson(Json{{"p", Json::array({1})}}), "{\"p\":[1]}");
}

TEST(KorvalV2CoreApiPanelTest, AccountAndSubscriptionRepliesMakeOneRecord)
{
    PanelStack stack;
    ASSERT_TRUE(stack.peer().isRunning());
    stack.signIn();
    KorvalV2CoreApi api(&stack.api);

    stack.peer().control(Json{{"user_sub_extra", Json{{"tessel", Json{{"mode", "fast"}}}, {"h2_profiles", "{}"}}}});
    const SubscriptionInfo info = runTask(api.fetchSubscriptionInfo());
    EXPECT_EQ(info.planId, 1);
    EXPECT_EQ(info.planName, "Demo Monthly");
    EXPECT_EQ(info.email, "demo@vabrix.test");
    EXPECT_EQ(info.total, 100LL * 1024 * 1024 * 1024);
    EXPECT_EQ(info.upload, 3LL * 1024 * 1024 * 1024);
    EXPECT_GT(info.expiredAt, 0);
    EXPECT_EQ(info.tesselConfigJson, "{\"mode\":\"fast\"}");
    EXPECT_FALSE(info.h2ProfilesJson);

    // The subscription reply failing leaves only its two texts out.
    Log::clearCaptured();
    stack.peer().control(Json{{"inner_code", Json{{"user.sub", 500}}}});
    const SubscriptionInfo partial = runTask(api.fetchSubscriptionInfo());
    EXPECT_EQ(partial.planName, "Demo Monthly");
    EXPECT_FALSE(partial.tesselConfigJson);
    EXPECT_EQ(stack.fx.logged("[KorvalV2CoreApi] Optional subscription metadata fetch failed"), 1);

    // The account reply is not optional: its failure ends the whole fetch, and the peer's message
    // reaches the caller.
    stack.peer().control(Json{{"inner_code", Json{{"user.info", 4001}}}});
    try {
        runTask(api.fetchSubscriptionInfo());
        ADD_FAILURE() << "no failure";
    } catch (const CoreApiException& e) {
        EXPECT_EQ(e.message(), "forced inner code 4001");
    }
}
