#pragma once

// What the benchmarks that drive the real client share: turning the event loop while they wait, reading a
// process's memory, and the local panel they sign in against.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>

#include <time.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

namespace bench {

using namespace std::chrono_literals;

inline void spin(std::chrono::milliseconds d)
{
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds or limit passes; answers whether it held.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = 10ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit.count())
            return false;
        spin(step);
    }
    return true;
}

// Sums fields of a process's /proc/<pid>/smaps_rollup in KiB, -1 when it cannot be read.
inline qint64 rollupKiB(qint64 pid, std::initializer_list<const char*> fields)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    qint64 sum = 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        for (const char* field : fields)
            if (line.startsWith(field))
                sum += line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return sum;
}

inline qint64 rssKiB(qint64 pid) { return rollupKiB(pid, {"Rss:"}); }

// Waits `settle`, then as long as the resident set still grows by `steadyKiB` or more a second (work the
// screen started, such as a first request to the panel, may end later on a busy machine), at most `limit`;
// answers the resident set last read.
inline qint64 waitForSteadyMemory(qint64 pid, std::chrono::milliseconds settle, qint64 steadyKiB,
                                std::chrono::milliseconds limit)
{
    spin(settle);
    QElapsedTimer waited;
    waited.start();
    qint64 before = rssKiB(pid);
    while (waited.elapsed() < limit.count()) {
        spin(1000ms);
        const qint64 now = rssKiB(pid);
        if (now - before < steadyKiB)
            return now;
        before = now;
    }
    return rssKiB(pid);
}

// The local panel for the whole benchmark; stopped with it.
class LocalPanel {
public:
    bool start()
    {
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_state.filePath("panel.log"));
        m_process.start("python3", {QStringLiteral(VABRIX_SOURCE_DIR "/tests/peers/panel/panel.py"), "--state-dir",
                                    m_state.filePath("panel")});
        const QString portFile = m_state.filePath("panel/port");
        if (!spinUntil([&] { return QFile::exists(portFile) && QFile::exists(caFile()); }, 30s))
            return false;
        spin(100ms);  // the port file may be written in two steps
        QFile f(portFile);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        m_url = QStringLiteral("https://127.0.0.1:%1").arg(QString::fromLatin1(f.readAll()).trimmed());
        return true;
    }
    ~LocalPanel()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Sets the panel's switches (see its README); true when it took them.
    bool control(const QByteArray& json)
    {
        QNetworkRequest request(QUrl(m_url + "/__control"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(caFile(), QSsl::Pem));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = m_http.post(request, json);
        spinUntil([reply] { return reply->isFinished(); }, 30s);
        const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }
    QString url() const { return m_url; }
    QString caFile() const { return m_state.filePath("panel/ca.pem"); }
    qint64 processId() const { return m_process.processId(); }

private:
    QTemporaryDir m_state;
    QProcess m_process;
    QNetworkAccessManager m_http;
    QString m_url;
};

// Asks the client's interface thread a question that costs it nothing ("window") as soon as the last answer
// came, and keeps the longest wait for an answer since the last reset, and when that wait began.
class StallProbe {
public:
    // With the subject's process id, the probe also reads that process's CPU time (all its threads) at each
    // question and answer, so that the longest wait comes with what the process did in it: a wait with
    // little CPU was a core taken by someone else, one with as much CPU as wall time was the client's work.
    bool connect(const QString& name, qint64 pid = 0)
    {
        m_socket.connectToServer(name);
        if (!m_socket.waitForConnected(5000))
            return false;
        m_cpuClock.reset();
        clockid_t clock;
        if (pid > 0 && clock_getcpuclockid(pid_t(pid), &clock) == 0)
            m_cpuClock = clock;
        QObject::connect(&m_socket, &QLocalSocket::readyRead, [this] { answered(); });
        m_gap.setSingleShot(true);
        QObject::connect(&m_gap, &QTimer::timeout, [this] { ask(); });
        m_clock.start();
        ask();
        return true;
    }
    void reset()
    {
        m_longestMs = 0;
        m_longestAtMs = 0;
        m_longestCpuMs = -1;
        m_clock.restart();
    }
    double longestMs() const { return m_longestMs; }
    double longestAtMs() const { return m_longestAtMs; }  // since the last reset
    // The subject's CPU time over its longest wait; -1 without a process id.
    double longestCpuMs() const { return m_longestCpuMs; }

private:
    double processCpuMs() const
    {
        timespec ts{};
        if (!m_cpuClock || clock_gettime(*m_cpuClock, &ts) != 0)
            return -1;
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    }
    void ask()
    {
        if (m_socket.state() != QLocalSocket::ConnectedState)
            return;
        m_sentCpuMs = processCpuMs();
        m_sentAtMs = m_clock.nsecsElapsed() / 1e6;
        m_socket.write("{\"cmd\":\"window\"}\n");
        m_socket.flush();
    }
    void answered()
    {
        bool any = false;
        while (m_socket.canReadLine()) {
            m_socket.readLine();
            any = true;
        }
        if (!any)
            return;
        const double waited = m_clock.nsecsElapsed() / 1e6 - m_sentAtMs;
        if (waited > m_longestMs) {
            m_longestMs = waited;
            m_longestAtMs = m_sentAtMs;
            const double cpu = processCpuMs();
            m_longestCpuMs = cpu < 0 || m_sentCpuMs < 0 ? -1 : cpu - m_sentCpuMs;
        }
        m_gap.start(1ms);  // between one answer and the next question
    }

    QLocalSocket m_socket;
    QElapsedTimer m_clock;
    QTimer m_gap;
    std::optional<clockid_t> m_cpuClock;
    double m_sentAtMs = 0;
    double m_sentCpuMs = -1;
    double m_longestMs = 0;
    double m_longestAtMs = 0;
    double m_longestCpuMs = -1;
};

}  // namespace bench
