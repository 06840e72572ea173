#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// The build's provider identity: the default airport id, the client version sent to the backend and the
// built-in backend base URLs (one primary, a comma-separated fallback text). The product values are
// compile-time settings (-DVABRIX_DEFAULT_AIRPORT_ID="…", -DVABRIX_API_PRIMARY_URL="…",
// -DVABRIX_API_FALLBACK_URLS="…"); a test replaces them with the setters, and in a development build
// (-DVABRIX_DEVELOPMENT=ON) a local run may also replace them with the environment variable
// VABRIX_API_BASE_URLS (primary first, then the fallbacks, separated by ","). A product build ignores it.
class ProviderBuildSettings {
public:
    // Whether this build was configured for development (and so honours VABRIX_API_BASE_URLS).
    static bool isDevelopmentBuild();

    static QString builtInAirportId();
    static QString clientVersion();          // "1.3.13"
    static QString primaryApiBaseUrl();
    static QString fallbackApiBaseUrlsText();

    // Replace (or, with none, restore) the base URLs for this process.
    static void setApiBaseUrls(std::optional<QString> primary, std::optional<QString> fallbackText);
    static void setBuiltInAirportId(std::optional<QString> airportId);

    // The primary, then the fallback text split at ",", each piece trimmed, empty pieces dropped.
    static QStringList splitBaseUrls(const QString& primary, const QString& fallbackText);
};

// The built-in backend base URLs: a new list on every call, primary first; not de-duplicated.
QStringList builtInApiBaseUrls();
// The primary built-in backend base URL (the bootstrap's only address).
QString primaryApiBaseUrl();
