#include <stdexcept>

#include <gtest/gtest.h>

#include "CrashTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/CancelledError.h"
#include "foundation/CrashReport.h"
#include "foundation/Errors.h"
#include "foundation/GlobalErrorHandlers.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SocketException.h"

namespace {

// A transport's own error type that is still a socket error.
class WrappedSocketException : public SocketException {
public:
    using SocketException::SocketException;
    QString toString() const override { return "HttpClientError: " + SocketException::toString(); }
};

template <typename E>
std::exception_ptr thrown(E e)
{
    return std::make_exception_ptr(std::move(e));
}

class ErrorHandlersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setCapture(true);
        Log::clearCaptured();
    }
    void TearDown() override
    {
        setFrameworkErrorPresenter({});
        Log::setCapture(false);
    }

    TempAppRoot root;
    CrashServicesScope scope;
};

}  // namespace

TEST(ErrorClassification, TransientTextsAndCodes)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool transient;
    };
    const std::vector<Case> cases = {
        {"phrase in any case", thrown(SocketException("Connection Refused")), true},
        {"operation not permitted", thrown(SocketException("Operation not permitted")), true},
        {"network is unreachable", thrown(SocketException("Network is unreachable")), true},
        {"host is unreachable", thrown(SocketException("host is unreachable")), true},
        {"no route to host", thrown(SocketException("connect", 113, "No route to host")), true},
        {"network is down", thrown(SocketException("NETWORK IS DOWN")), true},
        {"host is down", thrown(SocketException("Host is down")), true},
        {"WSAENETDOWN", thrown(SocketException("connect failed", 10050)), true},
        {"WSAENETUNREACH", thrown(SocketException("connect failed", 10051)), true},
        {"WSAENOTCONN", thrown(SocketException("connect failed", 10057)), true},
        {"WSAECONNREFUSED", thrown(SocketException("connect failed", 10061)), true},
        {"WSAEHOSTDOWN", thrown(SocketException("connect failed", 10064)), true},
        {"WSAEHOSTUNREACH", thrown(SocketException("connect failed", 10065)), true},
        {"WSAETIMEDOUT is not transient", thrown(SocketException("connect failed", 10060)), false},
        {"no OS error, no phrase", thrown(SocketException("Connection reset by peer")), false},
        {"wrapped socket error", thrown(WrappedSocketException("x", 10061)), true},
        {"transport flag true", thrown(RhttpNetworkException("https://h/", "CONNECT", {"timed out", 10060}, true)), true},
        {"transport flag false wins over the phrase",
         thrown(RhttpNetworkException("https://h/", "CONNECT", {"Connection refused", 10061}, false)), false},
        {"phrase outside a socket error", thrown(GeneralError("connection refused")), false},
        {"standard error", thrown(std::runtime_error("network is down")), false},
        {"not an exception", std::make_exception_ptr(42), false},
        {"nothing", std::exception_ptr(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTransientNetworkError(c.error), c.transient) << c.name;
}

TEST(ErrorClassification, ShortErrorText)
{
    EXPECT_EQ(shortErrorText("abc", 3), "abc");
    EXPECT_EQ(shortErrorText("abcd", 3), QString("abc") + QChar(0x2026));
    EXPECT_EQ(shortErrorText("abcd", 0), "abcd");
    EXPECT_EQ(shortErrorText("abcd", -1), "abcd");
    // The 120th code unit is the first half of a surrogate pair: 119 units are kept.
    const QString text = QString(119, 'a') + QString::fromUcs4(U"\U0001F600") + "tail";
    const QString cut = shortErrorText(text, 120);
    EXPECT_EQ(cut, QString(119, 'a') + QChar(0x2026));
}

TEST_F(ErrorHandlersTest, TransientPlatformErrorIsOnlyNoted)
{
    EXPECT_TRUE(onPlatformError(thrown(SocketException("connect: Connection refused")), "#0"));
    spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(reportFiles().isEmpty());
    const auto& crumbs = BreadcrumbRecorder::instance().entries();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].category, "network");
    EXPECT_EQ(crumbs[0].level, BreadcrumbLevel::info);
    EXPECT_EQ(crumbs[0].message, "Suppressed transient platform error: SocketException: connect: Connection refused");
    EXPECT_EQ(Log::captured().filter("[Main] Suppressed transient platform error: ").size(), 1);
}

TEST_F(ErrorHandlersTest, OtherPlatformErrorsAreLoggedAndFiled)
{
    const QString text(500, 'e');
    EXPECT_TRUE(onPlatformError(thrown(GeneralError(text)), "#0 frame"));
    const auto& crumbs = BreadcrumbRecorder::instance().entries();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].category, "error");
    EXPECT_EQ(crumbs[0].level, BreadcrumbLevel::error);
    EXPECT_EQ(crumbs[0].message, "PlatformError: " + ("Exception: " + text).left(120) + QChar(0x2026));
    EXPECT_TRUE(Log::captured().contains("[Main] Platform error: Exception: " + text));

    ASSERT_TRUE(waitUntil([] { return reportFiles().size() == 1; }));
    const Json r = onlyReport();
    EXPECT_EQ(r["crash_type"], "platform_error");
    EXPECT_EQ(r["error_message"], json::utf8("Exception: " + text));
    EXPECT_EQ(r["stack_trace"], "#0 frame");
}

TEST_F(ErrorHandlersTest, ReportingOffStillLogsAndLeavesTheBreadcrumb)
{
    setCrashReporting(false);
    EXPECT_TRUE(onPlatformError(thrown(SocketException("connect failed", 10060)), ""));
    spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(reportFiles().isEmpty());
    ASSERT_EQ(BreadcrumbRecorder::instance().entries().size(), 1u);
    EXPECT_EQ(BreadcrumbRecorder::instance().entries()[0].category, "error");
    EXPECT_EQ(Log::captured().filter("[Main] Platform error: ").size(), 1);
}

TEST_F(ErrorHandlersTest, FrameworkErrorsArePresentedThenSortedAndFiled)
{
    int presented = 0;
    setFrameworkErrorPresenter([&](const FrameworkErrorDetails&) { ++presented; });
    installErrorHandlers();

    dispatchFrameworkError({thrown(SocketException("x", 10051)), {}, std::nullopt, "full report"});
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(BreadcrumbRecorder::instance().entries().back().message,
              "Suppressed transient Skerra error: SocketException: x (OS Error: , errno = 10051)");
    EXPECT_EQ(Log::captured().filter("[Main] Suppressed transient Skerra error: ").size(), 1);

    dispatchFrameworkError({thrown(std::runtime_error("layout failed")), {}, QString("#1 paint"), "whole report text"});
    EXPECT_EQ(presented, 2);
    EXPECT_EQ(BreadcrumbRecorder::instance().entries().back().message, "SkerraError: layout failed");
    EXPECT_EQ(BreadcrumbRecorder::instance().entries().back().level, BreadcrumbLevel::error);
    ASSERT_TRUE(waitUntil([] { return reportFiles().size() == 1; }));
    const Json r = onlyReport();
    EXPECT_EQ(r["crash_type"], "skerra_error");
    EXPECT_EQ(r["error_message"], "whole report text");
    EXPECT_EQ(r["stack_trace"], "#1 paint");

    EXPECT_TRUE(dispatchPlatformError(thrown(SocketException("Network is down"))));
    EXPECT_EQ(BreadcrumbRecorder::instance().entries().back().category, "network");
}

TEST_F(ErrorHandlersTest, ACancellationAtQuitIsNeitherPresentedNorFiled)
{
    int presented = 0;
    setFrameworkErrorPresenter([&](const FrameworkErrorDetails&) { ++presented; });
    installErrorHandlers();

    const auto cancelled = thrown(CancelledError("the HTTP request was cancelled because the client is closing"));
    EXPECT_TRUE(dispatchPlatformError(cancelled, "#0"));
    dispatchFrameworkError({cancelled, {}, QString("#1"), "report"});
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(presented, 0);
    EXPECT_TRUE(reportFiles().isEmpty());
    EXPECT_TRUE(BreadcrumbRecorder::instance().entries().empty());
    EXPECT_EQ(Log::captured().filter("[Main] Cancelled: CancelledException: ").size(), 2);
}
