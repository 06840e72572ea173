// The automation socket is part of development builds only; so are its tests.
#ifdef VABRIX_DEVELOPMENT_BUILD

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QUuid>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "app/AutomationServer.h"
#include "common/TestSupport.h"

namespace {

// Twelve hex digits of a fresh UUID keep runs apart, and the 35 characters in total stay well
// below the 65 refused further down.
QString uniqueName() { return "vabrix-automation-test-" + QUuid::createUuid().toString(QUuid::Id128).left(12); }

// Where the local server puts a plain name.
QString placeOf(const QString& name) { return QDir::cleanPath(QDir::tempPath()) + "/" + name; }

// A file that cannot be opened reads as "<missing>", so a deleted file fails the comparisons
// differently from an emptied one.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(AutomationServer, RefusesANameThatIsAPathAndLeavesTheFileItNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString victim = dir.filePath("notes.txt");
    {
        // The block's end closes the file, so its text is on disk before a server is tried.
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    // A plain name whose place in the temporary folder already holds a file that is not a socket.
    const QString taken = uniqueName();
    {
        QFile file(placeOf(taken));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me too");
    }
    // Joined to the temporary folder, this path leads to the victim itself, so clearing the place
    // without checking the name would delete notes.txt.
    const QString relative = QDir(QDir::tempPath()).relativeFilePath(victim);
    const QString names[] = {victim, relative, "../" + QFileInfo(victim).fileName(), "sub/name", "a\\b", "..", ".", "",
                             "name with blanks", QString(65, 'a')};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(AutomationServer::isBareName(name));
        // A fresh server for each name, so no refusal can come from an earlier attempt.
        AutomationServer server(nullptr);
        EXPECT_FALSE(server.listen(name));
        EXPECT_EQ(contentOf(victim), "keep me");
    }
    AutomationServer server(nullptr);
    // The name itself passes, so the refusal that follows must come from what occupies its place.
    EXPECT_TRUE(AutomationServer::isBareName(taken));
    EXPECT_FALSE(server.listen(taken)) << "only a socket is a leftover to clear";
    EXPECT_EQ(contentOf(placeOf(taken)), "keep me too");
    QFile::remove(placeOf(taken));
}

TEST(AutomationServer, ListensOnABareNameAndClearsASocketLeftByAnEarlierRun)
{
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "named pipes leave nothing behind";
#else
    const QString name = uniqueName();
    const QByteArray place = QFile::encodeName(placeOf(name));
    // A socket bound and never removed, as a run that was killed leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the closing zero, which the zeroed struct already holds and
    // the copy below does not bring.
    ASSERT_LT(size_t(place.size()), sizeof(address.sun_path));
    memcpy(address.sun_path, place.constData(), size_t(place.size()));
    // Binding creates the socket's file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    struct stat info {};
    // Proves the leftover is there; without it, a successful listen would say nothing about
    // clearing.
    ASSERT_EQ(::lstat(place.constData(), &info), 0);
    ASSERT_TRUE(S_ISSOCK(info.st_mode));

    AutomationServer server(nullptr);
    ASSERT_TRUE(server.listen(name));
    QLocalSocket client;
    client.connectToServer(name);
    ASSERT_TRUE(waitUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    client.write("{\"cmd\":\"count\",\"object\":\"nothing\"}\n");
    ASSERT_TRUE(waitUntil([&] { return client.canReadLine(); }));
    // No object matched is still a successful answer with a count of 0, not an error.
    EXPECT_EQ(client.readLine().trimmed(), "{\"ok\":true,\"count\":0}");
#endif
}

}  // namespace

#endif
