/*
 * Checks that preferences are not lost or exposed when files are corrupt, unreadable, half written
 * or refused by the disk, and that slow work stays off the interface thread. PreferencesStore
 * saves through AtomicFile, which writes a stamped temporary file beside the target and then moves
 * it into place. Many tests swap that last step for one that fails or blocks, through a hook
 * shared by the whole process, so each must clear it again. The Worker tests cover the pool on
 * which such saves are meant to run.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <QCoroTimer>

#include "common/TestSupport.h"
#include "foundation/AtomicFile.h"
#include "foundation/Clock.h"
#include "foundation/PreferenceWrites.h"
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
        // A whole number stored as a real must not come back as an integer, so getInt finds
        // nothing here. The other direction is allowed: getDouble also reads the integer 443 as
        // 443.0.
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
    // Looked for after a save, which shows that writing the new prefs.json leaves the damaged copy
    // untouched.
    const QStringList aside = QDir(root.path()).entryList({"prefs.json.corrupt.*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(root.file(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"a\": 1,"));
}

#ifdef Q_OS_LINUX
namespace {

// Gives empty bytes when the file cannot be opened, so a comparison with non-empty expected
// content fails rather than passes.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Uses lstat, so a link reports itself and not its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits; 0 means the path could not be examined.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The mode is set with chmod after writing because the mode at creation is narrowed by the
// process's umask. The ASSERT macros return from this helper only, not from the test that called
// it.
void writePlain(const QString& path, const QByteArray& bytes, mode_t mode)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

}  // namespace

TEST(PreferencesStore, AnUnreadableFileSurvivesStartUpByteForByteAndIsKeptAside)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    const QByteArray stored = R"({"settings_theme": "light", "secure_install_salt_v2": "c2FsdA==", "settings_route_mode": "global"})";
    // Mode 0200 lets the owner write but not read. A store that took "cannot read" for "no file
    // yet" could replace the stored salt with a new one.
    writePlain(path, stored, 0200);
    QString aside;
    {
        OrdinaryPermissions ordinary;
        // Root reads files whatever their mode, so the test first makes sure that ordinary
        // permission checks apply to it.
        ASSERT_TRUE(ordinary.inForce());
        ASSERT_FALSE(QFile(path).open(QIODevice::ReadOnly)) << "the fixture must not be readable";
        // What the start-up does: load, then the encrypted store's first save (a new salt).
        PreferencesStore store(path);
        EXPECT_TRUE(store.keys().isEmpty());
        EXPECT_EQ(store.loadProblem(), PreferencesStore::LoadProblem::unreadableSetAside);
        aside = store.setAsidePath();
        EXPECT_TRUE(aside.startsWith(path + ".unreadable."));
        EXPECT_TRUE(store.setString("secure_install_salt_v2", "bmV3"));
        // A second load finds the file saved just above, which is readable, so nothing is set
        // aside again.
        PreferencesStore again(path);
        EXPECT_EQ(again.loadProblem(), PreferencesStore::LoadProblem::none) << "the new file is the store's own";
    }
    ASSERT_FALSE(aside.isEmpty());
    EXPECT_EQ(bytesOf(aside), stored);
    EXPECT_EQ(PreferencesStore(path).getString("secure_install_salt_v2"), QString("bmV3"));
}

TEST(PreferencesStore, AnUnreadableFileThatCannotBeMovedIsNeverWrittenOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs another owner for the file and its folder";
    TempAppRoot root;
    // A shared folder whose files only their owners may move (the sticky bit), holding another user's file.
    const QString folder = root.file("shared");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/prefs.json";
    const QByteArray stored = R"({"settings_theme": "light"})";
    writePlain(path, stored, 0600);
    // File and folder get two different owners, neither of them this process. In a sticky folder a
    // file can be renamed only by its own owner, the folder's owner or a privileged process, so
    // setting it aside must fail. Changing owners is why the test needs root.
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 54321, 54321), 0);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 54322, 54322), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    {
        OrdinaryPermissions ordinary;
        ASSERT_TRUE(ordinary.inForce());
        PreferencesStore store(path);
        EXPECT_EQ(store.loadProblem(), PreferencesStore::LoadProblem::unreadableInPlace);
        EXPECT_TRUE(store.setAsidePath().isEmpty());
        // With the old file neither readable nor movable, the store refuses changes and does not
        // keep the refused value in memory either.
        EXPECT_FALSE(store.setString("secure_install_salt_v2", "bmV3"));
        EXPECT_FALSE(store.clear());
        EXPECT_FALSE(store.contains("secure_install_salt_v2"));
    }
    EXPECT_EQ(bytesOf(path), stored);
    // Hidden files are listed too, so a temporary or set-aside file left by the refused saves
    // would show up.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"prefs.json"});
}

TEST(AtomicFile, WritesOwnerOnlyFilesInOwnerOnlyFoldersWhateverTheFileMask)
{
    TempAppRoot root;
    // With mask 022, default creation would give folders 0755 and files 0644, so the 0700 and 0600
    // expected below can only come from AtomicFile. The mask belongs to the whole process and is
    // put back before the assertions, since a failed ASSERT leaves the test at once.
    const mode_t previousMask = ::umask(022);
    const QString target = root.file("made/here/target.json");
    const bool written = AtomicFile::write(target, "one");
    writePlain(root.file("older.json"), "old", 0644);
    // The target is replaced by a new file and not rewritten in place, so its 0644 does not carry
    // over.
    const bool replaced = AtomicFile::write(root.file("older.json"), "new");
    ::umask(previousMask);
    ASSERT_TRUE(written);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(modeOf(root.file("made")), mode_t(0700));
    EXPECT_EQ(modeOf(root.file("made/here")), mode_t(0700));
    EXPECT_EQ(modeOf(target), mode_t(0600));
    EXPECT_EQ(modeOf(root.file("older.json")), mode_t(0600)) << "a replaced file does not keep the old mode";
    EXPECT_EQ(bytesOf(root.file("older.json")), QByteArray("new"));

    // A store made in a fresh home, as at first start.
    ::umask(022);
    PreferencesStore store(root.file("fresh/support/preferences.json"));
    const bool saved = store.setString("secure_install_salt_v2", "c2FsdA==");
    ::umask(previousMask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(modeOf(root.file("fresh/support")), mode_t(0700));
    EXPECT_EQ(modeOf(root.file("fresh/support/preferences.json")), mode_t(0600));
}

TEST(AtomicFile, TighteningTakesOthersOffAnEarlierReleasesTreeAndFollowsNoLink)
{
    TempAppRoot root;
    const QString home = root.file("support");
    ASSERT_TRUE(QDir().mkpath(home + "/crash"));
    ::chmod(QFile::encodeName(home).constData(), 0755);
    ::chmod(QFile::encodeName(home + "/crash").constData(), 0775);
    writePlain(home + "/preferences.json", "{}", 0644);
    writePlain(home + "/secure_cached_subscription_url.sealed", "ENCv3:", 0664);
    writePlain(home + "/crash/crash_1.json", "{}", 0644);
    writePlain(home + "/tool", "#!", 0755);
    writePlain(root.file("outside.txt"), "x", 0644);
    // A plain chmod on a link changes the file it points to, so this link would let the tightening
    // reach outside the tree.
    ASSERT_TRUE(QFile::link(root.file("outside.txt"), home + "/link"));

    AtomicFile::tightenTree(home);

    // Group and other bits go while the owner's bits stay: 0775 becomes 0700, 0664 becomes 0600,
    // and the tool keeps its execute bit, 0755 to 0700.
    const std::pair<const char*, mode_t> expected[] = {
        {"", 0700}, {"/crash", 0700}, {"/preferences.json", 0600},
        {"/secure_cached_subscription_url.sealed", 0600}, {"/crash/crash_1.json", 0600}, {"/tool", 0700},
    };
    for (const auto& [name, mode] : expected)
        EXPECT_EQ(modeOf(home + name), mode) << name;
    EXPECT_EQ(modeOf(root.file("outside.txt")), mode_t(0644)) << "a link is not followed out of the tree";
}
#endif

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile)
{
    TempAppRoot root;
    const QString path = root.file("sub/target.bin");
    // The first write also has to create the missing folder "sub"; the second replaces an existing
    // target.
    ASSERT_TRUE(AtomicFile::write(path, "one"));
    ASSERT_TRUE(AtomicFile::write(path, "two"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("two"));
    EXPECT_EQ(QDir(root.file("sub")).entryList(QDir::Files), QStringList{"target.bin"});
    EXPECT_TRUE(AtomicFile::tempNameFor(path).startsWith(path + ".tmp."));
}

namespace {
// Fails the replacing step of every write for the life of the object.
class FailingReplace {
public:
    FailingReplace()
    {
        // The hook captures this, so the object must not outlive its scope's use of AtomicFile,
        // and the destructor takes the hook out again. Returning false stands for a move the
        // system refused.
        AtomicFile::setReplaceStepForTest([this](const QString& from, const QString&) {
            seenTemp = QFile::exists(from);
            return false;
        });
    }
    ~FailingReplace() { AtomicFile::setReplaceStepForTest({}); }
    // Set when the temporary file existed at the replacing step, which shows that the failure came
    // after the new content was written and not before.
    bool seenTemp = false;
};

QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

TEST(AtomicFile, AFailedReplaceKeepsTheOldFileWhole)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    {
        PreferencesStore store(path);
        ASSERT_TRUE(store.setString("token", "kept"));
    }
    const QByteArray before = contentOf(path);
    {
        FailingReplace failing;
        // Opened while replacing already fails: loading an existing file needs no move, so only
        // the saves are affected.
        PreferencesStore store(path);
        QString why;
        EXPECT_FALSE(AtomicFile::write(path, "{}", &why));
        EXPECT_TRUE(why.startsWith("cannot move " + path + ".tmp.")) << why.toStdString();
        EXPECT_FALSE(store.setString("token", "new"));
        EXPECT_TRUE(failing.seenTemp);
    }
    EXPECT_EQ(contentOf(path), before);
    // The failed writes must also clean up their temporary files.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files), QStringList{"prefs.json"});
    EXPECT_EQ(PreferencesStore(path).getString("token"), QString("kept"));
}

TEST(PreferencesStore, AMissingFileIsRecoveredFromTheNewestWholeLeftover)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    // Leaves a temporary file whose name ends in the given stamp in hexadecimal, the form
    // AtomicFile uses; a larger stamp means a newer file.
    const auto leave = [&](quint64 stamp, const QByteArray& bytes) {
        QFile f(path + ".tmp." + QString::number(stamp, 16));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    leave(0x100, R"({"secure_install_salt_v2": "old"})");
    leave(0x200, R"({"secure_install_salt_v2": "salt", "theme": "dark"})");
    leave(0x300, R"({"secure_install_salt_v2": "sa)");  // cut off mid-write
    // Valid JSON, but an array and not an object of settings. Going from the newest, 0x400 and
    // 0x300 are both rejected, so 0x200 is taken; 0x100 is whole but older.
    leave(0x400, R"(["not", "a", "document"])");
    {
        PreferencesStore store(path);
        EXPECT_EQ(store.getString("secure_install_salt_v2"), QString("salt"));
        EXPECT_EQ(store.getString("theme"), QString("dark"));
    }
    // Moved into place, so the next start reads it as the main file.
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + ".tmp.200"));
    EXPECT_EQ(PreferencesStore(path).getString("theme"), QString("dark"));

    // With the main file present a leftover is never taken.
    leave(0x500, R"({"theme": "light"})");
    EXPECT_EQ(PreferencesStore(path).getString("theme"), QString("dark"));
}

TEST(PreferencesStore, AFailedSaveLeavesEveryValueAsItWasInMemoryAndOnDisk)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    // Each case is one kind of change with its own way back: a key to take out again, a value or
    // type to restore, a key to put back, or a whole document to bring back.
    const struct {
        const char* name;
        std::function<bool(PreferencesStore&)> change;
    } cases[] = {
        {"a new key", [](PreferencesStore& s) { return s.setString("fresh", "x"); }},
        {"an existing key", [](PreferencesStore& s) { return s.setString("theme", "light"); }},
        {"another type", [](PreferencesStore& s) { return s.setInt("theme", 3); }},
        {"a removal", [](PreferencesStore& s) { return s.remove("theme"); }},
        {"clearing", [](PreferencesStore& s) { return s.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from no file, so the result of the change that went through at the end
        // of the previous case is not loaded.
        QFile::remove(path);
        PreferencesStore store(path);
        ASSERT_TRUE(store.setString("theme", "dark"));
        ASSERT_TRUE(store.setBool("kill_switch", true));
        const QByteArray onDisk = contentOf(path);
        {
            FailingReplace full;
            EXPECT_FALSE(c.change(store));
        }
        EXPECT_EQ(store.getString("theme"), QString("dark"));
        EXPECT_EQ(store.getBool("kill_switch"), true);
        EXPECT_FALSE(store.contains("fresh"));
        // Keys come in the order they were first set, not sorted. Undoing the removal must
        // therefore put "theme" back in front; adding it again at the end would give kill_switch
        // first.
        EXPECT_EQ(store.keys(), (QStringList{"theme", "kill_switch"}));
        EXPECT_EQ(contentOf(path), onDisk);
        // What the store shows is what a restart reads.
        EXPECT_EQ(PreferencesStore(path).getString("theme"), QString("dark"));
        // Once the disk takes writes again, the same change goes through.
        EXPECT_TRUE(c.change(store));
    }
}

TEST(PreferencesStore, AValueSetAgainUnchangedNeedsNoWriteButTheSameNumberAsAnotherTypeDoes)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    // The flag tells whether the change has to reach the disk. It is tested through failure: with
    // replacing blocked, a change that needs a write returns false and one that needs none returns
    // true.
    const struct {
        const char* name;
        std::function<bool(PreferencesStore&)> change;
        bool written;
    } cases[] = {
        {"the same text", [](PreferencesStore& s) { return s.setString("theme", "dark"); }, false},
        {"the same integer", [](PreferencesStore& s) { return s.setInt("port", 443); }, false},
        {"the same list", [](PreferencesStore& s) { return s.setStringList("tags", {"a", "b"}); }, false},
        {"another text", [](PreferencesStore& s) { return s.setString("theme", "light"); }, true},
        {"the integer as a real", [](PreferencesStore& s) { return s.setDouble("port", 443.0); }, true},
        {"the list in another order", [](PreferencesStore& s) { return s.setStringList("tags", {"b", "a"}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        PreferencesStore store(path);
        ASSERT_TRUE(store.setString("theme", "dark"));
        ASSERT_TRUE(store.setInt("port", 443));
        ASSERT_TRUE(store.setStringList("tags", {"a", "b"}));
        const QByteArray onDisk = contentOf(path);
        {
            // A change that has to reach the disk fails here; one that needs no write does not.
            FailingReplace full;
            EXPECT_EQ(c.change(store), !c.written);
        }
        EXPECT_EQ(contentOf(path), onDisk);
        // After a refused change the old integer is still in memory; after an unneeded one nothing
        // had moved at all.
        EXPECT_EQ(store.getInt("port"), 443);
        EXPECT_EQ(store.getString("theme"), QString("dark"));
        EXPECT_TRUE(c.change(store));
        const PreferencesStore reopened(path);
        // Only the change to a real takes the integer away, since getInt does not read reals. The
        // name is compared as std::string because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(reopened.getInt("port").has_value(), c.name != std::string("the integer as a real"));
    }
}

TEST(PreferencesStore, ASaveOnItsWayToDiskHoldsNoReaderAndTheChangeAfterItLosesNeither)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    PreferencesStore store(path);
    ASSERT_TRUE(store.setString("kept", "old"));
    // The first save is held at its replacing step (as a synced write on a busy disk holds its thread).
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Counts the replacing steps so that only the first save is held; the second finds the counter
    // at 1 and goes straight on to the rename.
    std::atomic<int> replaces{0};
    AtomicFile::setReplaceStepForTest([&](const QString& from, const QString& to) {
        if (replaces++ == 0) {
            entered.set_value();
            released.wait();
        }
        // The hook takes the place of the real step, so it has to do the rename itself for the
        // saves to succeed.
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    });
    auto first = std::async(std::launch::async, [&] { return store.setString("kept", "new"); });
    // From here on the first save has written its temporary file but not yet replaced the target,
    // which is the moment the reader has to be tried.
    entered.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return std::make_pair(store.getString("kept"), store.keys()); });
    // The wait has a limit, so a reader stuck behind the save shows up as a failure and not as a
    // test that never ends.
    const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Begun while the first save is held. If it were built from the content on disk at that time,
    // its write would bring back "old" for "kept"; the reopened store below would show that.
    auto second = std::async(std::launch::async, [&] { return store.setString("other", "x"); });
    // Released before anything is asserted: futures from std::async wait in their destructors, so
    // leaving the test early with the save still held would hang.
    release.set_value();
    const bool firstSaved = first.get(), secondSaved = second.get();
    // Both saves have finished by now, so the hook can go; it refers to local variables and must
    // not outlive them.
    AtomicFile::setReplaceStepForTest({});
    ASSERT_TRUE(answered) << "a read waited for the save under way";
    // What is read meanwhile is what is on disk.
    const auto [value, keys] = read.get();
    EXPECT_EQ(value, QString("old"));
    EXPECT_EQ(keys, QStringList{"kept"});
    EXPECT_TRUE(firstSaved);
    EXPECT_TRUE(secondSaved);
    EXPECT_EQ(store.getString("kept"), QString("new"));
    PreferencesStore reopened(path);
    EXPECT_EQ(reopened.getString("kept"), QString("new"));
    EXPECT_EQ(reopened.getString("other"), QString("x"));
}

TEST(PreferencesStore, LeftoversOfAKilledSaveAreRemovedAtStartButARecentOneIsLeft)
{
    TempAppRoot root;
    const QString path = root.file("prefs.json");
    ASSERT_TRUE(PreferencesStore(path).setString("theme", "dark"));
    const QString old1 = path + ".tmp.100";
    // The stamp in the name is a time in microseconds, so taking off 120'000'000 makes this
    // leftover two minutes old. The name from tempNameFor carries the present time and must be
    // spared.
    const QString old2 = path + ".tmp." + QString::number(quint64(Clock::nowUs()) - 120'000'000, 16);
    const QString recent = AtomicFile::tempNameFor(path);  // may be a save another process is running now
    // Belongs to another target in the same folder, so its old stamp gives this store no right to
    // remove it.
    const QString foreign = root.file("other.json.tmp.100");
    for (const QString& name : {old1, old2, recent, foreign}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"theme": "light"})");
    }
    PreferencesStore store(path);
    EXPECT_EQ(store.getString("theme"), QString("dark"));
    EXPECT_FALSE(QFile::exists(old1));
    EXPECT_FALSE(QFile::exists(old2));
    EXPECT_TRUE(QFile::exists(recent));
    EXPECT_TRUE(QFile::exists(foreign));

    // Without the main file the newest whole leftover is taken, and the older ones go.
    QFile::remove(path);
    QFile::remove(recent);
    for (const QString& name : {old1, old2}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // old2 has the larger stamp and so wins. Both names are gone afterwards for different
        // reasons: old2 was moved into place as the main file, old1 was removed as outdated.
        f.write(name == old2 ? R"({"theme": "newest"})" : R"({"theme": "older"})");
    }
    EXPECT_EQ(PreferencesStore(path).getString("theme"), QString("newest"));
    EXPECT_FALSE(QFile::exists(old1));
    EXPECT_FALSE(QFile::exists(old2));
}

// Stamps are compared as numbers: 0x1000 is 4096 and 0xff is 255, so "1000" comes first although
// "ff" sorts higher as text. "zz" is not hexadecimal, "b.json" is another target and "a.json" is
// the file itself.
TEST(AtomicFile, ListsLeftoversNewestFirstAndOnlyItsOwn)
{
    TempAppRoot root;
    const QString path = root.file("a.json");
    for (const QString& name : {"a.json.tmp.ff", "a.json.tmp.1000", "a.json.tmp.zz", "b.json.tmp.2000", "a.json"}) {
        QFile f(root.file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(AtomicFile::leftoverTemps(path), (QStringList{root.file("a.json.tmp.1000"), root.file("a.json.tmp.ff")}));
}

TEST(Worker, RunsOffTheCallingThreadAndHandsTheResultBack)
{
    QThread* caller = QThread::currentThread();
    auto task = [caller]() -> QCoro::Task<bool> {
        // The job reports the thread it ran on. After the co_await the coroutine must be back on
        // its caller, or code that touches interface objects there would run on the wrong thread.
        QThread* ran = co_await runInWorker([] { return QThread::currentThread(); });
        co_return ran != caller && QThread::currentThread() == caller;
    };
    EXPECT_TRUE(runTask(task()));
}

TEST(TestSupport, RunTaskRethrowsWhatTheCoroutineThrew)
{
    auto throwing = []() -> QCoro::Task<int> {
        // The sleep suspends the coroutine, so the exception arises after it is resumed and not
        // inside the first call. The second coroutine covers the other path, finishing without
        // ever suspending.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        throw std::runtime_error("inside");
    };
    EXPECT_THROW(runTask(throwing()), std::runtime_error);
    auto value = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_EQ(runTask(value()), 7);
}

TEST(Worker, AJobLeavesQtsGlobalPoolFreeForThePaintingThatWaitsOnIt)
{
    // Qt's painting splits a large image scale across the global pool and waits for it on the interface
    // thread; with one core that pool has one thread. A job of ours running meanwhile must not hold it.
    QThreadPool* global = QThreadPool::globalInstance();
    const int threads = global->maxThreadCount();
    global->setMaxThreadCount(1);
    // Shared ownership, because the piece given to the global pool may run after this coroutine
    // has given up and ended.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto task = [released]() -> QCoro::Task<bool> {
        // Waits for a piece of work given to the global pool after it started.
        auto waiting = runInWorker([released] {
            // Waits at most 500 times 10 ms, about five seconds, so a blocked pool gives false and
            // not a hang.
            for (int i = 0; i < 500 && !released->load(); ++i)
                QThread::msleep(10);
            return released->load() && !QThreadPool::globalInstance()->contains(QThread::currentThread())
                && workerPool().contains(QThread::currentThread());
        });
        // Gives the job time to start first. Had it taken the global pool's single thread, the
        // piece queued next could not run, and the flag would stay false until the job gave up.
        QThread::msleep(20);
        QtConcurrent::run(QThreadPool::globalInstance(), [released] { released->store(true); });
        co_return co_await std::move(waiting);
    };
    const bool ran = runTask(task());
    // The thread limit belongs to the whole process, so the old value is restored for the tests
    // that follow.
    global->setMaxThreadCount(threads);
    EXPECT_TRUE(ran);
}

TEST(Worker, AResultComesBackUnsharedAndAReleasedValueIsFreedOnAWorker)
{
    auto task = []() -> QCoro::Task<bool> {
        QList<int> list = co_await runInWorker([] { return QList<int>{1, 2, 3}; });
        // Not shared with the future that carried it: the first write here copies nothing.
        co_return list.isDetached();
    };
    EXPECT_TRUE(runTask(task()));

    // Records the thread on which the value finally dies. Moving disarms the source, so the empty
    // shells left behind by moves do not record their own destruction, which may happen on the
    // calling thread.
    struct Witness {
        std::shared_ptr<std::atomic<QThread*>> freedOn = std::make_shared<std::atomic<QThread*>>(nullptr);
        bool armed = true;
        Witness() = default;
        Witness(Witness&& other) noexcept : freedOn(other.freedOn) { other.armed = false; }
        ~Witness()
        {
            if (armed)
                freedOn->store(QThread::currentThread());
        }
    };
    Witness w;
    const auto freedOn = w.freedOn;
    releaseInWorker(std::move(w));
    // releaseInWorker does not promise that the value is gone when it returns, so the test waits
    // for the record to appear.
    ASSERT_TRUE(waitUntil([&] { return freedOn->load() != nullptr; }));
    EXPECT_NE(freedOn->load(), QThread::currentThread());
}

#ifdef Q_OS_LINUX
TEST(Worker, BackgroundThreadsGiveWayToTheInterfaceThread)
{
    errno = 0;
    // On Linux the nice value belongs to each thread, so the thread id is passed and not the
    // process id. A higher value means less claim to the processor, hence the "greater than"
    // below.
    const int caller = getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
    auto task = []() -> QCoro::Task<int> {
        co_return co_await runInWorker([] { return getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))); });
    };
    EXPECT_GT(runTask(task()), caller);
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))), caller) << "the caller keeps its own";
}
#endif

// The interface thread never waits for the disk: once the client names it, a synced write from it stops a
// development build at the write (so every GUI test finds the next one), and the same save made on the
// saving worker goes through.
TEST(AtomicFileThreadTest, ASyncedWriteFromTheNamedInterfaceThreadStopsADevelopmentBuild)
{
    if (!AtomicFile::refusesSyncedWrites())
        GTEST_SKIP() << "a product build does not check";
    TempAppRoot root;
    const QString target = root.file("guarded.json");
    // The refusal is set inside the statement and so only in the child process; the parent has to
    // set it again for the second half.
    EXPECT_DEATH(
        {
            AtomicFile::refuseSyncedWritesOn(QThread::currentThread());
            AtomicFile::write(target, "{}");
        },
        "synced write of .*guarded.json on the interface thread");
    AtomicFile::refuseSyncedWritesOn(QThread::currentThread());
    PreferencesStore prefs(target);
    // The same target is saved with the refusal still in force on this thread, and it succeeds
    // because the write itself happens on a worker.
    EXPECT_TRUE(runTask(changePreferenceInWorker(prefs, "k", Json(1))));
    // The refusal is a setting of the whole process; left on, it would stop later tests that save
    // from this thread.
    AtomicFile::refuseSyncedWritesOn(nullptr);
    EXPECT_EQ(PreferencesStore(target).getInt("k"), 1);
}
