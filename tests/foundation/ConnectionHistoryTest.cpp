/*
 * Checks how connection history entries turn into JSON and back, and how the settings service
 * loads, extends, trims and clears the stored list. Entry tests work on the JSON conversion alone.
 * Service tests put text under the history key, run init() and then compare two views: the list in
 * the service and the text in the preferences. A bad entry throws when converted on its own but is
 * merely skipped when a whole list is loaded.
 */
#include <QStringList>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SettingsService.h"

namespace {

// The time has milliseconds but no microseconds, which the tests add through dateMicros when they
// need them.
ConnectionHistoryEntry entryNamed(const QString& node)
{
    ConnectionHistoryEntry e;
    e.date = QDateTime(QDate(2025, 3, 4), QTime(10, 20, 30, 456), Qt::LocalTime);
    e.node = node;
    e.uploadMb = 1.5;
    e.downloadMb = 20;
    e.durationSeconds = 61;
    return e;
}

QStringList nodesOf(const QList<ConnectionHistoryEntry>& list)
{
    QStringList out;
    for (const auto& e : list)
        out << e.node;
    return out;
}

// An entry in stored form that passes the reading rules, for mixing with bad neighbours in one
// array.
QString validObject(const QString& node)
{
    return QStringLiteral(R"({"date":"2025-01-02T03:04:05.006","node":"%1","uploadMb":1,"downloadMb":2.5,"durationSeconds":3})")
        .arg(node);
}

class ConnectionHistoryTest : public ::testing::Test {
protected:
    ConnectionHistoryTest() : prefs(root.file("prefs.json")), settings(&prefs)
    {
        // Counts change signals, so a test can tell an operation that did nothing from one that
        // changed the list.
        QObject::connect(&settings, &SettingsService::changed, [this] { ++notifications; });
    }

    // Writes the preference directly, past the service, so arbitrary text can be loaded. Repeated
    // calls on the same service replace the earlier list.
    void loadStored(const QString& text)
    {
        prefs.setString(SettingsService::kConnectionHistoryKey, text);
        runTask(settings.init());
    }

    // Reads the preference text and not the service's list, to prove what was saved. Items must be
    // objects, since value() throws on any other kind.
    QStringList storedNodes() const
    {
        const auto doc = json::parse(prefs.getString(SettingsService::kConnectionHistoryKey).value_or(""));
        QStringList out;
        if (doc && doc->is_array())
            for (const auto& item : *doc)
                out << QString::fromStdString(item.value("node", std::string()));
        return out;
    }

    // Order matters: the preferences file lies in the temporary root and the service points at the
    // preferences, so they are built in this order and destroyed in reverse.
    TempAppRoot root;
    PreferencesStore prefs;
    SettingsService settings;
    int notifications = 0;
};

}  // namespace

TEST(ConnectionHistoryEntryJson, MinimalEntryWritesOnlyTheFiveFixedKeysInOrder)
{
    ConnectionHistoryEntry e = entryNamed("Tokyo");
    e.accessLog = QList<Json>{};  // an empty access log is not written
    const Json j = e.toJson();
    QStringList keys;
    // Iteration must give the order of insertion, so Json has to be an order-keeping type; sorted
    // keys would put downloadMb second.
    for (auto it = j.begin(); it != j.end(); ++it)
        keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"date", "node", "uploadMb", "downloadMb", "durationSeconds"}));
    EXPECT_EQ(j["date"], "2025-03-04T10:20:30.456");
    EXPECT_TRUE(j["durationSeconds"].is_number_integer());
    EXPECT_TRUE(j["downloadMb"].is_number());
}

TEST(ConnectionHistoryEntryJson, FullEntryRoundTrips)
{
    ConnectionHistoryEntry e = entryNamed("香港 01");
    // Microseconds below the millisecond: 456 ms and 789 give the fraction .456789.
    e.dateMicros = 789;
    e.server = "hk.example.net";
    e.port = 443;
    e.protocol = "vless";
    e.network = "ws";
    e.accessLog = QList<Json>{Json{{"host", "a.test"}, {"bytes", 12}}, Json::object()};
    const Json j = e.toJson();
    EXPECT_EQ(j["date"], "2025-03-04T10:20:30.456789");
    const QString text = json::toText(j);
    EXPECT_TRUE(text.indexOf("\"server\"") < text.indexOf("\"port\"") &&
                text.indexOf("\"network\"") < text.indexOf("\"accessLog\""));
    const auto back = ConnectionHistoryEntry::fromJson(*json::parse(text));
    EXPECT_EQ(back, e);
}

// Numbers are read loosely but only from numbers: -12.9 is cut toward zero to -12, 8443.7 becomes
// 8443, and a numeric node becomes text. A null server counts as absent.
TEST(ConnectionHistoryEntryJson, ReadsLooseValuesAndRefusesNonNumbers)
{
    FakeClock clock(1'700'000'000'000LL);
    const auto e = ConnectionHistoryEntry::fromJson(
        *json::parse(QStringLiteral(R"({"node":5,"uploadMb":2,"durationSeconds":-12.9,"port":8443.7,"server":null})")));
    EXPECT_EQ(e.node, "5");
    EXPECT_EQ(e.uploadMb, 2.0);
    EXPECT_EQ(e.downloadMb, 0.0);
    EXPECT_EQ(e.durationSeconds, -12);
    EXPECT_EQ(e.port, 8443);
    EXPECT_FALSE(e.server.has_value());
    EXPECT_EQ(e.date.toMSecsSinceEpoch(), 1'700'000'000'000LL) << "a missing date is the time of reading";

    // Numeric text and booleans are refused, as is a port too large for an integer. A single
    // access log item that is not an object refuses the whole entry.
    const char* bad[] = {
        R"({"uploadMb":"5"})",
        R"({"downloadMb":true})",
        R"({"durationSeconds":"3"})",
        R"({"port":"443"})",
        R"({"port":1e40})",
        R"({"accessLog":{}})",
        R"({"accessLog":[{"a":1},2]})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ConnectionHistoryEntry::fromJson(*json::parse(QString(text))), FormatError);
    }
}

TEST(ConnectionHistoryEntryJson, DateTextsParseAsIso8601)
{
    // Fixed so that the unreadable dates, which fall back to the time of reading, have an exact
    // value to compare with.
    FakeClock clock(1'700'000'000'000LL);
    struct Case {
        const char* text;
        QDateTime want;
        int micros;
    };
    // Six fraction digits are split: 010203 gives 10 ms in the date and 203 in dateMicros. Text
    // without a zone is local time, while a Z time is converted to local. Month 13 is refused, not
    // rolled over into the next year.
    const Case cases[] = {
        {"2024-05-06T07:08:09.010", QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::LocalTime), 0},
        {"2024-05-06 07:08:09.010", QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::LocalTime), 0},
        {"2024-05-06T07:08:09.010203", QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::LocalTime), 203},
        {"2024-05-06", QDateTime(QDate(2024, 5, 6), QTime(0, 0), Qt::LocalTime), 0},
        {"2024-05-06T07:08:09Z", QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC).toLocalTime(), 0},
        {"not a date", QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL), 0},
        {"2024-13-40T07:08:09", QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = ConnectionHistoryEntry::fromJson(Json{{"date", c.text}});
        EXPECT_EQ(e.date, c.want);
        EXPECT_EQ(e.dateMicros, c.micros);
    }
}

TEST_F(ConnectionHistoryTest, StoredTextsLoadByTheReadingRules)
{
    struct Case {
        QString stored;
        QStringList nodes;
    };
    const Case cases[] = {
        {"{}", {}},
        {"  ", {}},
        {"[]", {}},
        {"[1, " + validObject("a") + "]", {"a"}},
        {"[" + validObject("a") + ", \"x\", null, " + validObject("b") + "]", {"a", "b"}},
        // One bad entry is skipped; the rest of the history stays.
        {"[" + validObject("a") + R"(, {"node":"bad","uploadMb":"5"}, )" + validObject("c") + "]", {"a", "c"}},
        {R"([{"node":"only","accessLog":[1]}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        loadStored(c.stored);
        EXPECT_EQ(nodesOf(settings.connectionHistory()), c.nodes);
    }
}

TEST_F(ConnectionHistoryTest, ABadEntryDoesNotCostTheRestOnTheNextAddition)
{
    // Capturing starts before the load, since the skipped entry is logged there.
    Log::setCapture(true);
    Log::clearCaptured();
    loadStored("[" + validObject("a") + R"(, {"node":"bad","uploadMb":"5"}, )" + validObject("c") + "]");
    EXPECT_EQ(Log::captured().filter("skipped unreadable connection history entry").size(), 1);
    Log::setCapture(false);
    runTask(settings.addConnectionHistory(entryNamed("new")));
    // The addition rewrites the stored text from the loaded list, so the bad entry disappears from
    // the preferences while its neighbours stay in order.
    EXPECT_EQ(storedNodes(), (QStringList{"new", "a", "c"}));
}

TEST_F(ConnectionHistoryTest, UndecodableTextIsKeptAsideBeforeTheNextSaveReplacesIt)
{
    // Cut off in the middle of an object, so the text as a whole does not parse and not even the
    // valid first entry is recovered.
    const QString broken = "[" + validObject("a") + ", {\"node\":";
    loadStored(broken);
    EXPECT_TRUE(settings.connectionHistory().isEmpty());
    // Saved on a worker, before any save asked for after it.
    runTask(settings.addConnectionHistory(entryNamed("new")));
    EXPECT_EQ(storedNodes(), QStringList{"new"});
    // The original text is kept unchanged under a second key, so the save that replaced it loses
    // nothing.
    EXPECT_EQ(prefs.getString(SettingsService::kUnreadableHistoryKey), broken);
}

TEST_F(ConnectionHistoryTest, AdditionsAreNewestFirstAndCappedAtEighty)
{
    runTask(settings.init());
    for (int i = 1; i <= 81; ++i)
        runTask(settings.addConnectionHistory(entryNamed(QString::number(i))));
    const auto list = settings.connectionHistory();
    ASSERT_EQ(list.size(), 80);
    EXPECT_EQ(list.first().node, "81");
    EXPECT_EQ(list.last().node, "2") << "the 81st addition drops the oldest";
    EXPECT_EQ(notifications, 81);

    // A second service on the same preferences shows that the cap and the order were saved and not
    // just held in memory.
    SettingsService reloaded(&prefs);
    runTask(reloaded.init());
    EXPECT_EQ(nodesOf(reloaded.connectionHistory()), nodesOf(list));
}

TEST_F(ConnectionHistoryTest, RemoveOutOfRangeDoesNothingAndClearRemovesTheKey)
{
    runTask(settings.init());
    runTask(settings.addConnectionHistory(entryNamed("a")));
    runTask(settings.addConnectionHistory(entryNamed("b")));
    const QString before = *prefs.getString(SettingsService::kConnectionHistoryKey);
    // Drops the two signals from the additions, so the counts below belong to the removals and the
    // clear.
    notifications = 0;
    runTask(settings.removeHistoryEntry(-1));
    // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end.
    runTask(settings.removeHistoryEntry(2));
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(prefs.getString(SettingsService::kConnectionHistoryKey), before);

    // Index 0 is the newest entry, "b", so "a" remains.
    runTask(settings.removeHistoryEntry(0));
    EXPECT_EQ(nodesOf(settings.connectionHistory()), QStringList{"a"});
    EXPECT_EQ(storedNodes(), QStringList{"a"});
    EXPECT_EQ(notifications, 1);

    runTask(settings.clearConnectionHistory());
    EXPECT_TRUE(settings.connectionHistory().isEmpty());
    // Clearing removes the key itself and does not store an empty array.
    EXPECT_FALSE(prefs.contains(SettingsService::kConnectionHistoryKey));
    EXPECT_EQ(notifications, 2);
}
