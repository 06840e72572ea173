#pragma once

#include <optional>

#include <QList>
#include <QSslCertificate>
#include <QString>

// The client's own judgement of the certificate a TLS server presented, run after the handshake's chain
// check: whether the leaf may serve the host (names as RFC 6125 has them: the subject alternative names, and
// the common name only when there are none; an IP address only against IP entries), whether the leaf is an
// authority rather than a server, and what makes a certificate too weak to trust. The answers are reasons in
// words, so a refused connection says why.
class ServerCertificateCheck {
public:
    // Why the leaf may not serve `host`, or nothing when it may.
    static std::optional<QString> leafProblem(const QSslCertificate& leaf, const QString& host);

    // What makes the certificate too weak to trust (a short key, an MD5 or SHA-1 signature on a certificate that
    // is not its own issuer), or nothing.
    static std::optional<QString> weakness(const QSslCertificate& certificate);

    // The weaknesses of a presented chain, one reason per weak certificate, each once.
    static QStringList weaknesses(const QList<QSslCertificate>& chain);
};
