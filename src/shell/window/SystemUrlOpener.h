#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The one door through which an outside URL leaves the client for the platform's opener (the default
// browser). Every filter runs before it: callers hand it only a URL they have already allowed.
//
// A development build started with VABRIX_OPENED_URLS_FILE set appends each URL it would open to that
// file, one a line, and opens nothing: the GUI tests read what got through the filters without a browser.
class SystemUrlOpener {
public:
    enum class Os { Windows, MacOs, Linux };
    // The platform's handler for web URLs, started as a program of its own with the URL as one argument:
    // no command interpreter reads the URL, so "&" or "^" in a query cannot split it.
    struct HandlerCommand {
        QString program;
        QStringList arguments;
    };

    // True when the platform took the URL (or, recording, when it was written).
    static bool open(const QUrl& url);
    // The fallback when the opener refused: starts the handler registered for http and https URLs (what
    // the shell's "start" would start); any other scheme is refused. True when the program started (or,
    // recording, when the URL was written).
    static bool startHandler(const QUrl& url);
    static HandlerCommand handlerCommand(const QUrl& url, Os os = currentOs());
    static Os currentOs();
};
