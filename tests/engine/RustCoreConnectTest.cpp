#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QTcpServer>

#include "RustCoreFixture.h"
#include "WinRegistryStandin.h"
#include "common/BuildPaths.h"
#include "engine/LatencyTest.h"
#include "foundation/AppPaths.h"
#include "foundation/CrashReport.h"
#include "engine/ProxyRecordNotSavedError.h"
#include "engine/SystemProxyState.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureFileCleaner.h"
#include "foundation/SettingsService.h"
#include "subscription/CompactOutbound.h"

namespace {

// Numbers stay JSON numbers and texts stay JSON strings; recordOf relies on that difference to
// choose how it prints the data.
Json registryValue(const char* type, Json data) { return Json{{"type", type}, {"data", std::move(data)}}; }

// The proxy is switched off here while a server address is still stored. Comparing the whole
// object after a disconnect therefore catches a restore that resets ProxyEnable but leaves the
// client's address in ProxyServer.
Json userProxySettings()
{
    Json values = Json::object();
    values["ProxyEnable"] = registryValue("REG_DWORD", 0);
    values["ProxyServer"] = registryValue("REG_SZ", "10.9.8.7:3128");
    values["ProxyOverride"] = registryValue("REG_SZ", "<local>;*.corp.example");
    values["AutoDetect"] = registryValue("REG_DWORD", 1);
    return values;
}

// The user's own proxy, as behind a company or school proxy (never contacted: it only sits in the registry).
Json theUsersOwnFourValues()
{
    // AutoDetect is absent from this set, so recordOf marks it as not existing. A restore has to
    // leave it absent too, or the comparison with this object fails.
    Json values = Json::object();
    values["ProxyEnable"] = registryValue("REG_DWORD", 1);
    values["ProxyServer"] = registryValue("REG_SZ", "10.0.0.1:8080");
    values["ProxyOverride"] = registryValue("REG_SZ", "*.corp.example;<local>");
    values["AutoConfigURL"] = registryValue("REG_SZ", "http://wpad.corp.example/proxy.pac");
    return values;
}

// A composite record of a run that died connected, holding values as they were before it.
QString recordOf(const Json& values)
{
    Json windows = Json::object();
    // All five names get an entry, even those missing from values. "exists": false keeps a value
    // that was absent apart from one that was present but empty, so a restore can tell deleting
    // from writing.
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"}) {
        if (!values.contains(name)) {
            windows[name] = Json{{"exists", false}};
            continue;
        }
        const Json& v = values[name];
        // The record keeps data as text. A number is written in hex, so ProxyEnable 1 becomes
        // "0x1" and 0 becomes "0x0"; a string is taken over unchanged.
        const std::string data = v["data"].is_number() ? "0x" + QString::number(v["data"].get<long long>(), 16).toStdString()
                                                       : v["data"].get<std::string>();
        windows[name] = Json{{"exists", true}, {"type", v["type"]}, {"data", data}};
    }
    Json record = Json::object();
    record["schema"] = 2;
    record["owner"] = Json{{"platform", "windows"}, {"httpPort", 21081}, {"socksPort", 21080}, {"savedAt", "2026-01-01T00:00:00"}};
    record["snapshot"] = Json{{"platform", "windows"}, {"windows", windows}};
    return json::toText(record);
}

// The core configuration files in the temporary folder (and any folder an older layout made there).
QStringList configFiles()
{
    // Returns bare names, not paths, so callers put the temporary folder in front before they open
    // a file. An empty list means that nothing matching either prefix was left behind, hidden
    // entries included.
    return QDir(AppPaths::tempDir()).entryList({QStringLiteral("vabrix_cfg_*"), QStringLiteral("ozm_cfg_*")},
                                               QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The six permission bits beyond the owner's. ANDing them with a file's permissions gives an empty
// set exactly when neither the group nor others have access.
constexpr auto kGroupOrOther = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

class RustCoreConnectTest : public RustCoreFixture {};

TEST_F(RustCoreConnectTest, SystemProxySessionServesTrafficAndDisconnectRestoresTheRegistry)
{
    const Json before = userProxySettings();
    // Seeded before the connect, so these are the values the session finds and has to put back at
    // its end.
    WinRegistryStandin::setInternetSettings(before);
    LocalHttpServer page("hello through the core");

    ASSERT_TRUE(runTask(m_service->connect(trojanNode(), RouteMode::global)))
        << m_service->lastErrorMessage().value_or("").toStdString();
    EXPECT_TRUE(m_service->connected());
    // The text includes "attempt 1", so a health check that passes only on a later attempt fails
    // this expectation.
    EXPECT_TRUE(logged(QStringLiteral("Health check passed on port %1 (attempt 1,").arg(m_socksPort)));
    EXPECT_EQ(m_service->socksPort(), m_socksPort);
    EXPECT_EQ(m_service->httpPort(), m_httpPort);
    // Latency measurements have to use the HTTP port of this session, so the connect must have
    // passed it on.
    EXPECT_EQ(LatencyTest::instance().proxyHttpPort(), m_httpPort);
    EXPECT_EQ(m_rules.calls, 0) << "global mode asks for no rules";

    const Json during = WinRegistryStandin::internetSettings();
    EXPECT_EQ(during["ProxyEnable"]["data"], 1);
    EXPECT_EQ(during["ProxyServer"]["data"], QStringLiteral("127.0.0.1:%1").arg(m_httpPort).toStdString());

    // A name (not an IP) is routed to the node's outbound "p0"; loopback addresses would go direct.
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_httpPort));
    const QString url = QStringLiteral("http://localhost:%1/page").arg(page.port());
    EXPECT_EQ(fetchThrough(proxy, url), QByteArray("hello through the core"));

    const QString tag = m_service->activeOutboundTag();
    EXPECT_EQ(tag, "p0");
    // The page is fetched again on each poll so that traffic keeps flowing while the rate is read;
    // one fetch could be over before a rate is available. A figure above zero in either direction
    // ends the wait.
    const bool rateSeen = waitUntil(
        [&] {
            fetchThrough(proxy, url);
            const auto rate = m_rate->rateFor(tag);
            return rate && (rate->up > 0 || rate->down > 0);
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(rateSeen) << "no traffic rate for " << tag.toStdString();

    QElapsedTimer teardown;
    teardown.start();
    ASSERT_TRUE(runTask(m_service->disconnect()));
    // Together with the missing timeout line, this shows that the teardown finished by itself and
    // did not run into its five-second limit.
    EXPECT_LT(teardown.elapsed(), 5000);
    EXPECT_FALSE(logged("timed out after 5s"));
    // Compares the whole set, so a value the session added and left behind fails here just as a
    // changed one does.
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before);
    EXPECT_FALSE(m_service->connected());
    EXPECT_FALSE(m_service->lastNode().has_value());
    EXPECT_FALSE(m_service->watchdogArmed());
    EXPECT_EQ(rawCoreState(), 0);
    // One entry per change of state, in order. A repeated broadcast would make the list longer and
    // fail the comparison.
    EXPECT_EQ(m_broadcasts, (QList<bool>{true, false}));
    EXPECT_TRUE(configFiles().isEmpty());
}

TEST_F(RustCoreConnectTest, RuleModeAsksTheRuleSource)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode(), RouteMode::rule)));
    // Exactly one request for one connect; the global mode test above expects none.
    EXPECT_EQ(m_rules.calls, 1);
    EXPECT_EQ(m_rules.lastMode, RouteMode::rule);
}

TEST_F(RustCoreConnectTest, OccupiedPortsRefuseTheConnectAndNameEveryTakenPort)
{
    struct Case {
        bool socksTaken;
        bool httpTaken;
    } cases[] = {{true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        // New ports for each round, so the outcome of one case does not depend on ports used by
        // the case before it.
        const auto [socksPort, httpPort] = twoFreeLoopbackPorts();
        usePorts(socksPort, httpPort);
        // Both holders live until the end of the loop body. A port they listen on stays taken
        // during the connect and is released before the next round.
        QTcpServer socksHolder, httpHolder;
        if (c.socksTaken)
            ASSERT_TRUE(socksHolder.listen(QHostAddress::LocalHost, quint16(m_socksPort)));
        if (c.httpTaken)
            ASSERT_TRUE(httpHolder.listen(QHostAddress::LocalHost, quint16(m_httpPort)));
        // SOCKS comes before HTTP because the message lists the ports in that order. With 5001 and
        // 5002 both taken it has to read "5001, 5002"; with one taken there is no comma.
        QStringList taken;
        if (c.socksTaken)
            taken << QString::number(m_socksPort);
        if (c.httpTaken)
            taken << QString::number(m_httpPort);

        EXPECT_FALSE(runTask(m_service->connect(trojanNode())));
        EXPECT_EQ(m_service->lastErrorMessage().value_or(""),
                  QString::fromUtf8("Local proxy port already in use: %1. Close the conflicting app or change the port "
                                    "in Settings → Local Proxy.").arg(taken.join(", ")));
        EXPECT_EQ(m_service->socksPort(), 21080) << "ports are taken over only when both are free";
        EXPECT_EQ(m_service->httpPort(), 21081);
        EXPECT_EQ(rawCoreState(), 0);
        EXPECT_FALSE(m_service->connected());
    }
}

TEST_F(RustCoreConnectTest, FailedStartStopsTheCoreFilesAReportAndShowsTheCoreText)
{
    const Json before = userProxySettings();
    WinRegistryStandin::setInternetSettings(before);
    // The part before the colon comes back as the return code of start() and the part after it as
    // the core's error text, as the log expectations below show.
    setFault("BEGIN_FAIL", "9:tls material rejected by core");

    EXPECT_FALSE(runTask(m_service->connect(trojanNode())));
    EXPECT_EQ(m_service->lastErrorMessage().value_or(""), "tls material rejected by core");
    EXPECT_TRUE(logged("Rust core start() returned 9 | core_error=tls material rejected by core"));
    // A start that failed is still followed by a stop, and that stop has to succeed for the raw
    // state to be back at 0.
    EXPECT_TRUE(logged("stop() after core start failed -> 0"));
    EXPECT_EQ(rawCoreState(), 0);
    EXPECT_FALSE(m_service->connected());
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before) << "the proxy is never touched before the core is healthy";
    EXPECT_TRUE(configFiles().isEmpty());

    // The report may appear after connect has returned, so the test waits for it. The assertion
    // also guards first() below, which must not be called on an empty list.
    ASSERT_TRUE(waitUntil([] { return !CrashReport::instance().listReportsNow().isEmpty(); }));
    QFile report(CrashReport::instance().listReportsNow().first());
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QByteArray text = report.readAll();
    EXPECT_TRUE(text.contains("rust_core_failure"));
    EXPECT_TRUE(text.contains("core_start_failed"));
}

TEST_F(RustCoreConnectTest, ConfigurationFileIsPrivateWhileTheCoreReadsItAndGoneAfterwards)
{
    // Holds the core's start for half a second, which gives the test time to look at the file
    // before it is deleted.
    setFault("BEGIN_DELAY_MS", "500");
    // The task is kept, not awaited, so the connect is in progress while the test polls the
    // folder.
    auto task = m_service->connect(trojanNode());
    // The file is written on a worker and handed to the core once whole; the core's start is held meanwhile,
    // so the file is looked at once its writing has ended.
    const auto whole = [] {
        const QStringList files = configFiles();
        // With no file yet the path is empty, open() fails and the wait goes on. A closing brace
        // as the last byte marks the end of the JSON; a half-written file is polled again.
        QFile f(files.isEmpty() ? QString() : AppPaths::tempDir() + "/" + files.first());
        return f.open(QIODevice::ReadOnly) && f.readAll().endsWith('}');
    };
    ASSERT_TRUE(waitUntil(whole)) << "no whole configuration file while the core starts";
    const QString name = configFiles().first();
    // Named so the start-up's cleaner finds it should a crash leave it behind.
    EXPECT_TRUE(SecureFileCleaner::isOwnTempName(name)) << name.toStdString();
    EXPECT_TRUE(SecureFileCleaner::isCoreConfigName(name)) << name.toStdString();
    // The permissions are read while the connect is still pending, since the file is expected to
    // be gone once the task has ended.
    const QFileInfo fileInfo(AppPaths::tempDir() + "/" + name);
    EXPECT_TRUE(fileInfo.isFile());
    EXPECT_EQ(fileInfo.permissions() & kGroupOrOther, QFileDevice::Permissions());
    EXPECT_FALSE(fileInfo.permissions() & QFileDevice::ExeOwner);
    QFile file(fileInfo.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("secret-password")) << "this is the file that holds the node secret";
    // Closed before the connect goes on, because an open handle can keep Windows from deleting the
    // file.
    file.close();

    // A task cannot be copied, so it is moved into runTask, which sees the connect through to its
    // end.
    EXPECT_TRUE(runTask(std::move(task)));
    EXPECT_TRUE(configFiles().isEmpty()) << configFiles().join(", ").toStdString();
}

TEST_F(RustCoreConnectTest, ConfigurationFilesLeftByAnEarlierRunAreRemovedWhateverTheirAge)
{
    // A crash of an earlier run between writing and deleting: a recent leftover and an old one, beside a
    // file of the cleaner's prefix that is not a core configuration and is too young to go.
    const QString folder = AppPaths::ensure(AppPaths::tempDir());
    // Two name shapes are covered: the prefix followed directly by hex digits, and one with a
    // number in between.
    const QStringList leftovers = {folder + "/vabrix_cfg_0123456789abcdef.tmp", folder + "/vabrix_cfg_1_fedcba9876543210.tmp"};
    const QString young = folder + "/vabrix_upload_young.tmp";
    for (const QString& path : leftovers + QStringList{young}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"password\":\"secret-password\"}");
    }
    // Written before this process started, as every leftover of an earlier run is.
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(SecureFileCleaner::processStartedAtMs());
    // Both times lie before the start of this process, one by an hour and the other by three days,
    // so the expectation below holds for a fresh leftover and for an old one.
    const QDateTime ages[] = {started.addSecs(-3600), started.addDays(-3)};
    for (int i = 0; i < 2; ++i) {
        // setFileTime needs an open file. ReadWrite keeps the content, while WriteOnly alone would
        // empty it. The time is set after the writing loop has closed the files, so no later write
        // replaces it.
        QFile f(leftovers.at(i));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(ages[i], QFileDevice::FileModificationTime));
    }

    runTask(SecureFileCleaner::cleanTempFiles());
    for (const QString& path : leftovers)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    EXPECT_TRUE(QFile::exists(young));
    // The cleaner is expected to spare this file, so the test deletes it itself.
    QFile::remove(young);
}

TEST_F(RustCoreConnectTest, TheStartUpCleanerLeavesTheRunningStartsFileAndALostFileStillConnects)
{
    // The upkeep after the security start-up runs while the first connect's core is about to read its file.
    setFault("BEGIN_FILE_DELAY_MS", "600");
    auto task = m_service->connect(trojanNode());
    // Any entry is enough here, whole or not, because the test needs the path and does not read
    // the content.
    ASSERT_TRUE(waitUntil([] { return !configFiles().isEmpty(); }));
    const QString path = AppPaths::tempDir() + "/" + configFiles().first();
    EXPECT_TRUE(SecureFileCleaner::isOfRunningProcess(path));
    // Runs to its end while the connect is still pending; that overlap is what the test is about.
    runTask(SecureFileCleaner::cleanTempFiles());
    EXPECT_TRUE(QFile::exists(path)) << "the cleaner removed the file the running start is about to read";

    // Should the file go all the same (another program's cleaner), the start is not lost with it.
    ASSERT_TRUE(QFile::remove(path));
    // The file was removed before the task could finish, so a successful connect here has to come
    // from the fallback whose log line is checked below.
    EXPECT_TRUE(runTask(std::move(task)));
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 1);
    EXPECT_TRUE(logged("with its configuration file gone; starting from memory"));
}

TEST_F(RustCoreConnectTest, ConnectWhileConnectedReplacesTheSession)
{
    // A core that cannot switch in place.
    m_app = std::make_unique<StandinAppFolder>(QString::fromUtf8(OZM_STANDIN_MINIMAL_PATH));
    QDir().mkpath(m_app->path() + "/data/ozm-rt");
    // Done before the first connect, so both sessions use the core from this folder.
    m_core->setApplicationDir(m_app->path());
    ASSERT_TRUE(runTask(m_service->connect(trojanNode("first"))));
    ASSERT_TRUE(runTask(m_service->connect(trojanNode("second"))));
    EXPECT_TRUE(logged("disconnecting current session first"));
    ASSERT_TRUE(m_service->lastNode().has_value());
    EXPECT_EQ(m_service->lastNode()->name, "second");
    // The false in the middle is the end of the first session: it is closed before the second one
    // is announced.
    EXPECT_EQ(m_broadcasts, (QList<bool>{true, false, true}));
    EXPECT_EQ(rawCoreState(), 1);
}

TEST_F(RustCoreConnectTest, ConnectWaitsForARunningDisconnect)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    // Slows the stop, so the disconnect is still running when the connect is asked for.
    setFault("END_DELAY_MS", "300");
    auto disconnecting = m_service->disconnect();
    auto connecting = m_service->connect(trojanNode("next"));
    // The connect is awaited first although it was asked for second. It therefore has to wait for
    // the disconnect by itself and gets no help from the order in which the test awaits the two.
    EXPECT_TRUE(runTask(std::move(connecting)));
    EXPECT_TRUE(runTask(std::move(disconnecting)));
    const QStringList lines = Log::captured();
    // -1 means not seen. The loop keeps the first "Disconnected" line and the last start line of
    // the node "next".
    qsizetype disconnected = -1, started = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (disconnected < 0 && lines[i].contains("[RustCore] Disconnected"))
            disconnected = i;
        if (lines[i].contains("connect() start: node=next"))
            started = i;
    }
    // Without this check a missing "Disconnected" line would leave -1, and any start line at all
    // would pass the comparison below.
    ASSERT_GE(disconnected, 0);
    EXPECT_GT(started, disconnected);
    EXPECT_TRUE(m_service->connected());
}

TEST_F(RustCoreConnectTest, ACoreThatRefusesToStopFailsTheDisconnectAndKeepsTheSession)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    setFault("END_FAIL", "9:engine busy");
    EXPECT_FALSE(runTask(m_service->disconnect()));
    EXPECT_TRUE(logged("[RustCore] Disconnect error: "));
    EXPECT_FALSE(logged("[RustCore] Disconnected"));
    // A core that is still running must still count as connected. Otherwise the service would
    // report no session while the raw state is 1, and the later disconnect would have nothing to
    // end.
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 1);
    EXPECT_EQ(m_broadcasts, QList<bool>{true});

    // Clears the fault and disconnects the same session again, which shows that the failed attempt
    // left it in a state that can still be ended.
    setFault("END_FAIL", "");
    EXPECT_TRUE(runTask(m_service->disconnect()));
    EXPECT_FALSE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 0);
    EXPECT_EQ(m_broadcasts, (QList<bool>{true, false}));
}

// Only a record says what is the client's. Without one a disconnect leaves every value as it is, even a
// server that looks like the client's; with one (a crashed run's) it puts the recorded settings back.
TEST_F(RustCoreConnectTest, DisconnectWithoutSessionPutsBackOnlyWhatARecordHolds)
{
    // The state a crashed session leaves in the registry: proxy on, with a loopback address as the
    // server. Both cases start from it and differ in whether a record exists.
    Json owned = Json::object();
    owned["ProxyEnable"] = registryValue("REG_DWORD", 1);
    owned["ProxyServer"] = registryValue("REG_SZ", QStringLiteral("127.0.0.1:%1").arg(21081).toStdString());
    const Json user = theUsersOwnFourValues();
    struct Case {
        const char* name;
        bool recorded;
        Json expected;
    };
    // The case without a record expects the registry unchanged; the other expects the four
    // recorded values in place of the two seeded ones.
    const std::vector<Case> cases = {{"no record", false, owned}, {"a crashed run's record", true, user}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WinRegistryStandin::setInternetSettings(owned);
        if (c.recorded)
            PreferencesStore::instance().setString(SystemProxyState::kStateKey, recordOf(user));
        EXPECT_TRUE(runTask(m_service->disconnect()));
        EXPECT_TRUE(logged("[RustCore] Disconnected"));
        EXPECT_EQ(WinRegistryStandin::internetSettings(), c.expected);
        // Holds for both cases: nothing was stored in the first, and in the second the record is
        // used up by the restore, so a later disconnect cannot apply it again.
        EXPECT_FALSE(PreferencesStore::instance().contains(SystemProxyState::kStateKey));
    }
}

// The record comes first: a connect whose record cannot reach the disk fails with its own text and
// leaves the desktop as it was.
TEST_F(RustCoreConnectTest, AConnectWhoseRecordCannotBeSavedFailsAndLeavesTheDesktopAlone)
{
    const Json user = theUsersOwnFourValues();
    WinRegistryStandin::setInternetSettings(user);
    // A folder where the preferences file should be: no save of it can succeed, for root too.
    const QString prefs = PreferencesStore::instance().filePath();
    // The file has to go first, since a folder cannot be created under a path that is a file. The
    // result is not checked because there may be no file yet.
    QFile::remove(prefs);
    ASSERT_TRUE(QDir().mkpath(prefs + "/blocked"));
    EXPECT_FALSE(runTask(m_service->connect(trojanNode())));
    // The obstacle is removed as soon as the connect has returned, so the preferences file can be
    // written again afterwards.
    QDir(prefs).removeRecursively();
    EXPECT_EQ(m_service->lastErrorMessage(), QString::fromLatin1(ProxyRecordNotSavedError::kText));
    EXPECT_EQ(WinRegistryStandin::internetSettings(), user);
    EXPECT_FALSE(m_service->connected());
    EXPECT_EQ(rawCoreState(), 0) << "the core was left running";
}

// After a crash the start-up recovery holds the connect lock however long the registry takes: a connect
// asked for at once acts only after the user's own settings are back, records those, and its disconnect
// puts exactly them back.
TEST_F(RustCoreConnectTest, AConnectAskedForDuringTheStartUpRecoveryWaitsForIt)
{
    Json owned = Json::object();
    owned["ProxyEnable"] = registryValue("REG_DWORD", 1);
    owned["ProxyServer"] = registryValue("REG_SZ", QStringLiteral("127.0.0.1:%1").arg(m_httpPort).toStdString());
    const Json user = theUsersOwnFourValues();
    WinRegistryStandin::setInternetSettings(owned);
    PreferencesStore::instance().setString(SystemProxyState::kStateKey, recordOf(user));
    // Slows the registry writes so that the recovery is still running when the connect is asked
    // for; without the delay it might be over and there would be nothing to wait for.
    qputenv("VABRIX_WINSYS_REG_ADD_DELAY_MS", "400");
    m_service->startProxyRecovery();
    EXPECT_TRUE(m_service->proxyRecoveryRunning());
    m_service->startProxyRecovery();  // a second start-up call does nothing
    // The result is stored and asserted after the variable is unset. A failing ASSERT leaves the
    // test at once and would otherwise leave the delay set for later tests in this process.
    const bool connected = runTask(m_service->connect(trojanNode()));
    qunsetenv("VABRIX_WINSYS_REG_ADD_DELAY_MS");
    ASSERT_TRUE(connected) << m_service->lastErrorMessage().value_or("").toStdString();
    EXPECT_FALSE(m_service->proxyRecoveryRunning());
    EXPECT_EQ(loggedCount("Recovering desktop proxy state from previous session"), 1);
    const Json record = Json::parse(PreferencesStore::instance().getString(SystemProxyState::kStateKey).value().toStdString());
    // When the connect was asked for, the registry held the loopback address. Had the connect
    // taken its snapshot without waiting, that address would be recorded here and the disconnect
    // would put it back as if it were the user's.
    EXPECT_EQ(record["snapshot"]["windows"]["ProxyServer"]["data"], "10.0.0.1:8080");
    ASSERT_TRUE(runTask(m_service->disconnect()));
    EXPECT_EQ(WinRegistryStandin::internetSettings(), user);
}

TEST_F(RustCoreConnectTest, TunModeConnectsThroughTheNativeDeviceAndLeavesTheSystemProxyAlone)
{
    // A single value is seeded, so a ProxyServer or ProxyOverride written by the session would
    // show up as a difference.
    const Json before = Json{{"ProxyEnable", {{"type", "REG_DWORD"}, {"data", 0}}}};
    WinRegistryStandin::setInternetSettings(before);
    // The mode is read from the settings at connect time, so it has to be stored before the
    // connect.
    runTask(SettingsService::instance().setTunnelMode(TunnelMode::tun));
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    EXPECT_TRUE(logged("connect() using desktop native TUN path"));
    EXPECT_EQ(m_service->tunnelMode(), TunnelMode::tun);
    EXPECT_TRUE(m_service->nativeTunActive());
    EXPECT_EQ(WinRegistryStandin::internetSettings(), before);
    EXPECT_TRUE(runTask(m_service->disconnect()));
    // The service's mode describes the running session, not the stored setting: it falls back to
    // systemProxy although the test never changes the setting back.
    EXPECT_EQ(m_service->tunnelMode(), TunnelMode::systemProxy);
    EXPECT_FALSE(m_service->nativeTunActive());
    EXPECT_EQ(rawCoreState(), 0);
}

TEST_F(RustCoreConnectTest, NodeWhoseOutboundCannotBeBuiltFailsWithItsMessage)
{
    ServerNode node = trojanNode();
    node.protocol = "vesprin";
    // An empty tls object lacks the public key this protocol needs, so building the outbound
    // fails. The message has to carry both the general prefix and that cause.
    node.options = Json::parse(R"({"tls":{}})");
    EXPECT_FALSE(runTask(m_service->connect(node)));
    EXPECT_TRUE(m_service->lastErrorMessage().value_or("").startsWith("Connection failed: "));
    EXPECT_TRUE(m_service->lastErrorMessage().value_or("").contains("tls.publicKey missing"));
    EXPECT_EQ(rawCoreState(), 0);
}

// A core handed the empty entry starts and reports itself connected while nothing can pass: a node without an
// entry (a protocol without a builder, a node judged unusable) is refused before anything runs, and the
// running session stays.
TEST_F(RustCoreConnectTest, NodeWithoutACoreEntryIsRefusedAndTheRunningSessionStays)
{
    ASSERT_TRUE(runTask(m_service->connect(trojanNode("first"))));
    // The two nodes stand for the two reasons for a refusal: a protocol without a builder, and an
    // option that the core entry cannot carry.
    ServerNode socks = trojanNode("socks");
    socks.protocol = "socks5";
    ServerNode obfuscated = trojanNode("obfuscated");
    obfuscated.protocol = "hysteria2";
    obfuscated.options.edit()["obfs"] = "salamander";
    // Has to follow the change to the options, because the verdict is drawn from the node as it is
    // at this moment.
    markUsability(obfuscated);
    // Secures the precondition. If the node were judged usable, the loop below would be testing an
    // ordinary connect.
    ASSERT_EQ(int(obfuscated.problem), int(NodeProblem::optionNotCarried));
    for (const ServerNode& node : {socks, obfuscated}) {
        SCOPED_TRACE(node.name.toStdString());
        EXPECT_FALSE(runTask(m_service->connect(node)));
        EXPECT_TRUE(m_service->lastErrorMessage().value_or("").startsWith(QLatin1String(outbound::kNoCoreEntry)))
            << m_service->lastErrorMessage().value_or("").toStdString();
        EXPECT_TRUE(m_service->connected());
        ASSERT_TRUE(m_service->lastNode().has_value());
        EXPECT_EQ(m_service->lastNode()->name, "first");
    }
    // A single true for the whole test: neither refusal ended the first session, not even to build
    // it up again.
    EXPECT_EQ(m_broadcasts, (QList<bool>{true}));
    EXPECT_EQ(rawCoreState(), 1);
}

TEST_F(RustCoreConnectTest, SetupFailureIsRetriedOnTheNextConnect)
{
    setFault("SETUP_FAIL", "4");
    EXPECT_FALSE(runTask(m_service->connect(trojanNode())));
    EXPECT_EQ(m_service->lastErrorMessage().value_or(""), "Rust runtime initialization failed");
    // The failed setup must not be remembered as done, or the second connect would skip it and
    // work with a library that is not ready.
    EXPECT_FALSE(m_service->libraryReady());
    setFault("SETUP_FAIL", "");
    EXPECT_TRUE(runTask(m_service->connect(trojanNode())));
    EXPECT_TRUE(m_service->libraryReady());
    // A successful connect also clears the message left by the failed one, so no old error remains
    // beside a working session.
    EXPECT_FALSE(m_service->lastErrorMessage().has_value());
}

}  // namespace
