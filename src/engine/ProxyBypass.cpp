/*
 * Builds the semicolon-separated bypass text for the system proxy and parses numbers out of
 * printed registry data. The merge passes the existing entries, then the built-in list, through
 * one filter that ignores case, so the first spelling met is the one kept. No state survives a
 * call.
 */
#include "engine/ProxyBypass.h"

#include <QSet>
#include <QUrl>

namespace {
const QStringList kFixedBypass = {
    "<local>", "localhost", "127.*",
    // Connectivity checks and captive-portal probes must reach the real network, or the system
    // reports "no internet" while the proxy runs.
    "www.msftconnecttest.com", "msftconnecttest.com", "www.msftncsi.com", "msftncsi.com", "dns.msftncsi.com",
    "ipv6.msftconnecttest.com", "settings-win.data.microsoft.com", "activity.windows.com", "login.live.com",
    "connectivitycheck.gstatic.com", "www.gstatic.com", "clients3.google.com", "connectivitycheck.android.com",
    "detectportal.firefox.com",
    "captive.apple.com", "www.apple.com",
    "10.*", "192.168.*", "172.16.*", "172.17.*", "172.18.*", "172.19.*", "172.20.*", "172.21.*", "172.22.*",
    "172.23.*", "172.24.*", "172.25.*", "172.26.*", "172.27.*", "172.28.*", "172.29.*", "172.30.*", "172.31.*",
    "169.254.*", "100.64.*",
};
}  // namespace

QStringList builtInProxyBypass(const QStringList& apiBaseUrls)
{
    QStringList list = kFixedBypass;
    QSet<QString> seen;
    for (const QString& entry : list)
        seen.insert(entry.toLower());
    for (const QString& address : apiBaseUrls) {
        const QUrl url(address.trimmed(), QUrl::StrictMode);
        if (!url.isValid())
            continue;
        const QString host = url.host().trimmed();
        if (host.isEmpty() || seen.contains(host.toLower()))
            continue;
        seen.insert(host.toLower());
        list.append(host);
    }
    return list;
}

// For example, "Intranet:8080; LOCALHOST" gives "Intranet;LOCALHOST;<local>;127.*" and so on: the
// built-in "localhost" is already taken.
QString mergeProxyBypass(const QString& existing, const QStringList& apiBaseUrls)
{
    QStringList taken;
    QSet<QString> seen;
    const auto take = [&](const QString& entry) {
        if (seen.contains(entry.toLower()))
            return;
        seen.insert(entry.toLower());
        taken.append(entry);
    };
    for (const QString& raw : existing.split(';')) {
        QString piece = raw.trimmed();
        if (piece.isEmpty())
            continue;
        // Bracketed tokens such as "<local>" are kept whole, before the colon rules can cut or
        // drop them.
        if (piece.startsWith('<') && piece.endsWith('>')) {
            take(piece);
            continue;
        }
        const int colons = int(piece.count(':'));
        // The colon count alone decides, so "fe80::1" and "[::1]:8080" are both dropped.
        if (colons >= 2)
            continue;
        if (colons == 1) {
            piece = piece.left(piece.indexOf(':')).trimmed();
            if (piece.isEmpty())
                continue;
        }
        take(piece);
    }
    for (const QString& entry : builtInProxyBypass(apiBaseUrls))
        take(entry);
    return taken.join(';');
}

std::optional<long long> parseRegistryDword(const QString& data)
{
    const QString text = data.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    long long value = 0;
    // "0x1F" is read as "1F" in base 16, giving 31. A bare "0x" leaves no digits and yields
    // nothing, as does a number too large for 64 bits.
    if (text.startsWith("0x", Qt::CaseInsensitive))
        value = text.mid(2).toLongLong(&ok, 16);
    else
        value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<long long> parseRegistryDword(const Json& data)
{
    // The text "null" is no number, so a JSON null ends as an empty result.
    if (data.is_null())
        return parseRegistryDword(QStringLiteral("null"));
    if (data.is_string())
        return parseRegistryDword(json::qstr(data.get<std::string>()));
    // A JSON number 1 is printed as "1" and parsed; true or 1.5 yields nothing.
    return parseRegistryDword(json::qstr(data.dump()));
}
