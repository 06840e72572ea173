/*
 * Builds the cache key in two layers: a URL is first reduced to an identity text, then a digest of
 * that joins the other fields and is hashed again. A token in the query stands alone as the
 * identity, so host and path stop counting; otherwise the URL is rebuilt in one canonical form.
 * The functions share no changing state and can be called in any order.
 */
#include "subscription/SubscriptionCacheKey.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>

#include "backend/provider/BackendOrigins.h"

namespace {

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// QUrl counts a relative reference as valid, so the scheme is checked too.
bool parses(const QUrl& url) { return url.isValid() && !url.scheme().isEmpty(); }

}  // namespace

bool SubscriptionCacheKey::isVolatileKey(const QString& key)
{
    // Matched case-sensitively: "v" is dropped from the identity, "V" stays.
    static const QStringList keys = {"_", "_t", "_ts", "_dc", "timestamp", "nonce", "cb", "cache_bust",
                                     "r", "v", "rand", "random"};
    return keys.contains(key);
}

QString SubscriptionCacheKey::encodeComponent(const QString& text)
{
    QString out;
    for (const char byte : text.toUtf8()) {
        // Where char is signed, byte 0xC3 would be negative; the cast keeps it 195, printed as
        // "C3".
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~')
            out += QChar(c);
        else if (c == ' ')
            out += QChar('+');
        else
            out += QStringLiteral("%%1").arg(int(c), 2, 16, QChar('0')).toUpper();
    }
    return out;
}

QString SubscriptionCacheKey::mode(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    return parses(parsed) && QUrlQuery(parsed).hasQueryItem("token") ? QStringLiteral("token") : QStringLiteral("url");
}

QString SubscriptionCacheKey::identity(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parses(parsed))
        return url;
    const QUrlQuery query(parsed);
    if (query.hasQueryItem("token"))
        return query.queryItemValue("token", QUrl::FullyDecoded);

    QString out = parsed.scheme().toLower() + "://" + parsed.host().toLower();
    const int port = parsed.port();
    if (port != -1 && port != BackendOrigins::defaultPort(parsed.scheme().toLower()))
        out += ":" + QString::number(port);
    out += parsed.path(QUrl::FullyEncoded);

    QList<QPair<QString, QString>> items;
    // With "?b=2&_t=9&a=1" the loop keeps b and a, and the sort below makes the result "?a=1&b=2".
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        if (!isVolatileKey(item.first))
            items.append(item);
    }
    // Code-unit order of the keys; a stable sort keeps repeated keys in their given order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList parts;
    // The items were decoded above; encoding them again keeps a "&" or "=" inside a value from
    // reading as a separator.
    for (const auto& [key, value] : items)
        parts << encodeComponent(key) + "=" + encodeComponent(value);
    if (!parts.isEmpty())
        out += "?" + parts.join('&');
    return out;
}

QString SubscriptionCacheKey::of(const QString& url, const QString& airportId)
{
    const QUrl parsed(url, QUrl::StrictMode);
    // A token identity leaves out the rest of the query, so there only this field tells two
    // formats apart.
    QString format = QStringLiteral("auto");
    if (parses(parsed)) {
        const QString requested = QUrlQuery(parsed).queryItemValue("format", QUrl::FullyDecoded);
        if (!requested.isEmpty())
            format = requested.toLower();
    }
    const QString fields = QStringList{airportId.trimmed(), mode(url), sha256Hex(identity(url)).left(16), format,
                                       QStringLiteral("clash")}
                               .join('|');
    return sha256Hex(fields);
}
