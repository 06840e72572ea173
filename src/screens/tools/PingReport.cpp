/*
 * Prepares a host for the system's ping command, reads a reply time out of what the command
 * printed, and words a series of TCP connect times in ping's style. A caller checks the host with
 * isAcceptableHost first, then passes platformArguments to the command, decodes both outputs and
 * searches them. The fallback functions take over when that search finds nothing. No state is kept
 * between calls beyond the compiled expressions.
 */
#include "screens/tools/PingReport.h"

#include <algorithm>
#include <numeric>

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>

bool PingReport::isAcceptableHost(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    QHostAddress address;
    if (address.setAddress(host))
        return true;
    // One label is 1 to 63 characters: a first, up to 61 between and a last. An empty label does
    // not match, so "a..b" is refused.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    QString name = host;
    // A closing dot, as in "example.com.", is dropped, or the split would end in an empty label.
    if (name.endsWith('.'))
        name.chop(1);
    const QStringList labels = name.split('.');
    return std::all_of(labels.begin(), labels.end(), [](const QString& l) { return label.match(l).hasMatch(); });
}

QStringList PingReport::arguments(const QString& host, bool windowsStyle)
{
    if (windowsStyle)
        return {"-n", "4", "-w", "2000", host};
    return {"-c", "4", "-W", "2", host};
}

QStringList PingReport::platformArguments(const QString& host)
{
#ifdef Q_OS_WIN
    return arguments(host, true);
#else
    return arguments(host, false);
#endif
}

std::optional<QString> PingReport::parsePingTime(const QString& output)
{
    // The separator is required: Linux's summary says "time 3057ms" for the whole run, which is no reply time.
    static const QRegularExpression reply(QString::fromUtf8("(?:time|时间)\\s*[<=>:：]\\s*([0-9]+(?:\\.[0-9]+)?)\\s*ms"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression average(QString::fromUtf8("(?:Average|平均)\\s*[:=：]?\\s*([0-9]+(?:\\.[0-9]+)?)\\s*ms"),
                                            QRegularExpression::CaseInsensitiveOption);
    // A single reply outranks the average. The comparison sign is not captured, so "time<1ms"
    // becomes "1 ms".
    for (const QRegularExpression* pattern : {&reply, &average}) {
        const QRegularExpressionMatch m = pattern->match(output);
        if (m.hasMatch())
            return m.captured(1) + " ms";
    }
    return std::nullopt;
}

QString PingReport::decodeOutput(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::System);
    return decoder.decode(bytes);
}

QString PingReport::fallbackHeader(const QString& host, const QString& address)
{
    return QStringLiteral("PING %1 (%2): TCP/443").arg(host, address);
}

QString PingReport::fallbackLine(int sequence, std::optional<int> elapsedMs)
{
    if (elapsedMs)
        return QStringLiteral("tcp_seq=%1: time=%2 ms").arg(sequence).arg(*elapsedMs);
    return QStringLiteral("tcp_seq=%1: timeout").arg(sequence);
}

QString PingReport::fallbackSummary(const QString& host, const QList<int>& times, int attempts)
{
    const int received = int(times.size());
    // Adding 0.5 rounds to the nearest percent: 1 answer out of 3 gives 66.67, shown as 67.
    const int loss = attempts > 0 ? int((attempts - received) * 100.0 / attempts + 0.5) : 100;
    QString out = QStringLiteral("--- %1 ping statistics ---\n%2 packets transmitted, %3 received, %4% packet loss")
                      .arg(host)
                      .arg(attempts)
                      .arg(received)
                      .arg(loss);
    if (!times.isEmpty()) {
        QList<int> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        // Starting from 0.0 keeps the sum and the division in floating point.
        const double avg = std::accumulate(sorted.begin(), sorted.end(), 0.0) / sorted.size();
        out += QStringLiteral("\nrtt min/avg/max = %1/%2/%3 ms").arg(sorted.first()).arg(avg, 0, 'f', 1).arg(sorted.last());
    }
    return out;
}
