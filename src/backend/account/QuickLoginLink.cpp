/*
 * Turns link text into a QuickLoginLink in steps: parse as a URI, check scheme and action, then
 * read the query values that the action needs. Nothing is returned half filled, because a missing
 * required value throws.
 */
#include "backend/account/QuickLoginLink.h"

#include <QUrlQuery>

#include "backend/account/AccountErrors.h"

namespace {

const QString kInvalidLink = QString::fromUtf8("无效的链接");

// Trimmed after decoding, so a value of encoded blanks such as "%20" ends up empty and counts as
// missing.
QString parameter(const QUrlQuery& query, const char* key)
{
    return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).trimmed();
}

}  // namespace

QString QuickLoginLink::actionOf(const QUrl& url)
{
    QString action = url.host().isEmpty() ? url.path() : url.host();
    action.remove('/');
    return action.toLower();
}

std::optional<QUrl> QuickLoginLink::toUri(const QString& text)
{
    // Tolerant: a link typed or pasted with a raw blank or "|" in a value is read (the blank as %20), and its
    // values are then trimmed and checked like any other.
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    // Text without a scheme can still be a valid relative URL, hence the second test.
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

bool QuickLoginLink::isQuickLoginLink(const std::optional<QUrl>& url)
{
    if (!url || url->scheme().toLower() != QLatin1String(kScheme))
        return false;
    const QString action = actionOf(*url);
    return action == QLatin1String("login") || action == QLatin1String("confirm-desktop");
}

QuickLoginLink QuickLoginLink::parse(const QString& text)
{
    const auto url = toUri(text);
    if (!isQuickLoginLink(url))
        throw QuickLoginException(kInvalidLink);
    const QUrlQuery query(*url);
    QuickLoginLink link;
    link.airport = parameter(query, "airport");
    if (link.airport.isEmpty())
        throw QuickLoginException(kInvalidLink);
    // Only two actions get past isQuickLoginLink(), so whatever is not "login" here is
    // "confirm-desktop". An empty code, name or platform is accepted.
    if (actionOf(*url) == QLatin1String("login")) {
        link.kind = QuickLoginKind::tokenLogin;
        link.token = parameter(query, "token");
        if (link.token.isEmpty())
            throw QuickLoginException(kInvalidLink);
        link.code = parameter(query, "code");
        return link;
    }
    link.kind = QuickLoginKind::desktopConfirm;
    link.sid = parameter(query, "sid");
    if (link.sid.isEmpty())
        throw QuickLoginException(kInvalidLink);
    link.name = parameter(query, "name");
    link.platform = parameter(query, "platform");
    return link;
}
