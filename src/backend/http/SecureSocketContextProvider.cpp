/*
 * Builds the TLS configuration on the first call of context() and keeps it, together with a list
 * of extra roots that stands apart from it. When a handshake's chain check fails,
 * trustedByExtraRoots first makes sure that list is filled, then accepts only issuer errors,
 * refuses weak certificates, and verifies the presented chain again with OpenSSL against the extra
 * roots alone. For QNetworkReply, answerWithExtraRoots hooks the reply's error signal and
 * answerReply passes the verdict back to it.
 */
#include "backend/http/SecureSocketContextProvider.h"

#include <atomic>
#include <memory>
#include <vector>

#include <QNetworkReply>
#include <QSet>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "backend/http/ServerCertificateCheck.h"
#include "backend/http/WindowsCertStore.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

SecureSocketContextProvider& SecureSocketContextProvider::instance() { return ServiceSlot<SecureSocketContextProvider>::get(); }

quint64 SecureSocketContextProvider::nextGeneration()
{
    // Starts at 0 and is incremented before use, so the first provider gets 1. The atomic
    // increment keeps two providers made at once on different threads from sharing a number.
    static std::atomic<quint64> last{0};
    return ++last;
}

const QSslConfiguration& SecureSocketContextProvider::context()
{
    // Extra roots set after this point change m_extra or m_extraFile, but not m_extraRoots, which
    // buildContext fills once.
    if (!m_context)
        m_context = buildContext();
    return *m_context;
}

QSslConfiguration SecureSocketContextProvider::buildContext()
{
    QSslConfiguration context = QSslConfiguration::defaultConfiguration();
    context.setPeerVerifyMode(QSslSocket::VerifyPeer);
    context.setProtocol(QSsl::SecureProtocols);
    // Filled before the early returns below, so the extra roots are ready whether or not a Windows
    // store is found and read.
    m_extraRoots = m_extra;
    if (!m_extraFile.isEmpty()) {
        const QList<QSslCertificate> fromFile = QSslCertificate::fromPath(m_extraFile, QSsl::Pem);
        if (fromFile.isEmpty())
            Log::info("SecureSocketContextProvider", "No certificate in the extra trusted file " + m_extraFile);
        m_extraRoots += fromFile;
    }

    if (!WindowsCertStore::tryBind())
        return context;
    // The Windows store is read whole, as the platform gives no lookup by issuer; the system bundle beside it
    // once (it is read both as its bundle file and as one file per root), each root once.
    QList<QSslCertificate> roots;
    QSet<QSslCertificate> seen;
    for (const QSslCertificate& root : QSslConfiguration::systemCaCertificates())
        if (!seen.contains(root)) {
            seen.insert(root);
            roots.append(root);
        }
    // Set already here, so that the return in the catch below leaves the context with the bundle's
    // roots. The call at the end replaces this list with the longer one.
    context.setCaCertificates(roots);
    QList<QByteArray> der;
    try {
        der = WindowsCertStore::readRootCertificates();
    } catch (const std::exception& e) {
        Log::info("SecureSocketContextProvider", "System cert load failed: " + errorText(e) + "; using the built-in roots only");
        return context;
    }
    for (const QByteArray& bytes : der) {
        const QSslCertificate certificate(bytes, QSsl::Der);
        // An entry that does not decode is counted and skipped, so one bad entry does not cost the
        // others.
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

namespace {

// Gives back one reference, which matches both ways toX509 obtains its pointer: X509_up_ref and a
// fresh decode.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr toX509(const QSslCertificate& certificate)
{
    // Under Qt's OpenSSL backend the certificate already holds the library's form: shared, not decoded again.
    static const bool openSslBackend = QSslSocket::activeBackend() == QLatin1String("openssl");
    // The extra reference lets the returned pointer be freed while the QSslCertificate keeps its
    // own. The handle is an X509 only under the OpenSSL backend, hence the test before the cast.
    if (auto* native = openSslBackend ? static_cast<X509*>(certificate.handle()) : nullptr; native && X509_up_ref(native) == 1)
        return X509Ptr(native);
    const QByteArray der = certificate.toDer();
    const unsigned char* data = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_X509 moves the pointer it is given, so it gets a variable of its own. It returns null
    // for bytes it cannot decode, which callers must test for.
    return X509Ptr(d2i_X509(nullptr, &data, der.size()));
}

// The errors a chain without a known root raises; nothing else is answered by the extra roots.
bool isIssuerError(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool SecureSocketContextProvider::trustedByExtraRoots(const QList<QSslError>& errors, const QList<QSslCertificate>& chain)
{
    // Called for its effect: buildContext is what fills m_extraRoots.
    context();
    if (m_extraRoots.isEmpty() || errors.isEmpty() || chain.isEmpty())
        return false;
    // One error of another kind refuses the whole chain: SelfSignedCertificateInChain together
    // with HostNameMismatch gives false.
    for (const QSslError& error : errors)
        if (!isIssuerError(error.error()))
            return false;
    // A chain without a known root is not judged by the handshake's security level either; a weak one is
    // refused here as the handshake refuses it under a known root.
    if (!ServerCertificateCheck::weaknesses(chain).isEmpty())
        return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    const auto freeStack = [](STACK_OF(X509)* stack) { sk_X509_free(stack); };  // the certificates are held below
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
    if (!store || !check || !untrusted)
        return false;
    // The untrusted stack stores bare pointers, so this vector keeps its certificates alive until
    // the verification is over.
    std::vector<X509Ptr> held;
    for (const QSslCertificate& root : m_extraRoots) {
        X509Ptr x = toX509(root);
        if (x && X509_STORE_add_cert(store.get(), x.get()) == 1)
            held.push_back(std::move(x));
    }
    X509Ptr leaf = toX509(chain.constFirst());
    if (!leaf)
        return false;
    // The certificates after the leaf only help to build a path. With leaf, intermediate and root
    // presented, the root sent by the peer counts only if it is also among the extra roots.
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509Ptr x = toX509(chain.at(i));
        if (x && sk_X509_push(untrusted.get(), x.get()) > 0)
            held.push_back(std::move(x));
    }
    if (X509_STORE_CTX_init(check.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return false;
    // Makes the verification also refuse certificates whose key usage does not allow a TLS server.
    X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
    const bool verified = X509_verify_cert(check.get()) == 1;
    X509_STORE_CTX_cleanup(check.get());  // before the certificates it points at are freed
    return verified;
}

void SecureSocketContextProvider::answerWithExtraRoots(QNetworkReply* reply)
{
    if (!reply)
        return;
    // The reply is also the connection's context object, so the lambda and its captured pointer go
    // when the reply does.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        SecureSocketContextProvider::instance().answerReply(reply, errors);
    });
}

void SecureSocketContextProvider::answerReply(QNetworkReply* reply, const QList<QSslError>& errors)
{
    if (!reply)
        return;
    // If the configuration holds no chain, one is put together from the certificates the errors
    // name, each once and in the order reported.
    QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    if (chain.isEmpty())
        for (const QSslError& e : errors)
            if (!e.certificate().isNull() && !chain.contains(e.certificate()))
                chain.append(e.certificate());
    // This drops all the reply's errors, which is why each must have passed the issuer test. It
    // has to happen while sslErrors is being handled; without it the request fails.
    if (trustedByExtraRoots(errors, chain))
        reply->ignoreSslErrors();
}
