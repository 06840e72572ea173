#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What the Ping card knows about the system ping command and the TCP report that stands in for it:
// which hosts may be handed to the command, its arguments on each platform, reading the reply time
// out of its output, and the ping-style lines of the TCP fallback.
class PingReport {
public:
    // A host name (letters, digits, hyphens and dots; no label starts or ends with a hyphen) or an IP
    // address. Anything else, above all text beginning with "-", would reach the command as an option.
    static bool isAcceptableHost(const QString& host);

    // Four echoes, each waited for at most 2 s: Windows counts and waits in its own units.
    static QStringList arguments(const QString& host, bool windowsStyle);
    static QStringList platformArguments(const QString& host);

    // The first reply time ("12 ms", "0.050 ms"), else the summary's average; none when neither shows.
    static std::optional<QString> parsePingTime(const QString& output);

    // Output bytes in the system's own encoding.
    static QString decodeOutput(const QByteArray& bytes);

    // "PING <host> (<address>): TCP/443".
    static QString fallbackHeader(const QString& host, const QString& address);
    static QString fallbackLine(int sequence, std::optional<int> elapsedMs);
    // The statistics line and, when anything answered, the rtt line.
    static QString fallbackSummary(const QString& host, const QList<int>& times, int attempts);
};
