#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// One airport's routing-rule set: which entries go direct, which are blocked and which always use the
// proxy. An immutable value; it owns its readers from the backend's JSON, the legacy JSON cache and the
// binary cache ("RLRB"), and the binary writer.
class RoutingRules {
public:
    RoutingRules() = default;
    RoutingRules(QString version, QString airportId, QDateTime fetchedAt, QStringList directDomains,
                 QStringList directIps, QStringList blockDomains, QStringList proxyDomains);

    const QString& version() const { return m_version; }
    const QString& airportId() const { return m_airportId; }
    const QDateTime& fetchedAt() const { return m_fetchedAt; }  // local time
    const QStringList& directDomains() const { return m_directDomains; }
    const QStringList& directIps() const { return m_directIps; }
    const QStringList& blockDomains() const { return m_blockDomains; }
    const QStringList& proxyDomains() const { return m_proxyDomains; }

    // The backend's inline lists; the airport and the time come from the caller.
    static RoutingRules fromJson(const Json& object, const QString& airportId, const QDateTime& time);
    // The legacy cache object with all seven keys; none without a version or an airport id.
    // Throws std::range_error for a fetched-at outside the representable range.
    static std::optional<RoutingRules> fromLegacyJson(const Json& object);
    // The snake-case JSON form (the legacy cache layout).
    Json toJson() const;

    RoutingRules copyWith(const QString& airportId, const QDateTime& time) const;

    bool isNotEmpty() const;
    static bool isNotEmpty(const std::optional<RoutingRules>& rules) { return rules && rules->isNotEmpty(); }
    bool appliesToAirport(const QString& airportId) const;

    // RLRB form. Throws InvalidArgumentError when the airport id or the version is too long.
    QByteArray toBinary() const;
    // Throws RoutingRulesBinaryDecodeException (bad magic, version, truncation), FormatError
    // for malformed UTF-8 and std::range_error for a fetched-at outside the representable range.
    static RoutingRules fromBinary(const QByteArray& bytes);

    // A JSON list cleaned the way every reader cleans: texts trimmed, empties and repeats dropped.
    static QStringList cleanList(const Json& value);

    bool operator==(const RoutingRules& other) const = default;

private:
    QString m_version;
    QString m_airportId;
    QDateTime m_fetchedAt;
    QStringList m_directDomains;
    QStringList m_directIps;
    QStringList m_blockDomains;
    QStringList m_proxyDomains;
};
