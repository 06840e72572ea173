/*
 * Keeps a snapshot of the stored sessions and turns it into card data, detail rows and plain-text
 * reports. A notification from the settings replaces the whole snapshot, and the signal then makes
 * the view read the cards again. Cards pass their key back, and the key is resolved to an index at
 * the moment of use: against the snapshot for details, against the stored list for removal. The
 * formatting helpers are shared, so cards, rows and reports show a value in the same form.
 */
#include "screens/home/ConnectionHistoryController.h"

#include <cmath>

#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/home/HomeServices.h"
#include "shell/kit/DisplayName.h"
#include "shell/l10n/AppLocalizations.h"

namespace {
QString two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// A string comes without its quotes, a missing or null member as empty text, and other values as
// their JSON text, so the number 443 gives "443".
QString jsonText(const Json& item, const char* key)
{
    if (!item.is_object() || !item.contains(key))
        return {};
    const Json& v = item.at(key);
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_null())
        return {};
    return QString::fromStdString(v.dump());
}

// The server must be set, which both callers check first; a missing port is shown as 0.
QString serverText(const ConnectionHistoryEntry& e) { return *e.server + QLatin1Char(':') + QString::number(e.port.value_or(0)); }
}  // namespace

ConnectionHistoryController::ConnectionHistoryController(QObject* parent) : QObject(parent)
{
    HomeServices& services = HomeServices::current();
    if (services.watchHistory)
        services.watchHistory(this, [this] { reload(); });
    // The first load is made here, so the list does not depend on a notification arriving.
    reload();
}

void ConnectionHistoryController::reload()
{
    const auto& history = HomeServices::current().history;
    m_entries = history ? history() : QList<ConnectionHistoryEntry>{};
    emit changed();
}

QVariantList ConnectionHistoryController::entries() const
{
    QVariantList out;
    out.reserve(m_entries.size());
    for (int i = 0; i < m_entries.size(); ++i) {
        const ConnectionHistoryEntry& e = m_entries.at(i);
        out.append(QVariantMap{{QStringLiteral("key"), keyOf(e, i)},
                               {QStringLiteral("node"), DisplayName::forTile(e.node)},
                               {QStringLiteral("date"), formatDate(e.date)},
                               {QStringLiteral("upload"), formatSize(e.uploadMb)},
                               {QStringLiteral("download"), formatSize(e.downloadMb)},
                               {QStringLiteral("duration"),
                                e.durationSeconds > 0 ? formatDuration(e.durationSeconds) : QString()}});
    }
    return out;
}

// The index keeps keys apart when two sessions share a millisecond: at places 0 and 1 they end in
// "_0" and "_1".
QString ConnectionHistoryController::keyOf(const ConnectionHistoryEntry& entry, int index)
{
    return QString::number(entry.date.toMSecsSinceEpoch()) + QLatin1Char('_') + QString::number(index);
}

std::optional<int> ConnectionHistoryController::indexOfKey(const QList<ConnectionHistoryEntry>& list, const QString& key)
{
    const qsizetype cut = key.lastIndexOf(QLatin1Char('_'));
    // Rejects a key without a separator as well as one with nothing before it.
    if (cut <= 0)
        return std::nullopt;
    bool okMs = false, okIndex = false;
    const qint64 ms = key.left(cut).toLongLong(&okMs);
    const int index = key.mid(cut + 1).toInt(&okIndex);
    if (!okMs || !okIndex)
        return std::nullopt;
    // The card's own place when the session is still there, else where that session moved to.
    if (index >= 0 && index < list.size() && list.at(index).date.toMSecsSinceEpoch() == ms)
        return index;
    // A key ending in "_0" is found at index 1 after a newer session was put in front. If several
    // sessions share the time, the first one is taken.
    for (int i = 0; i < list.size(); ++i)
        if (list.at(i).date.toMSecsSinceEpoch() == ms)
            return i;
    return std::nullopt;
}

QString ConnectionHistoryController::formatDuration(qint64 seconds)
{
    // 3725 seconds give "1h 2m 5s" and 125 give "2m 5s". Zero parts below the largest one are
    // kept, so 3600 reads "1h 0m 0s".
    const qint64 h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    if (h >= 1)
        return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(s);
    if (m >= 1)
        return QStringLiteral("%1m %2s").arg(m).arg(s);
    return QStringLiteral("%1s").arg(s);
}

// One rule for every size: below a megabyte in whole kilobytes, nothing included, so an empty upload
// reads "0 KB" beside a download of a few bytes rather than "0 MB" beside "0 KB".
QString ConnectionHistoryController::formatSize(double mb)
{
    // Written as a negation so that NaN, which fails every comparison, ends here together with
    // zero and negative sizes.
    if (!(mb > 0))
        return QStringLiteral("0 KB");
    // The factor is 1024 in both directions: 0.5 gives "512 KB" and 1536 gives "1.50 GB".
    // Kilobytes are rounded to the nearest whole, so a few bytes read "0 KB".
    if (mb < 1)
        return QString::number(std::round(mb * 1024), 'f', 0) + QStringLiteral(" KB");
    if (mb >= 1024)
        return QString::number(mb / 1024, 'f', 2) + QStringLiteral(" GB");
    return QString::number(mb, 'f', 2) + QStringLiteral(" MB");
}

QString ConnectionHistoryController::formatDate(const QDateTime& date)
{
    const QDate d = date.date();
    const QTime t = date.time();
    // The year fills the first place, padded to four digits; the second call then puts its four
    // texts into the remaining places in order.
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(two(d.month()), two(d.day()), two(t.hour()), two(t.minute()));
}

// The labels are fixed English, unlike the translated ones in detail(). Server, protocol,
// transport and duration lines are left out when the entry has no value for them.
QString ConnectionHistoryController::sessionReport(const ConnectionHistoryEntry& e)
{
    const QString date = formatDate(e.date);
    QStringList lines;
    lines << QStringLiteral("[") + date + QStringLiteral("] Session started");
    lines << QStringLiteral("  Node: ") + DisplayName::forTile(e.node);
    if (e.server)
        lines << QStringLiteral("  Server: ") + serverText(e);
    if (e.protocol)
        lines << QStringLiteral("  Protocol: ") + *e.protocol;
    if (e.network)
        lines << QStringLiteral("  Transport: ") + *e.network;
    if (e.durationSeconds > 0)
        lines << QStringLiteral("  Duration: ") + formatDuration(e.durationSeconds);
    lines << QStringLiteral("  Upload: ") + formatSize(e.uploadMb);
    lines << QStringLiteral("  Download: ") + formatSize(e.downloadMb);
    // Formatted from the raw sum rather than from the two rounded texts, so it can differ slightly
    // from what adding the shown numbers gives.
    lines << QStringLiteral("  Total: ") + formatSize(e.uploadMb + e.downloadMb);
    lines << QStringLiteral("[") + date + QStringLiteral("] Session ended");
    return lines.join(QLatin1Char('\n')).trimmed();
}

// Each item with a destination becomes one line, such as "[14:03:09] host -> tag". Items without a
// destination are skipped, and a missing or unusable time only drops the bracketed part.
QString ConnectionHistoryController::accessLogText(const ConnectionHistoryEntry& e)
{
    if (!e.accessLog || e.accessLog->isEmpty())
        return {};
    constexpr double kMaxSeconds = 8'640'000'000'000.0;  // the representable date range, in seconds
    QString out;
    for (const Json& item : *e.accessLog) {
        const QString dest = jsonText(item, "dest");
        if (dest.isEmpty())
            continue;
        const QString outTag = jsonText(item, "out");
        QString prefix;
        if (item.is_object() && item.contains("ts") && item.at("ts").is_number()) {
            const double ts = item.at("ts").get<double>();
            // The bounds are checked before the cast, because converting a double that does not
            // fit into a 64-bit integer is undefined; NaN fails them too.
            if (ts > 0 && ts <= kMaxSeconds) {
                const QTime t = QDateTime::fromSecsSinceEpoch(qint64(ts), Qt::LocalTime).time();
                prefix = QStringLiteral("[") + two(t.hour()) + QLatin1Char(':') + two(t.minute()) + QLatin1Char(':') +
                    two(t.second()) + QStringLiteral("] ");
            }
        }
        out += prefix + dest + QStringLiteral(" -> ") + outTag + QLatin1Char('\n');
    }
    return out.trimmed();
}

QString ConnectionHistoryController::fullText(const ConnectionHistoryEntry& e)
{
    const QString report = sessionReport(e);
    const QString log = accessLogText(e);
    // Also the case when the log has items but none with a destination, so the heading never
    // stands above nothing.
    if (log.isEmpty())
        return report;
    return report + QStringLiteral("\n\n--- Accessed Domains ---\n") + log;
}

namespace {
// The list changes only once the change is stored; one that is not keeps the list as it was and says so.
QCoro::Task<void> storeHistoryChange(QCoro::Task<void> change)
{
    try {
        co_await std::move(change);
    } catch (const std::exception& e) {
        Log::info("ConnectionHistory", "history save failed: " + errorText(e));
        if (HomeServices::current().showErrorToast)
            HomeServices::current().showErrorToast(qtTrId("settingsSaveFailed"));
    }
}
}  // namespace

void ConnectionHistoryController::remove(const QString& key)
{
    // Looked up in the stored list itself, which may have moved on since the cards were built.
    const auto& history = HomeServices::current().history;
    const QList<ConnectionHistoryEntry> now = history ? history() : m_entries;
    const std::optional<int> index = indexOfKey(now, key);
    if (!index || !HomeServices::current().removeHistoryEntry)
        return;
    // The index holds only for the list just read, so the removal is requested at once, with no
    // wait between. The snapshot is not edited here; reload() is what replaces it.
    startDetached(storeHistoryChange(HomeServices::current().removeHistoryEntry(*index)));
}

// Returns before the change is stored; a failure is reported by the wrapping coroutine, not to the
// caller.
void ConnectionHistoryController::clearAll()
{
    if (HomeServices::current().clearHistory)
        startDetached(storeHistoryChange(HomeServices::current().clearHistory()));
}

QVariantMap ConnectionHistoryController::detail(const QString& key) const
{
    // Looks in the snapshot the cards were built from, so the sheet matches the card that was
    // opened.
    const std::optional<int> index = indexOfKey(m_entries, key);
    if (!index)
        return {};
    const ConnectionHistoryEntry& e = m_entries.at(*index);
    const AppLocalizations texts = AppLocalizations::of();
    QVariantList rows;
    // Builds one row; mono is set for the server row alone and stays false for the others.
    auto row = [&rows](const QString& label, const QString& value, bool mono = false) {
        rows.append(QVariantMap{{QStringLiteral("label"), label},
                                {QStringLiteral("value"), value},
                                {QStringLiteral("mono"), mono}});
    };
    row(texts.text("node"), DisplayName::forTile(e.node));
    row(texts.text("sessionTime"), formatDate(e.date));
    if (e.server)
        row(texts.text("server"), serverText(e), true);
    if (e.protocol)
        row(texts.text("protocol"), *e.protocol);
    if (e.network)
        row(texts.text("transport"), *e.network);
    if (e.durationSeconds > 0)
        row(texts.text("duration"), formatDuration(e.durationSeconds));
    row(texts.text("upload2"), formatSize(e.uploadMb));
    row(texts.text("download2"), formatSize(e.downloadMb));
    row(texts.text("total"), formatSize(e.uploadMb + e.downloadMb));
    return QVariantMap{{QStringLiteral("rows"), rows},
                       {QStringLiteral("report"), sessionReport(e)},
                       {QStringLiteral("accessLog"), accessLogText(e)},
                       {QStringLiteral("fullText"), fullText(e)}};
}

void ConnectionHistoryController::copy(const QString& text)
{
    HomeServices& services = HomeServices::current();
    if (services.copyToClipboard)
        services.copyToClipboard(text);
    if (services.showSuccessToast)
        services.showSuccessToast(AppLocalizations::of().text("copy"));
}
