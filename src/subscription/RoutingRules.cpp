/*
 * Converts one rule set between memory, the backend's JSON, the legacy JSON cache and the binary
 * cache. The JSON readers go through memberOrNull, textForm and cleanList, so missing keys and
 * unexpected types become empty values instead of errors. The binary reader takes texts as stored
 * and throws on malformed data. toBinary and fromBinary must change together, because the layout
 * has no field names and position alone tells the fields apart.
 */
#include "subscription/RoutingRules.h"

#include <limits>
#include <stdexcept>

#include <QSet>

#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "subscription/RlrbReader.h"

namespace {

constexpr qint64 kMaxEpochMs = 8'640'000'000'000'000LL;
// Four characters without a terminator, so its uses must pass the length 4.
constexpr char kMagic[4] = {'R', 'L', 'R', 'B'};

// Strings come back without JSON quotes and null gives an empty text. Other types are kept as
// their JSON text, so a version sent as a number is not lost.
QString textForm(const Json& v)
{
    if (v.is_null())
        return QString();
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return json::toText(v);
}

// Seconds since the epoch as a local-time instant; outside the date range the whole read fails.
QDateTime instantFromSeconds(qint64 seconds)
{
    // Checked before the multiplication by 1000, which a large enough value read from a file would
    // overflow.
    if (seconds > kMaxEpochMs / 1000 || seconds < -kMaxEpochMs / 1000)
        throw std::range_error("RangeError: fetched_at " + std::to_string(seconds) + " s is outside the date range");
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC).toLocalTime();
}

// Accepts a JSON integer or a text holding one in base ten, such as "1700000000". Null and texts
// such as "12.5" give nothing, which fromLegacyJson answers with the current time.
std::optional<qint64> integerOf(const Json& v)
{
    if (v.is_number_integer())
        return v.is_number_unsigned() ? std::optional<qint64>(qint64(v.get<quint64>())) : v.get<qint64>();
    if (v.is_null())
        return std::nullopt;
    bool ok = false;
    const qint64 n = textForm(v).toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

Json listJson(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

// Low byte first, as RlrbReader::u16 expects: 0x1234 is written as 34 12.
void putU16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void putU32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

void putI64(QByteArray& out, qint64 v)
{
    // The unsigned copy keeps the two's complement bits, so -1 becomes eight FF bytes and
    // RlrbReader::i64 turns them back into -1.
    const quint64 u = quint64(v);
    for (int i = 0; i < 8; ++i)
        out.append(char((u >> (8 * i)) & 0xFF));
}

void putList(QByteArray& out, const QStringList& list)
{
    // Entries over 65535 bytes do not fit the 2-byte length and are left out. They are filtered
    // before the count is written, because readList would otherwise expect more entries than
    // follow. A list holding just "a.cn" is written as 01 00 00 00, 04 00 and the four letters.
    QList<QByteArray> kept;
    kept.reserve(list.size());
    for (const QString& s : list) {
        QByteArray b = s.toUtf8();
        if (b.size() <= 0xFFFF)
            kept.push_back(std::move(b));
    }
    putU32(out, quint32(kept.size()));
    for (const QByteArray& b : kept) {
        putU16(out, quint16(b.size()));
        out.append(b);
    }
}

QStringList readList(RlrbReader& r)
{
    const quint32 count = r.u32();
    // Every entry takes at least its 2-byte length: a count the remaining bytes cannot hold is a lie
    // (or a truncation) and is refused before anything is sized from it.
    r.require(qint64(count) * 2);
    QStringList out;
    out.reserve(qsizetype(count));
    for (quint32 i = 0; i < count; ++i) {
        const quint16 len = r.u16();
        out.push_back(r.utf8(len));
    }
    return out;
}

}  // namespace

// Stores the values as given; trimming and the removal of repeats are left to the JSON readers.
RoutingRules::RoutingRules(QString version, QString airportId, QDateTime fetchedAt, QStringList directDomains,
                           QStringList directIps, QStringList blockDomains, QStringList proxyDomains)
    : m_version(std::move(version)),
      m_airportId(std::move(airportId)),
      m_fetchedAt(std::move(fetchedAt)),
      m_directDomains(std::move(directDomains)),
      m_directIps(std::move(directIps)),
      m_blockDomains(std::move(blockDomains)),
      m_proxyDomains(std::move(proxyDomains))
{
}

QStringList RoutingRules::cleanList(const Json& value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    QSet<QString> seen;
    for (const Json& item : value) {
        // Trimmed before the comparison, so " a " and "a" count as one entry. Null items become
        // empty texts and are dropped.
        const QString text = textForm(item).trimmed();
        if (text.isEmpty() || seen.contains(text))
            continue;
        seen.insert(text);
        out.push_back(text);
    }
    return out;
}

// Returns a reference into the object, or to a shared static null when the key is missing or the
// value is no object. The object must therefore outlive the result.
static const Json& memberOrNull(const Json& object, const char* key)
{
    static const Json null;
    if (!object.is_object())
        return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// Does not fail on missing parts: without the keys the version and lists are empty. An airport id
// inside the object is not read.
RoutingRules RoutingRules::fromJson(const Json& object, const QString& airportId, const QDateTime& time)
{
    return RoutingRules(textForm(memberOrNull(object, "version")), airportId, time,
                        cleanList(memberOrNull(object, "direct_domains")),
                        cleanList(memberOrNull(object, "direct_ips")),
                        cleanList(memberOrNull(object, "block_domains")),
                        cleanList(memberOrNull(object, "proxy_domains")));
}

std::optional<RoutingRules> RoutingRules::fromLegacyJson(const Json& object)
{
    const QString version = textForm(memberOrNull(object, "version")).trimmed();
    const QString airportId = textForm(memberOrNull(object, "airport_id")).trimmed();
    // A blank version or airport id counts as missing, since both were trimmed above.
    if (version.isEmpty() || airportId.isEmpty())
        return std::nullopt;
    QDateTime fetchedAt;
    if (const auto seconds = integerOf(memberOrNull(object, "fetched_at")))
        fetchedAt = instantFromSeconds(*seconds);
    else
        fetchedAt = Clock::now();
    return RoutingRules(version, airportId, fetchedAt, cleanList(memberOrNull(object, "direct_domains")),
                        cleanList(memberOrNull(object, "direct_ips")),
                        cleanList(memberOrNull(object, "block_domains")),
                        cleanList(memberOrNull(object, "proxy_domains")));
}

Json RoutingRules::toJson() const
{
    Json out = Json::object();
    out["version"] = m_version.toStdString();
    out["airport_id"] = m_airportId.toStdString();
    // Whole seconds are stored, so milliseconds are lost: 1700000000123 becomes 1700000000.
    out["fetched_at"] = m_fetchedAt.toMSecsSinceEpoch() / 1000;
    out["direct_domains"] = listJson(m_directDomains);
    out["direct_ips"] = listJson(m_directIps);
    out["block_domains"] = listJson(m_blockDomains);
    out["proxy_domains"] = listJson(m_proxyDomains);
    return out;
}

// Replaces the airport and the time together and keeps the version and lists. The service uses it
// to stamp a downloaded set.
RoutingRules RoutingRules::copyWith(const QString& airportId, const QDateTime& time) const
{
    return RoutingRules(m_version, airportId, time, m_directDomains, m_directIps, m_blockDomains, m_proxyDomains);
}

// The version and airport id do not count: a set with those but no entries is empty.
bool RoutingRules::isNotEmpty() const
{
    return !m_directDomains.isEmpty() || !m_directIps.isEmpty() || !m_blockDomains.isEmpty() ||
           !m_proxyDomains.isEmpty();
}

// White space around either id is ignored, but case is not.
bool RoutingRules::appliesToAirport(const QString& airportId) const
{
    return m_airportId.trimmed() == airportId.trimmed();
}

QByteArray RoutingRules::toBinary() const
{
    const QByteArray airport = m_airportId.toUtf8();
    // The id length is stored in one byte and the version length in two. Without these checks an
    // id of 256 bytes would be written with length 0, and the reader would take its bytes for the
    // fields that follow.
    if (airport.size() > 255)
        throw InvalidArgumentError(
            QStringLiteral("airport_id too long for binary cache format (%1 > 255 bytes)").arg(airport.size()));
    const QByteArray version = m_version.toUtf8();
    if (version.size() > 65535)
        throw InvalidArgumentError(
            QStringLiteral("version too long for binary cache format (%1 > 65535 bytes)").arg(version.size()));

    QByteArray out;
    out.append(kMagic, 4);
    out.append(char(1));
    out.append(char(quint8(airport.size())));
    out.append(airport);
    putU16(out, quint16(version.size()));
    out.append(version);
    putI64(out, m_fetchedAt.toMSecsSinceEpoch() / 1000);  // C++ division truncates toward zero
    // The lists carry no names, so this order must match the one in fromBinary.
    putList(out, m_directDomains);
    putList(out, m_directIps);
    putList(out, m_blockDomains);
    putList(out, m_proxyDomains);
    return out;
}

RoutingRules RoutingRules::fromBinary(const QByteArray& bytes)
{
    RlrbReader r(bytes);
    // A blob shorter than four bytes already throws the truncation error here, before the magic is
    // compared.
    const QByteArray magic = r.bytes(4);
    if (magic != QByteArray(kMagic, 4))
        throw RoutingRulesBinaryDecodeException("bad magic " + QString::fromLatin1(magic.toHex()));
    const quint8 format = r.u8();
    if (format != 1)
        throw RoutingRulesBinaryDecodeException(
            QStringLiteral("unsupported format version %1 (expected 1)").arg(format));
    const quint8 airportLen = r.u8();
    QString airportId = r.utf8(airportLen);
    const quint16 versionLen = r.u16();
    QString version = r.utf8(versionLen);
    const QDateTime fetchedAt = instantFromSeconds(r.i64());
    // Each list is read into a named local, because C++ leaves the evaluation order of function
    // arguments open and the reader must take the lists in stored order.
    QStringList directDomains = readList(r);
    QStringList directIps = readList(r);
    QStringList blockDomains = readList(r);
    QStringList proxyDomains = readList(r);
    return RoutingRules(std::move(version), std::move(airportId), fetchedAt, std::move(directDomains),
                        std::move(directIps), std::move(blockDomains), std::move(proxyDomains));
}
