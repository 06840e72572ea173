#pragma once

#include <QUrl>

// The one door through which an outside URL leaves the client for the platform's opener (the default
// browser). Every filter runs before it: callers hand it only a URL they have already allowed.
//
// A development build started with VABRIX_OPENED_URLS_FILE set appends each URL it would open to that
// file, one a line, and opens nothing: the GUI tests read what got through the filters without a browser.
class SystemUrlOpener {
public:
    // True when the platform took the URL (or, recording, when it was written).
    static bool open(const QUrl& url);
};
