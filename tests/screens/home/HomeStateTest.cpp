/*
 * Checks the home screen's rules with tables of inputs and expected results: connection flags,
 * speed and uptime text, latency display, sheet movement, account alerts and node order. The tests
 * share no state; nodes come from one helper, and the date rules take the current time as an
 * argument, so results do not depend on the day of the run. Latency is scaled first and coloured
 * afterwards, so a multiplier can move a node into a slower band. Several tables hold values from
 * both sides of a threshold, which fixes the side the boundary itself belongs to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screens/home/HomeState.h"

namespace {

// The address is the same for each node, so a search can tell nodes apart only by name or
// protocol.
ServerNode stateNode(const QString& name, const QString& protocol = "vless", int port = 443)
{
    ServerNode n;
    n.name = name;
    n.address = "127.0.0.1";
    n.port = port;
    n.protocol = protocol;
    return n;
}

}  // namespace

TEST(HomeConnectionView, EveryStatusWithAndWithoutBusy)
{
    struct Row {
        ShellStatus status;
        bool busy;
        bool connected, connecting, disconnecting;
    };
    // Busy adds "connecting" in the disconnected, connected and error states but leaves
    // disconnecting alone, so a shutdown in progress is not shown as a new connection.
    const Row rows[] = {
        {ShellStatus::disconnected, false, false, false, false},
        {ShellStatus::disconnected, true, false, true, false},
        {ShellStatus::connecting, false, false, true, false},
        {ShellStatus::connecting, true, false, true, false},
        {ShellStatus::connected, false, true, false, false},
        // A node switch while connected: the shell is busy and the button shows connecting.
        {ShellStatus::connected, true, true, true, false},
        {ShellStatus::disconnecting, false, false, false, true},
        {ShellStatus::disconnecting, true, false, false, true},
        // An error shows like disconnected.
        {ShellStatus::error, false, false, false, false},
        {ShellStatus::error, true, false, true, false},
    };
    for (const Row& r : rows) {
        const HomeConnectionView v = HomeConnectionView::of(r.status, r.busy);
        SCOPED_TRACE(std::to_string(int(r.status)) + (r.busy ? " busy" : " idle"));
        EXPECT_EQ(v.isConnected, r.connected);
        EXPECT_EQ(v.isConnecting, r.connecting);
        EXPECT_EQ(v.isDisconnecting, r.disconnecting);
    }
    // The key joins the flags in the order connected, connecting, disconnecting. Swapping two of
    // them would give the same text for different states.
    EXPECT_EQ(HomeConnectionView::of(ShellStatus::connecting, false).key(), "false_true_false");
    EXPECT_EQ(HomeConnectionView::of(ShellStatus::connected, false).key(), "true_false_false");
}

TEST(HomeFormat, SpeedsAndUptime)
{
    // The unit steps are 1024-based: 0.0005 MB/s is 524.288 bytes and shows as 524 B/s, while 0.5
    // MB/s is 512 KB/s. A negative speed shows as zero, and 1.25 rounds up to 1.3.
    const std::pair<double, const char*> mbps[] = {
        {0, "0 B/s"}, {-1, "0 B/s"}, {0.0005, "524 B/s"}, {0.5, "512 KB/s"}, {1.25, "1.3 MB/s"}, {1.0, "1.0 MB/s"}};
    for (const auto& [x, text] : mbps)
        EXPECT_EQ(HomeFormat::formatSpeedMBps(x), text) << x;

    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and rounds to 1024 KB/s instead of turning into 1.0 MB/s.
    const std::pair<double, const char*> bps[] = {
        {0, "0 B/s"}, {1023, "1023 B/s"}, {1024, "1 KB/s"}, {2048, "2 KB/s"}, {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}};
    for (const auto& [x, text] : bps)
        EXPECT_EQ(HomeFormat::formatSpeedBps(x), text) << x;

    // 3725 s is 1 h, 2 min and 5 s. Hours neither wrap at 24 nor stop at two digits, so 360000 s
    // gives 100.
    EXPECT_EQ(HomeFormat::formatUptime(3725), "01:02:05");
    EXPECT_EQ(HomeFormat::formatUptime(360000), "100:00:00");
    EXPECT_EQ(HomeFormat::formatUptime(0), "00:00:00");
}

TEST(Latency, MultiplierScalingAndFailures)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative, infinite and NaN multipliers fall back to 1, while a small positive one such
    // as 0.2 is kept. NaN appears only as an input, because it would never compare equal as an
    // expected value.
    const std::pair<double, double> sanitized[] = {{1.5, 1.5}, {0, 1}, {-2, 1}, {inf, 1}, {nan, 1}, {0.2, 0.2}};
    for (const auto& [in, out] : sanitized)
        EXPECT_EQ(Latency::sanitizeLatencyMultiplier(in), out) << in;

    EXPECT_EQ(Latency::scaleLatency(80, 1.5), 120);
    EXPECT_EQ(Latency::scaleLatency(0, 1.5), 1);       // a measurement never shows as 0
    EXPECT_EQ(Latency::scaleLatency(1, 0.2), 1);       // 0.2 rounds to 0, shown as 1
    EXPECT_EQ(Latency::scaleLatency(5, 0.5), 3);       // 2.5 rounds away from zero
    EXPECT_EQ(Latency::scaleLatency(-1, 1.5), -1);     // a failure stays a failure
    EXPECT_EQ(Latency::scaleLatency(std::nullopt, 1.5), std::nullopt);
    EXPECT_EQ(Latency::scaleLatency(80, 0), 80);       // a bad multiplier shows raw values
    EXPECT_EQ(Latency::scaleLatency(80, -3), 80);
    EXPECT_EQ(Latency::scaleLatency(80, inf), 80);
}

TEST(Latency, ColoursAndBarsByThreshold)
{
    const QColor success = QColor::fromRgba(0xFF10B981);
    struct Row {
        int ms;
        quint32 colour;
        int bars;
    };
    // The bands change at 100, 200 and 300 ms, and each boundary value belongs to the slower band:
    // 99 still has four bars, 100 has three.
    const Row rows[] = {
        {0, 0xFF10B981, 4},   {99, 0xFF10B981, 4},  {100, 0xFF22C55E, 3}, {199, 0xFF22C55E, 3},
        {200, 0xFFF59E0B, 2}, {299, 0xFFF59E0B, 2}, {300, 0xFFEF4444, 1}, {5000, 0xFFEF4444, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Latency::latencyColor(r.ms, success).rgba(), r.colour) << r.ms;
        EXPECT_EQ(Latency::latencySignalBars(r.ms), r.bars) << r.ms;
    }
    // A failed measurement has no bars at all, unlike a very slow one, which keeps one.
    EXPECT_EQ(Latency::latencySignalBars(-1), 0);
    // 80 ms at 1.5 shows as 120: green with three bars.
    const int shown = *Latency::scaleLatency(80, 1.5);
    EXPECT_EQ(Latency::latencyColor(shown, success).rgba(), 0xFF22C55Eu);
    EXPECT_EQ(Latency::latencySignalBars(shown), 3);
}

TEST(HomeRules, SheetSizesAndHandlePhysics)
{
    EXPECT_DOUBLE_EQ(HomeRules::collapsedSheetSize("compact"), 0.62);
    EXPECT_DOUBLE_EQ(HomeRules::collapsedSheetSize("simple"), 0.38);
    EXPECT_DOUBLE_EQ(HomeRules::collapsedSheetSize("default"), 0.54);
    // An unknown style name gets the same size as "default".
    EXPECT_DOUBLE_EQ(HomeRules::collapsedSheetSize("fancy"), 0.54);

    const double c = 0.54;
    // Halfway between collapsed (0.54) and open (0.94) is 0.74, the size at which the tap and drag
    // rules below differ.
    const double mid = (c + 0.94) / 2;
    EXPECT_DOUBLE_EQ(HomeRules::sheetProgress(c, c), 0.0);
    EXPECT_DOUBLE_EQ(HomeRules::sheetProgress(0.94, c), 1.0);
    // A size below collapsed gives progress 0, not a negative value.
    EXPECT_DOUBLE_EQ(HomeRules::sheetProgress(0.2, c), 0.0);
    EXPECT_NEAR(HomeRules::sheetProgress(0.74, c), 0.5, 1e-9);

    // A tap at exactly the midpoint collapses; a drag that ends exactly there opens.
    EXPECT_DOUBLE_EQ(HomeRules::tapTarget(mid, c), c);
    EXPECT_DOUBLE_EQ(HomeRules::tapTarget(mid - 0.01, c), 0.94);
    EXPECT_DOUBLE_EQ(HomeRules::dragEndTarget(mid, c), 0.94);
    EXPECT_DOUBLE_EQ(HomeRules::dragEndTarget(mid - 0.01, c), c);

    // Dragging up opens; the size stays within collapsed … open.
    EXPECT_NEAR(HomeRules::dragTo(0.6, -100, 1000, c), 0.7, 1e-9);
    // A downward drag of 500 on a height of 1000 takes off 0.5; 0.6 would become 0.1 and is held
    // at the collapsed size.
    EXPECT_DOUBLE_EQ(HomeRules::dragTo(0.6, 500, 1000, c), c);
    // Upwards, 0.9 plus 0.5 would be 1.4 and is held at 0.94.
    EXPECT_DOUBLE_EQ(HomeRules::dragTo(0.9, -500, 1000, c), 0.94);

    // The scale steps up at widths 360, 400 and 500, and each of these widths already gets the
    // larger scale.
    const std::pair<double, double> scales[] = {{300, 0.75}, {359, 0.75}, {360, 0.85}, {399, 0.85},
                                                {400, 0.9},  {499, 0.9},  {500, 1.0},  {1200, 1.0}};
    for (const auto& [w, s] : scales)
        EXPECT_DOUBLE_EQ(HomeRules::connectButtonScale(w), s) << w;
}

TEST(HomeRules, DaysUntilExpiryCountFromNowToMidnight)
{
    // A time of day other than midnight is needed here: it makes the whole days left differ from
    // the difference between the calendar dates.
    const QDateTime now(QDate(2026, 3, 10), QTime(10, 0), Qt::UTC);
    auto days = [&](int offset) { return HomeRules::daysUntilExpiry(now.date().addDays(offset).toString(Qt::ISODate), now); };
    // Part days are cut towards zero, so 10 h ago is still 0; rounding down would give -1 and
    // treat today as expired.
    EXPECT_EQ(days(0), 0);   // today, 10 h ago
    EXPECT_EQ(days(1), 0);   // 14 h ahead
    EXPECT_EQ(days(2), 1);
    EXPECT_EQ(days(3), 2);
    EXPECT_EQ(days(4), 3);
    EXPECT_EQ(days(5), 4);
    // Yesterday's midnight is 34 h ago, which cuts to -1.
    EXPECT_EQ(days(-1), -1);
    // Text that is no date, and an empty one, give no value, which callers can tell from 0, the
    // last day.
    EXPECT_EQ(HomeRules::daysUntilExpiry("soon", now), std::nullopt);
    EXPECT_EQ(HomeRules::daysUntilExpiry("", now), std::nullopt);
}

TEST(HomeRules, AccountAlertsForTrafficAndExpiry)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(10, 0), Qt::UTC);
    // The labels are passed in as plain text, so the expected alert texts below do not depend on
    // the language in use.
    auto alerts = [&](double used, double total, const QString& expiry) {
        HomeAccountSummary a;
        a.usedGb = used;
        a.totalGb = total;
        a.expiryDate = expiry;
        return HomeRules::buildAccountAlerts(a, now, "Remaining Traffic", "days", "until expiry");
    };
    EXPECT_TRUE(alerts(79.9, 100, "").isEmpty());
    const QList<HomeAlert> warn = alerts(80, 100, "");
    ASSERT_EQ(warn.size(), 1);
    EXPECT_EQ(warn[0].text, "Remaining Traffic: 20.0 GB (80%)");
    EXPECT_FALSE(warn[0].critical);
    EXPECT_TRUE(alerts(95, 100, "")[0].critical);
    // The remaining amount stops at zero when more than the allowance was used, but the percentage
    // goes on past 100.
    EXPECT_EQ(alerts(120, 100, "")[0].text, "Remaining Traffic: 0.0 GB (120%)");
    EXPECT_TRUE(alerts(10, 0, "").isEmpty());  // no allowance, no traffic alert

    struct Row {
        int offset;
        bool shown;
        bool critical;
    };
    // These offsets are calendar days, not days left. Offset 2 is 38 h ahead, so 1 day is left and
    // the alert is critical; offset 3 leaves 2 and is a plain warning; offset 5 leaves 4 and shows
    // nothing.
    const Row rows[] = {{0, true, true}, {1, true, true}, {2, true, true}, {3, true, false},
                        {4, true, false}, {5, false, false}, {-1, false, false}};
    for (const Row& r : rows) {
        // With no traffic used there is no traffic alert, so the list size counts the expiry alert
        // alone.
        const QList<HomeAlert> got = alerts(0, 100, now.date().addDays(r.offset).toString(Qt::ISODate));
        ASSERT_EQ(got.size(), r.shown ? 1 : 0) << r.offset;
        if (r.shown) {
            EXPECT_EQ(got[0].critical, r.critical) << r.offset;
            EXPECT_EQ(got[0].kind, HomeAlert::Expiry);
        }
    }
    // Midnight on the 14th is 86 h after now, which is 3 whole days.
    EXPECT_EQ(alerts(0, 100, "2026-03-14")[0].text, "3 days until expiry");
    EXPECT_TRUE(alerts(0, 100, "not a date").isEmpty());

    // Traffic first, then expiry.
    const QList<HomeAlert> both = alerts(99, 100, "2026-03-10");
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(both[0].kind, HomeAlert::Traffic);
    EXPECT_EQ(both[1].kind, HomeAlert::Expiry);
}

TEST(HomeRules, FilterAndOrderOfTheNodeList)
{
    // The expected results are positions in this list, not nodes. The favourites are given as
    // Seoul, Osaka but come out as 1, 2, so the order of the favourites themselves has no effect.
    const QList<ServerNode> nodes = {stateNode("Tokyo", "vmess"), stateNode("Osaka", "trojan"), stateNode("Seoul", "vless"),
                                     stateNode("Paris", "vmess"), stateNode("Berlin", "hysteria2")};
    // Last used first even when it is no favourite, then the favourites in list order, then the rest.
    EXPECT_EQ(HomeRules::sortAndFilterNodes(nodes, "", "Paris", {"Seoul", "Osaka"}), (QList<int>{3, 1, 2, 0, 4}));
    EXPECT_EQ(HomeRules::sortAndFilterNodes(nodes, "", "", {}), (QList<int>{0, 1, 2, 3, 4}));
    // Blanks only do not filter; the protocol matches case-insensitively once trimmed.
    EXPECT_EQ(HomeRules::sortAndFilterNodes(nodes, "   ", "", {}).size(), 5);
    EXPECT_EQ(HomeRules::sortAndFilterNodes(nodes, "  VMESS ", "", {}), (QList<int>{0, 3}));
    // The name match ignores case and takes part of a name: "os" finds Osaka.
    EXPECT_EQ(HomeRules::sortAndFilterNodes(nodes, "os", "", {}), (QList<int>{1}));
    EXPECT_TRUE(HomeRules::sortAndFilterNodes(nodes, "nowhere", "", {}).isEmpty());
}
