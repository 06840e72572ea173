#include "foundation/InstanceLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "foundation/Log.h"

namespace {
InstanceLock* g_current = nullptr;
constexpr int kMaxLinkBytes = 8192;
}  // namespace

InstanceLock::InstanceLock(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

InstanceLock::~InstanceLock()
{
    if (g_current == this)
        g_current = nullptr;
}

QString InstanceLock::defaultName()
{
    // Per user and per data folder, so test runs with their own home never meet the user's client.
    const QByteArray seed = QDir::homePath().toUtf8() + '|' + qgetenv("VABRIX_HOME") + '|' + qgetenv("USER");
    return QStringLiteral("vabrix-") + QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(16));
}

InstanceLock* InstanceLock::current() { return g_current; }
void InstanceLock::setCurrent(InstanceLock* lock) { g_current = lock; }

bool InstanceLock::isHeld() const { return m_server && m_server->isListening(); }

bool InstanceLock::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &InstanceLock::onConnection);
    if (m_server->listen(m_name))
        return true;
    m_server.reset();
    return false;
}

bool InstanceLock::acquireOrForward(const QString& link)
{
    QLocalSocket probe;
    probe.connectToServer(m_name);
    if (probe.waitForConnected(kForwardTimeoutMs)) {
        probe.write(link.left(kMaxLinkBytes).toUtf8() + '\n');
        probe.waitForBytesWritten(kForwardTimeoutMs);
        probe.disconnectFromServer();
        Log::console("Main", QStringLiteral("Another instance is running; handed over and exiting"));
        return false;
    }
    // Nobody answered: a socket file left by a crashed instance may still be there.
    QLocalServer::removeServer(m_name);
    return listen();
}

void InstanceLock::release()
{
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
}

bool InstanceLock::reacquire()
{
    if (isHeld())
        return true;
    QLocalServer::removeServer(m_name);
    return listen();
}

void InstanceLock::onConnection()
{
    while (QLocalSocket* socket = m_server ? m_server->nextPendingConnection() : nullptr) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxLinkBytes)
                    socket->abort();  // a peer that never ends its line is not a second start
                return;
            }
            const QByteArray line = socket->readLine(kMaxLinkBytes + 2);
            if (!line.endsWith('\n') || line.size() > kMaxLinkBytes + 2) {
                // Longer than any line a second start writes: not one, and not a link to take cut short.
                socket->abort();
                return;
            }
            const QString link = QString::fromUtf8(line).trimmed();
            socket->disconnectFromServer();
            // Only our own scheme is a link; anything else is treated as a plain second start.
            emit linkReceived(link.startsWith(QLatin1String("korvalenx://"), Qt::CaseInsensitive) ? link : QString());
        });
    }
}
