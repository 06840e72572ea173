/*
 * Shared helpers for tests that need a controlled environment: ordinary file permissions under
 * root, a temporary application root, waiting with a live event loop, corpus replay, free ports
 * and badly behaved local servers. The waiting functions share one short tick, which also lets the
 * servers here run in the test's own thread, since their sockets are served by its event loop.
 * Several helpers undo their change in the destructor, so their scope decides how long it lasts.
 */
#include "common/TestSupport.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "foundation/AppPaths.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"

#ifdef Q_OS_LINUX
// Version 3 capability data is two records of three 32-bit words, 24 bytes, and m_saved is
// reinterpreted as exactly that.
static_assert(sizeof(__user_cap_data_struct) * 2 == sizeof(quint32) * 6);

OrdinaryPermissions::OrdinaryPermissions()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    auto* saved = reinterpret_cast<__user_cap_data_struct*>(m_saved);
    if (syscall(SYS_capget, &header, saved) != 0)
        return;
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    // These three let root ignore file modes and ownership. Only the effective set is lowered; the
    // permitted set stays, which is what allows the destructor to raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    // If no bit was set there is nothing to lower, m_lowered stays false and the destructor leaves
    // the capabilities alone.
    m_lowered = lowered[0].effective != saved[0].effective && syscall(SYS_capset, &header, lowered) == 0;
}

OrdinaryPermissions::~OrdinaryPermissions()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (m_lowered)
        syscall(SYS_capset, &header, reinterpret_cast<__user_cap_data_struct*>(m_saved));
}

// A user other than root counts without any lowering; root counts only when the lowering
// succeeded.
bool OrdinaryPermissions::inForce() const { return m_lowered || geteuid() != 0; }
#else
OrdinaryPermissions::OrdinaryPermissions() = default;
OrdinaryPermissions::~OrdinaryPermissions() = default;
bool OrdinaryPermissions::inForce() const { return true; }
#endif

// Answers the first data on a connection with the given head, then sends a body that has no end
// until the client disconnects.
EndlessServer::EndlessServer(QByteArray head) : m_head(std::move(head))
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(&m_server);
            ++m_accepted;
            ++m_open;
            auto started = std::make_shared<bool>(false);
            const QByteArray piece(65'536, 'z');
            // Writes the next piece only when the last one has gone, so what it counts is what the client took.
            const auto more = [this, socket, piece] {
                // bytesWritten also fires for part of a piece: with 40,000 of 65,536 bytes gone,
                // 25,536 are still queued and nothing is added, so the buffer does not grow for a
                // slow client.
                if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0) {
                    socket->write(piece);
                    m_served += piece.size();
                }
            };
            QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, started, more] {
                socket->readAll();
                // A request may arrive in several reads, but the head must go out once.
                if (*started)
                    return;
                *started = true;
                socket->write(m_head + "\r\n\r\n");
                more();
            });
            QObject::connect(socket, &QIODevice::bytesWritten, socket, more);
            QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
                --m_open;
                // Deletion is deferred because the socket is still emitting this signal.
                socket->deleteLater();
            });
        }
    });
}

TempAppRoot::TempAppRoot() : m_previousRoot(AppPaths::root())
{
    AppPaths::setRoot(m_dir.path());
    ServiceSlot<PreferencesStore>::reset();
}

TempAppRoot::~TempAppRoot()
{
    // The store is dropped while the temporary directory still exists; m_dir is removed only after
    // this body has run.
    ServiceSlot<PreferencesStore>::reset();
    AppPaths::setRoot(m_previousRoot);
}

namespace {

// Handles the events that arrive within one short tick, sleeping while none do. Spinning instead kept a
// waiting test on a whole core, taken from the very client, panel or core it was waiting for; the tick
// bounds how late a condition that sends no event (a file, another thread's flag) is seen.
void handleEventsFor(std::chrono::milliseconds longest)
{
    // A thread without an event dispatcher has no events to process, so it just sleeps for the
    // tick.
    if (!QAbstractEventDispatcher::instance()) {
        std::this_thread::sleep_for(longest);
        return;
    }
    QTimer tick;
    tick.setSingleShot(true);
    // The timer is itself an event: without it, WaitForMoreEvents could block for good. Other
    // events may end the call sooner, so callers loop.
    tick.start(longest);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

constexpr std::chrono::milliseconds kWaitTick{5};

std::chrono::milliseconds nextTick(const QDeadlineTimer& deadline)
{
    // remainingTime() is -1 for a deadline without end, which the clamp below would turn into 0
    // and a busy loop.
    if (deadline.isForever())
        return kWaitTick;
    // With 200 ms left this gives 5 ms, with 3 ms left it gives 3.
    return std::clamp(std::chrono::milliseconds(deadline.remainingTime()), std::chrono::milliseconds(0), kWaitTick);
}

}  // namespace

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (!predicate()) {
        // The condition may have come true since the loop tested it, so it gets one last look at
        // the deadline.
        if (deadline.hasExpired())
            return predicate();
        handleEventsFor(nextTick(deadline));
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired())
        handleEventsFor(nextTick(deadline));
}

QString sourceDir()
{
    const QString env = qEnvironmentVariable("VABRIX_TEST_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(VABRIX_SOURCE_DIR) : env;
}

int replayCorpus(const QString& folder, void (*target)(const uint8_t*, size_t))
{
    const QDir dir(sourceDir() + "/" + folder);
    int n = 0;
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        // Names the input file in a failure reported while target runs.
        SCOPED_TRACE(name.toStdString());
        target(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
        ++n;
    }
    // Counts only files that were opened and run, so a missing or empty folder gives 0, which a
    // caller can test for.
    return n;
}

QList<quint16> unpooledPorts(int count)
{
    int poolStart = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    // A range of 32768 to 60999 gives 32768, and ports are then drawn from 20768 to 32767.
    // Unreadable text parses as 0 and is raised to 2048, which keeps the span above 1023 from
    // being empty.
    if (range.open(QIODevice::ReadOnly))
        poolStart = std::max(2048, QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt());
    const int lowest = std::max(1024, poolStart - 12000);
    QList<quint16> ports;
    for (int attempt = 0; attempt < 10000 && ports.size() < count; ++attempt) {
        const auto port = quint16(lowest + int(QRandomGenerator::global()->bounded(poolStart - lowest)));
        if (ports.contains(port))
            continue;
        QTcpServer loopback;
        if (!loopback.listen(QHostAddress::LocalHost, port))
            continue;
        // Released first, or this listener would itself block the wildcard probe. Both probes are
        // closed by the next round, so nothing reserves the port for the caller.
        loopback.close();
        QTcpServer any;
        if (any.listen(QHostAddress::AnyIPv4, port))
            ports << port;
    }
    if (ports.size() < count)
        ADD_FAILURE() << "no free port below the system's pool";
    // The list can be shorter than count, with a test failure already recorded.
    return ports;
}

// Bound but not listening, the socket keeps the number taken while connections to it are refused.
ClosedPort::ClosedPort() : m_socket(std::make_unique<QTcpSocket>())
{
    // Not shared: no one else may bind the port while it is held (Qt's default would let them reuse it).
    m_socket->bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
}

ClosedPort::~ClosedPort() = default;

bool ClosedPort::held() const { return m_socket->state() == QAbstractSocket::BoundState && m_socket->localPort() != 0; }

quint16 ClosedPort::port() const { return m_socket->localPort(); }

QString ClosedPort::url(const QString& scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port());
}

SilentServer::SilentServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (m_server.hasPendingConnections()) {
            QTcpSocket* socket = m_server.nextPendingConnection();
            socket->setParent(&m_server);
            // Entries are only appended, so this index stays right for the connection. The limit
            // of 4096 applies to each read: from 10,000 bytes read at once, the first 4,096 are
            // kept.
            const qsizetype slot = m_received->size();
            m_received->append(QByteArray());
            QObject::connect(socket, &QIODevice::readyRead, socket, [socket, slot, received = m_received] {
                (*received)[slot] += socket->readAll().left(4096);
            });
            ++m_accepted;
        }
    });
}

QList<QByteArray> SilentServer::received() const { return *m_received; }
