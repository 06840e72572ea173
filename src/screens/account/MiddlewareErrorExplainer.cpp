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

#include "backend/account/CoreApiException.h"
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
#include "screens/account/RecaptchaService.h"
#include "shell/l10n/AppLocalizations.h"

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
enum class InternalFault { none, unreadableReply, secureChannel, signatureRefused };

InternalFault internalFaultOfCode(int code)
{
    switch (code) {
    case 1003:  // the backend refused the request's signature: most often a clock far off
        return InternalFault::signatureRefused;
    case 500:  // the reply's own envelope failed its checks
    case 1001:
    case 1002:
    case 1004:
    case 5001:
        return InternalFault::secureChannel;
    default:
        return InternalFault::none;
    }
}

InternalFault internalFaultOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FormatError&) {
        return InternalFault::unreadableReply;
    } catch (const EncryptedHttpException& e) {
        return internalFaultOfCode(e.code());
    } catch (const CoreApiException& e) {
        // An account or subscription read carries the query's code along with its message.
        return e.code() ? internalFaultOfCode(*e.code()) : InternalFault::none;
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

// What the backend itself answered, when the failure is its refusal: outside text, shown only inside a
// sentence of the catalogue. A bare "HTTP <status>" is the query layer's own text, not the backend's.
std::optional<QString> serviceMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        static const QRegularExpression statusOnly(QStringLiteral("^HTTP \\d{3}$"));
        if (statusOnly.match(e.message().trimmed()).hasMatch())
            return std::nullopt;
        return e.message();
    } catch (const CoreApiException& e) {
        return e.message();
    } catch (...) {
    }
    return std::nullopt;
}

// The sign-in screen's own sentence for a step it cannot take here (reCAPTCHA on this platform).
std::optional<QString> signInOwnText(std::exception_ptr error, const AppLocalizations& t)
{
    try {
        std::rethrow_exception(error);
    } catch (const RecaptchaException& e) {
        return e.reason() == RecaptchaException::Reason::unsupported ? t.recaptchaUnsupported() : t.recaptchaNotConfigured();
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

std::optional<QString> MiddlewareErrorExplainer::secureChannelFailureText(std::exception_ptr error)
{
    if (!error)
        return std::nullopt;
    switch (internalFaultOf(error)) {
    case InternalFault::signatureRefused:
        return AppLocalizations::of().explainSignatureRefused();
    case InternalFault::secureChannel:
        return AppLocalizations::of().explainSecureChannel();
    case InternalFault::unreadableReply:
    case InternalFault::none:
        break;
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

    // Every sentence is the catalogue's, in the interface language; what the service itself said is shown
    // only behind one of them, and the rest of the error's words stay in the details block and the log.
    const AppLocalizations t = AppLocalizations::of();
    QString summary;
    if (const std::optional<QString> protocol = protocolFailureText(error)) {
        summary = *protocol;
    } else if (const std::optional<QString> local = localSaveFailureText(error)) {
        summary = *local;
    } else if (containsAny(lower, {"certificate_verify_failed", "unable to get local issuer certificate", "cert has expired",
                            "self signed certificate", "self-signed certificate"})) {
        if (stats && stats->attemptedEntries >= 2)
            summary = t.explainCertificateManyEntries(stats->attemptedEntries);
        else
            summary = t.explainCertificate();
    } else if (containsAny(lower, {"tls handshake eof", "unexpectedeof", "unexpected eof", "handshake eof",
                                   "connection terminated during handshake"})) {
        summary = t.explainTlsHandshake();
    } else if (containsAny(lower, {"connection reset", "connectionreset", "reset by peer"})) {
        summary = t.explainConnectionReset();
    } else if (containsAny(lower, {"timed out", "timeout"})) {
        summary = t.explainTimedOut();
    } else if (containsAny(lower, {"failed host lookup", "dns"})) {
        if (stats && stats->totalEntries >= 2 && stats->dnsFailures == stats->totalEntries)
            summary = t.explainDnsAllEntries(stats->totalEntries);
        else
            summary = t.explainDnsFailed();
    } else if (lower.contains(QLatin1String("http 403"))) {
        summary = t.explainAccessDenied();
    } else if (lower.contains(QLatin1String("http 5"))) {
        summary = t.explainServiceUnavailable();
    } else if (isCoreApiError(error)) {
        summary = redacted.isEmpty() ? t.explainRequestFailed() : t.explainServiceSaid(redacted);
    } else if (raw.contains(QLatin1String("/api/v2/query")) || raw.contains(QLatin1String("/api/v2/health"))
               || isMiddlewareHost(raw, sources)) {
        summary = t.explainEntryRequestFailed();
    } else if (const InternalFault fault = internalFaultOf(error); fault != InternalFault::none) {
        summary = fault == InternalFault::signatureRefused ? t.explainSignatureRefused()
            : fault == InternalFault::secureChannel        ? t.explainSecureChannel()
                                                           : t.explainUnreadableReply();
    } else if (const std::optional<QString> said = serviceMessage(error); said && !redacted.isEmpty()) {
        summary = t.explainServiceSaid(redacted);
    } else if (const std::optional<QString> own = signInOwnText(error, t)) {
        summary = *own;
    } else {
        // The client's own words for a failure (an exception's text) are for the details and the log.
        summary = t.explainOperationFailed();
    }
    if (showPrefix)
        summary = t.explainErrorPrefix(summary);

    QStringList lines;
    if (!scene.trimmed().isEmpty())
        lines << t.explainDetailScene(scene.trimmed());
    if (entry)
        lines << t.explainDetailEntry(*entry);
    lines << t.explainDetailType(typeName(error));
    if (stats) {
        QString line = t.explainDetailAttempts(stats->attemptedEntries, stats->totalEntries);
        if (stats->dnsFailures >= 1)
            line += t.explainDetailDnsFailures(stats->dnsFailures);
        lines << line;
    }
    lines << t.explainDetailText(redacted.isEmpty() ? t.unknownError() : redacted);
    return {summary, lines.join(QLatin1Char('\n'))};
}
