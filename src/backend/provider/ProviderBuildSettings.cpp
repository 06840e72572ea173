/*
 * Answers which backend addresses, airport id and client version this process uses. An address is
 * looked up in a fixed order: the override left by a setter, then the environment variable in a
 * development build, then the compile-time macro; the airport id has no environment step. The
 * overrides live in one function-local static that is consulted on each call, so a setter changes
 * later answers but not a list already handed out. The two free functions at the end build on the
 * class's lookups.
 */
#include "backend/provider/ProviderBuildSettings.h"

#include <QtGlobal>

#include "foundation/BuildInfo.h"

#ifndef VABRIX_DEFAULT_AIRPORT_ID
#define VABRIX_DEFAULT_AIRPORT_ID "AIRPORT_7B3D90A4E615"
#endif
#ifndef VABRIX_API_PRIMARY_URL
#define VABRIX_API_PRIMARY_URL "https://api.vabrix.net"
#endif
#ifndef VABRIX_API_FALLBACK_URLS
#define VABRIX_API_FALLBACK_URLS "https://api2.vabrix.net,https://api3.vabrix.net,https://api4.vabrix.net,https://api5.vabrix.net"
#endif

namespace {

struct Overrides {
    std::optional<QString> primary;
    std::optional<QString> fallback;
    std::optional<QString> airportId;
};

Overrides& overrides()
{
    static Overrides o;
    return o;
}

// VABRIX_API_BASE_URLS="primary,fallback1,…": the first piece is the primary, the rest the fallback text.
// Only a development build reads it; a product build has no code that does.
std::optional<std::pair<QString, QString>> environmentUrls()
{
#ifndef VABRIX_DEVELOPMENT_BUILD
    return std::nullopt;
#else
    const QString text = qEnvironmentVariable("VABRIX_API_BASE_URLS").trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const int comma = text.indexOf(',');
    if (comma < 0)
        return std::pair{text, QString()};
    // For "a, b,c" the primary is "a" and the fallback text " b,c"; the stray spaces go later, in
    // splitBaseUrls.
    return std::pair{text.left(comma).trimmed(), text.mid(comma + 1)};
#endif
}

}  // namespace

bool ProviderBuildSettings::isDevelopmentBuild()
{
#ifdef VABRIX_DEVELOPMENT_BUILD
    return true;
#else
    return false;
#endif
}

QString ProviderBuildSettings::builtInAirportId()
{
    // An empty override counts as none here, whereas an empty primary address override is returned
    // as it stands.
    if (overrides().airportId && !overrides().airportId->isEmpty())
        return *overrides().airportId;
    return QStringLiteral(VABRIX_DEFAULT_AIRPORT_ID);
}

QString ProviderBuildSettings::clientVersion()
{
    return BuildInfo::appVersion();
}

QString ProviderBuildSettings::primaryApiBaseUrl()
{
    if (overrides().primary)
        return *overrides().primary;
    if (auto env = environmentUrls())
        return env->first;
    return QStringLiteral(VABRIX_API_PRIMARY_URL);
}

QString ProviderBuildSettings::fallbackApiBaseUrlsText()
{
    // An overridden primary decides the fallbacks too: without an override text they are empty, so
    // the product fallbacks never mix with a replaced primary.
    if (overrides().primary)
        return overrides().fallback.value_or(QString());
    if (auto env = environmentUrls())
        return env->second;
    return QStringLiteral(VABRIX_API_FALLBACK_URLS);
}

void ProviderBuildSettings::setApiBaseUrls(std::optional<QString> primary, std::optional<QString> fallbackText)
{
    overrides().primary = std::move(primary);
    // Fallbacks given without a primary are dropped, so clearing the primary brings back both
    // product values at once.
    overrides().fallback = overrides().primary ? std::move(fallbackText) : std::nullopt;
}

void ProviderBuildSettings::setBuiltInAirportId(std::optional<QString> airportId)
{
    overrides().airportId = std::move(airportId);
}

QStringList ProviderBuildSettings::splitBaseUrls(const QString& primary, const QString& fallbackText)
{
    // The primary goes in untrimmed and even when empty, so the list has at least one entry.
    // Primary "a" with " b,,c " gives a, b, c.
    QStringList urls{primary};
    for (const QString& piece : fallbackText.split(',')) {
        const QString url = piece.trimmed();
        if (!url.isEmpty())
            urls << url;
    }
    return urls;
}

QStringList builtInApiBaseUrls()
{
    return ProviderBuildSettings::splitBaseUrls(ProviderBuildSettings::primaryApiBaseUrl(),
                                                ProviderBuildSettings::fallbackApiBaseUrlsText());
}

QString primaryApiBaseUrl()
{
    return ProviderBuildSettings::primaryApiBaseUrl();
}
