#pragma once

#include <optional>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

class QNetworkReply;

// Owns the process's one TLS trust context: the TLS library's built-in roots plus the Windows "ROOT" store where
// there is one. Built at first use (the first TLS connection) and never rebuilt. Where there is no Windows store
// the context names no root at all: the TLS library then looks up each chain's root in the system's folders when
// a handshake needs it, instead of parsing the whole store (megabytes, and hundreds of milliseconds) up front.
// Naming roots would turn that lookup off, so extra roots (a development or test authority) are not added to
// the context but checked on their own, after the handshake's chain check failed (trustedByExtraRoots).
class SecureSocketContextProvider {
public:
    static SecureSocketContextProvider& instance();

    const QSslConfiguration& context();

    // Extra trusted roots (a test CA); honoured only when given before the context is first built.
    void setExtraTrustedCertificates(QList<QSslCertificate> certificates) { m_extra = std::move(certificates); }
    // A PEM file of extra trusted roots, read when the context is built (so naming it costs the start nothing,
    // and it is in the context of every connection, the first included). Honoured only when given before the
    // context is first built; an unreadable file or one without certificates adds nothing and is logged.
    void setExtraTrustedCertificateFile(QString path) { m_extraFile = std::move(path); }
    // Whether the context has been built (from then on the extra roots can no longer change).
    bool built() const { return m_context.has_value(); }

    // Whether the failed chain check of a handshake is answered by the extra roots: every error is one of a
    // missing or untrusted issuer, and the presented chain (leaf first) verifies up to one of the extra roots
    // for a server's use. Any other error (a name mismatch, an expired or revoked certificate) is never
    // answered here. Builds the context first when it is not yet built (the extra roots are read then).
    bool trustedByExtraRoots(const QList<QSslError>& errors, const QList<QSslCertificate>& chain);

    // Lets the reply's failed chain check be answered by the extra roots as above (the Qt network access
    // manager's requests that use this context).
    void answerWithExtraRoots(QNetworkReply* reply);
    // The same for one failed chain check of a reply: ignores the errors when the extra roots answer them.
    void answerReply(QNetworkReply* reply, const QList<QSslError>& errors);

    // Tells this trust context from any other made in the process (tests make several), for what is made
    // under it and kept (TlsSessionCache's shared contexts).
    quint64 generation() const { return m_generation; }

    int loadedSystemCerts() const { return m_loaded; }
    int rejectedSystemCerts() const { return m_rejected; }

private:
    QSslConfiguration buildContext();

    std::optional<QSslConfiguration> m_context;
    QList<QSslCertificate> m_extra;
    QString m_extraFile;
    QList<QSslCertificate> m_extraRoots;  // what the context's checks accept beside its own roots
    int m_loaded = 0;
    int m_rejected = 0;
    const quint64 m_generation = nextGeneration();
    static quint64 nextGeneration();
};
