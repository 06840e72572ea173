/*
 * Reads the same invite figures from two JSON shapes and turns them into what the page shows. A
 * reply is read strictly: a figure of the wrong type throws, so a broken answer is not mistaken
 * for zero. A cache record is read leniently: several spellings of a key are tried, and a value
 * that can't be read becomes 0. toRecord writes keys that fromRecord reads back. The link builder
 * and the money text work on plain values and keep no state.
 */
#include "screens/store/InviteInfo.h"

#include <cmath>

#include <QUrl>

#include "foundation/Errors.h"
#include "screens/store/StoreFormat.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

// The first key that holds a value wins, and null counts as absent, so a null under a newer key
// falls through to the older one. The result points into `o` and is good only while `o` lives
// unchanged.
const Json* member(const Json& o, std::initializer_list<const char*> keys)
{
    if (!o.is_object())
        return nullptr;
    for (const char* key : keys) {
        const auto it = o.find(key);
        if (it != o.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

QString textForm(const Json& value)
{
    if (value.is_string())
        return json::qstr(value.get<std::string>());
    if (value.is_null())
        return QString();
    return json::toText(value);
}

// A map without "code" gives an empty text, as does one whose "code" is null; neither is an error.
QString codeOf(const Json& value)
{
    if (value.is_object()) {
        const auto it = value.find("code");
        return it == value.end() ? QString() : textForm(*it);
    }
    return textForm(value);
}

// A figure the page only shows: a number, or a decimal text; anything else counts as not sent.
std::optional<double> optionalFigure(const Json& o, const char* key)
{
    const Json* v = member(o, {key});
    if (!v)
        return std::nullopt;
    if (v->is_number())
        return v->get<double>();
    if (v->is_string()) {
        bool ok = false;
        const double d = json::qstr(v->get<std::string>()).trimmed().toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
    }
    return std::nullopt;
}

}  // namespace

InviteInfo InviteInfo::fromReply(const Json& reply)
{
    if (!reply.is_object())
        throw FormatError(QStringLiteral("invite.info reply is not an object"));
    InviteInfo info;
    if (const auto count = json::integerValue(member(reply, {"count", "invite_num"}), "invite.info 'count'"))
        info.inviteCount = *count;
    if (const Json* payback = member(reply, {"commission", "payback_sum"})) {
        // Only a JSON number passes: 640 is taken, the text "640" throws. fromRecord would accept
        // both.
        if (!payback->is_number())
            throw FormatError(QStringLiteral("invite.info 'commission' is not a number"));
        info.paybackSum = payback->get<double>();
    }
    const auto codes = reply.find("codes");
    // front() needs a non-empty array, and an empty one falls back to "code". A first entry that
    // yields no code does not fall back: the code then stays empty.
    if (codes != reply.end() && codes->is_array() && !codes->empty())
        info.code = codeOf(codes->front());
    else if (const Json* code = member(reply, {"code"}))
        info.code = codeOf(*code);
    info.commissionRate = optionalFigure(reply, "commission_rate");
    info.pendingCommission = optionalFigure(reply, "commission_pending");
    return info;
}

Json InviteInfo::toRecord() const
{
    Json r = Json::object();
    r["invite_num"] = inviteCount;
    r["payback_sum"] = paybackSum;
    r["code"] = json::utf8(code);
    // Written only when present, so that an absent figure is read back as absent and not as 0.
    if (commissionRate)
        r["commission_rate"] = *commissionRate;
    if (pendingCommission)
        r["commission_pending"] = *pendingCommission;
    return r;
}

InviteInfo InviteInfo::fromRecord(const Json& record)
{
    InviteInfo info;
    if (const Json* count = member(record, {"invite_num", "inviteNum"})) {
        // A count stored as text is still read: "12" gives 12, and a text that is no whole number
        // gives 0 instead of throwing.
        if (count->is_number_integer())
            info.inviteCount = count->get<qint64>();
        else
            info.inviteCount = textForm(*count).toLongLong();
    }
    if (const Json* payback = member(record, {"paybacks_sum", "payback_sum", "paybackSum", "payback"})) {
        if (payback->is_number())
            info.paybackSum = payback->get<double>();
        else
            info.paybackSum = textForm(*payback).toDouble();
    }
    if (const Json* code = member(record, {"code", "invite_code", "inviteCode"}))
        info.code = codeOf(*code);
    info.commissionRate = optionalFigure(record, "commission_rate");
    info.pendingCommission = optionalFigure(record, "commission_pending");
    return info;
}

// Returns the checked text itself, not QUrl's rendering of it; the QUrl serves only as the test.
// Without a domain or a code `why` is left untouched, so it speaks only of a domain that was
// refused.
QString buildInviteUrl(const QString& inviteDomain, const QString& code, QString* why)
{
    QString base = inviteDomain.trimmed();
    if (base.isEmpty() || code.isEmpty())
        return QString();
    qsizetype schemeEnd = base.indexOf(QStringLiteral("://"));
    if (schemeEnd < 0) {
        // A bare domain ("panel.example.com") would give a text that no scanner or browser takes for a link.
        base.prepend(QStringLiteral("https://"));
        // "://" now starts after the five letters of "https", and the length check below relies on
        // this position.
        schemeEnd = 5;
    } else {
        const QString scheme = base.left(schemeEnd).toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
            if (why)
                *why = QStringLiteral("the invite domain's scheme '%1' is not a web scheme").arg(base.left(schemeEnd));
            return QString();
        }
    }
    if (base.endsWith(QLatin1Char('/')) && base.size() > schemeEnd + 3)
        base.chop(1);
    const QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        if (why)
            *why = QStringLiteral("the invite domain does not make a web address with a host");
        return QString();
    }
    // Encoding turns "&" into "%26" and "#" into "%23", so neither can end the value early. The
    // encoded bytes are plain ASCII, so fromLatin1 loses nothing.
    return base + QStringLiteral("/#/auth/register?code=") + QString::fromLatin1(QUrl::toPercentEncoding(code));
}

QString formatInviteMoney(double hundredths) { return AppLocalizations::of().money(storeformat::panelMoney(hundredths)); }
