/*
 * Checks the QR login client without a server. The static helpers are fed reply bodies, JSON and
 * exceptions directly, and client objects are asked for calls they must refuse because of their
 * inputs. A thrown DesktopQrLoginException is flattened into one "reason: detail" string, so that
 * reason and text are compared in a single step.
 */
#include <gtest/gtest.h>

#include <functional>

#include "foundation/Errors.h"
#include "common/TestSupport.h"
#include "screens/account/DesktopQrLoginClient.h"

namespace {
using Reason = DesktopQrLoginException::Reason;

// The reason and detail of what a call threw, as "reason: detail"; "<none>" when it threw nothing.
QString thrown(const std::function<void()>& call)
{
    // An exception of another type is not caught here; it leaves the test body and gtest reports
    // it as a failure.
    try {
        call();
    } catch (const DesktopQrLoginException& e) {
        return DesktopQrLoginException::reasonName(e.reason()) + QStringLiteral(": ") + e.detail();
    }
    return "<none>";
}
QString thrownBy(const QByteArray& body)
{
    return thrown([&] { DesktopQrLoginClient::unwrapEnvelope(body); });
}
// Must keep the same separator as thrown(). Without a detail the string ends in ": ", so a detail
// nobody expected fails the comparison.
QString expected(Reason reason, const QString& detail = {})
{
    return DesktopQrLoginException::reasonName(reason) + QStringLiteral(": ") + detail;
}
}  // namespace

TEST(DesktopQrLoginClient, UnwrapsTheEnvelope)
{
    // A body with no code is itself the data; a code of 0 means the data lies under "data"; a code
    // that is not a number, such as "x", leaves the body as it is.
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"sid":"a"})")["sid"], "a");
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"code":0,"data":{"sid":"b"}})")["sid"], "b");
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"code":"x","sid":"c"})")["sid"], "c");
    // 0.5 is taken as success, like 0, so "data" is unwrapped.
    EXPECT_EQ(DesktopQrLoginClient::unwrapEnvelope(R"({"code":0.5,"data":{"sid":"d"}})")["sid"], "d");
    // A refusal carries the service's words, else its code; codes no integer can hold are still refusals.
    const struct {
        QByteArray body;
        QString thrown;
    } refusals[] = {
        {R"({"code":1,"message":"  "})", expected(Reason::refused, "1")},
        {R"({"code":7,"message":" nope "})", expected(Reason::refused, "nope")},
        {"{\"code\":7,\"message\":\"\xE6\x8B\x92\xE7\xBB\x9D\"}", expected(Reason::refused, QString::fromUtf8("\xE6\x8B\x92\xE7\xBB\x9D"))},
        {R"({"code":1e300})", expected(Reason::refused, "1e+300")},
        {R"({"code":-1e19})", expected(Reason::refused, "-1e+19")},
        {"[1]", expected(Reason::unreadableReply)},
        {"not json", expected(Reason::unreadableReply)},
        {"{\"code\":0,\"data\":{\"sid\":\"\xFF\"}", expected(Reason::unreadableReply)},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(thrownBy(c.body), c.thrown) << c.body.toStdString();
}

// A missing or null field falls back to 180, a fraction is cut off (59.9 gives 59), and the result
// is clamped to 0 through 2147483647. Converting a double beyond int's range is undefined in C++,
// so the clamp has to come before the conversion.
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
    // Wrong types are refused rather than converted: "60" and true throw, unlike null, which reads
    // as absent.
    EXPECT_THROW(DesktopQrLoginClient::validitySeconds(Json::parse(R"({"expires_in_seconds":"60"})")), FormatError);
    EXPECT_THROW(DesktopQrLoginClient::validitySeconds(Json::parse(R"({"expires_in_seconds":true})")), FormatError);
}

TEST(DesktopQrLoginClient, MapsTransportErrors)
{
    // For a network exception the last flag alone tells networkUnavailable from networkDown; for a
    // GeneralError the text decides. The plain 42 covers a thrown value that is no std::exception.
    const struct {
        std::exception_ptr error;
        Reason reason;
    } cases[] = {
        {std::make_exception_ptr(RhttpNetworkException("u", "POST", {"refused", 111}, true)), Reason::networkUnavailable},
        {std::make_exception_ptr(RhttpNetworkException("u", "POST", {"refused", 111}, false)), Reason::networkDown},
        {std::make_exception_ptr(GeneralError("HTTP 503")), Reason::serviceUnavailable},
        {std::make_exception_ptr(GeneralError("Status code: 502 from the service")), Reason::serviceUnavailable},
        {std::make_exception_ptr(GeneralError("other")), Reason::requestFailed},
        {std::make_exception_ptr(42), Reason::requestFailed},
        {std::make_exception_ptr(DesktopQrLoginException(Reason::refused, "own")), Reason::refused},
    };
    for (const auto& c : cases) {
        const DesktopQrLoginException mapped = DesktopQrLoginClient::mapTransportError(c.error);
        EXPECT_EQ(mapped.reason(), c.reason) << errorText(c.error).toStdString();
    }
    // An error that already has a reason passes through with its detail. Index 6 is the last row
    // above, so a row inserted before it shifts this check.
    EXPECT_EQ(DesktopQrLoginClient::mapTransportError(cases[6].error).detail(), "own");
}

// Both clients get a null first argument, so the checks have to throw before it is needed.
TEST(DesktopQrLoginClient, RefusesMissingInputsBeforeAnyRequest)
{
    DesktopQrLoginClient::Providers providers;
    providers.deviceId = []() -> QCoro::Task<QString> { co_return QString(); };
    providers.baseUrl = [] { return QString("http://127.0.0.1:9"); };
    DesktopQrLoginClient client(nullptr, providers);
    auto create = [&](QString airport) { return thrown([&] { runTask(client.createSession(airport)); }); };
    // The device id is missing here as well; the airport id is reported because it is checked
    // first.
    EXPECT_EQ(create("  "), expected(Reason::noIdentity, "no airport id"));
    EXPECT_EQ(create("A1"), expected(Reason::noIdentity, "no device id"));
    DesktopQrLoginClient::Providers unset = providers;
    // With a device id present, the blank address is the one thing wrong, so noIdentity cannot
    // hide notConfigured.
    unset.deviceId = []() -> QCoro::Task<QString> { co_return QString("device"); };
    unset.baseUrl = [] { return QString("  "); };
    DesktopQrLoginClient unconfigured(nullptr, unset);
    EXPECT_EQ(thrown([&] { runTask(unconfigured.createSession("A1")); }), expected(Reason::notConfigured));
    // This client has a base address, so the empty session is what gets refused.
    EXPECT_EQ(thrown([&] { runTask(client.pollStatus(DesktopQrLoginSession{})); }), expected(Reason::invalidSession));
}
