#include "screens/account/AccountErrorText.h"

#include <initializer_list>

#include <QRegularExpression>

#include "backend/account/CoreApiException.h"
#include "backend/account/SessionFailure.h"
#include "foundation/Errors.h"

namespace {
bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* n : needles)
        if (text.contains(QLatin1String(n)))
            return true;
    return false;
}

// The backend's own message when the failure is a refusal by the backend, or the screen's own words when
// the client refused the step itself. Callers show it as the reason inside a sentence of their own.
std::optional<QString> refusalMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CoreApiException& e) {
        return e.message();
    } catch (const EncryptedHttpException& e) {
        return e.message();
    } catch (const GeneralError& e) {
        return e.message();
    } catch (...) {
    }
    return std::nullopt;
}

// The backend could not be reached, or what answered was not the backend: an error status of a front (the
// query layer's "HTTP <status>", a refusal of the session aside), a reply cut off part-way or one that is no
// reply of the backend at all (a maintenance page).
bool isUnreachable(std::exception_ptr error)
{
    if (classifySessionFailure(error) != SessionFailure::unreachable)
        return false;
    static const QRegularExpression statusOnly(QStringLiteral("^HTTP \\d{3}$"));
    try {
        std::rethrow_exception(error);
    } catch (const CoreApiException& e) {
        return statusOnly.match(e.message().trimmed()).hasMatch();
    } catch (const EncryptedHttpException& e) {
        return statusOnly.match(e.message().trimmed()).hasMatch();
    } catch (const FormatError& e) {
        const QString text = e.message();
        return text.startsWith(QLatin1String("HTTP response framing")) || text.contains(QLatin1String("is not a JSON object"));
    } catch (...) {
    }
    return false;
}
}  // namespace

bool AccountErrorText::outcomeUnknown(std::exception_ptr error)
{
    if (!error)
        return false;
    switch (classifySessionFailure(error)) {
    case SessionFailure::refused:
        return false;  // the session was refused: the action was not run
    case SessionFailure::cancelled:
        return true;   // given up before an answer came
    case SessionFailure::unreachable:
        break;
    }
    return isUnreachable(error) || !refusalMessage(error);
}

QString AccountErrorText::explain(std::exception_ptr error)
{
    return explain(error, MiddlewareErrorExplainer::currentSources());
}

QString AccountErrorText::explain(std::exception_ptr error, const MiddlewareErrorExplainer::Sources& sources)
{
    if (!error)
        return qtTrId("unknownError");
    if (const std::optional<QString> protocol = MiddlewareErrorExplainer::protocolFailureText(error))
        return *protocol;
    if (isUnreachable(error))
        return qtTrId("accountNetworkError");
    if (const std::optional<QString> channel = MiddlewareErrorExplainer::secureChannelFailureText(error))
        return *channel;
    const MiddlewareErrorExplainer::LabelMap labels = MiddlewareErrorExplainer::entryLabels(sources);
    if (const std::optional<QString> refusal = refusalMessage(error)) {
        const QString text = MiddlewareErrorExplainer::redact(*refusal, labels);
        if (!text.isEmpty() && !text.contains(QLatin1String("://")))
            return text;
        return qtTrId("accountRequestFailed");
    }
    const QString raw = MiddlewareErrorExplainer::errorText(error);
    const QString lower = raw.toLower();
    if (containsAny(lower, {"certificate", "self signed", "self-signed", "issuer"}))
        return qtTrId("accountCertificateError");
    if (containsAny(lower, {"timed out", "timeout", "reset", "refused", "host lookup", "dns", "handshake", "eof",
                            "network", "socket", "http 5", "unreachable", "connection"})
        || MiddlewareErrorExplainer::isMiddlewareHost(raw, sources))
        return qtTrId("accountNetworkError");
    return qtTrId("accountRequestFailed");
}
