#include <gtest/gtest.h>

#include "foundation/Errors.h"
#include "common/TestSupport.h"
#include "screens/account/DesktopQrLoginClient.h"

namespace {
QString qrText(const char* s) { return QString::fromUtf8(s); }
QString thrownMessage(const QString& body)
{
    try {
        DesktopQrLoginClient::unwrapEnvelope(body);
    } catch (const DesktopQrLoginException& e) {
        return e.message();
    }
    return "<none>";
}
}  // namespace

TEST(DesktopQrLoginClient, UnwrapsTheEnvelope)
{
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"sid":"a"})")["sid"], "a");
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"code":0,"data":{"sid":"b"}})")["sid"], "b");
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"code":"x","sid":"c"})")["sid"], "c");
    EXPECT_EQ(thrownMessage(R"({"code":1,"message":"  "})"), qrText("桌面登录接口返回错误: 1"));
    EXPECT_EQ(thrownMessage(R"({"code":7,"message":" nope "})"), " nope ");
    // Codes no integer can hold are still errors, and say which code they were.
    EXPECT_EQ(thrownMessage(R"({"code":1e300})"), qrText("桌面登录接口返回错误: 1e+300"));
    EXPECT_EQ(thrownMessage(R"({"code":-1e19})"), qrText("桌面登录接口返回错误: -1e+19"));
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"code":0.5,"data":{"sid":"d"}})")["sid"], "d");
    EXPECT_EQ(thrownMessage("[1]"), qrText("桌面登录接口返回格式错误"));
    EXPECT_EQ(thrownMessage("not json"), qrText("桌面登录接口返回格式错误"));
}

TEST(DesktopQrLoginClient, TheValidityIsAWholeNumberOfSecondsAnIntCanHold)
{
    const struct {
        const char* data;
        int seconds;
    } cases[] = {
        {R"({})", 180},
        {R"({"expires_in_seconds":null})", 180},
        {R"({"expires_in_seconds":120})", 120},
        {R"({"expires_in_seconds":59.9})", 59},
        {R"({"expires_in_seconds":0})", 0},
        {R"({"expires_in_seconds":-5})", 0},
        {R"({"expires_in_seconds":-1e12})", 0},
        {R"({"expires_in_seconds":1e12})", 2147483647},
        {R"({"expires_in_seconds":2147483648})", 2147483647},
        {R"({"expires_in_seconds":18446744073709551615})", 2147483647},
        {R"({"expires_in_seconds":1e308})", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(DesktopQrLoginClient::validitySeconds(Json::parse(c.data)), c.seconds);
    }
    EXPECT_THROW(DesktopQrLoginClient::validitySeconds(Json::parse(R"({"expires_in_seconds":"60"})")), FormatError);
    EXPECT_THROW(DesktopQrLoginClient::validitySeconds(Json::parse(R"({"expires_in_seconds":true})")), FormatError);
}

TEST(DesktopQrLoginClient, MapsTransportErrors)
{
    const QString p = qrText("生成登录二维码失败");
    auto map = [&](std::exception_ptr e) { return DesktopQrLoginClient::mapTransportError(e, p).message(); };
    EXPECT_EQ(map(std::make_exception_ptr(RhttpNetworkException("u", "POST", {"refused", 111}, true))),
              p + qrText("，网络暂时不可用，请稍后重试"));
    EXPECT_EQ(map(std::make_exception_ptr(RhttpNetworkException("u", "POST", {"refused", 111}, false))),
              p + qrText("，请检查网络连接后重试"));
    EXPECT_EQ(map(std::make_exception_ptr(GeneralError("HTTP 503"))), p + qrText("，服务暂时不可用，请稍后重试"));
    EXPECT_EQ(map(std::make_exception_ptr(GeneralError("other"))), p + qrText("，请稍后重试"));
    EXPECT_EQ(map(std::make_exception_ptr(DesktopQrLoginException("own"))), "own");
}

TEST(DesktopQrLoginClient, RefusesMissingInputsBeforeAnyRequest)
{
    DesktopQrLoginClient::Providers providers;
    providers.deviceId = []() -> QCoro::Task<QString> { co_return QString(); };
    providers.baseUrl = [] { return QString("http://127.0.0.1:9"); };
    DesktopQrLoginClient client(nullptr, providers);
    auto message = [&](QString airport) {
        try {
            runTask(client.createSession(airport));
        } catch (const DesktopQrLoginException& e) {
            return e.message();
        }
        return QString("<none>");
    };
    EXPECT_EQ(message("  "), qrText("机场编号不能为空"));
    EXPECT_EQ(message("A1"), qrText("设备编号获取失败"));
}
