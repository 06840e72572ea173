/*
 * Checks how stored connection sessions are turned into text and cards. The formatters are static
 * and are tested on plain values; the controller is tested against HomeServices whose functions
 * work on a list inside the fixture. A removal or clearing goes from the controller to those
 * functions, which change the list and signal the change, and the controller then rebuilds its
 * cards. The services are process-wide, so they must be in place before a controller is made and
 * are put back afterwards.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "screens/home/ConnectionHistoryController.h"
#include "screens/home/HomeServices.h"
#include "shell/kit/DisplayName.h"

namespace {

// The default of 3661 seconds is one hour, one minute and one second, so a card made from it shows
// all three parts of a duration.
ConnectionHistoryEntry entry(const QString& node, const QDateTime& date, double up = 1.5, double down = 2048,
                             qint64 seconds = 3661)
{
    ConnectionHistoryEntry e;
    e.node = node;
    e.date = date;
    e.uploadMb = up;
    e.downloadMb = down;
    e.durationSeconds = seconds;
    return e;
}

// History services over an in-memory list; a change notifies like the settings service does.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HomeServices s;
        s.history = [this] { return list; };
        // The index is noted before it is checked, so a wrong one would show up in the tests too.
        // The coroutine never waits for anything and so has finished when the call returns, which
        // lets a test look at the result at once.
        s.removeHistoryEntry = [this](int index) -> QCoro::Task<void> {
            removed << index;
            if (index >= 0 && index < list.size())
                list.removeAt(index);
            notify();
            co_return;
        };
        s.clearHistory = [this]() -> QCoro::Task<void> {
            list.clear();
            notify();
            co_return;
        };
        // Borrows a signal that QObject already has, so no class with its own signal is needed.
        // The connection belongs to the context object and ends with it.
        s.watchHistory = [this](QObject* context, HomeServices::Listener l) {
            return QObject::connect(&notifier, &QObject::objectNameChanged, context, std::move(l));
        };
        s.copyToClipboard = [this](const QString& text) { copied << text; };
        s.showSuccessToast = [this](const QString& text) { toasts << text; };
        HomeServices::setCurrent(std::move(s));
    }
    // The functions set above hold a pointer to this fixture, so they must not stay installed once
    // it is gone.
    void TearDown() override { HomeServices::setCurrent(HomeServices::defaults()); }
    // setObjectName() signals only when the name really changes, hence one more letter on each
    // call.
    void notify() { notifier.setObjectName(notifier.objectName() + "x"); }

    const QDateTime t1{QDate(2024, 3, 7), QTime(9, 5, 30)};
    const QDateTime t2{QDate(2024, 3, 6), QTime(23, 59)};
    const QDateTime t3{QDate(2024, 3, 5), QTime(0, 0)};
    QList<ConnectionHistoryEntry> list;
    QList<int> removed;
    QStringList copied, toasts;
    QObject notifier;
};

}  // namespace

TEST(ConnectionHistoryFormat, DurationsSizesAndDates)
{
    // Once a larger unit appears the smaller ones are shown even at zero, as in "1h 0m 0s". Hours
    // do not turn into days: 90000 / 3600 gives 25h.
    const std::pair<qint64, const char*> durations[] = {
        {1, "1s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3661, "1h 1m 1s"}, {90000, "25h 0m 0s"}};
    for (const auto& [s, text] : durations)
        EXPECT_EQ(ConnectionHistoryController::formatDuration(s), text) << s;

    // The input is in megabytes. Below 1 it is shown in whole kilobytes: 0.5 * 1024 is 512, and
    // 0.0004 * 1024 is about 0.4 and becomes 0. The unit is chosen before rounding, so 1023.999 is
    // still under 1024 and reads "1024.00 MB" instead of "1.00 GB". Zero and negative sizes both
    // read "0 KB".
    const std::pair<double, const char*> sizes[] = {{0, "0 KB"},          {-3, "0 KB"},         {0.5, "512 KB"},
                                                    {0.0004, "0 KB"},     {1, "1.00 MB"},       {1023.999, "1024.00 MB"},
                                                    {1024, "1.00 GB"},    {1536, "1.50 GB"},    {12.345, "12.35 MB"}};
    for (const auto& [mb, text] : sizes)
        EXPECT_EQ(ConnectionHistoryController::formatSize(mb), text) << mb;

    EXPECT_EQ(ConnectionHistoryController::formatDate(QDateTime(QDate(2024, 3, 7), QTime(9, 5))), "2024-03-07 09:05");
    // A year under 1000 is filled up to four digits.
    EXPECT_EQ(ConnectionHistoryController::formatDate(QDateTime(QDate(987, 12, 31), QTime(23, 59))), "0987-12-31 23:59");
}

TEST(ConnectionHistoryFormat, SessionReportLines)
{
    // The total is 1.5 + 0.5 = 2.00 MB and 65 seconds make 1m 5s. The closing line repeats the
    // stored date; the duration is not added to it.
    ConnectionHistoryEntry full = entry("Tokyo 01", QDateTime(QDate(2024, 3, 7), QTime(9, 5)), 1.5, 0.5, 65);
    full.server = "jp1.example.test";
    full.port = 8443;
    full.protocol = "vless";
    full.network = "ws";
    EXPECT_EQ(ConnectionHistoryController::sessionReport(full),
              "[2024-03-07 09:05] Session started\n"
              "  Node: Tokyo 01\n"
              "  Server: jp1.example.test:8443\n"
              "  Protocol: vless\n"
              "  Transport: ws\n"
              "  Duration: 1m 5s\n"
              "  Upload: 1.50 MB\n"
              "  Download: 512 KB\n"
              "  Total: 2.00 MB\n"
              "[2024-03-07 09:05] Session ended");

    // Without the optional fields: six lines. A server without a port shows ":0".
    ConnectionHistoryEntry bare = entry("Osaka", QDateTime(QDate(2024, 3, 7), QTime(9, 5)), 0, 0, 0);
    // Start, node, upload, download, total and end. A duration of 0 leaves its line out, just like
    // an empty server, protocol or network.
    EXPECT_EQ(ConnectionHistoryController::sessionReport(bare).split('\n').size(), 6);
    bare.server = "os.example.test";
    EXPECT_TRUE(ConnectionHistoryController::sessionReport(bare).contains("  Server: os.example.test:0\n"));
    EXPECT_EQ(ConnectionHistoryController::fullText(bare), ConnectionHistoryController::sessionReport(bare));
}

TEST(ConnectionHistoryFormat, AccessLogRules)
{
    ConnectionHistoryEntry e = entry("N", QDateTime(QDate(2024, 3, 7), QTime(9, 5)));
    // Made from a local time and expected back as one, so the result does not depend on the time
    // zone of the machine.
    const qint64 ts = QDateTime(QDate(2024, 3, 7), QTime(9, 6, 7)).toSecsSinceEpoch();
    // An entry without a destination gives no line. A time that is 0, missing, not a number or too
    // large costs the line only its time prefix, and a missing "out" leaves the place after the
    // arrow empty.
    e.accessLog = QList<Json>{
        Json{{"dest", "a.example.test:443"}, {"out", "proxy"}, {"ts", ts}},
        Json{{"dest", ""}, {"out", "direct"}},                       // empty dest: skipped
        Json{{"out", "direct"}},                                     // missing dest: skipped
        Json{{"dest", "b.example.test:80"}, {"out", "direct"}, {"ts", 0}},
        Json{{"dest", "c.example.test:80"}, {"ts", "yesterday"}},    // text ts, missing out
        Json{{"dest", "d.example.test:80"}, {"out", "proxy"}, {"ts", 1e300}},  // beyond the date range
    };
    EXPECT_EQ(ConnectionHistoryController::accessLogText(e),
              "[09:06:07] a.example.test:443 -> proxy\n"
              "b.example.test:80 -> direct\n"
              "c.example.test:80 -> \n"
              "d.example.test:80 -> proxy");
    EXPECT_EQ(ConnectionHistoryController::fullText(e),
              ConnectionHistoryController::sessionReport(e) + "\n\n--- Accessed Domains ---\n" +
                  ConnectionHistoryController::accessLogText(e));

    // The log has entries, but both are skipped. The heading must then be left out as well, so it
    // hangs on the text that results and not on the length of the list.
    e.accessLog = QList<Json>{Json{{"dest", ""}}, Json{{"out", "x"}}};
    EXPECT_EQ(ConnectionHistoryController::accessLogText(e), "");
    EXPECT_EQ(ConnectionHistoryController::fullText(e), ConnectionHistoryController::sessionReport(e));
}

TEST_F(HistoryTest, CardsFollowTheStoredListAndRemoveByKey)
{
    list = {entry("A", t1), entry("B", t2), entry("C", t3, 0, 0, 0)};
    ConnectionHistoryController history;
    ASSERT_EQ(history.count(), 3);
    const QVariantList cards = history.entries();
    // A key is the session's start in milliseconds, an underscore and its place in the list.
    EXPECT_EQ(cards[0].toMap()["key"].toString(), QString::number(t1.toMSecsSinceEpoch()) + "_0");
    EXPECT_EQ(cards[0].toMap()["date"].toString(), "2024-03-07 09:05");
    EXPECT_EQ(cards[0].toMap()["duration"].toString(), "1h 1m 1s");
    EXPECT_EQ(cards[2].toMap()["duration"].toString(), "");  // no duration line
    const QString keyOfB = cards[1].toMap()["key"].toString();

    // A new session arrives before the swipe completes: the card of B still removes B.
    list.prepend(entry("New", QDateTime(QDate(2024, 3, 8), QTime(8, 0))));
    // The list was changed without a signal, so the cards still show the old places. B's key ends
    // in "_1", but the session now stands at 2, and that is the index the service has to receive.
    history.remove(keyOfB);
    EXPECT_EQ(removed, QList<int>{2});
    ASSERT_EQ(history.count(), 3);
    QStringList names;
    for (const QVariant& card : history.entries())
        names << card.toMap()["node"].toString();
    EXPECT_EQ(names, (QStringList{"New", "A", "C"}));
    // The keys are rebuilt from the new places.
    EXPECT_EQ(history.entries()[2].toMap()["key"].toString(), QString::number(t3.toMSecsSinceEpoch()) + "_2");

    // A key whose session is gone removes nothing.
    history.remove(keyOfB);
    history.remove("garbage");
    // Still the one index from before: for an unknown key the service was not called at all.
    EXPECT_EQ(removed, QList<int>{2});

    history.clearAll();
    EXPECT_EQ(history.count(), 0);
}

TEST_F(HistoryTest, DetailRowsAndCopy)
{
    // A duration of 0, and no port, protocol or network, so the rows for missing values can be
    // seen to drop out.
    ConnectionHistoryEntry e = entry("A", t1, 1, 1, 0);
    e.server = "a.example.test";
    list = {e};
    ConnectionHistoryController history;
    const QString key = history.entries()[0].toMap()["key"].toString();
    const QVariantMap detail = history.detail(key);
    const QVariantList rows = detail["rows"].toList();
    // node, time, server, upload, download, total: no protocol, transport or duration rows.
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[2].toMap()["value"].toString(), "a.example.test:0");
    EXPECT_TRUE(rows[2].toMap()["mono"].toBool());
    EXPECT_EQ(rows[5].toMap()["value"].toString(), "2.00 MB");
    EXPECT_EQ(detail["report"].toString(), ConnectionHistoryController::sessionReport(e));
    EXPECT_EQ(detail["accessLog"].toString(), "");
    // An unknown key gives an empty map.
    EXPECT_TRUE(history.detail("0_0").isEmpty());

    history.copy(detail["fullText"].toString());
    EXPECT_EQ(copied, QStringList{ConnectionHistoryController::fullText(e)});
    EXPECT_EQ(toasts, QStringList{"Copy"});  // the copy button's own label
}

// A session's node name is outside text: the sheet's row and its report show it through the display rule.
TEST_F(HistoryTest, TheSheetShowsTheNodesNameThroughTheDisplayRule)
{
    // U+202E makes the characters after it display from right to left, which can disguise how a
    // name ends. The 300 letters add an overlong tail.
    const QString hostile = QChar(0x202E) + QStringLiteral("gnp.exe") + QString(300, QLatin1Char('A'));
    list = {entry(hostile, t1)};
    ConnectionHistoryController history;
    const QVariantMap detail = history.detail(history.entries()[0].toMap()["key"].toString());
    const QString row = detail["rows"].toList()[0].toMap()["value"].toString();
    // The expected value comes from the display rule itself, so this checks that the rule is
    // applied and not what it does to a name.
    EXPECT_EQ(row, DisplayName::forTile(hostile));
    for (const char* text : {"report", "fullText"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(detail[text].toString().contains(QChar(0x202E)));
        EXPECT_TRUE(detail[text].toString().contains("Node: " + DisplayName::forTile(hostile)));
    }
}
