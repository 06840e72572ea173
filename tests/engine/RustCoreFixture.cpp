#include "RustCoreFixture.h"

#include <QDir>

#include "common/BuildPaths.h"
#include "engine/LatencyTest.h"
#include "engine/SystemProxyState.h"
#include "engine/SystemProxySwitch.h"
#include "foundation/Clock.h"
#include "foundation/CrashReport.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"

void RustCoreFixture::SetUp()
{
    // Set before the objects below are built, so whatever reads the scale during set-up sees the
    // test's value.
    Timing::setScale(m_scale);
    m_root = std::make_unique<TempAppRoot>();
    ServiceSlot<SettingsService>::reset();
    ServiceSlot<CrashReport>::reset();
    ServiceSlot<SystemProxyState>::reset();
    ServiceSlot<SystemProxySwitch>::reset();
    m_app = std::make_unique<StandinAppFolder>(QString::fromUtf8(OZM_STANDIN_FULL_PATH));
    // The bundled data folder the service mirrors into the support folder.
    QDir().mkpath(m_app->path() + "/data/ozm-rt");
    m_core = std::make_unique<OzmCore>();
    m_core->setApplicationDir(m_app->path());
    ServiceSlot<OzmCore>::setOverride(m_core.get());
    m_rate = std::make_unique<CoredTrafficRate>();
    m_service = std::make_unique<RustCore>(m_core.get());
    m_service->setTrafficRate(m_rate.get());
    // No test resolves a name for real: the built-in backend hosts are public names.
    m_service->setHostLookup([](QString host) -> QCoro::Task<QStringList> {
        throw std::runtime_error(("name lookups are off in tests: " + host).toStdString());
        // Control does not get here, but the co_return makes the lambda a coroutine: the exception
        // is kept in the returned task and surfaces when that is awaited, not at the call.
        co_return QStringList{};
    });
    QObject::connect(m_service.get(), &RustCore::connectionBroadcast, m_service.get(), [this](bool up) { m_broadcasts << up; });
    RoutingRulesSource::setCurrent(&m_rules);
    const auto [socksPort, httpPort] = twoFreeLoopbackPorts();
    usePorts(socksPort, httpPort);
    Log::setCapture(true);
    Log::clearCaptured();
}

void RustCoreFixture::TearDown()
{
    // Faults are lifted first, because a simulated hang or delay would also hit the disconnect
    // below.
    if (m_app) {
        const NativeLibrary lib = NativeLibrary::open(m_app->libraryPath());
        if (auto clear = lib.function<void (*)()>("vabrix_standin_clear_faults"))
            clear();
    }
    if (m_service && (m_service->connected() || m_service->libraryReady())) {
        runTask(m_service->disconnect());
    }
    if (m_rate)
        runTask(m_rate->stop());
    spinFor(std::chrono::milliseconds(20));
    // A failure report still being written uses the services reset below.
    EXPECT_TRUE(DetachedTasks::drain(std::chrono::seconds(30)));
    // The service goes before the rate object, whose raw pointer it was given.
    m_service.reset();
    m_rate.reset();
    if (m_app) {
        const NativeLibrary lib = NativeLibrary::open(m_app->libraryPath());
        if (auto clear = lib.function<void (*)()>("vabrix_standin_clear_faults"))
            clear();
    }
    // m_rules is a fixture member, so a pointer left here would dangle once the test object is
    // destroyed.
    RoutingRulesSource::setCurrent(nullptr);
    ServiceSlot<OzmCore>::setOverride(nullptr);
    ServiceSlot<SystemProxyState>::reset();
    ServiceSlot<SystemProxySwitch>::reset();
    ServiceSlot<SettingsService>::reset();
    ServiceSlot<CrashReport>::reset();
    Log::setCapture(false);
    Log::clearCaptured();
    m_root.reset();
    Timing::setScale(1.0);
}

ServerNode RustCoreFixture::trojanNode(const QString& name)
{
    ServerNode node;
    node.name = name;
    node.protocol = "trojan";
    node.address = "127.0.0.1";
    node.port = 443;
    node.credential = QStringLiteral("secret-password");
    node.options = Json::object();
    return node;
}

void RustCoreFixture::usePorts(int socks, int http)
{
    m_socksPort = socks;
    m_httpPort = http;
    runTask(SettingsService::instance().setLocalProxyPorts(socks, http));
}

int RustCoreFixture::rawCoreState()
{
    const NativeLibrary lib = NativeLibrary::open(m_app->libraryPath());
    auto fn = lib.function<OzmStateFn>("ozm_state");
    // -100 means the symbol was not found, which keeps it apart from the core's own answers of 1
    // (running) and 0 (stopped).
    return fn ? fn() : -100;
}

int RustCoreFixture::rawCoreEnd()
{
    const NativeLibrary lib = NativeLibrary::open(m_app->libraryPath());
    auto fn = lib.function<OzmEndFn>("ozm_end");
    return fn ? fn() : -100;
}

bool RustCoreFixture::logged(const QString& fragment) const { return loggedCount(fragment) > 0; }

// Counts matching lines, not occurrences: a line holding the fragment twice adds one.
int RustCoreFixture::loggedCount(const QString& fragment) const
{
    int n = 0;
    for (const QString& line : Log::captured())
        n += line.contains(fragment) ? 1 : 0;
    return n;
}
