#pragma once

#include <optional>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

// Owns the process's one TLS trust context: the TLS library's built-in roots plus the Windows "ROOT" store where
// there is one. Built at first use (the first TLS connection) and never rebuilt: loading the roots is work that
// no frame waits for.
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

    int loadedSystemCerts() const { return m_loaded; }
    int rejectedSystemCerts() const { return m_rejected; }

private:
    QSslConfiguration buildContext();

    std::optional<QSslConfiguration> m_context;
    QList<QSslCertificate> m_extra;
    QString m_extraFile;
    int m_loaded = 0;
    int m_rejected = 0;
};
