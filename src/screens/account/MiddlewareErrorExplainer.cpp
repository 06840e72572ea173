#include "screens/account/MiddlewareErrorExplainer.h"

#include <cstdlib>
#include <typeinfo>

// Where the compiler's ABI demangles (g++ and clang, MinGW's included); elsewhere the type's own name, which
// MSVC already gives readable.
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VABRIX_DEMANGLES_TYPE_NAMES 1
#endif

#include <QRegularExpression>
#include <QUrl>

#include "backend/provider/ApiDomainManager.h"
#include "backend/provider/ApiDomainNode.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/MiddlewareNode.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/CryptoService.h"
#include "backend/query/QueryErrors.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureStorage.h"

namespace {

QString hostOf(const QString& url)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid())
        return {};
    return parsed.host().trimmed();
}

bool carriesOwnMessage(std::exception_ptr error, QString* message)
{
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        *message = e.message();
        return true;
    } catch (const DeviceLimitException& e) {
        *message = e.message();
        return true;
    } catch (const DeviceKickedException& e) {
        *message = e.message();
        return true;
    } catch (...) {
    }
    return false;
}

// Faults of the protocol under the request, not answers a user can act on: a reply the client cannot read,
// or a key exchange or signature the backend refused. Their texts are for the debug log only.
enum class InternalFault { none, unreadableReply, secureChannel };

InternalFault internalFaultOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FormatError&) {
        return InternalFault::unreadableReply;
    } catch (const EncryptedHttpException& e) {
        switch (e.code()) {
        case 500:  // the reply's own envelope failed its checks
        case 1001:
        case 1002:
        case 1003:
        case 1004:
        case 5001:
            return InternalFault::secureChannel;
        default:
            break;
        }
    } catch (...) {
    }
    return InternalFault::none;
}

// The client's own disk refused what the step had to keep (the session of a sign-in, the installation salt of
// a first start): nothing about the service, and the value's internal name is no text for a user. A read-only
// folder is told as such: freeing disk space would not help there.
std::optional<QString> localSaveFailureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SecureStorageWriteError& e) {
        return e.cause() == SecureStorageWriteError::Cause::readOnly ? qtTrId("signInSaveReadOnly") : qtTrId("signInSaveFailed");
    } catch (...) {
    }
    return std::nullopt;
}

bool isCoreApiError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DeviceLimitException&) {
        return true;
    } catch (const DeviceKickedException&) {
        return true;
    } catch (...) {
    }
    return false;
}

bool containsAny(const QString& lower, std::initializer_list<const char*> needles)
{
    for (const char* n : needles)
        if (lower.contains(QString::fromUtf8(n)))
            return true;
    return false;
}

QString u8(const char* s) { return QString::fromUtf8(s); }

}  // namespace

std::optional<QString> MiddlewareErrorExplainer::protocolFailureText(std::exception_ptr error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const KeyExchangeRateLimitedError&) {
        return qtTrId("keyExchangeRateLimited");
    } catch (const GcmAuthenticationError&) {
        // The reply was altered on its way or sealed under another key: nothing in it is used.
        return qtTrId("replyNotTrusted");
    } catch (...) {
    }
    return std::nullopt;
}

MiddlewareErrorExplainer::Sources MiddlewareErrorExplainer::currentSources()
{
    Sources s;
    s.builtInUrls << primaryApiBaseUrl() << builtInApiBaseUrls();
    for (const auto& node : MiddlewareManager::instance().nodes())
        if (node)
            s.middlewareUrls << node->url;
    for (const auto& node : ApiDomainManager::instance().nodes())
        if (node)
            s.apiDomainUrls << node->domain;
    s.stats = MiddlewareAttemptStats::recent();
    return s;
}

MiddlewareErrorExplainer::LabelMap MiddlewareErrorExplainer::entryLabels(const Sources& sources)
{
    LabelMap labels;
    auto add = [&](const QStringList& urls) {
        for (const QString& url : urls) {
            const QString host = hostOf(url);
            if (host.isEmpty())
                continue;
            bool known = false;
            for (const auto& [h, label] : labels)
                known = known || h == host;
            if (!known)
                labels.append({host, QStringLiteral("mw#%1").arg(labels.size() + 1)});
        }
    };
    add(sources.builtInUrls);
    add(sources.middlewareUrls);
    // The provider's API domains are entry points too; unlabelled, their names would reach the screen.
    add(sources.apiDomainUrls);
    return labels;
}

QString MiddlewareErrorExplainer::errorText(std::exception_ptr error)
{
    if (!error)
        return {};
    QString message;
    if (carriesOwnMessage(error, &message))
        return message.trimmed();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return ::errorText(e).trimmed();
    } catch (...) {
    }
    return {};
}

QString MiddlewareErrorExplainer::typeName(std::exception_ptr error)
{
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        type = &typeid(e);
    } catch (...) {
        return QStringLiteral("Object");
    }
#ifdef VABRIX_DEMANGLES_TYPE_NAMES
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    const QString out = status == 0 && name ? QString::fromLatin1(name) : QString::fromLatin1(type->name());
    std::free(name);
    return out;
#else
    return QString::fromLatin1(type->name());
#endif
}

QString MiddlewareErrorExplainer::redact(const QString& raw, const LabelMap& labels)
{
    static const QRegularExpression urlPattern(QStringLiteral("https?://[^\\s)]+"),
                                               QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype last = 0;
    auto it = urlPattern.globalMatch(raw);
    while (it.hasNext()) {
        const auto m = it.next();
        out += raw.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        const QUrl url(m.captured(), QUrl::StrictMode);
        QString path;
        if (url.isValid()) {
            path = url.path();
            if (url.hasQuery())
                path += QLatin1Char('?') + url.query();
        }
        std::optional<QString> label;
        if (url.isValid())
            for (const auto& [host, l] : labels)
                if (host == url.host())
                    label = l;
        if (label)
            out += *label + path;
        else
            out += path.isEmpty() ? QStringLiteral("[redacted-url]") : QStringLiteral("[redacted]") + path;
    }
    out += raw.mid(last);
    for (const auto& [host, label] : labels)
        out.replace(host, label);
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    out.replace(spaces, QStringLiteral(" "));
    return out.trimmed();
}

std::optional<QString> MiddlewareErrorExplainer::entryLabelOf(const QString& raw, const LabelMap& labels)
{
    for (const auto& [host, label] : labels)
        if (raw.contains(host))
            return label;
    return std::nullopt;
}

bool MiddlewareErrorExplainer::isMiddlewareHost(const QString& raw, const Sources& sources)
{
    QStringList urls = sources.builtInUrls;
    urls << sources.middlewareUrls << sources.apiDomainUrls;
    for (const QString& url : urls) {
        const QString host = hostOf(url);
        if (!host.isEmpty() && raw.contains(host))
            return true;
    }
    return false;
}

MiddlewareErrorReport MiddlewareErrorExplainer::explain(std::exception_ptr error, const QString& scene, bool showPrefix)
{
    return explain(error, scene, showPrefix, currentSources());
}

MiddlewareErrorReport MiddlewareErrorExplainer::explain(std::exception_ptr error, const QString& scene, bool showPrefix,
                                                        const Sources& sources)
{
    const LabelMap labels = entryLabels(sources);
    const QString raw = errorText(error);
    // The text as it was, for whoever reads the debug log; the screen gets the explanation below.
    Log::info("MiddlewareErrorExplainer", (scene.trimmed().isEmpty() ? QStringLiteral("request") : scene.trimmed())
                                              + " failed: " + typeName(error) + ": " + raw);
    const QString redacted = redact(raw, labels);
    const std::optional<QString> entry = entryLabelOf(raw, labels);
    const std::optional<MiddlewareAttemptStats>& stats = sources.stats;
    const QString lower = raw.toLower();

    QString summary;
    if (const std::optional<QString> protocol = protocolFailureText(error)) {
        summary = *protocol;
    } else if (const std::optional<QString> local = localSaveFailureText(error)) {
        summary = *local;
    } else if (containsAny(lower, {"certificate_verify_failed", "unable to get local issuer certificate", "cert has expired",
                            "self signed certificate", "self-signed certificate"})) {
        if (stats && stats->attemptedEntries >= 2)
            summary = u8("证书验证失败 — 已尝试 ") + QString::number(stats->attemptedEntries)
                + u8(" 个入口全部失败。请检查：(1) 系统时间是否正确;(2) 杀毒/防火墙(Kaspersky/ESET/Bitdefender 等)是否拦截 "
                     "HTTPS,可临时关闭其 SSL 扫描功能;(3) 是否处于公司/学校网络的强制代理下");
        else
            summary = u8("证书验证失败 — 通常由本机系统时间错误、杀毒软件拦截 HTTPS 或网络代理引起。请尝试:校准系统时间、"
                         "临时关闭杀毒软件的 SSL 扫描、切换到非公司网络");
    } else if (containsAny(lower, {"tls handshake eof", "unexpectedeof", "unexpected eof", "handshake eof",
                                   "connection terminated during handshake"})) {
        summary = u8("中间件连接异常：TLS 握手失败，已尝试备用入口");
    } else if (containsAny(lower, {"connection reset", "connectionreset", "reset by peer"})) {
        summary = u8("中间件连接异常：连接被对端重置，已尝试备用入口");
    } else if (containsAny(lower, {"timed out", "timeout"})) {
        summary = u8("中间件连接异常：连接超时，已尝试备用入口");
    } else if (containsAny(lower, {"failed host lookup", "dns"})) {
        if (stats && stats->totalEntries >= 2 && stats->dnsFailures == stats->totalEntries)
            summary = u8("中间件连接异常：") + QString::number(stats->totalEntries)
                + u8(" 个备用入口全部域名解析失败，可能是 DNS 异常或网络限制，请尝试切换 DNS 或更换网络环境");
        else
            summary = u8("中间件连接异常：域名解析失败，已尝试备用入口");
    } else if (lower.contains(QLatin1String("http 403"))) {
        summary = u8("中间件连接异常：服务拒绝访问，请稍后重试");
    } else if (lower.contains(QLatin1String("http 5"))) {
        summary = u8("中间件连接异常：服务暂不可用，已尝试备用入口");
    } else if (isCoreApiError(error)) {
        summary = redacted.isEmpty() ? u8("请求失败，请稍后重试") : redacted;
    } else if (raw.contains(QLatin1String("/api/v2/query")) || raw.contains(QLatin1String("/api/v2/health"))
               || isMiddlewareHost(raw, sources)) {
        summary = u8("中间件连接异常：请求失败，已尝试备用入口");
    } else if (const InternalFault fault = internalFaultOf(error); fault != InternalFault::none) {
        summary = fault == InternalFault::secureChannel ? u8("安全连接校验失败，请稍后重试")
                                                        : u8("服务返回的数据无法识别，请稍后重试");
    } else {
        summary = redacted.isEmpty() ? u8("操作失败，请稍后重试") : redacted;
    }
    if (showPrefix)
        summary = u8("错误: ") + summary;

    QStringList lines;
    if (!scene.trimmed().isEmpty())
        lines << u8("场景: ") + scene.trimmed();
    if (entry)
        lines << u8("入口: ") + *entry;
    lines << u8("错误类型: ") + typeName(error);
    if (stats) {
        QString line = u8("尝试入口数: ") + QString::number(stats->attemptedEntries) + QLatin1Char('/')
            + QString::number(stats->totalEntries);
        if (stats->dnsFailures >= 1)
            line += u8(" (DNS 失败 ") + QString::number(stats->dnsFailures) + QLatin1Char(')');
        lines << line;
    }
    lines << u8("详情: ") + (redacted.isEmpty() ? u8("未知错误") : redacted);
    return {summary, lines.join(QLatin1Char('\n'))};
}
