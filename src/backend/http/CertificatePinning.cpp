/*
 * Decides whether a host's certificate is acceptable by comparing its SHA-256 fingerprint with the
 * configured pins. Both handshake entry points end in verifyCertificate but treat a host that is
 * not pinned in opposite ways: acceptFailedCertificate refuses it, since validation has already
 * failed, while checkAfterHandshake lets it pass. A mismatch raises the shared failure count and
 * is reported as an event; a match sets the count back to zero.
 */
#include "backend/http/CertificatePinning.h"

#include <QCryptographicHash>

#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {
void pinLog(const QString& message) { Log::line("CertificatePinning: " + message); }
}  // namespace

CertificatePinning& CertificatePinning::instance() { return ServiceSlot<CertificatePinning>::get(); }

bool CertificatePinning::isPinnedHost(const QString& host) const
{
    for (const QString& pinned : m_pinnedHosts) {
        // An empty entry would reduce the suffix test below to a lone dot and match any host
        // written with a trailing dot.
        if (pinned.isEmpty())
            continue;
        // The added dot keeps the match on label borders: for the entry "host.test",
        // "api.host.test" matches and "myhost.test" does not. The comparison is case-sensitive.
        if (host == pinned || host.endsWith("." + pinned))
            return true;
    }
    return false;
}

QString CertificatePinning::fingerprintOf(const QSslCertificate& certificate)
{
    const QByteArray der = certificate.toDer();
    if (der.isEmpty()) {
        pinLog(QString::fromUtf8("计算指纹异常: empty certificate"));
        // This text lacks the "sha256/" prefix, so it equals no pin written in the expected form
        // and the check ends as a mismatch.
        return QStringLiteral("error_calculating_fingerprint");
    }
    // The hash covers the whole certificate, not just its public key, so a renewed certificate
    // needs a new pin even if the key stays the same.
    return "sha256/" + QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toBase64());
}

Json CertificatePinning::certificateDetails(const QSslCertificate& certificate)
{
    if (certificate.isNull()) {
        pinLog(QString::fromUtf8("提取证书详情异常: null certificate"));
        // Both branches give the same four keys, because reportFailure reads them without checking
        // that they exist.
        return Json{{"subject", "unknown"}, {"issuer", "unknown"}, {"valid_from", "unknown"}, {"valid_to", "unknown"}};
    }
    const auto utc = [](const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs).toStdString(); };
    return Json{{"subject", certificate.subjectDisplayName().toStdString()},
                {"issuer", certificate.issuerDisplayName().toStdString()},
                {"valid_from", utc(certificate.effectiveDate())},
                {"valid_to", utc(certificate.expiryDate())}};
}

bool CertificatePinning::verifyCertificate(const QSslCertificate& certificate, const QString& host)
{
    try {
        if (hasPins() && isPinnedHost(host)) {
            const QString fingerprint = fingerprintOf(certificate);
            pinLog(QString::fromUtf8("验证 %1 的证书").arg(host));
            if (m_pins.contains(fingerprint)) {
                pinLog(QString::fromUtf8("证书验证通过"));
                m_failureCount = 0;
                return true;
            }
            pinLog(QString::fromUtf8("证书验证失败！"));
            // Raised before the report, which carries the count: two mismatches in a row report 1
            // and 2, and a match afterwards resets it to 0.
            ++m_failureCount;
            reportFailure(host, fingerprint, certificate);
            return false;
        }
        pinLog(QString::fromUtf8("%1 不在固定列表中或未配置证书指纹，跳过验证").arg(host));
        return true;
    } catch (const std::exception& e) {
        pinLog(QString::fromUtf8("验证异常: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

bool CertificatePinning::acceptFailedCertificate(const QSslCertificate& certificate, const QString& host)
{
    // Both conditions are tested here because verifyCertificate answers true when either is
    // missing, which would accept a certificate that failed validation.
    if (!hasPins() || !isPinnedHost(host))
        return false;
    return verifyCertificate(certificate, host);
}

bool CertificatePinning::checkAfterHandshake(const std::optional<QSslCertificate>& certificate, const QString& host)
{
    if (!isPinnedHost(host))
        return true;
    if (!certificate || certificate->isNull()) {
        pinLog(QString::fromUtf8("无法获取 %1 的证书").arg(host));
        // A missing certificate counts as a failure but sends no event, since there is no
        // fingerprint to report.
        ++m_failureCount;
        return false;
    }
    return verifyCertificate(*certificate, host);
}

void CertificatePinning::reportFailure(const QString& host, const QString& fingerprint, const QSslCertificate& certificate)
{
    // An exception from the reporter ends here and is logged, so it cannot disturb the verdict or
    // the count.
    try {
        const Json details = certificateDetails(certificate);
        Json data = Json::object();
        data["host"] = host.toStdString();
        data["actual_fingerprint"] = fingerprint.toStdString();
        data["failure_count"] = m_failureCount;
        data["cert_subject"] = details["subject"];
        data["cert_issuer"] = details["issuer"];
        data["cert_valid_from"] = details["valid_from"];
        data["cert_valid_to"] = details["valid_to"];
        if (m_reporter)
            m_reporter(QStringLiteral("certPinningFailed"), data);
        pinLog(QString::fromUtf8("证书固定失败事件已上报"));
    } catch (const std::exception& e) {
        pinLog(QString::fromUtf8("上报异常: %1").arg(QString::fromUtf8(e.what())));
    }
}
