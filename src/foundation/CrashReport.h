#pragma once

#include <chrono>
#include <optional>

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "foundation/Json.h"

// Owns the client's crash reports: small JSON files in "crash_logs" under the documents folder, at
// most 10 of them, with personal data stripped from every free-text field before it is stored. Pending
// reports are uploaded through the installed CrashUploader and deleted once sent; reports (and the
// native core's dumps in "ozm_crash" under the support folder) older than 7 days are removed.
//
// Nothing here raises to its caller: every failure ends in one "[CrashReport]" log line and leaves the
// stored reports as they were.
class CrashReport {
public:
    static CrashReport& instance();

    static constexpr int kMaxReports = 10;
    static constexpr int kStackTraceLimit = 4096;
    static constexpr int kErrorMessageLimit = 2048;
    static constexpr int kExtraTextLimit = 1024;
    static constexpr std::chrono::milliseconds kTunnelCheckLimit{500};
    static constexpr qint64 kMaxAgeMs = 7LL * 24 * 3600 * 1000;

    // Folders, created (with their parents) the first time they are asked for, then kept.
    QCoro::Task<QString> crashDir();
    QCoro::Task<QString> nativeCrashDir();
    QString crashDirNow();
    QString nativeCrashDirNow();

    // Writes one report. The breadcrumbs text defaults to the breadcrumb recorder's report text;
    // whichever is used is redacted like the other free-text fields. Never raises.
    QCoro::Task<void> record(QString crashType, std::optional<QString> errorMessage, QString stackTrace,
                             std::optional<QString> breadcrumbs = std::nullopt, std::optional<Json> extra = std::nullopt);

    // Report files (".json" directly in the crash folder) in listing order; empty on any error.
    QCoro::Task<QStringList> listReports();
    QStringList listReportsNow();

    // Sends one report object; true when the action went out without error.
    QCoro::Task<bool> uploadOne(Json report);
    // Uploads every stored report, one after the other, deleting each one that was sent.
    QCoro::Task<void> uploadPending();
    // Encrypts the native core's plain dumps, then uploads each encrypted one as its own report and
    // deletes it once sent; an undecryptable dump is dropped.
    QCoro::Task<void> collectNativeDumps();
    // Removes reports and native dumps last modified more than 7 days ago.
    QCoro::Task<void> cleanupOld();
    // The background upkeep after a successful security start-up: uploads and the native-dump
    // collection only when reporting is allowed, the 7-day clean-up always (old reports hold
    // personal data whether or not they will ever be sent).
    QCoro::Task<void> upkeep();

    // The upload record of one decrypted native dump (never written to the crash folder).
    static Json nativeDumpRecord(const QString& path, const QString& text);

    // Whether the user allows crash reports: the settings service's settings_crash_report unset or true.
    static bool reportingAllowed();

    // The upload parameters of the action device.crash_report built from a stored report.
    static Json uploadParams(const Json& report);

    // Personal data out of a free text: e-mail addresses, phone-like digit runs, IP addresses, user
    // folders, key=value secrets and UUIDs are replaced by fixed tokens.
    static QString redact(const QString& text);
    // The first limit characters followed by "...[truncated]"; a text within the limit is unchanged.
    static QString truncate(const QString& text, int limit);


private:
    void enforceLimit(int keep, const QString& spare);
    void cleanupFolder(const QString& folder, bool (*matches)(const QString&), const QString& label, qint64 cutoffMs);

    int m_reportsWritten = 0;
    QString m_crashDir;
    QString m_nativeCrashDir;
};
