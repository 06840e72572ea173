// RhttpClient against libcurl on one local keep-alive server (in its own thread):
//   1. 1,000 sequential GETs on a kept-alive connection;
//   2. 1,000 GETs from 16 concurrent callers: RhttpClient's pool opens its 4 connections per host; curl once
//      with 16 connections (one for each caller) and once held to 4 per host, the client's own count.
// After a warm-up, each round runs both clients back to back, in an order that turns round by round; the
// ratio is taken within a round (paired), and the best of each is shown beside it, in wall time and in the
// processor time of the clients' side (the process's, less the server thread's). Goals: RhttpClient within
// 1.2x of curl for the sequential GETs, 1.5x for the concurrent ones, in both. Both sides keep their
// connections from round to round, and send the same GETs for the same 1 KiB bodies. With VABRIX_BENCH_PEER_CORE
// set the server thread runs on that core, away from the clients (which scripts/bench pins to
// VABRIX_BENCH_CORE).
// `http_bench --only <own-seq|curl-seq|own-16|curl-16|curl-4> [rounds]` runs one subject alone, round after
// round, for a profiler or a system-call count to look at.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <curl/curl.h>

#include <QCoroTask>

#include "backend/http/RhttpClient.h"

namespace {

constexpr int kRequests = 1'000;
constexpr int kCallers = 16;
constexpr int kRounds = 7;

// The server thread's processor clock: its time is taken out of the process's.
clockid_t g_serverClock = CLOCK_THREAD_CPUTIME_ID;

double clockMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Processor time of everything in the process but the server thread.
double clientCpuMs() { return clockMs(CLOCK_PROCESS_CPUTIME_ID) - clockMs(g_serverClock); }

// What one run of a client cost.
struct Cost {
    double wallMs = 0;
    double cpuMs = 0;
};

// Measures wall and client processor time around a run.
class CostMeter {
public:
    CostMeter() : m_cpu(clientCpuMs()) { m_wall.start(); }
    Cost done() const { return {m_wall.nsecsElapsed() / 1e6, clientCpuMs() - m_cpu}; }

private:
    QElapsedTimer m_wall;
    double m_cpu;
};

// Answers every request with the same 1 KiB body and keeps the connection.
quint16 startServer(QThread& thread)
{
    auto* server = new QTcpServer();
    server->moveToThread(&thread);
    std::promise<quint16> port;
    QMetaObject::invokeMethod(server, [server, &port] {
        pthread_getcpuclockid(pthread_self(), &g_serverClock);
        if (qEnvironmentVariableIsSet("VABRIX_BENCH_PEER_CORE")) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(qEnvironmentVariableIntValue("VABRIX_BENCH_PEER_CORE"), &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        server->listen(QHostAddress::LocalHost, 0);
        QObject::connect(server, &QTcpServer::newConnection, server, [server] {
            while (QTcpSocket* s = server->nextPendingConnection()) {
                s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QIODevice::readyRead, s, [s, buffer] {
                    static const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + QByteArray(1024, 'x');
                    buffer->append(s->readAll());
                    QByteArray out;
                    for (qsizetype end; (end = buffer->indexOf("\r\n\r\n")) >= 0;) {
                        buffer->remove(0, end + 4);
                        out += reply;
                    }
                    if (!out.isEmpty())
                        s->write(out);
                });
                QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        port.set_value(server->serverPort());
    });
    return port.get_future().get();
}

QString urlFor(quint16 port, int i) { return QStringLiteral("http://127.0.0.1:%1/item/%2").arg(port).arg(i % 50); }

size_t discard(char*, size_t size, size_t n, void* counter)
{
    *static_cast<size_t*>(counter) += size * n;
    return size * n;
}

// curl's handles, and with them its kept-alive connections, live from one round to the next as the client's
// pool does: once warmed up, neither side opens a connection inside a measured round.
struct CurlHandles {
    CURL* sequential = nullptr;
    std::map<long, std::pair<CURLM*, std::vector<CURL*>>> concurrent;  // by the per-host connection limit
    size_t bytes = 0;
    // The client's header lines in place of curl's own: the same User-Agent and Connection, no Accept.
    const QByteArray userAgent = RhttpClient::userAgent().toUtf8();
    curl_slist* headers = curl_slist_append(curl_slist_append(nullptr, "Accept:"), "Connection: keep-alive");

    CURL* easy()
    {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
        curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.constData());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        return h;
    }
    ~CurlHandles()
    {
        if (sequential)
            curl_easy_cleanup(sequential);
        for (auto& [limit, multi] : concurrent) {
            for (CURL* h : multi.second)
                curl_easy_cleanup(h);
            curl_multi_cleanup(multi.first);
        }
        curl_slist_free_all(headers);
    }
};

// Made at first use, gone before curl's global clean-up.
std::unique_ptr<CurlHandles>& curlHandleSlot()
{
    static std::unique_ptr<CurlHandles> handles;
    return handles;
}

CurlHandles& curlHandles()
{
    auto& slot = curlHandleSlot();
    if (!slot)
        slot = std::make_unique<CurlHandles>();
    return *slot;
}

Cost curlSequential(quint16 port)
{
    CurlHandles& all = curlHandles();
    if (!all.sequential)
        all.sequential = all.easy();
    CURL* h = all.sequential;
    const CostMeter meter;
    for (int i = 0; i < kRequests; ++i) {
        const QByteArray url = urlFor(port, i).toUtf8();
        curl_easy_setopt(h, CURLOPT_URL, url.constData());
        if (curl_easy_perform(h) != CURLE_OK)
            std::fprintf(stderr, "curl request failed\n");
    }
    return meter.done();
}

Cost curlConcurrent(quint16 port, long maxHostConnections)
{
    CurlHandles& all = curlHandles();
    auto& [multi, handles] = all.concurrent[maxHostConnections];
    if (!multi) {
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
        for (int i = 0; i < kCallers; ++i) {
            handles.push_back(all.easy());
            curl_easy_setopt(handles[i], CURLOPT_PRIVATE, reinterpret_cast<void*>(intptr_t(i)));
        }
    }
    std::vector<QByteArray> urls(kCallers);
    int started = 0, finished = 0;
    const auto launch = [&](int slot) {
        urls[slot] = urlFor(port, started++).toUtf8();
        curl_easy_setopt(handles[slot], CURLOPT_URL, urls[slot].constData());
        curl_multi_add_handle(multi, handles[slot]);
    };
    const CostMeter meter;
    for (int i = 0; i < kCallers; ++i)
        launch(i);
    while (finished < kRequests) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            void* priv = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
            const int slot = int(reinterpret_cast<intptr_t>(priv));
            curl_multi_remove_handle(multi, m->easy_handle);
            ++finished;
            if (started < kRequests)
                launch(slot);
        }
        if (finished < kRequests)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    return meter.done();
}

QCoro::Task<Cost> ownSequential(RhttpClient& client, quint16 port)
{
    const CostMeter meter;
    for (int i = 0; i < kRequests; ++i) {
        const QString url = urlFor(port, i);
        const RhttpResponse r = co_await client.get(url);
        if (r.statusCode != 200 || r.body.size() != 1024)
            std::fprintf(stderr, "unexpected reply\n");
    }
    co_return meter.done();
}

QCoro::Task<void> caller(RhttpClient& client, quint16 port, int first, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString url = urlFor(port, first + i);
        const RhttpResponse r = co_await client.get(url);
        if (r.statusCode != 200)
            std::fprintf(stderr, "unexpected reply\n");
    }
}

QCoro::Task<Cost> ownConcurrent(RhttpClient& client, quint16 port)
{
    const CostMeter meter;
    std::vector<QCoro::Task<void>> callers;
    const int each = kRequests / kCallers;
    for (int c = 0; c < kCallers; ++c)
        callers.push_back(caller(client, port, c * each, c == kCallers - 1 ? kRequests - each * (kCallers - 1) : each));
    for (auto& task : callers)
        co_await task;
    co_return meter.done();
}

// Both clients kRounds times, alternated, and the figures of each round, in wall and processor time.
struct Paired {
    std::vector<double> own, curl, ratio;
    std::vector<double> ownCpu, curlCpu, cpuRatio;
};

Paired paired(const std::function<Cost()>& own, const std::function<Cost()>& curl)
{
    Paired p;
    for (int i = 0; i < kRounds; ++i) {
        Cost a, b;
        if (i % 2 == 0) {
            a = own();
            b = curl();
        } else {
            b = curl();
            a = own();
        }
        p.own.push_back(a.wallMs);
        p.curl.push_back(b.wallMs);
        p.ratio.push_back(a.wallMs / b.wallMs);
        p.ownCpu.push_back(a.cpuMs);
        p.curlCpu.push_back(b.cpuMs);
        p.cpuRatio.push_back(a.cpuMs / b.cpuMs);
    }
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void reportLine(const char* name, const char* what, const std::vector<double>& own, const std::vector<double>& curl,
                const std::vector<double>& ratio, double goal)
{
    const double m = median(ratio);
    std::printf("%-34s %-4s RhttpClient best %8.1f ms   curl best %8.1f ms   paired ratio min %.2fx median %.2fx max %.2fx "
                "(goal <= %.1fx) %s\n", name, what, *std::min_element(own.begin(), own.end()),
                *std::min_element(curl.begin(), curl.end()), *std::min_element(ratio.begin(), ratio.end()), m,
                *std::max_element(ratio.begin(), ratio.end()), goal, m <= goal ? "met" : "MISSED");
}

void report(const char* name, const Paired& p, double goal)
{
    reportLine(name, "wall", p.own, p.curl, p.ratio, goal);
    reportLine(name, "cpu", p.ownCpu, p.curlCpu, p.cpuRatio, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("VABRIX_QUIET_LOG", "1");
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QThread serverThread;
    serverThread.start();
    const quint16 port = startServer(serverThread);

    RhttpClient client;
    QCoro::waitFor(client.ensureInitialized());
    // Warm-up: every subject once, so that each side has its connections open before the first round.
    QCoro::waitFor(ownSequential(client, port));
    curlSequential(port);
    QCoro::waitFor(ownConcurrent(client, port));
    curlConcurrent(port, 0);
    curlConcurrent(port, 4);

    const auto ownSeq = [&] { return QCoro::waitFor(ownSequential(client, port)); };
    const auto ownPar = [&] { return QCoro::waitFor(ownConcurrent(client, port)); };
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--only")) {
        const std::map<QString, std::function<Cost()>> subjects{
            {QStringLiteral("own-seq"), ownSeq},
            {QStringLiteral("curl-seq"), [&] { return curlSequential(port); }},
            {QStringLiteral("own-16"), ownPar},
            {QStringLiteral("curl-16"), [&] { return curlConcurrent(port, 0); }},
            {QStringLiteral("curl-4"), [&] { return curlConcurrent(port, 4); }},
        };
        const auto subject = subjects.find(args[2]);
        if (subject == subjects.end()) {
            std::fprintf(stderr, "no subject named %s\n", qPrintable(args[2]));
            return 2;
        }
        const int rounds = args.size() >= 4 ? args[3].toInt() : kRounds;
        subject->second();  // warm-up
        for (int i = 0; i < rounds; ++i) {
            const Cost cost = subject->second();
            std::printf("%s round %d: wall %.1f ms, cpu %.1f ms\n", qPrintable(args[2]), i + 1, cost.wallMs, cost.cpuMs);
        }
        curlHandleSlot().reset();
        curl_global_cleanup();
        serverThread.quit();
        serverThread.wait();
        return 0;
    }
    std::printf("%d requests, 1 KiB bodies, %d rounds, the two clients alternated\n", kRequests, kRounds);
    report("sequential keep-alive GETs", paired(ownSeq, [&] { return curlSequential(port); }), 1.2);
    report("16 callers, 4 vs curl's 16 conns", paired(ownPar, [&] { return curlConcurrent(port, 0); }), 1.5);
    report("16 callers, 4 vs curl's 4 conns", paired(ownPar, [&] { return curlConcurrent(port, 4); }), 1.5);

    curlHandleSlot().reset();
    curl_global_cleanup();
    serverThread.quit();
    serverThread.wait();
    return 0;
}
