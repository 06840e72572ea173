#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/account/CoreApiException.h"
#include "backend/query/CryptoService.h"
#include "backend/query/QueryErrors.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/account/AccountErrorText.h"
#include "foundation/SecureStorage.h"
#include "screens/account/MiddlewareErrorExplainer.h"
#include "shell/l10n/AppLanguage.h"
#include "common/UserTextScan.h"

namespace {
using Sources = MiddlewareErrorExplainer::Sources;

Sources sources(std::optional<MiddlewareAttemptStats> stats = std::nullopt)
{
    Sources s;
    s.builtInUrls = {"https://api.primary.example", "https://api.primary.example", "https://fb1.example:8443"};
    s.middlewareUrls = {"https://fb1.example:8443/x", "https://node.example"};
    s.apiDomainUrls = {"https://domain.example"};
    s.stats = stats;
    return s;
}

template <typename E>
std::exception_ptr err(E e) { return std::make_exception_ptr(e); }

QString utf8Text(const char* s) { return QString::fromUtf8(s); }

// The interface language for one test; English again after it.
struct LanguageScope {
    explicit LanguageScope(const QString& locale) { AppLanguage::instance().switchTo(locale); }
    ~LanguageScope() { AppLanguage::instance().switchTo("en"); }
};
}  // namespace

TEST(MiddlewareErrorExplainer, LabelsEveryEntryPointIncludingTheApiDomains)
{
    const LanguageScope chinese("zh");
    const auto labels = MiddlewareErrorExplainer::entryLabels(sources());
    ASSERT_EQ(labels.size(), 4);
    EXPECT_EQ(labels[0], std::make_pair(QString("api.primary.example"), QString("mw#1")));
    EXPECT_EQ(labels[1].second, "mw#2");
    EXPECT_EQ(labels[3], std::make_pair(QString("domain.example"), QString("mw#4")));
    // No host name of an API domain reaches the screen.
    const auto report = MiddlewareErrorExplainer::explain(err(GeneralError("GET https://domain.example/api/v2/x failed at domain.example")),
                                                          "scene", false, sources());
    EXPECT_FALSE(report.summary.contains("domain.example"));
    EXPECT_FALSE(report.details.contains("domain.example"));
    EXPECT_TRUE(report.details.contains(utf8Text("入口: mw#4")));
}

TEST(MiddlewareErrorExplainer, RedactsUrls)
{
    const auto labels = MiddlewareErrorExplainer::entryLabels(sources());
    EXPECT_EQ(MiddlewareErrorExplainer::redact("at https://api.primary.example/api/v2/query?a=1 now", labels),
              "at mw#1/api/v2/query?a=1 now");
    EXPECT_EQ(MiddlewareErrorExplainer::redact("see (https://other.example/p/q) and  http://x.example", labels),
              "see ([redacted]/p/q) and [redacted-url]");
}

TEST(MiddlewareErrorExplainer, ClassifiesByTheErrorText)
{
    const LanguageScope chinese("zh");
    struct Case { std::exception_ptr error; const char* summary; };
    const Case cases[] = {
        {err(GeneralError("TimeoutException after 5s")), "中间件连接异常：连接超时，已尝试备用入口"},
        {err(EncryptedHttpException("HTTP 502", 502)), "中间件连接异常：服务暂不可用，已尝试备用入口"},
        {err(EncryptedHttpException("HTTP 403", 403)), "中间件连接异常：服务拒绝访问，请稍后重试"},
        {err(GeneralError("Connection reset by peer")), "中间件连接异常：连接被对端重置，已尝试备用入口"},
        {err(GeneralError("TLS handshake EOF")), "中间件连接异常：TLS 握手失败，已尝试备用入口"},
        {err(GeneralError("Failed host lookup: x")), "中间件连接异常：域名解析失败，已尝试备用入口"},
        {err(GeneralError("POST /api/v2/query refused")), "中间件连接异常：请求失败，已尝试备用入口"},
        // What the backend said is shown inside a sentence of the catalogue, never as the sentence.
        {err(EncryptedHttpException(utf8Text("邮箱或密码错误"), 4001)), "服务返回：邮箱或密码错误"},
        {err(DeviceLimitException(utf8Text("设备数量已达上限"))), "服务返回：设备数量已达上限"},
        {err(DeviceLimitException("")), "请求失败，请稍后重试"},
        {err(std::runtime_error("")), "操作失败，请稍后重试"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MiddlewareErrorExplainer::explain(c.error, "", false, sources()).summary, utf8Text(c.summary));
    // A 404 falls through to the later rows; the query layer's own "HTTP 404" is no sentence for the user.
    EXPECT_EQ(MiddlewareErrorExplainer::explain(err(EncryptedHttpException("HTTP 404", 404)), "", false, sources()).summary,
              utf8Text("操作失败，请稍后重试"));
    EXPECT_EQ(MiddlewareErrorExplainer::explain(err(std::runtime_error("socket: bad file descriptor")), "", false, sources())
                  .summary,
              utf8Text("操作失败，请稍后重试"));
}

TEST(MiddlewareErrorExplainer, InternalFaultsAreExplainedAndTheirRawTextGoesToTheLogOnly)
{
    const LanguageScope chinese("zh");
    Log::setCapture(true);
    Log::clearCaptured();
    struct Case { std::exception_ptr error; const char* raw; const char* summary; };
    const Case cases[] = {
        {err(FormatError("HTTP response framing: socket closed after 2/5 bytes")), "HTTP response framing",
         "服务返回的数据无法识别，请稍后重试"},
        {err(FormatError("Login reply carries no session token")), "no session token", "服务返回的数据无法识别，请稍后重试"},
        {err(EncryptedHttpException(utf8Text("密钥无效: unknown key id"), 1001)), "unknown key id", "安全连接校验失败，请稍后重试"},
        // A refused signature most often means a clock far off: the user is told to check it.
        {err(EncryptedHttpException(utf8Text("签名验证失败: request timestamp outside the window"), 1003)),
         "request timestamp outside the window", "服务无法验证此请求。请检查本机的日期和时间是否正确，然后重试。"},
        {err(EncryptedHttpException(utf8Text("响应签名验证失败"), 500)), "响应签名验证失败", "安全连接校验失败，请稍后重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        Log::clearCaptured();
        const auto report = MiddlewareErrorExplainer::explain(c.error, "Sign in", false, sources());
        EXPECT_EQ(report.summary, utf8Text(c.summary));
        EXPECT_FALSE(report.summary.contains(utf8Text(c.raw)));
        EXPECT_TRUE(report.details.contains(utf8Text(c.raw)));  // the block copied for support keeps it
        EXPECT_TRUE(Log::captured().join('\n').contains(utf8Text(c.raw))) << Log::captured().join('\n').toStdString();
    }
    Log::setCapture(false);
    Log::clearCaptured();
}

TEST(MiddlewareErrorExplainer, ARateLimitedKeyExchangeAndATamperedReplyAreSaidInTheInterfaceLanguage)
{
    Log::setCapture(true);
    struct Case { std::exception_ptr error; const char* raw; const char* id; };
    const Case cases[] = {
        {err(KeyExchangeRateLimitedError(3)), "Key exchange rate limited after 3 retries", "keyExchangeRateLimited"},
        {err(GcmAuthenticationError()), "AES-GCM authentication failed", "replyNotTrusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        Log::clearCaptured();
        const auto report = MiddlewareErrorExplainer::explain(c.error, "Sign in", false, sources());
        EXPECT_EQ(report.summary, qtTrId(c.id));
        EXPECT_FALSE(report.summary.contains(utf8Text(c.raw)));
        EXPECT_TRUE(report.details.contains(utf8Text(c.raw)));
        EXPECT_TRUE(Log::captured().join('\n').contains(utf8Text(c.raw)));
        // The other screens' account errors say the same.
        EXPECT_EQ(AccountErrorText::explain(c.error, sources()), qtTrId(c.id));
    }
    Log::setCapture(false);
    Log::clearCaptured();
}

// An account or subscription read refused for the query's own reasons (the clock a day off, a key the backend
// no longer knows) is said as the sign-in says it, never by the backend's words: the read carries the query's
// code along with its message.
TEST(MiddlewareErrorExplainer, AReadRefusedForTheQuerysOwnReasonIsSaidInTheInterfaceLanguage)
{
    struct Case { std::exception_ptr error; const char* key; };
    const Case cases[] = {
        {err(CoreApiException(utf8Text("签名验证失败: request timestamp outside the window"), 1003)), "explainSignatureRefused"},
        {err(CoreApiException(utf8Text("密钥无效: unknown key id"), 1001)), "explainSecureChannel"},
    };
    for (const char* locale : {"en", "zh", "ar"}) {
        const LanguageScope language(locale);
        for (const Case& c : cases) {
            const QString said = AccountErrorText::explain(c.error, sources());
            SCOPED_TRACE(std::string(locale) + ": " + said.toStdString());
            EXPECT_EQ(said, qtTrId(c.key));
            EXPECT_EQ(usertext::foreignScript(said, locale), QStringList());
        }
    }
    // A refusal without a code is the backend's answer to the user, shown as such.
    EXPECT_EQ(AccountErrorText::explain(err(CoreApiException("Plan expired")), sources()), "Plan expired");
}

TEST(MiddlewareErrorExplainer, ASessionTheDiskCouldNotKeepIsToldInTheCataloguesWordsNotTheValuesName)
{
    const char* raws[] = {"could not save auth_v2_session_token",
                          "could not save cached_subscription_url: short write to x.tmp.1: No space left on device"};
    for (const char* raw : raws) {
        SCOPED_TRACE(raw);
        const auto report = MiddlewareErrorExplainer::explain(err(SecureStorageWriteError(raw)), "Sign in", false, sources());
        EXPECT_EQ(report.summary, qtTrId("signInSaveFailed"));
        EXPECT_FALSE(report.summary.contains("auth_v2_session_token"));
    }
    // A first start whose installation salt the disk refused says the same; a read-only folder says so, since
    // freeing space would not help there.
    const struct {
        SecureStorageWriteError error;
        const char* id;
    } causes[] = {
        {SecureStorageWriteError("installation salt could not be stored"), "signInSaveFailed"},
        {SecureStorageWriteError("installation salt could not be stored", SecureStorageWriteError::Cause::readOnly),
         "signInSaveReadOnly"},
        {SecureStorageWriteError("could not save auth_v2_session_token", SecureStorageWriteError::Cause::readOnly),
         "signInSaveReadOnly"},
    };
    for (const auto& c : causes) {
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(MiddlewareErrorExplainer::explain(err(c.error), "Sign in", false, sources()).summary, qtTrId(c.id));
    }
    // Another failure with the same words is not taken for one.
    EXPECT_NE(MiddlewareErrorExplainer::explain(err(std::runtime_error("could not save it")), "Sign in", false, sources())
                  .summary,
              qtTrId("signInSaveFailed"));
}

TEST(MiddlewareErrorExplainer, UsesFreshStatisticsAndBuildsTheDetails)
{
    const LanguageScope chinese("zh");
    MiddlewareAttemptStats stats{3, 3, 3, 0};
    const auto dns = MiddlewareErrorExplainer::explain(err(GeneralError("dns failure")), " Login ", true, sources(stats));
    EXPECT_EQ(dns.summary, utf8Text("错误: 中间件连接异常：3 个备用入口全部域名解析失败，可能是 DNS 异常或网络限制，请尝试切换 DNS 或更换网络环境"));
    EXPECT_EQ(dns.details, utf8Text("场景: Login\n错误类型: GeneralError\n尝试入口数: 3/3 (DNS 失败 3)\n详情: Exception: dns failure"));
    MiddlewareAttemptStats one{3, 0, 1, 0};
    const auto cert = MiddlewareErrorExplainer::explain(err(GeneralError("CERTIFICATE_VERIFY_FAILED")), "", false, sources(one));
    EXPECT_TRUE(cert.summary.startsWith(utf8Text("证书验证失败 — 通常由")));
    const auto empty = MiddlewareErrorExplainer::explain(err(std::runtime_error("")), "", false, sources());
    EXPECT_TRUE(empty.details.endsWith(utf8Text("详情: 未知错误")));
    EXPECT_FALSE(empty.details.contains(utf8Text("场景: ")));
}

// Every summary and details block is in the interface language: in English and in Arabic (which shows the
// English text where it has none of its own) no Chinese character is left, whatever the error said; in
// Chinese no English sentence.
TEST(MiddlewareErrorExplainer, EverySummaryAndItsDetailsAreInTheInterfaceLanguage)
{
    MiddlewareAttemptStats all3{3, 3, 3, 0};
    MiddlewareAttemptStats tried2{3, 0, 2, 0};
    struct Case { std::exception_ptr error; std::optional<MiddlewareAttemptStats> stats; const char* english; };
    const Case cases[] = {
        {err(GeneralError("CERTIFICATE_VERIFY_FAILED")), tried2, "Certificate check failed — all 2 entry points tried failed."},
        {err(GeneralError("CERTIFICATE_VERIFY_FAILED")), std::nullopt, "Certificate check failed — usually caused"},
        {err(GeneralError("TLS handshake EOF")), std::nullopt, "the TLS handshake failed"},
        {err(GeneralError("Connection reset by peer")), std::nullopt, "reset by the other side"},
        // The partition at sign-in: every entry point timed out.
        {err(GeneralError("TimeoutException after 5s")), std::nullopt, "the connection timed out"},
        {err(GeneralError("dns failure")), all3, "name resolution failed for all 3 backup entry points"},
        {err(GeneralError("Failed host lookup: x")), std::nullopt, "the name could not be resolved"},
        {err(EncryptedHttpException("HTTP 403", 403)), std::nullopt, "access was refused"},
        {err(EncryptedHttpException("HTTP 502", 502)), std::nullopt, "temporarily unavailable"},
        {err(GeneralError("POST /api/v2/query refused")), std::nullopt, "the request failed. The backup entry points"},
        // The key exchange answered junk, and the clock is a day off.
        {err(EncryptedHttpException(utf8Text("密钥无效: unknown key id"), 1001)), std::nullopt, "could not be verified"},
        {err(EncryptedHttpException(utf8Text("响应签名验证失败"), 500)), std::nullopt, "could not be verified"},
        {err(EncryptedHttpException(utf8Text("签名验证失败: request timestamp outside the window"), 1003)), std::nullopt,
         "Check that this computer's date and time are correct"},
        {err(FormatError("Login reply carries no session token")), std::nullopt, "reply could not be read"},
        {err(DeviceLimitException("")), std::nullopt, "The request failed. Please try again later."},
        {err(std::runtime_error("")), std::nullopt, "The operation failed. Please try again later."},
    };
    for (const char* locale : {"en", "ar", "zh"}) {
        const LanguageScope language(locale);
        for (const Case& c : cases) {
            const auto report = MiddlewareErrorExplainer::explain(c.error, "Sign in", true, sources(c.stats));
            SCOPED_TRACE(std::string(locale) + ": " + report.summary.toStdString());
            if (std::string(locale) != "zh") {
                EXPECT_TRUE(report.summary.startsWith("Error: "));
                EXPECT_TRUE(report.summary.contains(utf8Text(c.english)));
            }
            EXPECT_EQ(usertext::foreignScript(report.summary, locale), QStringList());
            // The details' labels are the interface's; what follows them (the error's redacted text) is the error's own.
            for (const QString& line : report.details.split('\n'))
                EXPECT_EQ(usertext::foreignScript(line.section(": ", 0, 0), locale), QStringList()) << line.toStdString();
        }
    }
}
