#pragma once

#include <functional>

#include <QList>
#include <QString>
#include <QUrl>

// What a payment reply's URL means, and opening it. Only web pages are opened, on whichever host the
// panel's payment provider uses (that host is the panel's choice, so only the scheme is checked). An
// empty URL is what the panel answers when nothing is left to pay in the browser; whether the order
// really is paid is for the order's status to say, never assumed.
namespace paymentlink {

enum class Kind {
    Empty,     // nothing to open: check the order's status
    Web,       // http or https: open in the browser
    Unusable,  // another scheme, or not a URL: refused, an error
};

Kind classify(const QString& url);

enum class OpenResult { Opened, LaunchFailed, Refused };

// Hands a URL to the platform: true when something took it.
using Opener = std::function<bool(const QUrl&)>;

// One way of handing the URL over. A step that reports failure or throws passes it to the next.
struct LaunchStep {
    QString name;
    Opener launch;
};
// Tries each step in turn, the URL unchanged; true at the first that opens it. Failures are logged.
bool launch(const QUrl& url, const QList<LaunchStep>& steps);
// The platform's opener (the default browser), then the handler registered for web URLs started as a
// program of its own (SystemUrlOpener::open, then SystemUrlOpener::startHandler).
QList<LaunchStep> systemLaunchSteps();
// launch() over systemLaunchSteps().
Opener systemOpener();

// Opens a web URL, unchanged, as one argument of the opener; anything else is refused and logged.
OpenResult openPaymentUrl(const QString& url, const Opener& opener);

}  // namespace paymentlink
