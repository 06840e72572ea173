/*
 * Answers a host name from the cheapest source that has it: an IP literal comes back as it is,
 * then a live cache entry, and only then does a detached lookup run. That lookup asks the
 * configured servers in order over UDP, falls back to the platform's resolver, and stores the
 * first non-empty result. The caller waits on a latch with a time limit of its own, while the
 * lookup holds the shared state and may outlast both caller and resolver. A refusal, a time-out or
 * a malformed name shows up as an empty list, and the closing latch cuts running lookups short.
 */
#include "backend/http/NameResolver.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUdpSocket>

#include <QCoroSignal>

#include "backend/http/NetworkGuard.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SignalWait.h"

// Shared with lookups that outlive a caller's time limit, so they can still finish (and fill the cache) safely.
// Closing ends the lookups still running once the resolver has gone.
struct NameResolver::State {
    Options options;
    ServerSource servers;
    // Keyed by the host exactly as the caller spelled it, so Example.com and example.com get
    // separate entries.
    std::map<QString, DnsCacheEntry> cache;
    AwaitLatch closing;
};

namespace {

// The result has to be written before the latch is set, because a waiter reads the list as soon as
// it wakes.
class ResultLatch : public AwaitLatch {
public:
    QStringList result;
};

QCoro::Task<QStringList> queryServer(std::shared_ptr<NameResolver::State> state, QString host, QString server)
{
    QHostAddress address;
    if (!address.setAddress(server.trimmed()))
        co_return {};
    const quint16 id = quint16(QRandomGenerator::global()->bounded(65536));
    const QByteArray query = NameResolver::buildQuery(host, id);
    if (query.isEmpty())
        co_return {};
    const quint16 port = state->options.serverPort;
    if (!NetworkGuard::allowsAddress(address.toString(), QStringLiteral("a DNS query")))
        co_return {};

    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0))
        co_return {};
    if (socket->writeDatagram(query, address, port) != query.size())
        co_return {};

    QDeadlineTimer window(Timing::scaledMs(state->options.serverWindowMs));
    for (;;) {
        while (socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket->receiveDatagram();
            const QByteArray data = datagram.data();
            // Other senders can reach this port too, so a datagram counts only when it comes from
            // the asked address and port. The tolerant comparison also matches an IPv4 sender
            // reported in its IPv6-mapped form.
            if (!datagram.senderAddress().isEqual(address, QHostAddress::TolerantConversion) || datagram.senderPort() != port)
                continue;
            // The id travels high byte first: 0x12 0x34 at the start of the reply matches id
            // 0x1234.
            if (data.size() < 2 || ((quint8(data[0]) << 8) | quint8(data[1])) != id)
                continue;
            // A matching reply without an IPv4 address does not end the wait; the loop listens on
            // until the window closes.
            const QStringList addresses = NameResolver::parseAnswer(data);
            if (!addresses.isEmpty())
                co_return addresses;
        }
        // One deadline covers the whole exchange: if a stray datagram arrives 1000 ms into a 3000
        // ms window, the next wait gets only the remaining 2000 ms.
        const qint64 remaining = window.remainingTime();
        if (remaining == 0 || socket->state() != QAbstractSocket::BoundState || state->closing.isSet())
            co_return {};
        // A one-shot latch per wait, woken by a datagram or by the resolver closing.
        auto wake = std::make_shared<AwaitLatch>();
        const auto onData = QObject::connect(socket.get(), &QUdpSocket::readyRead, wake.get(), &AwaitLatch::set);
        const auto onClose = QObject::connect(&state->closing, &AwaitLatch::fired, wake.get(), &AwaitLatch::set);
        // A signal emitted before the wait begins would be missed by it, so the latch and the
        // socket's queue are checked first.
        if (!wake->isSet() && !socket->hasPendingDatagrams())
            co_await signalWithin(wake.get(), &AwaitLatch::fired, std::chrono::milliseconds(remaining));
        QObject::disconnect(onData);
        QObject::disconnect(onClose);
        if (state->closing.isSet() || (!wake->isSet() && !socket->hasPendingDatagrams()))
            co_return {};
    }
}

QCoro::Task<QStringList> systemLookup(std::shared_ptr<NameResolver::State> state, QString host)
{
    // The configured servers are checked one by one where they are asked; only the system's own resolver,
    // whose servers we cannot see, has to be refused by the name.
    if (!NetworkGuard::allowsLookup(host))
        co_return {};
    auto latch = std::make_shared<ResultLatch>();
    std::weak_ptr<ResultLatch> weak = latch;
    const int lookupId = QHostInfo::lookupHost(host, latch.get(), [weak](const QHostInfo& info) {
        auto l = weak.lock();
        if (!l)
            return;
        QStringList v4, others;
        for (const QHostAddress& a : info.addresses()) {
            const QString text = a.toString();
            QStringList& list = a.protocol() == QAbstractSocket::IPv4Protocol ? v4 : others;
            if (!v4.contains(text) && !others.contains(text))
                list << text;
        }
        l->result = v4 + others;
        l->set();
    });
    QObject::connect(&state->closing, &AwaitLatch::fired, latch.get(), &AwaitLatch::set);
    if (!latch->isSet() && !state->closing.isSet())
        co_await signalWithin(latch.get(), &AwaitLatch::fired, std::chrono::milliseconds(Timing::scaledMs(state->options.systemLookupMs)));
    // Closing sets this latch as well, with no result in it, so a set latch alone does not mean
    // that the lookup answered.
    if (!latch->isSet() || state->closing.isSet()) {
        QHostInfo::abortHostLookup(lookupId);
        co_return {};
    }
    co_return latch->result;
}

void storeInCache(NameResolver::State& state, const QString& host, const QStringList& addresses)
{
    // A failed lookup is not remembered, so the next call for the host asks again.
    if (addresses.isEmpty())
        return;
    // With an unscaled lifetime of 120000 ms, an entry stored at 1000 expires at 121000; cacheGet
    // still returns it at exactly that time.
    state.cache[host] = {addresses, Clock::nowMs() + Timing::scaledMs(state.options.cacheLifetimeMs)};
}

QCoro::Task<QStringList> resolveUncached(std::shared_ptr<NameResolver::State> state, QString host)
{
    const QStringList servers = state->servers ? state->servers() : QStringList();
    for (const QString& server : servers) {
        const QStringList addresses = co_await queryServer(state, host, server);
        // Checked after each await, so that a lookup whose resolver has gone neither asks another
        // server nor writes to the cache.
        if (state->closing.isSet())
            co_return {};
        if (!addresses.isEmpty()) {
            storeInCache(*state, host, addresses);
            co_return addresses;
        }
    }
    const QStringList addresses = co_await systemLookup(state, host);
    if (state->closing.isSet())
        co_return {};
    storeInCache(*state, host, addresses);
    co_return addresses;
}

// Runs detached, so it takes its arguments by value: the resolve call that started it may time out
// and return first. The shared latch then still has a place for the late result, and the cache is
// filled for the next caller.
QCoro::Task<void> runInto(std::shared_ptr<NameResolver::State> state, QString host, std::shared_ptr<ResultLatch> latch)
{
    latch->result = co_await resolveUncached(std::move(state), std::move(host));
    latch->set();
}

}  // namespace

NameResolver::NameResolver() : NameResolver(Options{}) {}

NameResolver::NameResolver(Options options) : m_state(std::make_shared<State>())
{
    m_state->options = options;
}

NameResolver::~NameResolver()
{
    // Lookups still running end (with nothing) at the next turn of the event loop, not inside this destructor,
    // where a woken caller would run on into half-destroyed owners.
    std::weak_ptr<State> weak = m_state;
    QMetaObject::invokeMethod(&m_state->closing, [weak] {
        if (auto state = weak.lock())
            state->closing.set();
    }, Qt::QueuedConnection);
}

NameResolver& NameResolver::instance() { return ServiceSlot<NameResolver>::get(); }

void NameResolver::setServerSource(ServerSource source) { m_state->servers = std::move(source); }

QStringList NameResolver::dnsServers() const { return m_state->servers ? m_state->servers() : QStringList(); }

// Four groups of digits pass by their shape alone; the second test adds the IPv6 forms, such as
// ::1.
bool NameResolver::isIpLiteral(const QString& host)
{
    static const QRegularExpression dotted(QStringLiteral("^(\\d{1,3}\\.){3}\\d{1,3}$"));
    if (dotted.match(host).hasMatch())
        return true;
    QHostAddress address;
    return address.setAddress(host);
}

std::optional<QStringList> NameResolver::cacheGet(const QString& host)
{
    const auto it = m_state->cache.find(host);
    if (it == m_state->cache.end())
        return std::nullopt;
    // No timer sweeps the cache: an expired entry stays until it is read here or overwritten by a
    // new result.
    if (it->second.expiresAtMs < Clock::nowMs()) {
        m_state->cache.erase(it);
        return std::nullopt;
    }
    return it->second.addresses;
}

void NameResolver::cachePut(const QString& host, const QStringList& addresses) { storeInCache(*m_state, host, addresses); }

QCoro::Task<QStringList> NameResolver::resolve(QString host)
{
    if (isIpLiteral(host))
        co_return QStringList{host};
    if (auto cached = cacheGet(host))
        co_return *cached;

    auto latch = std::make_shared<ResultLatch>();
    DetachedTasks::start(runInto(m_state, host, latch), "NameResolver");
    // The detached task can finish before start returns, for instance when no server is configured
    // and the guard refuses the system lookup. Waiting then would miss the signal and run to the
    // time limit.
    if (!latch->isSet())
        co_await signalWithin(latch.get(), &AwaitLatch::fired, std::chrono::milliseconds(Timing::scaledMs(m_state->options.totalMs)));
    if (!latch->isSet()) {
        Log::console("NameResolver", "Resolve timeout for " + host);
        co_return {};
    }
    co_return latch->result;
}

QByteArray NameResolver::buildQuery(const QString& host, quint16 id)
{
    QString name = host;
    if (name.endsWith('.'))
        name.chop(1);  // the root label is written as the final zero byte anyway
    if (name.isEmpty())
        return {};
    QByteArray qname;
    // Each label is written behind its length and a zero byte ends the name: "ab.cd" becomes 2 a b
    // 2 c d 0. Those 7 bytes make a query of 12 + 7 + 4 = 23 bytes.
    for (const QString& label : name.split('.')) {
        // A length byte has only six bits for the length, since its top two mark a compression
        // pointer; hence the limit of 63.
        if (label.isEmpty() || label.size() > 63)
            return {};
        qname.append(char(label.size()));
        for (const QChar c : label) {
            if (c.unicode() > 127)
                return {};
            qname.append(char(c.unicode()));
        }
    }
    qname.append('\0');
    if (qname.size() > 255)
        return {};

    QByteArray query;
    query.reserve(12 + qname.size() + 4);
    // The id high byte first, the flag asking for recursion, and a question count of one; the
    // other three counts stay zero.
    const char header[12] = {char(id >> 8), char(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    query.append(header, 12);
    query.append(qname);
    // Record type A and class IN, two bytes each.
    const char tail[4] = {0, 1, 0, 1};
    query.append(tail, 4);
    return query;
}

QStringList NameResolver::parseAnswer(const QByteArray& reply)
{
    const qsizetype n = reply.size();
    const auto byte = [&reply](qsizetype i) { return int(quint8(reply[i])); };
    QStringList addresses;
    if (n < 12)
        return addresses;
    if ((byte(3) & 0x0f) != 0)
        return addresses;
    const int answers = (byte(6) << 8) | byte(7);
    if (answers == 0)
        return addresses;

    // Answers the offset just past the name at `offset`, or -1 when the name runs past the end.
    const auto skipName = [&](qsizetype offset) -> qsizetype {
        while (offset < n) {
            const int length = byte(offset);
            // A compression pointer takes two bytes and ends the name. It is stepped over, not
            // followed, so a pointer loop in a reply cannot hang the parser.
            if ((length & 0xc0) == 0xc0)
                return offset + 2 <= n ? offset + 2 : -1;
            if (length == 0)
                return offset + 1;
            offset += 1 + length;
        }
        return -1;
    };

    qsizetype offset = skipName(12);
    if (offset < 0)
        return addresses;
    // Steps over the type and class of the single question that buildQuery sends.
    offset += 4;
    for (int i = 0; i < answers && offset < n; ++i) {
        offset = skipName(offset);
        // The fixed part of a record is 10 bytes: type 2, class 2, lifetime 4, data length 2. A
        // cut-off record ends the parse, and the addresses found before it are kept.
        if (offset < 0 || n - offset < 10)
            break;
        const int type = (byte(offset) << 8) | byte(offset + 1);
        const int rdLength = (byte(offset + 8) << 8) | byte(offset + 9);
        if (type == 1 && rdLength == 4 && offset + 14 <= n) {
            const QString address = QStringLiteral("%1.%2.%3.%4").arg(byte(offset + 10)).arg(byte(offset + 11)).arg(byte(offset + 12)).arg(byte(offset + 13));
            if (!addresses.contains(address))
                addresses << address;
        }
        // Other records, such as a CNAME ahead of the address, are passed over by their length.
        // With the fixed part at 40 and 4 data bytes, the next record starts at 54.
        offset += 10 + rdLength;
    }
    return addresses;
}
