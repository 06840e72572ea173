#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "CountingInstanceLock.h"
#include "RustCoreFixture.h"
#include "WinSysCallStandin.h"
#include "backend/provider/ApiDomainManager.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "common/BuildPaths.h"
#include "engine/CommandRunner.h"
#include "engine/CoreCallThread.h"
#include "foundation/InstanceLock.h"
#include "engine/ProcessExit.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"

namespace {

// A TUN session against the stand-in core and the elevation stand-in. Names resolve through a table
// (nothing is looked up for real); every time-out runs at a twentieth (debounce 1.5 s, polls 10 ms).
class RustCoreTunTest : public RustCoreFixture {
protected:
    RustCoreTunTest() : RustCoreFixture(0.05) {}

    // The base class goes first, since the service, the core and the root folder used below come
    // from it. Tests that need another tunnel mode or a process without elevation change that
    // after this has run.
    void SetUp() override
    {
        RustCoreFixture::SetUp();
        WinSysCallStandin::reset();
        ProviderBuildSettings::setApiBaseUrls(QStringLiteral("https://api.vabrix.test/v1"),
                                              QStringLiteral("https://fallback.vabrix.test"));
        m_middleware = std::make_unique<MiddlewareManager>(nullptr, nullptr);
        m_domains = std::make_unique<ApiDomainManager>(nullptr, nullptr);
        // The slots take plain pointers while this fixture keeps ownership, so the overrides have
        // to be taken back before the managers are destroyed.
        ServiceSlot<MiddlewareManager>::setOverride(m_middleware.get());
        ServiceSlot<ApiDomainManager>::setOverride(m_domains.get());
        m_names = {{"api.vabrix.test", {"127.0.0.20"}},
                   {"fallback.vabrix.test", {"127.0.0.21", "::1"}},
                   {"node.vabrix.test", {"::1", "127.0.0.1"}}};
        m_service->setHostLookup([this](QString host) -> QCoro::Task<QStringList> {
            // Failed lookups count too, so a count of zero proves that no name was asked for.
            ++m_lookups;
            const auto it = m_names.find(host);
            if (it == m_names.end())
                throw std::runtime_error("Host not found");
            const QStringList addresses = it->second;  // a copy: co_return would move out of the table
            co_return addresses;
        });
        InstanceLock::setCurrent(&m_lock);
        // Recording the exit keeps the test process alive and lets a test check both the code and
        // the delay.
        ProcessExit::setHandler([this](int code, std::chrono::milliseconds delay) { m_exits << qMakePair(code, delay); });
        // An executable in a folder whose name needs quoting in PowerShell.
        QDir().mkpath(m_root->file("Vabrix's app"));
        m_executable = m_root->file("Vabrix's app/vabrix.exe");
        QFile exe(m_executable);
        ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
        exe.close();
        m_service->setExecutablePath(m_executable);
        runTask(SettingsService::instance().setTunnelMode(TunnelMode::tun));
    }

    // The base class tears down while the managers, the lock and the exit handler are still in
    // place. After that the global pointers are cleared, and last the objects they pointed to are
    // freed.
    void TearDown() override
    {
        RustCoreFixture::TearDown();
        ProcessExit::setHandler({});
        InstanceLock::setCurrent(nullptr);
        ServiceSlot<MiddlewareManager>::setOverride(nullptr);
        ServiceSlot<ApiDomainManager>::setOverride(nullptr);
        m_middleware.reset();
        m_domains.reset();
        ProviderBuildSettings::setApiBaseUrls(std::nullopt, std::nullopt);
        WinSysCallStandin::reset();
    }

    // Looks at the stored record without removing it, unlike takePendingTunReconnect. An absent
    // record and one that does not parse both give nullopt.
    std::optional<Json> pendingRecord() const
    {
        const auto text = PreferencesStore::instance().getString(RustCore::kPendingTunReconnectKey);
        return text ? json::parse(*text) : std::nullopt;
    }

    Json tunStatus()
    {
        const auto status = m_core->queryRuntimeStatus();
        return status && status->contains("tun") ? (*status)["tun"] : Json();
    }

    // Position of the first captured line with the fragment, or -1. Comparing two positions shows
    // which event came first.
    qsizetype lineIndex(const QString& fragment) const
    {
        const QStringList lines = Log::captured();
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].contains(fragment))
                return i;
        return -1;
    }

    // The host name makes pre-resolution do its work. The empty sni and the missing host option
    // let a test see both being filled in, and the path has to survive that unchanged.
    static ServerNode namedNode()
    {
        ServerNode node = trojanNode(QStringLiteral("Tokyo 1"));
        node.protocol = QStringLiteral("vless");
        node.address = QStringLiteral("node.vabrix.test");
        node.credential = QStringLiteral("8b3c1f0e-5d2a-4c55-9b1e-3f6a7d8e9c01");
        node.network = QStringLiteral("ws");
        node.options = Json{{"sni", ""}, {"path", "/ws"}};
        return node;
    }

    std::unique_ptr<MiddlewareManager> m_middleware;
    std::unique_ptr<ApiDomainManager> m_domains;
    // Read afresh at each lookup, so a test can move a host or add one while a session is running.
    std::map<QString, QStringList> m_names;
    int m_lookups = 0;
    CountingInstanceLock m_lock;
    QList<QPair<int, std::chrono::milliseconds>> m_exits;
    QString m_executable;
};

TEST_F(RustCoreTunTest, ElevatedConnectStartsTheDeviceThroughTheAsyncPathWithTheWholeBypassList)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    EXPECT_TRUE(m_service->connected());
    EXPECT_EQ(m_service->tunnelMode(), TunnelMode::tun);
    EXPECT_TRUE(m_service->nativeTunActive());
    EXPECT_TRUE(logged("ozm_tun_probe ok; proceeding with async start"));
    EXPECT_TRUE(logged("startNativeTunAsync(task=1) succeeded after"));
    // The node's addresses first (pre-resolved to its IPv4 one), then the control plane's, no duplicates.
    EXPECT_TRUE(logged("Desktop TUN pre-resolved node host node.vabrix.test -> 127.0.0.1"));
    EXPECT_TRUE(logged("Node: vless://node.vabrix.test:443 -> 127.0.0.1:443 for desktop TUN"));
    const QStringList expected{"127.0.0.1", "127.0.0.20", "127.0.0.21", "::1"};
    EXPECT_EQ(m_service->bypassBaseline(), std::optional<QStringList>(expected));
    EXPECT_TRUE(logged("Starting native desktop TUN with bypass IPs: [127.0.0.1, 127.0.0.20, 127.0.0.21, ::1] "
                       "(node=1, control_plane=3)"));
    const Json tun = tunStatus();
    EXPECT_TRUE(tun.value("active", false)) << tun.dump();
    // The default of -1 makes a status without this field fail instead of passing as zero.
    EXPECT_EQ(tun.value("pending_tasks", -1), 0) << "every task is forgotten";
    // The session remembers the node as the user chose it.
    EXPECT_EQ(m_service->lastNode()->address, "node.vabrix.test");
    EXPECT_TRUE(m_service->bypassListenersInstalled());

    ASSERT_TRUE(runTask(m_service->disconnect()));
    // Here the default is true for the same reason: a missing field must not look like a stopped
    // device.
    EXPECT_FALSE(tunStatus().value("active", true));
    EXPECT_FALSE(m_service->bypassBaseline().has_value());
    EXPECT_FALSE(m_service->bypassListenersInstalled());
}

TEST_F(RustCoreTunTest, TheRecoveryGiveUpStopsWhatADisconnectStops)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    // The listeners and the stream have to be running first, or finding them stopped at the end
    // would prove nothing.
    ASSERT_TRUE(m_service->bypassListenersInstalled());
    ASSERT_TRUE(waitUntil([&] { return m_rate->isRunning(); })) << "the live-traffic stream never started";

    // The core dies and every restart fails: the recovery gives up.
    setFault("BEGIN_FAIL", "5:engine refuses to start");
    // The fault is already set when the core ends, so the very first restart attempt meets it.
    rawCoreEnd();
    ASSERT_TRUE(waitUntil([&] { return logged("Max recovery attempts reached, giving up"); }, std::chrono::seconds(20)));
    // The log line may be written before the recovery has finished, so the checks wait for the
    // flag as well.
    ASSERT_TRUE(waitUntil([&] { return !m_service->recoveryInProgress(); }));
    EXPECT_FALSE(m_service->connected());
    EXPECT_FALSE(m_rate->isRunning()) << "the live-traffic stream outlived the session";
    EXPECT_FALSE(m_service->bypassListenersInstalled()) << "the bypass listeners outlived the session";
    EXPECT_FALSE(m_service->bypassReconcilePending());
    EXPECT_FALSE(m_service->bypassBaseline().has_value());
}

TEST_F(RustCoreTunTest, PreResolutionKeepsTheServerNameAndLeavesAddressNodesAlone)
{
    const ServerNode resolved = runTask(m_service->resolveNodeForTun(namedNode(), TunnelMode::tun));
    EXPECT_EQ(resolved.address, "127.0.0.1");
    // With the address replaced by a number, the name would be lost to the TLS and WebSocket
    // layers. It is therefore kept in sni and host, and once more as originalServer.
    EXPECT_EQ(resolved.options.value("sni", ""), "node.vabrix.test");
    EXPECT_EQ(resolved.options.value("host", ""), "node.vabrix.test");
    EXPECT_EQ(resolved.options.value("originalServer", ""), "node.vabrix.test");
    EXPECT_EQ(resolved.options.value("path", ""), "/ws");

    // The first call has already counted lookups; from zero, the check below covers the address
    // node alone.
    m_lookups = 0;
    const ServerNode literal = trojanNode();
    const ServerNode same = runTask(m_service->resolveNodeForTun(literal, TunnelMode::tun));
    EXPECT_EQ(same.address, literal.address);
    EXPECT_EQ(same.options, literal.options);
    EXPECT_EQ(m_lookups, 0);

    ServerNode unknown = namedNode();
    unknown.address = QStringLiteral("nowhere.vabrix.test");
    // A failed lookup is not an error for the caller. The node comes back with its name, and the
    // failure shows in the log alone.
    EXPECT_EQ(runTask(m_service->resolveNodeForTun(unknown, TunnelMode::tun)).address, "nowhere.vabrix.test");
    EXPECT_TRUE(logged("Failed to resolve TUN bypass IPs for nowhere.vabrix.test: Host not found"));
    EXPECT_TRUE(logged("Desktop TUN node pre-resolve skipped: no IPs resolved for nowhere.vabrix.test"));
    EXPECT_EQ(runTask(m_service->resolveNodeForTun(namedNode(), TunnelMode::systemProxy)).address, "node.vabrix.test");
}

TEST_F(RustCoreTunTest, ControlPlaneEntriesContributeOnlyTheirHosts)
{
    struct Case {
        QString entry;
        QString host;
    };
    // The first row loses scheme, port, path and query, the second has no scheme to lose, and the
    // third is trimmed. Blank text gives an empty host.
    const std::vector<Case> cases = {
        {"https://mw.vabrix.test:8443/api/v2?x=1", "mw.vabrix.test"},
        {"mw.vabrix.test/api/v2", "mw.vabrix.test"},
        {"  10.1.2.3  ", "10.1.2.3"},
        {"bare-host", "bare-host"},
        {"   ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RustCore::controlPlaneHost(c.entry), c.host) << c.entry.toStdString();
}

TEST_F(RustCoreTunTest, NotElevatedWritesThePendingRecordTearsDownThenAsksForTheRelaunch)
{
    WinSysCallStandin::elevation().elevated = false;
    runTask(SettingsService::instance().setRouteMode(QStringLiteral("global")));
    // False even though the request is accepted: this process will not carry the session, the
    // relaunched one will.
    EXPECT_FALSE(runTask(m_service->connect(namedNode(), RouteMode::global)));

    EXPECT_EQ(m_service->lastErrorMessage().value_or(""),
              "Windows TUN requires administrator privileges. Requesting elevation now...");
    EXPECT_TRUE(logged("Native desktop TUN blocked: current Windows process is not elevated (elevation requested)"));
    const auto record = pendingRecord();
    ASSERT_TRUE(record.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record->items())
        keys.push_back(key);
    // Compares the order of the keys as well as their names, so a reordered or extra field fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "address", "port", "protocol", "routeMode", "tunnelMode",
                                               "airportId", "createdAt"}));
    EXPECT_EQ((*record)["name"], "Tokyo 1");
    // The host as the subscription names it (the core was handed its resolved address): the restore
    // compares addresses with the node list, and a name shared by several nodes would pick the wrong one.
    EXPECT_EQ((*record)["address"], "node.vabrix.test");
    EXPECT_EQ((*record)["port"], 443);
    EXPECT_EQ((*record)["protocol"], "vless");
    EXPECT_EQ((*record)["routeMode"], "global");
    EXPECT_EQ((*record)["tunnelMode"], "tun");
    EXPECT_EQ((*record)["airportId"], RustCore::kDefaultAirportId);
    // The shell's start reads it once: taken, it is gone.
    const QString taken = runTask(RustCore::takePendingTunReconnect());
    // The copy read before the take is what later checks use, since the stored record is gone by
    // then.
    EXPECT_EQ(json::parse(taken), record);
    EXPECT_FALSE(pendingRecord().has_value());
    EXPECT_TRUE(runTask(RustCore::takePendingTunReconnect()).isEmpty());
    EXPECT_TRUE((*record)["createdAt"].is_number_integer());
    // The bound tells milliseconds from seconds: a time stamp in seconds is near 1.7 thousand
    // million and would fall far below it.
    EXPECT_GT((*record)["createdAt"].get<qint64>(), 1'700'000'000'000LL);

    // The session went down before the relaunch, under the connect's own lock.
    const qsizetype down = lineIndex("[RustCore] Disconnected");
    const qsizetype accepted = lineIndex("Elevation request accepted, relaunching application");
    // Without this a missing line would give -1, and the order check after it would pass with
    // nothing to compare.
    ASSERT_GE(down, 0);
    EXPECT_GT(accepted, down);
    EXPECT_EQ(rawCoreState(), 0);
    EXPECT_FALSE(m_service->connected());

    const auto calls = WinSysCallStandin::runAsCalls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].file, QDir::toNativeSeparators(m_executable));
    EXPECT_EQ(calls[0].directory, QDir::toNativeSeparators(m_root->file("Vabrix's app")));
    EXPECT_FALSE(calls[0].command.contains("Vabrix")) << "the paths reach PowerShell only in encoded form";
    EXPECT_FALSE(m_lock.isHeld()) << "the elevated copy must not find this one listening";
    // The lock is taken back when the request fails, so a count above zero would mean that this
    // process still wants to stay.
    EXPECT_EQ(m_lock.reacquires, 0);
    // A second lock under the same name shows that the name is really free, which the counters
    // alone do not.
    InstanceLock elevated(m_lock.lockName);
    EXPECT_TRUE(elevated.acquireOrForward(QString())) << "the elevated copy could not take the instance lock";
    ASSERT_EQ(m_exits.size(), 1);
    EXPECT_EQ(m_exits[0].first, 0);
    // Recorded as passed, so the delay appears in full and not at the scale of the other
    // time-outs.
    EXPECT_EQ(m_exits[0].second, std::chrono::milliseconds(300));
}

TEST_F(RustCoreTunTest, ADeclinedOrFailedElevationKeepsTheProcessAndTheInstanceClaim)
{
    // Declining the prompt and a failing start end alike, with the same message and with the
    // process staying as it was.
    for (const auto answer : {WinSysCallStandin::RunAs::cancelled, WinSysCallStandin::RunAs::failed}) {
        WinSysCallStandin::elevation().elevated = false;
        WinSysCallStandin::elevation().runAs = answer;
        EXPECT_FALSE(runTask(m_service->connect(namedNode())));
        EXPECT_EQ(m_service->lastErrorMessage().value_or(""),
                  "Windows TUN requires administrator privileges. Please approve the UAC prompt or restart the app as "
                  "administrator.");
        EXPECT_TRUE(logged("Failed to request Windows elevation: exit=1, stderr=Start-Process"));
        // The record is withdrawn, or a later start would read it and try a reconnect nobody is
        // waiting for.
        EXPECT_FALSE(pendingRecord().has_value());
        EXPECT_TRUE(m_exits.isEmpty());
        EXPECT_TRUE(m_lock.isHeld());
        // The counts grow over both passes, so they are compared with each other and not with a
        // fixed number.
        EXPECT_EQ(m_lock.releases, m_lock.reacquires);
        EXPECT_EQ(rawCoreState(), 0);
        // The settings still ask for TUN; the service reports system proxy because no TUN session
        // came up.
        EXPECT_EQ(m_service->tunnelMode(), TunnelMode::systemProxy);
    }
}

// Answers the administrator probe as a PowerShell that never returned, and records the limit it got.
class HungProbeRunner : public CommandRunner {
public:
    QCoro::Task<CommandResult> runWithEnvironment(QString program, QStringList arguments, QHash<QString, QString>,
                                                  std::chrono::milliseconds timeout) override
    {
        // Noted before any answer is made, so the limit is known even for a call that ends as
        // timed out.
        limits << timeout;
        CommandResult r;
        r.started = true;
        // The probe is recognised by its script, which is the last argument. Anything else gets a
        // plain failure with exit code 1.
        if (arguments.last().contains("WindowsBuiltInRole")) {
            r.timedOut = true;
            r.error = QStringLiteral("timed out");
        } else {
            r.exitCode = 1;
            r.standardError = "declined";
        }
        Q_UNUSED(program);
        co_return r;
    }
    QList<std::chrono::milliseconds> limits;
};

TEST_F(RustCoreTunTest, AnElevationProbeThatNeverAnswersIsLimitedAndCountsAsNotElevated)
{
    // The runner lives on this stack, so the global pointer is reset before the function ends. The
    // check in between is an EXPECT because a failed ASSERT would return early and leave the
    // pointer dangling.
    HungProbeRunner runner;
    CommandRunner::setInstance(&runner);
    EXPECT_FALSE(runTask(m_service->isProcessElevated()));
    CommandRunner::setInstance(nullptr);
    ASSERT_EQ(runner.limits.size(), 1);
    // One call with the full 10 s: the limit reaches the runner unscaled, although this fixture
    // runs other time-outs at a twentieth.
    EXPECT_EQ(runner.limits[0], std::chrono::milliseconds(10'000));
    EXPECT_TRUE(logged("Administrator privilege probe error"));
}

TEST_F(RustCoreTunTest, AsyncStartFailuresGiveTheirTextsAndLeaveNothingRunning)
{
    // A row may need several faults at once, as the last one does: one makes the start fail, the
    // other supplies its error text.
    struct Case {
        std::vector<std::pair<const char*, const char*>> faults;
        QString message;
        QString logLine;
    };
    // In the second row the text after the colon is split at the semicolon into two errors, which
    // the message joins again with "; ". The messages name the nominal 10 s, while at this scale
    // the polling gives up after about half a second.
    const std::vector<Case> cases = {
        {{{"TUN_PROBE", "deny"}}, "TUN pre-flight failed (probe reported can_start=false with no errors)",
         "ozm_tun_probe reported can_start=false"},
        {{{"TUN_PROBE", "deny:wintun driver missing;reboot pending"}},
         "TUN pre-flight failed: wintun driver missing; reboot pending", "ozm_tun_probe reported can_start=false"},
        {{{"TUN_ASYNC", "refuse"}}, "TUN async start refused (task_id=0; check bypass JSON or core version)",
         "startNativeTunAsync refused: task_id=0"},
        {{{"TUN_ASYNC", "never"}},
         "TUN startup polling timed out after 10s (async path; task may still complete in background)",
         "polling timed out after 10s for task="},
        {{{"TUN_ASYNC", "fail"}, {"TUN_ASYNC_ERROR", "wintun: adapter busy"}},
         "TUN async start failed: wintun: adapter busy", "terminal status=-1, last_error=wintun: adapter busy"},
    };
    for (const Case& c : cases) {
        for (const auto& [name, value] : c.faults)
            setFault(name, value);
        // Two rows expect the same log line, so lines of the previous row must not be able to
        // satisfy this one.
        Log::clearCaptured();
        EXPECT_FALSE(runTask(m_service->connect(namedNode()))) << c.message.toStdString();
        EXPECT_EQ(m_service->lastErrorMessage().value_or(""), c.message);
        EXPECT_TRUE(logged(c.logLine)) << c.logLine.toStdString();
        EXPECT_FALSE(m_service->connected());
        EXPECT_FALSE(m_service->watchdogArmed());
        // A failed connect leaves no node behind, so nothing later can take it for the last
        // session.
        EXPECT_FALSE(m_service->lastNode().has_value());
        EXPECT_EQ(m_service->tunnelMode(), TunnelMode::systemProxy);
        EXPECT_EQ(rawCoreState(), 0);
        // A task that never finished has to be forgotten as well, not just those that reported an
        // end.
        EXPECT_EQ(tunStatus().value("pending_tasks", -1), 0);
        // Faults stay set until cleared with nullptr, and one left over would decide the outcome
        // of the next row.
        for (const auto& [name, value] : c.faults)
            setFault(name, nullptr);
    }
}

#ifdef OZM_STANDIN_PARTIAL_PATH
TEST_F(RustCoreTunTest, ACoreWithoutTheTunPairFailsTheConnectAndIsStoppedAgain)
{
    m_app = std::make_unique<StandinAppFolder>(QString::fromUtf8(OZM_STANDIN_PARTIAL_PATH));
    QDir().mkpath(m_app->path() + "/data/ozm-rt");
    // The folder is changed before the first connect, so that connect works with the partial core.
    m_core->setApplicationDir(m_app->path());
    EXPECT_FALSE(runTask(m_service->connect(namedNode())));
    EXPECT_EQ(m_service->lastErrorMessage().value_or(""),
              "Desktop TUN is not available in the current core binary. Update ozmcore.dll and try again.");
    // The core runs by the time the missing functions are noticed, so the failure has to stop it
    // again.
    EXPECT_EQ(rawCoreState(), 0);
}
#endif

#ifdef OZM_STANDIN_SYNCTUN_PATH
// Same set-up with a core that lacks the async start. Tests belong to the fixture they name, so
// those of the base class do not run again for this one.
class RustCoreSyncTunTest : public RustCoreTunTest {
protected:
    void SetUp() override
    {
        RustCoreTunTest::SetUp();
        m_app = std::make_unique<StandinAppFolder>(QString::fromUtf8(OZM_STANDIN_SYNCTUN_PATH));
        QDir().mkpath(m_app->path() + "/data/ozm-rt");
        m_core->setApplicationDir(m_app->path());
    }
};

TEST_F(RustCoreSyncTunTest, WithoutTheAsyncApiTheBlockingStartIsUsed)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    // Four is the list of the async test: one address of the node and three of the control plane.
    EXPECT_TRUE(logged("startNativeTun(4 bypass IPs) -> 0 (worker isolate)"));
    EXPECT_TRUE(tunStatus().value("active", false));
}

TEST_F(RustCoreSyncTunTest, ABlockingStartThatNeverReturnsIsGivenUpAfterItsLimit)
{
    setFault("TUN_DELAY_MS", "2500");  // beyond the 30 s limit at this scale (1.5 s)
    EXPECT_FALSE(runTask(m_service->connect(namedNode())));
    // The text gives the nominal limit, although just 1.5 s pass here.
    EXPECT_TRUE(m_service->lastErrorMessage().value_or("").startsWith("TUN startup timed out after 30s."));
    EXPECT_TRUE(logged("Native desktop TUN start timed out after 30s"));
    EXPECT_EQ(rawCoreState(), 0);
    setFault("TUN_DELAY_MS", nullptr);
    // The abandoned start returns before this core copy goes away.
    EXPECT_TRUE(waitUntil([] { return corecall::runningCount() == 0; }, std::chrono::seconds(10)));
    spinFor(std::chrono::milliseconds(50));
}
#endif

// ---- bypass reconcile ----

TEST_F(RustCoreTunTest, AMiddlewareListChangeSendsTheNewListLiveAfterTheDebounce)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    // The names have to be in the table before the debounce ends, because the reconcile looks them
    // up then.
    m_names["mw1.vabrix.test"] = {"127.0.0.31"};
    m_names["mw2.vabrix.test"] = {"127.0.0.32"};
    m_middleware->addNode(QStringLiteral("https://mw1.vabrix.test"));
    m_middleware->addNode(QStringLiteral("https://mw2.vabrix.test/api"));
    // The host is the same as in the second middleware entry, so it adds no third address. It is
    // also the last change, which is why the log names ApiDomainManager as the source.
    m_domains->addDomain(QStringLiteral("https://mw2.vabrix.test"));
    EXPECT_TRUE(m_service->bypassReconcilePending());
    ASSERT_TRUE(waitUntil([&] { return logged("live FFI applied"); }, std::chrono::seconds(10)));
    EXPECT_EQ(loggedCount("new IP(s) detected"), 1) << "changes within the debounce lead to one reconcile";
    EXPECT_TRUE(logged("Bypass reconcile (ApiDomainManager): 2 new IP(s) detected — [127.0.0.31, 127.0.0.32]"));
    const QStringList expected{"::1", "127.0.0.1", "127.0.0.20", "127.0.0.21", "127.0.0.31", "127.0.0.32"};
    EXPECT_EQ(m_service->bypassBaseline(), std::optional<QStringList>(expected));
    const Json ips = tunStatus()["bypass_ips"];
    EXPECT_EQ(ips.size(), 6u) << ips.dump();
    EXPECT_TRUE(m_service->connected());
}

TEST_F(RustCoreTunTest, AHostThatMovedToANewAddressIsSentWithTheWholeNewList)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    m_names["fallback.vabrix.test"] = {"127.0.0.77"};
    // The host of this entry is already known, so it brings no address of its own. It serves to
    // start a reconcile, which then finds that the fallback host has moved.
    m_middleware->addNode(QStringLiteral("https://api.vabrix.test/alt"));
    ASSERT_TRUE(waitUntil([&] { return logged("live FFI applied 1 additions"); }, std::chrono::seconds(10)));
    // The node's own name resolves again too; the old address 127.0.0.21 is gone from the list.
    const QStringList expected{"::1", "127.0.0.1", "127.0.0.20", "127.0.0.77"};
    EXPECT_EQ(m_service->bypassBaseline(), std::optional<QStringList>(expected));
    const Json ips = tunStatus()["bypass_ips"];
    // The count of additions is 1, but the core holds the complete list. ::1 stays although the
    // fallback host no longer has it, because the node's name still resolves to it.
    EXPECT_EQ(ips, Json::parse(R"(["::1", "127.0.0.1", "127.0.0.20", "127.0.0.77"])")) << ips.dump();
}

TEST_F(RustCoreTunTest, AChangeWithoutNewAddressesSendsNothing)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    m_names["again.vabrix.test"] = {"127.0.0.20"};
    m_middleware->addNode(QStringLiteral("https://again.vabrix.test"));
    ASSERT_TRUE(waitUntil([&] { return logged("no new IPs"); }, std::chrono::seconds(10)));
    // Both lists hold the same four addresses, in a different order since the node now yields ::1
    // first. A difference of 0 shows that order does not count.
    EXPECT_TRUE(logged("Bypass reconcile (MiddlewareManager): no new IPs (baseline=4, new=4, diff=0)"));
    EXPECT_FALSE(logged("updateNativeTunBypass("));
}

TEST_F(RustCoreTunTest, EachFailingLiveUpdateLeadsToASoftReconnect)
{
    struct Case {
        const char* code;
        QString description;
    };
    const std::vector<Case> cases = {
        {"-1", "invalid JSON (client-side fault)"},
        {"-2", "TUN not init OR FFI symbol missing (older core without 405aaaa)"},
        {"-3", "IP parse error (client-side fault)"},
        {"-4", "partial failure (some route ops succeeded, some did not)"},
        {"-9", "unknown code -9"},
    };
    // One session serves the whole table, since each soft reconnect leaves it connected and ready
    // for the next code.
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    int host = 40;
    for (const Case& c : cases) {
        setFault("BYPASS_RESULT", c.code);
        Log::clearCaptured();
        const QString name = QStringLiteral("mw%1.vabrix.test").arg(host);
        m_names[name] = {QStringLiteral("127.0.0.%1").arg(host++)};
        m_middleware->addNode("https://" + name);
        ASSERT_TRUE(waitUntil([&] { return logged("Soft reconnect for bypass: completed"); }, std::chrono::seconds(15)))
            << c.code;
        EXPECT_TRUE(logged(QStringLiteral("live FFI returned %1 (%2); checking if soft reconnect appropriate")
                               .arg(c.code, c.description)));
        EXPECT_TRUE(m_service->connected());
        EXPECT_FALSE(m_service->softReconnectInProgress());
        // The fresh start carried the whole list, the new host included.
        EXPECT_TRUE(m_service->bypassBaseline()->contains(m_names[name].first()));
        // Cleared so that the next row begins without a forced result.
        setFault("BYPASS_RESULT", nullptr);
    }
}

TEST_F(RustCoreTunTest, ADisconnectDuringTheDebounceCancelsTheReconcile)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    m_names["late.vabrix.test"] = {"127.0.0.50"};
    m_middleware->addNode(QStringLiteral("https://late.vabrix.test"));
    // Without a pending reconcile there would be nothing to cancel, and the silence below would
    // prove nothing.
    ASSERT_TRUE(m_service->bypassReconcilePending());
    ASSERT_TRUE(runTask(m_service->disconnect()));
    EXPECT_FALSE(m_service->bypassReconcilePending());
    // Two seconds outlast the scaled debounce of 1.5 s, so a timer that was still running would
    // have fired by now.
    spinFor(std::chrono::milliseconds(2000));
    EXPECT_FALSE(logged("Bypass reconcile ("));
}

TEST_F(RustCoreTunTest, ASystemProxySessionNeverReconciles)
{
    // Replaces the TUN mode chosen in the set-up, before the connect reads it.
    runTask(SettingsService::instance().setTunnelMode(TunnelMode::systemProxy));
    ASSERT_TRUE(runTask(m_service->connect(trojanNode())));
    EXPECT_FALSE(m_service->bypassListenersInstalled());
    m_middleware->addNode(QStringLiteral("https://mw.vabrix.test"));
    EXPECT_FALSE(m_service->bypassReconcilePending());
    // Called directly, past the listeners that were never installed: the function itself has to
    // turn away a session without TUN.
    runTask(m_service->reconcileBypass(QStringLiteral("in-place-switch")));
    EXPECT_FALSE(logged("Bypass reconcile ("));
}

TEST_F(RustCoreTunTest, AnInPlaceSwitchToANodeWithANewAddressAddsItLive)
{
    ASSERT_TRUE(runTask(m_service->connect(namedNode())));
    ServerNode other = namedNode();
    other.name = QStringLiteral("Osaka 2");
    // A literal address that is not in the first list. The new outbound goes in by a swap, but the
    // device must also let this address bypass it, so the switch itself asks for a reconcile.
    other.address = QStringLiteral("127.0.0.60");
    ASSERT_TRUE(runTask(m_service->connect(other)));
    EXPECT_TRUE(logged("path=swap+set"));
    // The reconcile is waited for separately because the connect may return before it is done.
    ASSERT_TRUE(waitUntil([&] { return logged("live FFI applied"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(logged("Bypass reconcile (in-place-switch): 1 new IP(s) detected — [127.0.0.60]"));
    EXPECT_TRUE(m_service->bypassBaseline()->contains("127.0.0.60"));
}

}  // namespace

TEST(ElevatedRelaunch, PathsWithAnyOfPowerShellsQuotesArriveUnchangedAndInjectNothing)
{
    // PowerShell closes a single-quoted string at U+0027 and at U+2018-U+201B alike.
    const QString quotes = QString::fromUtf8("'\u2018\u2019\u201A\u201B");
    // From a plain path to mixed quotes and letters beyond ASCII. The last two hold text that
    // PowerShell would run as a command if a quote in the path could end the string around it.
    const QStringList folders = {
        QStringLiteral("C:\\Program Files\\Vabrix"),
        QStringLiteral("C:\\Users\\O'Brien\\Vabrix's app"),
        QString::fromUtf8("C:\\Users\\Zo\u00eb\\Vabrix\u2019s \u2018app\u2019 \u201Acopy\u201B"),
        QString::fromUtf8("C:\\x\u2019; Remove-Item -Recurse C:\\; \u2018"),
        QString::fromUtf8("D:\\\u5ba2\u6237\u7aef'\u2019; Start-Process calc; '"),
    };
    for (const QString& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        const QString file = folder + QStringLiteral("\\vabrix.exe");
        const QString script = RustCore::elevatedRelaunchScript(file, folder);
        // Outside the base64 literals the script holds no quote at all, so no path can end one.
        QString outside = script;
        // Takes out the quoted base64 literals, whose alphabet contains no quote. What is left is
        // the script's own text, where a remaining quote would mean a literal that did not match.
        outside.remove(QRegularExpression(QStringLiteral("'[A-Za-z0-9+/=]*'")));
        for (const QChar q : quotes)
            EXPECT_FALSE(outside.contains(q)) << outside.toStdString();
        EXPECT_FALSE(script.contains(folder));

        // Clears the recorded calls, so the single call expected below belongs to this folder.
        WinSysCallStandin::reset();
        const auto reply = WinSysCallStandin::answer(QStringLiteral("powershell"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-EncodedCommand"), RustCore::encodedPowerShellCommand(script)});
        ASSERT_TRUE(reply.has_value());
        const auto calls = WinSysCallStandin::runAsCalls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].command, script);  // the encoding carries the text unchanged
        // The path is recovered from the script, so a character changed on the way in or out would
        // show here.
        EXPECT_EQ(calls[0].file, file);
        EXPECT_EQ(calls[0].directory, folder);
    }
    // Leaves no recorded call behind for a test that runs later in the same process.
    WinSysCallStandin::reset();
}
