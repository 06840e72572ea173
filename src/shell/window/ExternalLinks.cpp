#include "shell/window/ExternalLinks.h"

#include <QHostAddress>

#include "foundation/Log.h"
#include "shell/window/SystemUrlOpener.h"

namespace {

QUrl parseStrict(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    return url;
}

// Empty when allowed, else the console line that says why not.
QString refusal(const QString& text, bool allowHttp)
{
    const QUrl url = parseStrict(text);
    if (!url.isValid())
        return QStringLiteral("Blocked unparsable URL: ") + text;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && !(allowHttp && scheme == QLatin1String("http")))
        return (allowHttp ? QStringLiteral("Blocked non-web URL: ") : QStringLiteral("Blocked non-HTTPS URL: ")) + text;
    if (ExternalLinks::isLocalHost(url.host()))
        return QStringLiteral("Blocked local URL: ") + text;
    return QString();
}

} // namespace

ExternalLinks::ExternalLinks(Opener opener) : m_opener(std::move(opener))
{
    if (!m_opener)
        m_opener = &SystemUrlOpener::open;
}

bool ExternalLinks::isLocalHost(const QString& hostText)
{
    QString host = hostText.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty() || host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    QHostAddress address;
    if (!address.setAddress(host))
        return false;  // a name: the resolver decides, as for any browser link
    bool mapped = false;
    const quint32 v4FromV6 = address.toIPv4Address(&mapped);
    if (address.protocol() == QAbstractSocket::IPv6Protocol && mapped)
        address = QHostAddress(v4FromV6);
    if (address.isLoopback() || address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 a = address.toIPv4Address();
        auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) ||
               in(0xC0A80000, 16) || in(0xA9FE0000, 16);
    }
    // IPv6: unique local fc00::/7 and link-local fe80::/10.
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return (v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

bool ExternalLinks::isAllowedExternalUrl(const QString& url) { return refusal(url, false).isEmpty(); }
bool ExternalLinks::isAllowedDownloadUrl(const QString& url) { return refusal(url, true).isEmpty(); }

bool ExternalLinks::open(const QString& url, bool allowHttp) const
{
    const QString why = refusal(url, allowHttp);
    if (!why.isEmpty()) {
        Log::console("RootShellNew", why);
        return false;
    }
    return m_opener(parseStrict(url));
}

bool ExternalLinks::openExternalUrl(const QString& url) const { return open(url, false); }
bool ExternalLinks::openDownloadUrl(const QString& url) const { return open(url, true); }
