/*
 * Decides from a link's text whether it may go to the system opener. refusal() makes the whole
 * decision: the isAllowed methods test its answer for emptiness, while open() logs it or passes
 * the URL on. Hosts are judged by their text and numeric value, with no name lookup. An IPv6
 * address is also unpacked into the IPv4 addresses it carries, which go through the same range
 * check as plain ones.
 */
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
    // Calling an empty std::function would throw, so open() relies on this default.
    if (!m_opener)
        m_opener = &SystemUrlOpener::open;
}

namespace {

bool isLocalIPv4(quint32 a)
{
    auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16);
}

quint32 ipv4At(const Q_IPV6ADDR& v6, int byte)
{
    // The first byte is the most significant, matching toIPv4Address(). The casts keep a high byte
    // from being shifted into the sign bit of an int.
    return (quint32(v6[byte]) << 24) | (quint32(v6[byte + 1]) << 16) | (quint32(v6[byte + 2]) << 8) | quint32(v6[byte + 3]);
}

// The range is half-open: from is tested, to is not.
bool zeroBytes(const Q_IPV6ADDR& v6, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (v6[i] != 0)
            return false;
    return true;
}

// The IPv4 addresses an IPv6 address carries, in every form a host or a translator reaches the IPv4
// address by: IPv4-compatible (::a.b.c.d), mapped (::ffff:a.b.c.d), translated (::ffff:0:a.b.c.d),
// NAT64 (64:ff9b::/96 and the local-use 64:ff9b:1::/48), 6to4 (2002:aabb:ccdd::/48) and Teredo
// (2001:0::/32, the client address inverted in the last 32 bits, the server in bits 32 to 63).
QList<quint32> embeddedIPv4(const Q_IPV6ADDR& v6)
{
    QList<quint32> out;
    if (zeroBytes(v6, 0, 10)) {
        const bool compatible = v6[10] == 0 && v6[11] == 0;
        const bool mapped = v6[10] == 0xFF && v6[11] == 0xFF;
        if (compatible || mapped)
            out << ipv4At(v6, 12);
    }
    if (zeroBytes(v6, 0, 8) && v6[8] == 0xFF && v6[9] == 0xFF && v6[10] == 0 && v6[11] == 0)
        out << ipv4At(v6, 12);
    if (v6[0] == 0x00 && v6[1] == 0x64 && v6[2] == 0xFF && v6[3] == 0x9B) {
        if (zeroBytes(v6, 4, 12))
            out << ipv4At(v6, 12);
        else if (v6[4] == 0x00 && v6[5] == 0x01)
            out << ipv4At(v6, 12);
    }
    // 2002:c0a8:101:: holds c0 a8 01 01 from byte 2, giving 192.168.1.1.
    if (v6[0] == 0x20 && v6[1] == 0x02)
        out << ipv4At(v6, 2);
    // Inverting restores the client: an address ending in 3f57:fefe gives 0xC0A80101, or
    // 192.168.1.1.
    if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x00 && v6[3] == 0x00)
        out << ipv4At(v6, 4) << ~ipv4At(v6, 12);
    return out;
}

}  // namespace

bool ExternalLinks::isLocalHost(const QString& hostText)
{
    QString host = hostText.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // "localhost." names the same host as "localhost", so trailing dots go before the comparison.
    // A host of dots alone ends up empty and counts as local.
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty() || host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    QHostAddress address;
    if (!address.setAddress(host))
        return false;  // a name: the resolver decides, as for any browser link
    if (address.isLoopback() || address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isLocalIPv4(address.toIPv4Address());
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    // One local address among those carried is enough to refuse the host.
    for (const quint32 v4 : embeddedIPv4(v6))
        if (isLocalIPv4(v4))
            return true;
    // IPv6: unique local fc00::/7 and link-local fe80::/10.
    return (v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

bool ExternalLinks::isAllowedExternalUrl(const QString& url) { return refusal(url, false).isEmpty(); }
bool ExternalLinks::isAllowedDownloadUrl(const QString& url) { return refusal(url, true).isEmpty(); }

bool ExternalLinks::open(const QString& url, bool allowHttp) const
{
    const QString why = refusal(url, allowHttp);
    if (!why.isEmpty()) {
        Log::console("RootShellNewState", why);
        return false;
    }
    // False can thus mean a refused link or an opener that reported failure; only the refusal is
    // logged here.
    return m_opener(parseStrict(url));
}

bool ExternalLinks::openExternalUrl(const QString& url) const { return open(url, false); }
bool ExternalLinks::openDownloadUrl(const QString& url) const { return open(url, true); }
