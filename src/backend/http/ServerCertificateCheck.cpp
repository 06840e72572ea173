/*
 * Judges a server certificate with OpenSSL and answers with a reason in words, or with nothing
 * when it finds no objection. leafProblem tests the leaf in turn for presence, readability,
 * authority status and a match with the host, and stops at the first failure. weakness looks at
 * one certificate's key and signature digest, and weaknesses gathers its answers over a chain. All
 * of them work on an X509 that parse shares with Qt or decodes from DER.
 */
#include "backend/http/ServerCertificateCheck.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QSslSocket>

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const QSslCertificate& certificate)
{
    // Under Qt's OpenSSL backend the certificate already holds the library's form: shared, not decoded again
    // from its DER (a decode costs a tenth of a millisecond, for its public key).
    static const bool openSslBackend = QSslSocket::activeBackend() == QLatin1String("openssl");
    // Takes a reference of its own, so that freeing the result leaves Qt's certificate intact. If
    // the handle is missing, the DER form below serves instead.
    if (auto* native = openSslBackend ? static_cast<X509*>(certificate.handle()) : nullptr; native && X509_up_ref(native) == 1)
        return X509Ptr(native, X509_free);
    const QByteArray der = certificate.toDer();
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, long(der.size())), X509_free);
}

// Counts names of any kind, not just DNS names. An absent extension gives null, which
// GENERAL_NAMES_free accepts.
bool hasSubjectAltNames(X509* x)
{
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    const bool any = names && sk_GENERAL_NAME_num(names) > 0;
    GENERAL_NAMES_free(names);
    return any;
}

// X509_check_issued compares names and key identifiers; it does not verify the signature itself.
bool isOwnIssuer(X509* x) { return X509_check_issued(x, x) == X509_V_OK; }

QString subjectOf(const QSslCertificate& certificate)
{
    const QStringList cn = certificate.subjectInfo(QSslCertificate::CommonName);
    return cn.isEmpty() ? certificate.subjectDisplayName() : cn.join(',');
}

}  // namespace

std::optional<QString> ServerCertificateCheck::leafProblem(const QSslCertificate& leaf, const QString& host)
{
    if (leaf.isNull())
        return QStringLiteral("the server presented no certificate");
    const X509Ptr x = parse(leaf);
    if (!x)
        return QStringLiteral("the server's certificate cannot be read");
    // An authority's certificate can sign others; a server that holds one is not a server certificate's holder.
    if (X509_get_extension_flags(x.get()) & EXFLAG_CA)
        return QStringLiteral("the server's certificate (%1) is a certificate authority (CA:TRUE), not a server certificate")
            .arg(subjectOf(leaf));

    QString name = host;
    // An IPv6 host may come in its URL form: "[::1]" becomes "::1", which QHostAddress can parse.
    if (name.startsWith('[') && name.endsWith(']'))
        name = name.mid(1, name.size() - 2);
    QHostAddress address;
    if (address.setAddress(name)) {
        const QByteArray text = address.toString().toLatin1();
        // Only 1 means a match; 0 and the negative error codes all refuse. Both outcomes return
        // from this block, so an IP address is not tried as a host name.
        if (X509_check_ip_asc(x.get(), text.constData(), 0) == 1)
            return std::nullopt;
        return QStringLiteral("the server's certificate names no IP address %1").arg(name);
    }
    unsigned int flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    // Without this flag OpenSSL falls back to the common name when there are alternative names but
    // no DNS name among them, as in a certificate that lists only IP addresses.
    if (hasSubjectAltNames(x.get()))
        flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    const QByteArray ascii = name.toLatin1();
    if (X509_check_host(x.get(), ascii.constData(), size_t(ascii.size()), flags, nullptr) == 1)
        return std::nullopt;
    return QStringLiteral("the server's certificate is not valid for the host name %1").arg(name);
}

// The key is judged before the signature and the first finding is returned: a 1024-bit RSA key
// under a SHA-1 signature is reported for its key only.
std::optional<QString> ServerCertificateCheck::weakness(const QSslCertificate& certificate)
{
    const X509Ptr x = parse(certificate);
    if (!x)
        return std::nullopt;
    const QString subject = subjectOf(certificate);
    // The key is borrowed from the certificate and must not be freed here.
    if (EVP_PKEY* key = X509_get0_pubkey(x.get())) {
        const int bits = EVP_PKEY_get_bits(key);
        const int type = EVP_PKEY_get_base_id(key);
        if ((type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS || type == EVP_PKEY_DSA) && bits < 2048)
            return QStringLiteral("the certificate of %1 has a %2 key of only %3 bits, too weak to trust (2048 at least)")
                .arg(subject, type == EVP_PKEY_DSA ? QStringLiteral("DSA") : QStringLiteral("RSA"))
                .arg(bits);
        // Elliptic-curve keys have a bound of their own because they are far shorter at equal
        // strength: a 256-bit key passes here.
        if (type == EVP_PKEY_EC && bits < 224)
            return QStringLiteral("the certificate of %1 has an elliptic-curve key of only %2 bits, too weak to trust").arg(subject).arg(bits);
    }
    // The self-signature of a root proves nothing and is never relied on; every other signature is.
    if (!isOwnIssuer(x.get())) {
        int digest = NID_undef;
        int keyType = NID_undef;
        // Splits the signature algorithm into digest and key type, so SHA-1 is recognised with RSA
        // and ECDSA alike. An algorithm without a separate digest, such as Ed25519, matches
        // neither test below.
        if (OBJ_find_sigid_algs(X509_get_signature_nid(x.get()), &digest, &keyType) == 1) {
            if (digest == NID_sha1)
                return QStringLiteral("the certificate of %1 is signed with SHA-1, which is no longer trusted").arg(subject);
            if (digest == NID_md5 || digest == NID_md4)
                return QStringLiteral("the certificate of %1 is signed with MD5, which is no longer trusted").arg(subject);
        }
    }
    return std::nullopt;
}

QStringList ServerCertificateCheck::weaknesses(const QList<QSslCertificate>& chain)
{
    QStringList reasons;
    for (const QSslCertificate& certificate : chain) {
        // Duplicates are found by their text, so two certificates with the same subject and the
        // same weakness give one line.
        if (const auto reason = weakness(certificate); reason && !reasons.contains(*reason))
            reasons << *reason;
    }
    return reasons;
}
