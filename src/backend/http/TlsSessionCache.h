#pragma once

#include <map>

#include <QByteArray>
#include <QString>

class QSslSocket;

// Owns the TLS sessions one HTTP client may resume: per origin ("scheme://host:port"), the last session
// ticket that a connection received after it had been judged in full (its chain trusted by the trust
// context or the extra roots, its leaf and its pins checked). A ticket is handed to one later connection
// to the same origin, which then resumes the session (no certificate is sent, checked or decoded again)
// instead of running the whole handshake; the tickets that connection receives take its place. A session
// a connection holds only because a pin answered its failed chain is never kept: without that pin its
// chain would not be trusted, and a resumed session is not judged by the chain again.
class TlsSessionCache {
public:
    // The ticket for the origin, taken out (each ticket is offered once); empty when there is none.
    QByteArray take(const QString& origin);
    void keep(const QString& origin, QByteArray ticket);
    // Every kept ticket dropped: the next connection to each origin runs the whole handshake.
    void forget() { m_tickets.clear(); }
    int kept() const { return int(m_tickets.size()); }

    // Whether the handshake of the encrypted socket resumed an earlier session.
    static bool resumed(QSslSocket& socket);
    // Connections that resumed a session (for logs and tests).
    void countResumed() { ++m_resumed; }
    int resumedCount() const { return m_resumed; }

private:
    std::map<QString, QByteArray> m_tickets;
    int m_resumed = 0;
};
