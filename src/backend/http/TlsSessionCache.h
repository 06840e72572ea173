#pragma once

#include <map>
#include <memory>

#include <QByteArray>
#include <QString>

class QSslContext;
class QSslSocket;

// Owns the TLS sessions one HTTP client may resume: per origin ("scheme://host:port"), the last session
// ticket that a connection received after it had been judged in full (its chain trusted by the trust
// context or the extra roots, its leaf and its pins checked). A ticket is handed to one later connection
// to the same origin, which then resumes the session (no certificate is sent, checked or decoded again)
// instead of running the whole handshake; the tickets that connection receives take its place. A session
// a connection holds only because a pin answered its failed chain is never kept: without that pin its
// chain would not be trusted, and a resumed session is not judged by the chain again.
//
// It also owns, per origin, the TLS library context that the connections without a session to offer share
// (made once, with its settings and its trust store, instead of once a connection). A shared context keeps
// no session of its own: a session reaches a connection through a ticket here only. A connection that offers
// a ticket has a context of its own, made with that ticket (the TLS library's contexts take a ticket only
// when they are made); in TLS 1.2 only those keep their sessions, so a TLS 1.2 server's sessions are not
// resumed.
class TlsSessionCache {
public:
    // Origins with a kept ticket, and origins with a shared context, at most (each a few kilobytes, a
    // context tens): the client talks to a handful; past this a kept one makes room.
    static constexpr int kMaxOrigins = 16;

    // The ticket for the origin, taken out (each ticket is offered once); empty when there is none.
    QByteArray take(const QString& origin);
    void keep(const QString& origin, QByteArray ticket);
    // Every kept ticket dropped (the shared contexts stay): the next connection to each origin runs the whole
    // handshake.
    void forget() { m_tickets.clear(); }
    int kept() const { return int(m_tickets.size()); }

    // Before the handshake of a socket that offers no ticket: it shares the origin's context when there is one
    // made under the trust context `trust` (SecureSocketContextProvider::generation; one made under another is
    // dropped). Answers whether
    // the socket must keep the context it makes for the others (there was none).
    bool shareContext(QSslSocket& socket, const QString& origin, quint64 trust);
    // After a handshake: the context the socket made becomes the origin's shared one.
    void keepContext(QSslSocket& socket, const QString& origin, quint64 trust);

    // Whether the handshake of the encrypted socket resumed an earlier session.
    static bool resumed(QSslSocket& socket);
    // Connections that resumed a session (for logs and tests).
    void countResumed() { ++m_resumed; }
    int resumedCount() const { return m_resumed; }

private:
    struct SharedContext {
        std::shared_ptr<QSslContext> context;
        quint64 trust = 0;
    };
    std::map<QString, QByteArray> m_tickets;
    std::map<QString, SharedContext> m_contexts;
    int m_resumed = 0;
};
