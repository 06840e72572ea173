#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <QCoroTimer>

#include "common/TestSupport.h"
#include "foundation/AtomicFile.h"
#include "foundation/PreferencesStore.h"
#include "foundation/Worker.h"

TEST(PreferencesStore, ValuesSurviveAReopenWithTheirTypes)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    {
        PreferencesStore store(path);
        ASSERT_TRUE(store.setString("a", "text"));
        ASSERT_TRUE(store.setInt("b", 443));
        ASSERT_TRUE(store.setDouble("c", 443.0));
        ASSERT_TRUE(store.setBool("d", true));
        ASSERT_TRUE(store.setStringList("e", {"x", "y"}));
    }
    PreferencesStore store(path);
    EXPECT_EQ(store.getString("a"), QString("text"));
    EXPECT_EQ(store.getInt("b"), 443);
    EXPECT_FALSE(store.getInt("c").has_value()) << "a real stays a real";
    EXPECT_EQ(store.getDouble("c"), 443.0);
    EXPECT_EQ(store.getDouble("b"), 443.0);
    EXPECT_EQ(store.getBool("d"), true);
    EXPECT_EQ(store.getStringList("e"), (QStringList{"x", "y"}));
    EXPECT_FALSE(store.getString("b").has_value());
    EXPECT_EQ(store.keys(), (QStringList{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(store.remove("a"));
    EXPECT_FALSE(store.contains("a"));
}

TEST(PreferencesStore, CorruptFileIsKeptAsideAndTheStoreStartsEmpty)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"a\": 1,");
    }
    PreferencesStore store(path);
    EXPECT_TRUE(store.keys().isEmpty());
    ASSERT_TRUE(store.setInt("b", 2));
    const QStringList aside = QDir(root.path()).entryList({"prefs.json.corrupt.*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(root.file(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"a\": 1,"));
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile)
{
    TempAppRoot root;
    const QString path = root.file("sub/target.bin");
    ASSERT_TRUE(AtomicFile::write(path, "one"));
    ASSERT_TRUE(AtomicFile::write(path, "two"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("two"));
    EXPECT_EQ(QDir(root.file("sub")).entryList(QDir::Files), QStringList{"target.bin"});
    EXPECT_TRUE(AtomicFile::tempNameFor(path).startsWith(path + ".tmp."));
}

TEST(Worker, RunsOffTheCallingThreadAndHandsTheResultBack)
{
    QThread* caller = QThread::currentThread();
    auto task = [caller]() -> QCoro::Task<bool> {
        QThread* ran = co_await runInWorker([] { return QThread::currentThread(); });
        co_return ran != caller && QThread::currentThread() == caller;
    };
    EXPECT_TRUE(runTask(task()));
}

TEST(TestSupport, RunTaskRethrowsWhatTheCoroutineThrew)
{
    auto throwing = []() -> QCoro::Task<int> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        throw std::runtime_error("inside");
    };
    EXPECT_THROW(runTask(throwing()), std::runtime_error);
    auto value = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_EQ(runTask(value()), 7);
}
