#pragma once

#include <QString>

// Names a subscription download URL in the memory cache: the SHA-256 over the airport, the mode ("token"
// or "url"), a short hash of the URL's identity, the requested format and the client type. URLs that
// differ only in cache-busting parameters, in parameter order, user information or fragment share a key.
class SubscriptionCacheKey {
public:
    static QString of(const QString& url, const QString& airportId);
    // "token" when the URL parses and carries a "token" parameter, else "url".
    static QString mode(const QString& url);
    static QString identity(const QString& url);
    // Letters, digits and "-._~" kept, a blank as "+", every other UTF-8 byte as "%XX".
    static QString encodeComponent(const QString& text);
    static QString shortForm(const QString& key) { return key.left(12); }
    static bool isVolatileKey(const QString& key);
};
