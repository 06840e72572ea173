#pragma once

#include <QStringList>
#include <QUrl>

// The origins (scheme, host, port) the provider's backend answers on: the built-in base URLs, the known
// middleware nodes and the configuration's API domains. Credentials of the backend (the session token,
// the panel cookie) go to these origins and nowhere else.
class BackendOrigins {
public:
    // True when the URL's origin equals the origin of one of the backend's addresses.
    static bool contains(const QUrl& url);
    // The same against an explicit list of addresses (base URLs or bare domains).
    static bool containsIn(const QUrl& url, const QStringList& addresses);
    // The backend's addresses as they are known right now.
    static QStringList knownAddresses();
    // "scheme://host:port" in lower case, the port filled in from the scheme; empty for a URL without host.
    static QString originOf(const QUrl& url);
    // The port a URL of this (lower-case) scheme has when it names none: 443 for https, 80 for http, else -1.
    static int defaultPort(const QString& scheme);
};
