#pragma once

#include <optional>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

// Owns the process's one TLS trust context: the TLS library's built-in roots plus the Windows "ROOT" store where
// there is one. Built at first use and never rebuilt.
class SecureSocketContextProvider {
public:
    static SecureSocketContextProvider& instance();

    const QSslConfiguration& context();

    // Extra trusted roots (a test CA); honoured only when given before the context is first built.
    void setExtraTrustedCertificates(QList<QSslCertificate> certificates) { m_extra = std::move(certificates); }

    int loadedSystemCerts() const { return m_loaded; }
    int rejectedSystemCerts() const { return m_rejected; }

private:
    QSslConfiguration buildContext();

    std::optional<QSslConfiguration> m_context;
    QList<QSslCertificate> m_extra;
    int m_loaded = 0;
    int m_rejected = 0;
};
