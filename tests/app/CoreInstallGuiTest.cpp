// The core library beside the executable is installed by scripts/replace-file.cmake, both by the run
// script and by the build's own copy after a relink: a client of that folder that is running (here in the
// middle of a latency test, its workers inside the core) keeps working when another build of the core is
// installed, and a copy of unchanged contents leaves the file alone.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "GuiTestFixture.h"

namespace {

// Runs the install step the run script and the build use; answers its exit code (-1: it did not run).
int runInstallStep(const QString& source, const QString& destination)
{
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::ForwardedChannels);
    cmake.start("cmake", {"-DSOURCE=" + source, "-DDESTINATION=" + destination, "-P",
                          sourceDir() + "/scripts/replace-file.cmake"});
    if (!cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit)
        return -1;
    return cmake.exitCode();
}

QByteArray installedBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ino_t installedInode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

class CoreInstallGuiTest : public ClientGuiTest {
protected:
    QString latencyOf(int index)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", "nodeTile"}, {"index", index}, {"property", "latencyText"}});
        return r.contains("value") && r["value"].is_string() ? json::qstr(r["value"].get<std::string>()) : QString();
    }
    bool testing()
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", "homePage"}, {"property", "home.testingLatency"}});
        return r.contains("value") && r["value"] == true;
    }
    // Every node shows a measured time (the core answered for each).
    bool allMeasured()
    {
        static const QRegularExpression measured(QStringLiteral("^\\d+ms$"));
        const int n = count("nodeTile");
        if (n != 3)
            return false;
        for (int i = 0; i < n; ++i)
            if (!measured.match(latencyOf(i)).hasMatch())
                return false;
        return true;
    }
};

TEST_F(CoreInstallGuiTest, ARunningClientOutlivesAnotherCoreInstalledBesideItAndAnUnchangedOneIsLeftAlone)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    // A folder of the client's own, beside the build's, so that its core can be replaced without touching
    // the one every other test's client loads; on the same file system, so the executable is a hard link.
    const QString buildBin = QFileInfo(QString::fromUtf8(VABRIX_EXECUTABLE)).absolutePath();
    QTemporaryDir folder(buildBin + "/../core-install-XXXXXX");
    ASSERT_TRUE(folder.isValid());
    const QString executable = folder.path() + "/vabrix";
    if (::link(QFile::encodeName(QString::fromUtf8(VABRIX_EXECUTABLE)).constData(), QFile::encodeName(executable).constData()) != 0)
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(VABRIX_EXECUTABLE), executable));
    ASSERT_TRUE(QDir().mkpath(folder.path() + "/data/ozm-rt"));
    const QString core = folder.path() + "/ozmcore.dll";
    const QString full = QString::fromUtf8(OZM_STANDIN_FULL_PATH);
    const QString other = QString::fromUtf8(OZM_STANDIN_SYNCTUN_PATH);
    ASSERT_NE(installedBytes(full), installedBytes(other)) << "the two builds of the core must differ for this test";
    ASSERT_EQ(runInstallStep(full, core), 0);
    ASSERT_EQ(installedBytes(core), installedBytes(full));
    ASSERT_TRUE(QFileInfo(core).isExecutable());

    // An unchanged library is not written again: the same file stays.
    const ino_t first = installedInode(core);
    ASSERT_NE(first, ino_t(0));
    ASSERT_EQ(runInstallStep(full, core), 0);
    EXPECT_EQ(installedInode(core), first);

    std::vector<std::unique_ptr<DroppingNode>> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(std::make_unique<DroppingNode>());
    ASSERT_TRUE(controlPanel(Json{{"node_ports", Json::array({nodes[0]->port(), nodes[1]->port(), nodes[2]->port()})}}));
    // Each probe waits inside the core, so the install below lands while the workers run its code.
    const ScopedEnv slowPing("OZM_STANDIN_PING_DELAY_MS", "2500");
    m_executable = executable;
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "the shell did not appear after sign-in";
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 3; }, std::chrono::seconds(60)));

    ASSERT_TRUE(visible("testLatencyButton"));
    tap("testLatencyButton");
    ASSERT_TRUE(waitUntil([&] { return testing(); }, std::chrono::seconds(30))) << "the latency test did not start";
    ASSERT_EQ(runInstallStep(other, core), 0);
    EXPECT_EQ(installedBytes(core), installedBytes(other)) << "the other build was not installed";
    EXPECT_NE(installedInode(core), first);

    EXPECT_TRUE(waitUntil([&] { return !testing() && allMeasured(); }, std::chrono::seconds(90)))
        << "the latency test under the install did not finish";
    ASSERT_EQ(m_client.state(), QProcess::Running) << "the client died when the core was installed";

    // The client keeps calling into the library it loaded: a second test measures every node again.
    tap("testLatencyButton");
    ASSERT_TRUE(waitUntil([&] { return testing(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil([&] { return !testing() && allMeasured(); }, std::chrono::seconds(90)));
    EXPECT_EQ(m_client.state(), QProcess::Running);
    // The fixture's tear-down quits the client and wants a clean exit.
}
