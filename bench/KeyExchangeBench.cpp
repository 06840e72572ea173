// The key exchange and the sign-in against the local panel, beside curl's GET over a new TLS connection to
// the same panel:
//   1. cold: a client that starts (its key pair stored, nothing held in memory, no connection open) takes a
//      master key through the key exchange and signs in with the demo account; curl opens a new connection
//      and GETs the health route. The client's start has checked the panel's health first, as every start
//      does, and its connection has closed: the exchange's new connection resumes that TLS session. The
//      same exchange without a session to resume (a whole handshake, as curl's) is given beside it;
//   2. warm: one more action (the user's information) on the kept-alive connection; curl's second GET on
//      its connection.
// The panel is a Python process: its processor time over each sample is read from its clock and taken out of
// the sample's wall time, so that the figure is the client's side of the exchange (the peer's work left out).
// The client's own processor time (this process, every thread) is given beside it. Rounds alternate the two
// subjects; the ratios are paired within a round. Goals: cold <= 3x curl's new-connection GET, warm near
// curl's second GET.
//
//   key_exchange_bench [samples per round]
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <sched.h>
#include <time.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <QCoroTask>

#include "BenchSupport.h"
#include "backend/http/NameResolver.h"
#include "backend/http/RhttpClient.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/provider/AirportService.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/ApiConfig.h"
#include "backend/query/EncryptedHttpClient.h"
#include "backend/query/KeyManager.h"
#include "backend/query/PanelApi.h"
#include "backend/query/V2QueryClient.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/AppPaths.h"
#include "foundation/DetachedTasks.h"
#include "foundation/MachineIdentity.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"

namespace {

constexpr int kRounds = 7;

double clockMs(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

clockid_t g_peerClock = CLOCK_PROCESS_CPUTIME_ID;

// What one sample cost: wall time, this process's processor time, the panel's.
struct Cost {
    double wallMs = 0;
    double ownCpuMs = 0;
    double peerCpuMs = 0;
    double clientSideMs() const { return std::max(0.0, wallMs - peerCpuMs); }
    Cost& operator+=(const Cost& o)
    {
        wallMs += o.wallMs;
        ownCpuMs += o.ownCpuMs;
        peerCpuMs += o.peerCpuMs;
        return *this;
    }
};

class Meter {
public:
    Meter() { restart(); }
    void restart()
    {
        m_wall.restart();
        m_cpu = clockMs(CLOCK_PROCESS_CPUTIME_ID);
        m_peer = clockMs(g_peerClock);
    }
    Cost done() const
    {
        return {m_wall.nsecsElapsed() / 1e6, clockMs(CLOCK_PROCESS_CPUTIME_ID) - m_cpu, clockMs(g_peerClock) - m_peer};
    }

private:
    QElapsedTimer m_wall;
    double m_cpu = 0;
    double m_peer = 0;
};

// One installation: the encrypted store, its preferences and a fixed machine identity, kept over the whole
// run (the key pair made at the first exchange stays stored, as on a machine that signed in before).
struct Installation {
    QTemporaryDir root;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<MachineIdentity> identity;
    std::unique_ptr<SecureStorage> storage;
    ApiMemoryCache cache;

    Installation()
    {
        AppPaths::setRoot(root.path());
        prefs = std::make_unique<PreferencesStore>(root.filePath("support/preferences.json"));
        MachineIdentity::Inputs in;
        in.readSmbiosTable = []() -> std::optional<QByteArray> { return std::nullopt; };
        in.hostName = [] { return QStringLiteral("bench-host"); };
        in.platformName = [] { return QStringLiteral("linux"); };
        in.osVersion = [] { return QStringLiteral("Linux bench"); };
        in.profileFolder = [] { return QStringLiteral("/home/bench"); };
        identity = std::make_unique<MachineIdentity>(in);
        storage = std::make_unique<SecureStorage>(prefs.get(), identity.get());
    }
};

// The backend services of one client start, talking to the panel: nothing held in memory, no connection.
struct ClientStart {
    explicit ClientStart(Installation& installation, const QString& base)
        : storage(*installation.storage), airport(&storage, &installation.cache, &http), middleware(&storage, &http),
          keys(&storage, &middleware, &airport, KeyManager::posterFor(http)),
          transport(&keys, &storage, &middleware, &airport, KeyManager::posterFor(http)),
          plainPrefs(plainDir.filePath("plain.json")), config(&storage, &plainPrefs), client(&transport, &config),
          api(PanelApi::Services{&client, &config, &installation.cache, &keys, &storage, &airport})
    {
        keys.setCurrentBase(base);
        airport.setKeyInvalidator([] {});
    }
    ~ClientStart() { QCoro::waitFor(middleware.settle()); }

    SecureStorage& storage;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    AirportService airport;
    MiddlewareManager middleware;
    KeyManager keys;
    EncryptedHttpClient transport;
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs;
    ApiConfig config;
    V2QueryClient client;
    PanelApi api;
};

QCoro::Task<bool> signIn(ClientStart& start)
{
    co_await start.keys.getMasterKey();
    const Json user = co_await start.api.login(QStringLiteral("demo@vabrix.test"), QStringLiteral("demo-password-1"));
    co_return user.value("email", "") == "demo@vabrix.test";
}

QCoro::Task<bool> oneMoreAction(ClientStart& start)
{
    const Json info = co_await start.api.userInfo();
    co_return info.is_object();
}

// Runs a task to its end, answering false when it threw.
bool finish(QCoro::Task<bool>&& task)
{
    auto guarded = [](QCoro::Task<bool> t) -> QCoro::Task<bool> {
        try {
            co_return co_await std::move(t);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "client step failed: %s\n", e.what());
        }
        co_return false;
    };
    return QCoro::waitFor(guarded(std::move(task)));
}

struct Pair {
    Cost cold, warm;
};

// A client start: what comes before the sign-in (the middleware's start and its first sweep) is done before
// the clock starts, and its connection closed, so the exchange opens a new one as at a real sign-in. With
// `resume` false the sweep's TLS session is dropped too, so the exchange's handshake is a whole one.
Pair clientSample(Installation& installation, const QString& base, bool resume = true)
{
    ClientStart start(installation, base);
    QCoro::waitFor(start.storage.ensureInitialized());
    QCoro::waitFor(start.middleware.initialize());
    QCoro::waitFor(start.middleware.settle());
    start.http.closeIdleConnections();
    if (!resume)
        start.http.tlsSessions().forget();
    Pair p;
    Meter meter;
    if (!finish(signIn(start)))
        std::exit(1);
    p.cold = meter.done();
    meter.restart();
    if (!finish(oneMoreAction(start)))
        std::exit(1);
    p.warm = meter.done();
    return p;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

Pair curlSample(const QByteArray& url, const QByteArray& caFile)
{
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    Pair p;
    Meter meter;
    if (curl_easy_perform(h) != CURLE_OK)
        std::fprintf(stderr, "curl request failed\n");
    p.cold = meter.done();
    meter.restart();
    if (curl_easy_perform(h) != CURLE_OK)
        std::fprintf(stderr, "curl request failed\n");
    p.warm = meter.done();
    curl_easy_cleanup(h);
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Series {
    std::vector<double> own, curl, ratio;
    void add(double a, double b)
    {
        own.push_back(a);
        curl.push_back(b);
        ratio.push_back(a / b);
    }
    void print(const char* name, double goal) const
    {
        const double m = median(ratio);
        std::printf("%-44s client median %7.2f ms  curl median %7.2f ms  paired ratio min %.2fx median %.2fx max %.2fx",
                    name, median(own), median(curl), *std::min_element(ratio.begin(), ratio.end()), m,
                    *std::max_element(ratio.begin(), ratio.end()));
        if (goal > 0)
            std::printf(" (goal <= %.1fx) %s", goal, m <= goal ? "met" : "MISSED");
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("VABRIX_QUIET_LOG", "1");
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    bench::LocalPanel panel;
    if (!panel.start()) {
        std::fprintf(stderr, "the local panel did not start\n");
        return 1;
    }
    const pid_t peerPid = pid_t(panel.processId());
    if (clock_getcpuclockid(peerPid, &g_peerClock) != 0) {
        std::fprintf(stderr, "the panel's processor clock cannot be read\n");
        return 1;
    }
    // The panel's threads (one per connection) start from its main thread's set: all on the peer core.
    if (qEnvironmentVariableIsSet("VABRIX_BENCH_PEER_CORE")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(qEnvironmentVariableIntValue("VABRIX_BENCH_PEER_CORE"), &set);
        sched_setaffinity(peerPid, sizeof set, &set);
    }

    Installation installation;
    ProviderBuildSettings::setApiBaseUrls(panel.url(), QString());
    SecureSocketContextProvider::instance().setExtraTrustedCertificates(QSslCertificate::fromPath(panel.caFile(), QSsl::Pem));
    ApiConfig::resetSharedState();
    QCoro::waitFor(installation.storage->write(QStringLiteral("device_id"), QStringLiteral("bench-device")));
    const QByteArray curlUrl = (panel.url() + "/api/v2/health").toUtf8();
    const QByteArray caFile = panel.caFile().toUtf8();

    // Warm-up: the first exchange makes and stores the key pair; both sides load their libraries.
    clientSample(installation, panel.url());
    curlSample(curlUrl, caFile);

    Series coldSide, coldCpu, fullSide, fullCpu, warmSide, warmCpu;
    std::vector<double> peerCold, peerFull, peerCurlCold;
    for (int round = 0; round < kRounds; ++round) {
        Cost own[2], full, curl[2];  // cold, warm
        const auto runOwn = [&] {
            for (int i = 0; i < samples; ++i) {
                const Pair p = clientSample(installation, panel.url());
                own[0] += p.cold;
                own[1] += p.warm;
                full += clientSample(installation, panel.url(), false).cold;
            }
        };
        const auto runCurl = [&] {
            for (int i = 0; i < samples; ++i) {
                const Pair p = curlSample(curlUrl, caFile);
                curl[0] += p.cold;
                curl[1] += p.warm;
            }
        };
        if (round % 2 == 0) {
            runOwn();
            runCurl();
        } else {
            runCurl();
            runOwn();
        }
        coldSide.add(own[0].clientSideMs() / samples, curl[0].clientSideMs() / samples);
        coldCpu.add(own[0].ownCpuMs / samples, curl[0].ownCpuMs / samples);
        fullSide.add(full.clientSideMs() / samples, curl[0].clientSideMs() / samples);
        fullCpu.add(full.ownCpuMs / samples, curl[0].ownCpuMs / samples);
        peerFull.push_back(full.peerCpuMs / samples);
        warmSide.add(own[1].clientSideMs() / samples, curl[1].clientSideMs() / samples);
        warmCpu.add(own[1].ownCpuMs / samples, curl[1].ownCpuMs / samples);
        peerCold.push_back(own[0].peerCpuMs / samples);
        peerCurlCold.push_back(curl[0].peerCpuMs / samples);
    }
    DetachedTasks::drain(std::chrono::seconds(30));

    std::printf("key exchange + sign-in against the local panel, %d rounds of %d samples, the subjects alternated\n",
                kRounds, samples);
    std::printf("(wall less the panel's processor time; the panel spent a median %.2f ms on the client's cold sample, "
                "%.2f ms with a whole handshake, %.2f ms on curl's)\n", median(peerCold), median(peerFull), median(peerCurlCold));
    coldSide.print("cold: exchange + sign-in vs new TLS GET", 3.0);
    coldCpu.print("cold, own processor time", 0);
    fullSide.print("cold, whole handshake: the same", 0);
    fullCpu.print("cold, whole handshake, own processor time", 0);
    warmSide.print("warm: one more action vs second GET", 0);
    warmCpu.print("warm, own processor time", 0);
    curl_global_cleanup();
    return 0;
}
