#pragma once

#include <functional>
#include <optional>

#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// Owns the certificate pins of the backend host and the count of consecutive pin failures. With no pins (the
// product's default) nothing is checked here and certificates are judged by the trust context alone.
class CertificatePinning {
public:
    // Sends one event in real time: the event type name and its data.
    using FailureReporter = std::function<void(const QString& eventType, const Json& data)>;

    static CertificatePinning& instance();

    void setPins(QStringList pins) { m_pins = std::move(pins); }          // "sha256/<base64>"
    void setPinnedHosts(QStringList hosts) { m_pinnedHosts = std::move(hosts); }
    void setFailureReporter(FailureReporter reporter) { m_reporter = std::move(reporter); }

    bool hasPins() const { return !m_pins.isEmpty(); }
    bool isPinnedHost(const QString& host) const;
    int failureCount() const { return m_failureCount; }

    static QString fingerprintOf(const QSslCertificate& certificate);
    static Json certificateDetails(const QSslCertificate& certificate);

    bool verifyCertificate(const QSslCertificate& certificate, const QString& host);
    // The handshake's decision for a certificate that failed validation: accept it only for a pinned host whose
    // certificate matches a pin.
    bool acceptFailedCertificate(const QSslCertificate& certificate, const QString& host);
    bool checkAfterHandshake(const std::optional<QSslCertificate>& certificate, const QString& host);
    void reportFailure(const QString& host, const QString& fingerprint, const QSslCertificate& certificate);

private:
    QStringList m_pins;
    QStringList m_pinnedHosts;
    FailureReporter m_reporter;
    int m_failureCount = 0;
};
