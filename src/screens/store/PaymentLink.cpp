/*
 * Decides whether a payment link may go to the browser and hands it over if so. openPaymentUrl
 * classifies the text first and calls the opener only for a web link; systemOpener supplies an
 * opener that runs the platform's launch steps through launch. No state is kept between calls.
 */
#include "screens/store/PaymentLink.h"

#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "shell/window/SystemUrlOpener.h"

namespace paymentlink {

namespace {
// Shared by classify and openPaymentUrl, so the URL that is opened is parsed just as the one that
// was checked.
QUrl parse(const QString& text) { return QUrl(text.trimmed(), QUrl::TolerantMode); }
}  // namespace

Kind classify(const QString& url)
{
    if (url.trimmed().isEmpty())
        return Kind::Empty;
    const QUrl parsed = parse(url);
    // A text such as "pay/123" parses as a relative path; the missing host is what rules it out.
    if (!parsed.isValid() || parsed.host().isEmpty())
        return Kind::Unusable;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ? Kind::Web : Kind::Unusable;
}

bool launch(const QUrl& url, const QList<LaunchStep>& steps)
{
    for (const LaunchStep& step : steps) {
        // Calling an empty std::function would throw, so such a step is passed over without a log
        // entry.
        if (!step.launch)
            continue;
        try {
            if (step.launch(url))
                return true;
            Log::console("Payment", step.name + QStringLiteral(" did not open the link"));
        } catch (const std::exception& e) {
            Log::console("Payment", step.name + QStringLiteral(" error: ") + errorText(e));
        } catch (...) {
            Log::console("Payment", step.name + QStringLiteral(" error: unknown"));
        }
    }
    return false;
}

QList<LaunchStep> systemLaunchSteps()
{
    return {{QStringLiteral("launchUrl(external)"), &SystemUrlOpener::open},
            {QStringLiteral("Process.run fallback"), &SystemUrlOpener::startHandler}};
}

Opener systemOpener()
{
    return [](const QUrl& url) { return launch(url, systemLaunchSteps()); };
}

OpenResult openPaymentUrl(const QString& url, const Opener& opener)
{
    // An empty link is refused here too, so a caller that gives Kind::Empty its own meaning must
    // call classify first.
    if (classify(url) != Kind::Web) {
        Log::console("Payment", QStringLiteral("Refused a payment link that is not a web address (%1 characters)").arg(url.size()));
        return OpenResult::Refused;
    }
    const bool opened = opener ? opener(parse(url)) : false;
    if (!opened)
        Log::console("Payment", QStringLiteral("The browser did not open the payment link"));
    return opened ? OpenResult::Opened : OpenResult::LaunchFailed;
}

}  // namespace paymentlink
