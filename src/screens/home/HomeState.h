#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include "foundation/Enums.h"
#include "subscription/ServerNode.h"

class RootShellNewState;

// What the connect button and the state line show. An error shows exactly like disconnected; a running
// connect or node switch (busy) reads as connecting unless a disconnect is under way.
struct HomeConnectionView {
    bool isConnected = false;
    bool isConnecting = false;
    bool isDisconnecting = false;

    static HomeConnectionView of(ShellStatus status, bool busy);
    // "<isConnected>_<isConnecting>_<isDisconnecting>", each "true" or "false": the state line fades when it changes.
    QString key() const;
    bool operator==(const HomeConnectionView&) const = default;
};

// The node slice of the shell, by reference: the list stays the shell's own.
struct HomeNodeView {
    const QList<ServerNode>* nodes = nullptr;  // none before the first load
    std::optional<ServerNode> selectedNode;
    bool isLoadingNodes = false;
    bool isTestingLatency = false;
    QString searchQuery;
    QSet<QString> favoriteNodes;
    QString lastUsedNodeName;
    RouteMode routeMode = RouteMode::rule;

    static HomeNodeView of(const RootShellNewState& shell);
};

struct HomeAccountSummary {
    static constexpr double kAllowanceBeforeFirstRecordGb = 500.0;

    std::optional<QString> email;
    QString planName;
    double balance = 0.0;
    QString expiryDate;  // "YYYY-MM-DD", "" when there is none
    double totalGb = kAllowanceBeforeFirstRecordGb;
    double usedGb = 0.0;

    static HomeAccountSummary of(const RootShellNewState& shell);
};

// The home tab's way back into the shell.
struct HomeActions {
    std::function<void()> onToggleConnection;
    std::function<void(const QString& outboundTag)> onSelectNode;
    std::function<void(RouteMode)> onRouteModeChanged;
    std::function<void()> onRefreshNodes;
    std::function<void()> onTestLatency;
    std::function<void(const QString&)> onSearchChanged;
    std::function<void()> onSmartConnect;
    std::function<void(const QString& nodeName)> onToggleFavorite;
    std::function<void()> onOpenHistory;

    // Every callback calls the shell; a null shell gives callbacks that do nothing.
    static HomeActions of(RootShellNewState* shell);
};

// One strip of the account alerts.
struct HomeAlert {
    enum Kind { Traffic, Expiry };
    Kind kind = Traffic;
    QString text;
    bool critical = false;
    bool operator==(const HomeAlert&) const = default;
};

namespace HomeFormat {
// Rates in MiB/s: "0 B/s", "524 B/s", "512 KB/s", "1.3 MB/s".
QString formatSpeedMBps(double mbPerSecond);
// Rates in bytes per second: "1023 B/s", "1 KB/s", "1.0 MB/s".
QString formatSpeedBps(double bytesPerSecond);
// "HH:MM:SS", hours not limited to two digits.
QString formatUptime(qint64 seconds);
}  // namespace HomeFormat

namespace Latency {
// A finite multiplier above 0, otherwise 1.0.
double sanitizeLatencyMultiplier(double x);
// None stays none, a failure (negative) stays as is, a measurement is scaled (halves away from zero) and
// never shown below 1.
std::optional<int> scaleLatency(std::optional<int> ms, double multiplier);
// Below 100 the success colour given; then green, amber and red at 100, 200 and 300.
QColor latencyColor(int ms, const QColor& success);
// Lit bars out of four: 0 for a failure, 4 below 100, 3, 2, then 1 from 300 on.
int latencySignalBars(int ms);
}  // namespace Latency

namespace HomeRules {
// The collapsed sheet size for the branding's home layout ("compact", "simple", else the default).
double collapsedSheetSize(const QString& homeLayout);
constexpr double kOpenSheetSize = 0.94;
double sheetProgress(double extent, double collapsed);
// Where a tap on the handle sends the sheet, and where a drag that ends at `size` settles.
double tapTarget(double size, double collapsed);
double dragEndTarget(double size, double collapsed);
// A drag update: the size after moving by `deltaY` pixels in a window `windowHeight` tall, clamped.
double dragTo(double size, double deltaY, double windowHeight, double collapsed);
// The connect button's scale for a window width.
double connectButtonScale(double windowWidth);

// Whole days from now until the start of the expiry date, truncated; none when it does not parse.
std::optional<qint64> daysUntilExpiry(const QString& expiryDate, const QDateTime& now);
// Traffic first, then expiry. `remainingLabel` and `daysWord`/`untilExpiry` are the localised parts.
QList<HomeAlert> buildAccountAlerts(const HomeAccountSummary& account, const QDateTime& now, const QString& remainingLabel,
                               const QString& daysWord, const QString& untilExpiry);

// The indexes of the nodes to list: filtered by the trimmed, lower-cased query (name, else protocol),
// then the last-used node, then the favourites, then the rest, each group in subscription order.
QList<int> sortAndFilterNodes(const QList<ServerNode>& nodes, const QString& query, const QString& lastUsedName,
                         const QSet<QString>& favorites);
}  // namespace HomeRules
