/*
 * Decides whether a URL belongs to the backend by reducing it and each known address to the same
 * scheme, host and port text and comparing those. The address list is gathered anew on each call,
 * so a node added to either manager counts from the next question on.
 */
#include "backend/provider/BackendOrigins.h"

#include "backend/provider/ApiDomainManager.h"
#include "backend/provider/ApiDomainNode.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/MiddlewareNode.h"
#include "backend/provider/ProviderBuildSettings.h"

int BackendOrigins::defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

QString BackendOrigins::originOf(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    // An explicit port wins over the default, so an https URL without a port and one with :443
    // give equal text.
    const int port = url.port(defaultPort(scheme));
    return scheme + "://" + url.host().toLower() + ":" + QString::number(port);
}

QStringList BackendOrigins::knownAddresses()
{
    QStringList out = builtInApiBaseUrls();
    for (const auto& node : MiddlewareManager::instance().nodes())
        out << node->url;
    for (const auto& node : ApiDomainManager::instance().nodes())
        out << node->domain;
    return out;
}

bool BackendOrigins::containsIn(const QUrl& url, const QStringList& addresses)
{
    const QString origin = originOf(url);
    // Needed because hostless addresses also reduce to empty text and would otherwise match.
    if (origin.isEmpty())
        return false;
    for (const QString& address : addresses) {
        // A bare domain (as the configuration lists its API domains) means its https origin.
        const QString full = address.contains(QLatin1String("://")) ? address.trimmed() : "https://" + address.trimmed();
        if (originOf(QUrl(full)) == origin)
            return true;
    }
    return false;
}

bool BackendOrigins::contains(const QUrl& url) { return containsIn(url, knownAddresses()); }
