#pragma once

#include <optional>
#include <utility>

#include <QDateTime>
#include <QList>
#include <QString>

#include "foundation/Json.h"

// One finished connection as the history page lists it. The stored form is the JSON object of
// toJson(); fromJson() reads what this or an older version wrote.
class ConnectionHistoryEntry {
public:
    QDateTime date;                          // local time the connection ended (millisecond part)
    int dateMicros = 0;                      // the microseconds below the millisecond, 0..999
    QString node;
    double uploadMb = 0;
    double downloadMb = 0;
    qint64 durationSeconds = 0;
    std::optional<QString> server;
    std::optional<int> port;
    std::optional<QString> protocol;
    std::optional<QString> network;
    std::optional<QList<Json>> accessLog;    // each item a JSON object, kept unchanged

    Json toJson() const;
    // Throws FormatError when a number field holds a non-number or "accessLog" is not an array of objects.
    static ConnectionHistoryEntry fromJson(const Json& object);

    // "YYYY-MM-DDTHH:MM:SS.mmm", plus three microsecond digits when those are not zero; no zone.
    static QString dateText(const QDateTime& localTime, int micros = 0);
    // An ISO 8601 date-time (a blank may stand for the T; a zone, when given, is converted to local
    // time); nullopt when unparsable. The second member is the microseconds below the millisecond.
    static std::optional<std::pair<QDateTime, int>> parseDate(const QString& text);

    bool operator==(const ConnectionHistoryEntry& other) const;
};
