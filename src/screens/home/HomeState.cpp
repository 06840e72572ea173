/*
 * Turns the shell's live state into plain values the home screen can show, and holds the screen's
 * calculations as free functions. The of() functions read the shell once and return a snapshot, so
 * they are called again after a change; HomeActions goes the other way and carries user input back
 * to the shell. The formatting, latency and sheet functions keep no state, and the current time is
 * passed in, so equal arguments give equal results.
 */
#include "screens/home/HomeState.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QPointer>

#include "foundation/SettingsService.h"
#include "shell/window/AccountDataController.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/RootShellNewState.h"

// The flags are not exclusive: connected while busy, as in a node switch, gives isConnected and
// isConnecting together, so the key is "true_true_false". Disconnecting while busy sets
// isDisconnecting alone.
HomeConnectionView HomeConnectionView::of(ShellStatus status, bool busy)
{
    HomeConnectionView view;
    view.isConnected = status == ShellStatus::connected;
    view.isDisconnecting = status == ShellStatus::disconnecting;
    view.isConnecting = status == ShellStatus::connecting || (busy && status != ShellStatus::disconnecting);
    return view;
}

QString HomeConnectionView::key() const
{
    auto word = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return word(isConnected) + QLatin1Char('_') + word(isConnecting) + QLatin1Char('_') + word(isDisconnecting);
}

// The view borrows the node list through a pointer into the controller's own storage, so it must
// not be kept past a change of that list. The other fields are copies.
HomeNodeView HomeNodeView::of(const RootShellNewState& shell)
{
    HomeNodeView view;
    if (const NodeListController* list = shell.nodeList()) {
        if (list->nodes())
            view.nodes = &*list->nodes();
        view.selectedNode = list->selectedNode();
        view.isLoadingNodes = list->isLoadingNodes();
        view.isTestingLatency = list->isTestingLatency();
    }
    // The node that carries the connection wins over a selection the list still remembers.
    if (const ConnectionMixin* connection = shell.connection(); connection && connection->selectedNode())
        view.selectedNode = connection->selectedNode();
    view.searchQuery = shell.searchQuery();
    const QStringList favorites = shell.favoriteKeys();
    view.favoriteNodes = QSet<QString>(favorites.begin(), favorites.end());
    view.lastUsedNodeName = shell.lastUsedNodeName();
    // Any number other than global's counts as rule, so an unknown stored mode cannot leave the
    // enum's range.
    view.routeMode = shell.routeMode() == int(RouteMode::global) ? RouteMode::global : RouteMode::rule;
    return view;
}

// Missing parts keep the struct's defaults. Without a subscription that is 500 GB total and 0
// used, a ratio of 0, so buildAccountAlerts raises no traffic alert for it.
HomeAccountSummary HomeAccountSummary::of(const RootShellNewState& shell)
{
    HomeAccountSummary summary;
    const AccountDataController* account = shell.account();
    if (!account)
        return summary;
    if (account->hasUser()) {
        summary.email = account->email();
        summary.balance = account->balance();
    }
    if (account->hasSubscription()) {
        summary.planName = account->planName();
        summary.expiryDate = account->expiryText();
        summary.totalGb = account->totalGb();
        summary.usedGb = account->usedGb();
    }
    return summary;
}

HomeActions HomeActions::of(RootShellNewState* shell)
{
    HomeActions a;
    // Captured by value in each callback: it turns null when the shell is destroyed, so a callback
    // that outlives the shell does nothing.
    QPointer<RootShellNewState> s(shell);
    a.onToggleConnection = [s] { if (s) s->toggleConnection(); };
    a.onSelectNode = [s](const QString& tag) { if (s) s->selectNode(tag); };
    a.onRouteModeChanged = [s](RouteMode mode) { if (s) s->changeRouteMode(int(mode)); };
    a.onRefreshNodes = [s] { if (s) s->refreshNodes(); };
    a.onTestLatency = [s] { if (s) s->runLatencyTest(); };
    a.onSearchChanged = [s](const QString& text) { if (s) s->setNodeSearchQuery(text); };
    a.onSmartConnect = [s] { if (s) s->smartConnect(); };
    a.onToggleFavorite = [s](const QString& name) { if (s) s->onToggleFavorite(name); };
    a.onOpenHistory = [s] { if (s) s->openConnectionHistory(); };
    return a;
}

namespace HomeFormat {

QString formatSpeedMBps(double x)
{
    // Written as a negated test so that NaN, which fails every comparison, ends here together with
    // zero and negative rates.
    if (!(x > 0))
        return QStringLiteral("0 B/s");
    // Below one KiB/s the rate is shown in bytes: 0.0005 * 1048576 gives "524 B/s".
    if (x * 1024 < 1)
        return QString::number(x * 1048576, 'f', 0) + QStringLiteral(" B/s");
    if (x >= 1)
        return QString::number(x, 'f', 1) + QStringLiteral(" MB/s");
    return QString::number(x * 1024, 'f', 0) + QStringLiteral(" KB/s");
}

QString formatSpeedBps(double x)
{
    // Negative rates also come this way and are raised to 0. Above it, 2048 gives "2 KB/s" and
    // 1572864 gives "1.5 MB/s".
    if (x < 1024)
        return QString::number(std::max(0.0, x), 'f', 0) + QStringLiteral(" B/s");
    if (x >= 1048576)
        return QString::number(x / 1048576, 'f', 1) + QStringLiteral(" MB/s");
    return QString::number(x / 1024, 'f', 0) + QStringLiteral(" KB/s");
}

QString formatUptime(qint64 s)
{
    s = std::max<qint64>(0, s);
    // Two is the minimum width, not a limit: 3661 seconds give "01:01:01" and 360000 give
    // "100:00:00".
    auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(s / 3600) + QLatin1Char(':') + two((s % 3600) / 60) + QLatin1Char(':') + two(s % 60);
}

}  // namespace HomeFormat

namespace Latency {

double sanitizeLatencyMultiplier(double x) { return std::isfinite(x) && x > 0 ? x : 1.0; }

std::optional<int> scaleLatency(std::optional<int> ms, double multiplier)
{
    if (!ms)
        return std::nullopt;
    // Failures leave before the scaling, otherwise the floor of 1 below would turn them into a
    // very fast measurement.
    if (*ms < 0)
        return ms;
    const double r = std::round(double(*ms) * sanitizeLatencyMultiplier(multiplier));  // halves away from zero
    // A measured 0, or 1 ms times 0.3, rounds to 0 and is raised to 1.
    if (!(r > 0))
        return 1;
    // Capped while still a double, because converting an out-of-range double to int is undefined.
    return int(std::min(r, double(std::numeric_limits<int>::max())));
}

// Expects a measurement: a negative failure value also takes the first branch, so the caller has
// to tell failures apart beforehand.
QColor latencyColor(int ms, const QColor& success)
{
    if (ms < 100)
        return success;
    if (ms < 200)
        return QColor::fromRgba(0xFF22C55E);
    if (ms < 300)
        return QColor::fromRgba(0xFFF59E0B);
    return QColor::fromRgba(0xFFEF4444);
}

// Uses the same limits as latencyColor, so bars and colour change together: 150 ms is three bars
// in green, 250 ms two in amber.
int latencySignalBars(int ms)
{
    if (ms < 0)
        return 0;
    if (ms < 100)
        return 4;
    if (ms < 200)
        return 3;
    if (ms < 300)
        return 2;
    return 1;
}

}  // namespace Latency

namespace HomeRules {

double collapsedSheetSize(const QString& homeLayout)
{
    if (homeLayout == QLatin1String("compact"))
        return 0.62;
    if (homeLayout == QLatin1String("simple"))
        return 0.38;
    return 0.54;
}

double sheetProgress(double extent, double collapsed)
{
    const double span = kOpenSheetSize - collapsed;
    // A collapsed size at or above the open size leaves no travel, and dividing by it would give
    // no usable progress. Normally 0.74 between 0.54 and 0.94 gives 0.5.
    if (!(span > 0))
        return 0.0;
    return std::clamp((extent - collapsed) / span, 0.0, 1.0);
}

double tapTarget(double size, double collapsed)
{
    const double mid = (collapsed + kOpenSheetSize) / 2;
    return size >= mid ? collapsed : kOpenSheetSize;
}

double dragEndTarget(double size, double collapsed)
{
    const double mid = (collapsed + kOpenSheetSize) / 2;
    return size >= mid ? kOpenSheetSize : collapsed;
}

double dragTo(double size, double deltaY, double windowHeight, double collapsed)
{
    if (!(windowHeight > 0))
        return size;
    // Moving down (positive deltaY) shrinks the sheet: 0.54 with -80 px in an 800 px window
    // becomes 0.64. std::clamp needs collapsed to be no larger than kOpenSheetSize.
    return std::clamp(size - deltaY / windowHeight, collapsed, kOpenSheetSize);
}

double connectButtonScale(double w)
{
    if (w < 360)
        return 0.75;
    if (w < 400)
        return 0.85;
    if (w < 500)
        return 0.9;
    return 1.0;
}

std::optional<qint64> daysUntilExpiry(const QString& expiryDate, const QDateTime& now)
{
    const QDate date = QDate::fromString(expiryDate.trimmed(), Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    // Midnight is taken in UTC when now is in UTC and in local time otherwise, so both ends are
    // measured on one clock.
    const QDateTime start(date, QTime(0, 0), now.timeSpec() == Qt::UTC ? Qt::UTC : Qt::LocalTime);
    // At noon two days before the date 36 hours remain, which gives 1. Up to a day after its
    // midnight the result is still 0, not -1.
    return now.msecsTo(start) / 86'400'000;  // integer division truncates towards zero
}

QList<HomeAlert> buildAccountAlerts(const HomeAccountSummary& account, const QDateTime& now, const QString& remainingLabel,
                               const QString& daysWord, const QString& untilExpiry)
{
    QList<HomeAlert> alerts;
    // Also keeps the division below from a zero total.
    if (account.totalGb > 0) {
        const double ratio = account.usedGb / account.totalGb;
        if (ratio >= 0.8) {
            HomeAlert alert;
            alert.kind = HomeAlert::Traffic;
            // The amount is what is left, the percentage what is used: 85 of 100 GB reads "15.0 GB
            // (85%)". With 120 of 100 used it reads "0.0 GB (120%)", since the amount stops at
            // zero and the ratio does not.
            alert.text = remainingLabel + QStringLiteral(": ") +
                QString::number(std::max(account.totalGb - account.usedGb, 0.0), 'f', 1) + QStringLiteral(" GB (") +
                QString::number(ratio * 100, 'f', 0) + QStringLiteral("%)");
            alert.critical = ratio >= 0.95;
            alerts.append(alert);
        }
    }
    if (!account.expiryDate.isEmpty()) {
        const std::optional<qint64> days = daysUntilExpiry(account.expiryDate, now);
        // A date that does not parse, or one a full day or more in the past, gives no alert. Days
        // 0 and 1 are critical, 2 and 3 are not.
        if (days && *days >= 0 && *days <= 3) {
            HomeAlert alert;
            alert.kind = HomeAlert::Expiry;
            alert.text = QString::number(*days) + QLatin1Char(' ') + daysWord + QLatin1Char(' ') + untilExpiry;
            alert.critical = *days < 2;
            alerts.append(alert);
        }
    }
    return alerts;
}

QList<int> sortAndFilterNodes(const QList<ServerNode>& nodes, const QString& query, const QString& lastUsedName,
                         const QSet<QString>& favorites)
{
    const QString q = query.trimmed().toLower();
    QList<int> out;
    out.reserve(nodes.size());
    for (int i = 0; i < nodes.size(); ++i) {
        const ServerNode& n = nodes.at(i);
        if (q.isEmpty() || n.name.toLower().contains(q) || n.protocol.toLower().contains(q))
            out.append(i);
    }
    // With neither hint each node would get the last rank, so the filtered order is already the
    // result.
    if (lastUsedName.isEmpty() && favorites.isEmpty())
        return out;
    // Three ranks, each kept in list order: every node is ranked once, then placed (a sort would look each
    // name up in the favourites again for every comparison, which for a large list holds the window).
    QList<quint8> ranks(out.size());
    qsizetype counts[3] = {0, 0, 0};
    for (qsizetype k = 0; k < out.size(); ++k) {
        const QString& name = nodes.at(out.at(k)).name;
        // The last-used test comes first, so a node that is also a favourite is listed once, at
        // the top. Nodes that share a name share its rank.
        const quint8 rank = !lastUsedName.isEmpty() && name == lastUsedName ? 0 : favorites.contains(name) ? 1 : 2;
        ranks[k] = rank;
        ++counts[rank];
    }
    // The first free position of each rank. For A, B, C, D with D last used and C a favourite the
    // counts are 1, 1, 2 and the starts 0, 1, 2, which places D, C, A, B.
    qsizetype next[3] = {0, counts[0], counts[0] + counts[1]};
    QList<int> ordered(out.size());
    for (qsizetype k = 0; k < out.size(); ++k)
        ordered[next[ranks.at(k)]++] = out.at(k);
    return ordered;
}

}  // namespace HomeRules
