#pragma once

#include <functional>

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

// The platform's opener (the default browser): SystemUrlOpener::open.
using Opener = std::function<bool(const QUrl&)>;
Opener systemOpener();

// Opens a web URL, unchanged, as one argument of the opener; anything else is refused and logged.
OpenResult open(const QString& url, const Opener& opener);

}  // namespace paymentlink
