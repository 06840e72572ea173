// A subscription that cannot be loaded at sign-in, shown by the real client: larger than the client
// accepts, cut short by the server, or of the wrong type. The window says so in the interface language,
// with what would help, and no error name or English from the log reaches it.
#include <string_view>

#include "GuiTestFixture.h"

namespace {

struct FailureCase {
    const char* what;
    const char* language;
    Json switches;
    const char* expected;
};

std::vector<FailureCase> failureCases()
{
    const Json tooLarge = Json{{"sub_nodes", 150'000}};
    // The reply's first bytes, then the connection closes while the announced length is still owed.
    const Json cutShort = Json{{"truncate_actions", Json{{"user.sub", 40}}}};
    const Json wrongType = Json{{"user_sub_extra", Json{{"raw", 42}}}};
    // Tens of thousands of nested arrays: copying such a reply recursed once per level until the stack ended.
    const Json tooDeep = Json{{"deep_actions", Json{{"user.sub", 60'000}}}};
    return {
        {"tooLarge", "en", tooLarge,
         "The subscription is larger than this client accepts. Ask your provider for a smaller subscription."},
        {"tooLarge", "zh", tooLarge, "订阅内容超出了本客户端可接受的大小。请联系服务商提供更小的订阅。"},
        {"cutShort", "en", cutShort, "The server stopped sending the subscription before it was complete. Try again later."},
        {"cutShort", "zh", cutShort, "服务器在订阅发送完成前停止了发送。请稍后重试。"},
        {"wrongType", "en", wrongType,
         "The server's answer holds no subscription this client can read. Contact your provider."},
        {"wrongType", "zh", wrongType, "服务器的响应中没有本客户端可读取的订阅。请联系服务商。"},
        {"tooDeep", "en", tooDeep, "The server's answer holds no subscription this client can read. Contact your provider."},
    };
}

class SubscriptionFailureGuiTest : public ClientGuiTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        Json off = Json::object();
        for (const auto& [key, value] : GetParam().switches.items())
            off[key] = nullptr;
        controlPanel(off);
    }
    // How many times the panel has been asked for the subscription so far.
    static int subscriptionQueries()
    {
        int n = 0;
        for (const Json& q : panel("/__state").value("query_log", Json::array()))
            n += q.value("a", "") == "user.sub";
        return n;
    }
    void seedLanguage(const char* language)
    {
        QDir().mkpath(m_home.path() + "/support");
        QFile out(m_home.path() + "/support/preferences.json");
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(json::toBytes(Json{{"settings_language", language}}));
    }
};

TEST_P(SubscriptionFailureGuiTest, AtSignInTheWindowSaysWhyInTheInterfaceLanguage)
{
    const FailureCase& c = GetParam();
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    ASSERT_TRUE(controlPanel(c.switches));
    seedLanguage(c.language);
    startClient(panelUrl());
    const int subscriptionsBefore = subscriptionQueries();
    ASSERT_TRUE(signInWithDemoAccount()) << "not signed in";

    const QString expected = QString::fromUtf8(c.expected);
    // Read on screen (and pictured there) as well as in the client's record: the screen is read first at every
    // turn, so a toast recorded just after a read is still on screen at the next one.
    bool pictured = false;
    bool recorded = false;
    waitUntil([&] {
        if (!pictured && toastsOnScreen().contains(expected)) {
            grab(QStringLiteral("subscription-failure-%1-%2").arg(c.what, c.language));
            pictured = true;
        }
        recorded = recorded || toastShown(expected, 1);  // an error
        return recorded && pictured;
    }, std::chrono::seconds(60));
    ASSERT_TRUE(recorded) << "the toasts shown: " << json::toBytes(command(Json{{"cmd", "toasts"}})).toStdString();
    EXPECT_TRUE(pictured) << "the toast was recorded but never read on screen";
    EXPECT_EQ(count("nodeTile"), 0);
    // The node list and the plan record both read the subscription as the session begins; a large one takes
    // seconds to arrive, and it is asked for once.
    if (std::string_view(c.what) == "tooLarge")
        EXPECT_EQ(subscriptionQueries() - subscriptionsBefore, 1);
}

// A refresh answered with tens of thousands of nested arrays: the client stays up, says why, and keeps the
// nodes it had.
class DeepReplyRefreshGuiTest : public ClientGuiTest {
protected:
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        controlPanel(Json{{"deep_actions", nullptr}});
    }
};

TEST_F(DeepReplyRefreshGuiTest, ARefreshAnsweredTooDeepIsExplainedAndKeepsTheNodes)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "not signed in";
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(60)));

    ASSERT_TRUE(controlPanel(Json{{"deep_actions", Json{{"user.sub", 60'000}}}}));
    tap("refreshNodesButton");
    const QString expected = QStringLiteral("The server's answer holds no subscription this client can read. Contact your provider.");
    // The refresh's own words around the reason (the refresh's toast is another screen's to word).
    const auto explained = [&] {
        const Json r = command(Json{{"cmd", "toasts"}});
        for (const Json& t : r.value("toasts", Json::array()))
            if (t.value("type", -1) == 1 && json::qstr(t.value("text", "")).contains(expected))
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(explained, std::chrono::seconds(60)))
        << "the toasts shown: " << json::toBytes(command(Json{{"cmd", "toasts"}})).toStdString();
    EXPECT_EQ(count("nodeTile"), 3);
    EXPECT_TRUE(visible(kSignedInObject, std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SubscriptionFailureGuiTest, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.what) + "_" + info.param.language;
                         });

}  // namespace
