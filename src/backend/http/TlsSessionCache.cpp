/*
 * Keeps tickets and shared contexts in two separate maps keyed by origin, reaching a socket's
 * context and its session-reused flag through Qt's private socket classes.
 */
#include "backend/http/TlsSessionCache.h"

#include <QSslSocket>
#include <QtCore/private/qobject_p.h>
#include <QtNetwork/private/qsslsocket_p.h>

QByteArray TlsSessionCache::take(const QString& origin)
{
    const auto it = m_tickets.find(origin);
    if (it == m_tickets.end())
        return {};
    // The ticket is moved out first because erasing destroys the entry that holds it.
    QByteArray ticket = std::move(it->second);
    m_tickets.erase(it);
    return ticket;
}

namespace {
template <typename Map>
void makeRoomFor(Map& map, const QString& origin)
{
    // The entry dropped is the first in key order, not the oldest. With 16 origins kept, a 17th
    // evicts one, while replacing an entry evicts none.
    if (map.size() >= size_t(TlsSessionCache::kMaxOrigins) && !map.count(origin))
        map.erase(map.begin());
}
}  // namespace

void TlsSessionCache::keep(const QString& origin, QByteArray ticket)
{
    if (ticket.isEmpty())
        return;
    makeRoomFor(m_tickets, origin);
    m_tickets[origin] = std::move(ticket);
}

bool TlsSessionCache::shareContext(QSslSocket& socket, const QString& origin, quint64 trust)
{
    const auto it = m_contexts.find(origin);
    // A context of another trust value is erased and the call ends in true, as if none had
    // existed.
    if (it != m_contexts.end() && it->second.trust != trust)
        m_contexts.erase(it);
    else if (it != m_contexts.end()) {
        QSslSocketPrivate::checkSettingSslContext(&socket, it->second.context);
        return false;
    }
    return true;
}

void TlsSessionCache::keepContext(QSslSocket& socket, const QString& origin, quint64 trust)
{
    if (std::shared_ptr<QSslContext> context = QSslSocketPrivate::sslContext(&socket)) {
        makeRoomFor(m_contexts, origin);
        m_contexts[origin] = SharedContext{std::move(context), trust};
    }
}

bool TlsSessionCache::resumed(QSslSocket& socket)
{
    // Qt keeps the TLS library's answer (a session reused) in the socket's private configuration only.
    const auto* d = static_cast<const QSslSocketPrivate*>(QObjectPrivate::get(&socket));
    return socket.isEncrypted() && d->configuration.peerSessionShared;
}
