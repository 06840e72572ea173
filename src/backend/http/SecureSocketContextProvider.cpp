#include "backend/http/SecureSocketContextProvider.h"

#include <QSet>

#include "backend/http/WindowsCertStore.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

SecureSocketContextProvider& SecureSocketContextProvider::instance() { return ServiceSlot<SecureSocketContextProvider>::get(); }

const QSslConfiguration& SecureSocketContextProvider::context()
{
    if (!m_context)
        m_context = buildContext();
    return *m_context;
}

QSslConfiguration SecureSocketContextProvider::buildContext()
{
    QSslConfiguration context = QSslConfiguration::defaultConfiguration();
    // The system store is read both as its bundle file and as one file per root: each root once, so the
    // context (kept for the process) does not hold every root twice.
    QList<QSslCertificate> roots;
    QSet<QSslCertificate> seen;
    for (const QSslCertificate& root : QSslConfiguration::systemCaCertificates())
        if (!seen.contains(root)) {
            seen.insert(root);
            roots.append(root);
        }
    roots += m_extra;
    if (!m_extraFile.isEmpty()) {
        const QList<QSslCertificate> fromFile = QSslCertificate::fromPath(m_extraFile, QSsl::Pem);
        if (fromFile.isEmpty())
            Log::info("SecureSocketContextProvider", "No certificate in the extra trusted file " + m_extraFile);
        roots += fromFile;
    }
    context.setCaCertificates(roots);
    context.setPeerVerifyMode(QSslSocket::VerifyPeer);
    context.setProtocol(QSsl::SecureProtocols);

    if (!WindowsCertStore::tryBind())
        return context;
    QList<QByteArray> der;
    try {
        der = WindowsCertStore::readRootCertificates();
    } catch (const std::exception& e) {
        Log::info("SecureSocketContextProvider", "System cert load failed: " + errorText(e) + "; using the built-in roots only");
        return context;
    }
    for (const QByteArray& bytes : der) {
        const QSslCertificate certificate(bytes, QSsl::Der);
        if (certificate.isNull()) {
            ++m_rejected;
            continue;
        }
        roots.append(certificate);
        ++m_loaded;
    }
    context.setCaCertificates(roots);
    Log::info("SecureSocketContextProvider", QStringLiteral("Loaded %1 system certs (%2 rejected); added beside the built-in roots").arg(m_loaded).arg(m_rejected));
    return context;
}
