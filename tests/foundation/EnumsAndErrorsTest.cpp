#include <gtest/gtest.h>

#include "foundation/Enums.h"
#include "foundation/Errors.h"

TEST(Enums, TextFormIsTypeNameDotValue)
{
    EXPECT_EQ(enumText(TunnelMode::tun), "TunnelMode.tun");
    EXPECT_EQ(enumText(TunnelMode::systemProxy), "TunnelMode.systemProxy");
    EXPECT_EQ(enumText(ToastType::warning), "_Type.warning");
    EXPECT_EQ(enumText(BackoffKind::rateLimited), "_BackoffKind.rateLimited");
    EXPECT_EQ(enumText(SubPage::checkout), "SubPage.checkout");
    EXPECT_EQ(enumText(AuthMode::register_), "AuthMode.register");
    EXPECT_EQ(enumFromName<AuthMode>("register"), AuthMode::register_);
    EXPECT_EQ(enumFromName<ShellStatus>("disconnecting"), ShellStatus::disconnecting);
    EXPECT_FALSE(enumFromName<RouteMode>("Global").has_value());
}

TEST(Errors, TextForms)
{
    struct Case { QString got; QString want; };
    const Case cases[] = {
        {CoredFailure::httpError("timeout: x").toString(), "CoredFailure(cored HTTP error: timeout: x)"},
        {CoredFailure::httpError("unauthorized", 401).toString(), "CoredFailure(cored HTTP error [401]: unauthorized)"},
        {CoredFailure::daemonNotRunning("no port").toString(), "CoredFailure(cored daemon not running: no port)"},
        {CoredFailure::capabilityMissing().toString(), "CoredFailure(embedded cored capability missing)"},
        {RhttpNetworkException("https://a/b", "GET", {"refused", std::nullopt}, false).toString(),
         "RhttpNetworkException(GET https://a/b, errno=null, transient=false): refused"},
        {RhttpNetworkException("h", "POST", {"reset", 104}, true).toString(),
         "RhttpNetworkException(POST h, errno=104, transient=true): reset"},
        {EncryptedHttpException("bad").toString(), "EncryptedHttpException(-1): bad"},
        {EncryptedHttpException("limit", 3001).toString(), "EncryptedHttpException(3001): limit"},
        {RoutingRulesBinaryDecodeException("short").toString(), "RoutingRulesBinaryDecodeException: short"},
        {WindowsWinInetException("x").toString(), "WindowsWinInetException: x"},
        {WindowsCertStoreException("y").toString(), "WindowsCertStoreException: y"},
        {InvalidAirportException().toString(), QString::fromUtf8("无效的机场编号")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
    EXPECT_STREQ(EncryptedHttpException("m", 7).what(), "EncryptedHttpException(7): m");
    EXPECT_EQ(errorText(CoredFailure::capabilityMissing()), "CoredFailure(embedded cored capability missing)");
}
