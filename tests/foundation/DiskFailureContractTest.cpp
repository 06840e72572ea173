// The tests' stand-in for a disk that cannot take a save (a replacing step that refuses) held to real ones: a
// full file system and a read-only one, each a small file system of its own. Whatever step fails, the save
// must end the same way for its caller: refused with a reason, the old file as it was, nothing left beside it.
#include <gtest/gtest.h>

#include <future>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "foundation/AtomicFile.h"

namespace {

enum class Failure { refusedReplace, fullFileSystem, readOnlyFileSystem };

// A small file system mounted on a folder of its own for the life of the object.
class SmallFileSystem {
public:
    SmallFileSystem()
    {
#ifdef Q_OS_LINUX
        m_path = m_dir.path() + "/mnt";
        m_mounted = ::geteuid() == 0 && QDir().mkpath(m_path)
                    && ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, "size=256k,mode=0700") == 0;
#endif
    }
    ~SmallFileSystem()
    {
#ifdef Q_OS_LINUX
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
#endif
    }
    bool mounted() const { return m_mounted; }
    QString path() const { return m_path; }

    // Takes every free byte of it.
    void fill()
    {
        QFile f(m_path + "/filler");
        if (!f.open(QIODevice::WriteOnly))
            return;
        const QByteArray page(4096, 'f');
        while (f.write(page) == page.size() && f.flush()) {
        }
        while (f.write("f", 1) == 1 && f.flush()) {
        }
    }
    bool makeReadOnly()
    {
#ifdef Q_OS_LINUX
        return ::mount(nullptr, QFile::encodeName(m_path).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
#else
        return false;
#endif
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_mounted = false;
};

// Saves are made off the interface thread, as the client makes them.
bool saveOnAWorker(const QString& target, const QByteArray& bytes, QString* why)
{
    return std::async(std::launch::async, [&] { return AtomicFile::write(target, bytes, why); }).get();
}

struct SaveEnd {
    bool saved = true;
    bool toldWhy = false;
    QByteArray target;      // what the file holds afterwards
    QStringList leftBeside;  // what else is in its folder, the filler aside

    bool operator==(const SaveEnd&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SaveEnd& e)
{
    return out << "saved " << e.saved << ", told why " << e.toldWhy << ", holds \"" << e.target.toStdString()
               << "\", beside it: " << e.leftBeside.join(", ").toStdString();
}

SaveEnd saveOver(const QString& folder, Failure failure, SmallFileSystem& fs)
{
    const QString target = folder + "/preferences.json";
    if (!saveOnAWorker(target, "old contents", nullptr))
        ADD_FAILURE() << "the first save failed";
    switch (failure) {
    case Failure::refusedReplace:
        AtomicFile::setReplaceStepForTest([](const QString&, const QString&) { return false; });
        break;
    case Failure::fullFileSystem:
        fs.fill();
        break;
    case Failure::readOnlyFileSystem:
        if (!fs.makeReadOnly())
            ADD_FAILURE() << "the file system could not be made read-only";
        break;
    }
    QString why;
    SaveEnd end;
    end.saved = saveOnAWorker(target, QByteArray("new contents ").repeated(64), &why);
    AtomicFile::setReplaceStepForTest({});
    end.toldWhy = !why.isEmpty();
    QFile f(target);
    if (f.open(QIODevice::ReadOnly))
        end.target = f.readAll();
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        if (name != "preferences.json" && name != "filler")
            end.leftBeside << name;
    return end;
}

}  // namespace

TEST(DiskFailureContract, TheRefusedReplaceEndsASaveAsAFullOrReadOnlyDiskDoes)
{
    {
        SmallFileSystem probe;
        if (!probe.mounted())
            GTEST_SKIP() << "needs small file systems of its own (root and tmpfs)";
    }
    const SaveEnd expected{false, true, "old contents", {}};
    const struct {
        const char* name;
        Failure failure;
    } cases[] = {
        {"the replacing step refused", Failure::refusedReplace},
        {"a full file system", Failure::fullFileSystem},
        {"a read-only file system", Failure::readOnlyFileSystem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallFileSystem fs;
        ASSERT_TRUE(fs.mounted());
        EXPECT_EQ(saveOver(fs.path(), c.failure, fs), expected);
    }
}
