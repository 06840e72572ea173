/*
 * Keeps crash reports as redacted JSON files and sends them through the installed CrashUploader.
 * record() writes a report, and upkeep() later sends the pending ones, then the native core's
 * dumps, and finally removes what is too old. The files on disk are the queue: a report leaves it
 * when its upload succeeds, when newer ones push it over the number limit, or when it passes the
 * age limit. Native dumps are opened through CrashDumpEnc and share the upload step, but never
 * become JSON files here. Errors are caught and logged close to where they arise, so one bad file
 * does not hold up the rest.
 */
#include "foundation/CrashReport.h"

#include <algorithm>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <QCoroSignal>

#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/BuildInfo.h"
#include "foundation/Clock.h"
#include "foundation/CrashDumpEnc.h"
#include "foundation/CrashUploader.h"
#include "foundation/DetachedTasks.h"
#include "foundation/DeviceIdProvider.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SignalWait.h"
#include "foundation/SettingsService.h"
#include "foundation/TunnelStateProvider.h"
#include "foundation/Worker.h"

namespace {

constexpr const char* kTag = "CrashReport";

struct Rule {
    QRegularExpression pattern;
    QString token;
};

// The rules run in list order, each on the text the earlier ones left, so a new rule's place
// decides what it still gets to see. "token=1234567890" first becomes "token=<PHONE>" and then, as
// a whole, "<REDACTED>". The list is built once, on first use.
const std::vector<Rule>& redactionRules()
{
    using RE = QRegularExpression;
    static const std::vector<Rule> rules = {
        {RE(R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"), QStringLiteral("<EMAIL>")},
        {RE(R"((?:\+?\d{1,3}[-.\s]?)?\d{7,15})"), QStringLiteral("<PHONE>")},
        {RE(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)"), QStringLiteral("<IP>")},
        {RE(R"((?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4})"), QStringLiteral("<IPv6>")},
        {RE(R"([A-Z]:\\Users\\[^\\]+)"), QStringLiteral(R"(C:\Users\<USER>)")},
        {RE(R"(/(?:Users|home)/[^/\s]+)"), QStringLiteral("/Users/<USER>")},
        {RE(R"((?:token|key|password|secret|credential|auth|bearer)[\s]*[=:]\s*\S+)", RE::CaseInsensitiveOption),
         QStringLiteral("<REDACTED>")},
        {RE(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", RE::CaseInsensitiveOption),
         QStringLiteral("<UUID>")},
    };
    return rules;
}

// Every match becomes the token verbatim (no back-reference handling of the replacement text).
QString replaceAll(const QString& text, const QRegularExpression& re, const QString& token)
{
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    if (!it.hasNext())
        return text;
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += token;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

bool isReportName(const QString& name) { return name.endsWith(QLatin1String(".json")); }

// Both forms count, so cleanup also ages out plain dumps that never got sealed.
bool isNativeDumpName(const QString& name)
{
    return CrashDumpEnc::isPlainDumpName(name) || CrashDumpEnc::isEncryptedDumpName(name);
}

QString textOr(const Json& report, const char* key, const QString& fallback)
{
    return json::stringAt(report, key).value_or(fallback);
}

QString currentError()
{
    // Rethrows the exception being handled to learn its type. Call this only from inside a catch
    // block: with no exception active, a bare throw ends the process.
    try {
        throw;
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The tunnel facade's answer within the limit; false once the limit passes, none when it raised or
// when no facade is installed.
struct TunnelAnswer {
    // Separates "no answer yet" from an answer of false; the waiter looks at the other two members
    // only once this is set.
    bool done = false;
    bool connected = false;
    std::optional<QString> error;
};

// Exists only for its signal, which a coroutine can wait on. Because the class is declared in a
// .cpp file, the .moc include at the end of the file is required.
class TunnelWaker : public QObject {
    Q_OBJECT
signals:
    void answered();
};

// Holds the answer and the waker by shared pointer because it can outlive tunnelConnected(), which
// stops waiting once the limit passes. The late answer then lands in an object nobody reads.
QCoro::Task<void> askTunnel(TunnelStateProvider* provider, std::shared_ptr<TunnelAnswer> answer,
                            std::shared_ptr<TunnelWaker> waker)
{
    try {
        answer->connected = co_await provider->isConnected();
    } catch (...) {
        answer->error = currentError();
    }
    // Set before the signal, since the woken waiter checks it at once. It is set after an
    // exception too, so a failing provider does not cost the full wait.
    answer->done = true;
    emit waker->answered();
}

QCoro::Task<std::optional<bool>> tunnelConnected()
{
    TunnelStateProvider* provider = TunnelStateProvider::current();
    if (!provider)
        co_return std::nullopt;
    auto answer = std::make_shared<TunnelAnswer>();
    auto waker = std::make_shared<TunnelWaker>();
    // Runs detached so that a provider that hangs cannot hold up the report.
    DetachedTasks::start(askTunnel(provider, answer, waker), kTag);
    // The provider may have answered before start() returned. Its signal has then already gone
    // out, and waiting for it would last the whole limit.
    if (!answer->done)
        co_await signalWithin(waker.get(), &TunnelWaker::answered, Timing::scaled(CrashReport::kTunnelCheckLimit));
    if (!answer->done)
        co_return false;
    if (answer->error) {
        Log::info(kTag, "Failed to check tunnel status: " + *answer->error);
        co_return std::nullopt;
    }
    co_return answer->connected;
}

}  // namespace

CrashReport& CrashReport::instance() { return ServiceSlot<CrashReport>::get(); }

QString CrashReport::crashDirNow()
{
    // The default path is worked out on first use and then remembered; a path already set is kept.
    if (m_crashDir.isEmpty())
        m_crashDir = AppPaths::documentsDir() + "/crash_logs";
    return AppPaths::ensure(m_crashDir);
}

QString CrashReport::nativeCrashDirNow()
{
    if (m_nativeCrashDir.isEmpty())
        m_nativeCrashDir = AppPaths::supportDir() + "/ozm_crash";
    return AppPaths::ensure(m_nativeCrashDir);
}

QCoro::Task<QString> CrashReport::crashDir() { co_return crashDirNow(); }

QCoro::Task<QString> CrashReport::nativeCrashDir() { co_return nativeCrashDirNow(); }

// upkeep() asks this before it sends anything; record() writes its file without asking.
bool CrashReport::reportingAllowed()
{
    return SettingsService::instance().crashReportAllowed();
}

QString CrashReport::redact(const QString& text)
{
    QString out = text;
    for (const Rule& rule : redactionRules())
        out = replaceAll(out, rule.pattern, rule.token);
    return out;
}

QString CrashReport::truncate(const QString& text, int limit)
{
    if (text.size() <= limit)
        return text;
    // The marker comes on top of the limit: with a limit of 10, a text of 12 characters comes back
    // as 10 + 14 = 24. The limit counts UTF-16 units, not bytes.
    return text.left(limit) + QStringLiteral("...[truncated]");
}

QStringList CrashReport::listReportsNow()
{
    // A folder that cannot be reached reads as an empty list, so callers need no error path for
    // it.
    try {
        QDir dir(crashDirNow());
        QStringList out;
        for (const QString& name : dir.entryList(QDir::Files | QDir::NoDotAndDotDot))
            if (isReportName(name))
                out << dir.filePath(name);
        return out;
    } catch (...) {
        return {};
    }
}

QCoro::Task<QStringList> CrashReport::listReports() { co_return listReportsNow(); }

void CrashReport::enforceLimit(int keep, const QString& spare)
{
    QStringList files = listReportsNow();
    // The names start with the time in milliseconds, and as long as that has the same number of
    // digits, text order is age order, oldest first.
    std::sort(files.begin(), files.end());
    // Zero or negative when there is room, and the loop then stops at once. With 12 files and keep
    // at 9, the three oldest go.
    qsizetype excess = files.size() - keep;
    for (const QString& path : files) {
        if (excess <= 0)
            break;
        // Skipped without lowering the excess, so the next oldest goes in its place. The match is
        // on the path text, so spare must be written the way listReportsNow() writes it.
        if (path == spare)
            continue;
        if (QFile::remove(path))
            Log::info(kTag, "Removed oldest report: " + path);
        // Counted even when the delete failed; otherwise a file that cannot be removed would cost
        // a newer report its place.
        --excess;
    }
}

// The arguments are taken by value because the coroutine suspends while the caller's variables may
// go away. A failure to record is logged and not passed on, since the caller is already dealing
// with an error.
QCoro::Task<void> CrashReport::record(QString crashType, std::optional<QString> errorMessage, QString stackTrace,
                                      std::optional<QString> breadcrumbs, std::optional<Json> extra)
{
    try {
        // Room for the new report first; a record that overlapped this one is trimmed after the write.
        enforceLimit(kMaxReports - 1, {});

        const QString trace = redact(truncate(stackTrace, kStackTraceLimit));
        std::optional<QString> message;
        if (errorMessage)
            message = redact(truncate(*errorMessage, kErrorMessageLimit));

        // The coroutine can suspend here, and other reports may be recorded meanwhile. The
        // timestamp and file name are therefore taken after it.
        const std::optional<bool> connected = co_await tunnelConnected();

        // The trail (breadcrumbs or start-up steps) carries free text from all over the client.
        const QString trail = redact(breadcrumbs ? *breadcrumbs : BreadcrumbRecorder::instance().formatForReport());

        Json report = Json::object();
        report["crash_type"] = json::utf8(crashType);
        report["stack_trace"] = json::utf8(trace);
        report["error_message"] = message ? Json(json::utf8(*message)) : Json(nullptr);
        report["app_version"] = json::utf8(BuildInfo::appVersion());
        report["build_number"] = json::utf8(BuildInfo::buildNumber());
        report["build_commit"] = json::utf8(BuildInfo::buildCommit());
        report["core_hash"] = json::utf8(BuildInfo::coreHash());
        report["platform"] = json::utf8(BuildInfo::platform());
        report["os_version"] = json::utf8(BuildInfo::osVersion());
        report["device_id"] = json::utf8(DeviceIdProvider::deviceIdOrEmpty());
        // Seconds here, while the file name below uses milliseconds.
        report["timestamp"] = Clock::nowMs() / 1000;
        // An unknown state is left out, not written as false; uploadParams() turns the gap into
        // null.
        if (connected)
            report["tunnel_connected"] = *connected;
        if (!trail.isEmpty())
            report["breadcrumbs"] = json::utf8(trail);
        // Too large an extra is dropped whole, because a cut JSON text would no longer parse.
        if (extra && json::toText(*extra).size() <= kExtraTextLimit)
            report["extra"] = *extra;

        // The counter keeps two reports of the same millisecond apart, as in
        // crash_1765000000000_0.json and crash_1765000000000_1.json.
        const QString path =
            crashDirNow() + QStringLiteral("/crash_%1_%2.json").arg(Clock::nowMs()).arg(m_reportsWritten);
        // Raised before the wait for the worker, so a report recorded during the write cannot get
        // the same name.
        ++m_reportsWritten;

        // A synced write, on a worker: a report is often filed from the interface thread.
        auto write = [path, bytes = json::toBytes(report)]() -> QString {
            QString why;
            if (!AtomicFile::write(path, bytes, &why))
                return why.isEmpty() ? QStringLiteral("cannot write ") + path : why;
            return {};
        };
        const QString failure = co_await runInWorker(std::move(write));
        // An empty text means the file was written. The exception goes to the catch block below,
        // which logs it.
        if (!failure.isEmpty())
            throw GeneralError(failure);
        Log::info(kTag, "Crash recorded: " + crashType + " -> " + path);

        // The new file is spared by name: if the clock was set back, it sorts as the oldest and
        // would otherwise be the first to go.
        enforceLimit(kMaxReports, path);
    } catch (...) {
        Log::info(kTag, "Failed to record crash: " + currentError());
    }
}

// Maps a stored report to the upload's field names: "platform" goes out as "os_type" and
// "error_message" as "logs". The device id is the current one, not the stored one, and build
// fields the report lacks are filled from the running client.
Json CrashReport::uploadParams(const Json& report)
{
    Json p = Json::object();
    p["device_id"] = json::utf8(DeviceIdProvider::deviceIdOrEmpty());
    p["crash_type"] = json::utf8(textOr(report, "crash_type", QStringLiteral("unknown")));
    p["app_version"] = json::utf8(textOr(report, "app_version", BuildInfo::appVersion()));
    p["build_number"] = json::utf8(textOr(report, "build_number", BuildInfo::buildNumber()));
    p["build_commit"] = json::utf8(textOr(report, "build_commit", BuildInfo::buildCommit()));
    p["core_hash"] = json::utf8(textOr(report, "core_hash", BuildInfo::coreHash()));
    p["os_type"] = json::utf8(textOr(report, "platform", BuildInfo::platform()));
    p["os_version"] = json::utf8(textOr(report, "os_version", BuildInfo::osVersion()));
    p["stack_trace"] = json::utf8(textOr(report, "stack_trace", QString()));
    p["logs"] = json::utf8(textOr(report, "error_message", QString()));
    p["breadcrumbs"] = json::utf8(textOr(report, "breadcrumbs", QString()));
    const auto tunnel = json::boolAt(report, "tunnel_connected");
    // The key is present either way; null says the state was not known when the report was made.
    p["tunnel_connected"] = tunnel ? Json(*tunnel) : Json(nullptr);
    p["timestamp"] = json::intAt(report, "timestamp").value_or(Clock::nowMs() / 1000);
    return p;
}

// Answers false for any failure, a missing uploader included, so the caller knows to keep its
// file. Native dumps come through here as well, with a record built in memory.
QCoro::Task<bool> CrashReport::uploadOne(Json report)
{
    try {
        Json params = uploadParams(report);
        Log::info(kTag, QStringLiteral("Uploading via v2 query"));
        CrashUploader* uploader = CrashUploader::current();
        if (!uploader)
            throw StateError(QStringLiteral("no crash uploader installed"));
        co_await uploader->upload(std::move(params));
        co_return true;
    } catch (...) {
        Log::info(kTag, "Upload failed: " + currentError());
    }
    co_return false;
}

QCoro::Task<void> CrashReport::uploadPending()
{
    try {
        const QStringList files = listReportsNow();
        if (files.isEmpty()) {
            Log::info(kTag, QStringLiteral("No pending reports"));
            co_return;
        }
        Log::info(kTag, QStringLiteral("Found %1 pending reports").arg(files.size()));
        for (const QString& path : files) {
            // Each file has its own try block, so an unreadable or malformed report is logged and
            // the loop goes on. Such a file stays until the number or age limit removes it.
            try {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    throw GeneralError("cannot open: " + file.errorString());
                const auto report = json::parse(file.readAll());
                // Closed before the delete below, because Windows can refuse to remove a file that
                // is still open.
                file.close();
                if (!report || !report->is_object())
                    throw FormatError(QStringLiteral("not a JSON object"));
                // Deleted only after a confirmed upload. If the client is killed between the two
                // steps, the report is sent again next time.
                if (co_await uploadOne(*report)) {
                    QFile::remove(path);
                    Log::info(kTag, "Report uploaded and deleted: " + path);
                }
            } catch (...) {
                Log::info(kTag, "Failed to upload report " + path + ": " + currentError());
            }
        }
    } catch (...) {
        Log::info(kTag, "Failed to process pending reports: " + currentError());
    }
}

void CrashReport::cleanupFolder(const QString& folder, bool (*matches)(const QString&), const QString& label,
                                qint64 cutoffMs)
{
    try {
        QDir dir(folder);
        if (!dir.exists())
            return;
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
            // Files with other names are left alone, whatever their age.
            if (!matches(info.fileName()))
                continue;
            // Age goes by the file's modification time, not by the time in its name. With the
            // cutoff at 3000, a file from 2999 goes and one from 3000 stays.
            if (info.lastModified().toMSecsSinceEpoch() >= cutoffMs)
                continue;
            if (QFile::remove(info.filePath()))
                Log::info(kTag, "Cleaned up old " + label + ": " + info.filePath());
        }
    } catch (...) {
        Log::info(kTag, "Cleanup of " + folder + " failed: " + currentError());
    }
}

QCoro::Task<void> CrashReport::cleanupOld()
{
    const qint64 cutoff = Clock::nowMs() - kMaxAgeMs;
    // Reports and sealed dumps are written beside their file and moved into place; a kill in between leaves
    // the copy behind.
    AtomicFile::removeStaleLeftoversIn(crashDirNow(), QStringLiteral("*.json"), kTag);
    AtomicFile::removeStaleLeftoversIn(nativeCrashDirNow(), QStringLiteral("*.enc"), kTag);
    cleanupFolder(crashDirNow(), &isReportName, QStringLiteral("Brenn report"), cutoff);
    cleanupFolder(nativeCrashDirNow(), &isNativeDumpName, QStringLiteral("Rust dump"), cutoff);
    // Nothing is awaited here; this statement is what makes the function a coroutine and gives the
    // caller a finished task.
    co_return;
}

// Builds a report with the member names record() uses, so uploadParams() can read both kinds. The
// build and system fields describe the client running now, and the dump's text is cut and redacted
// like any stack trace.
Json CrashReport::nativeDumpRecord(const QString& path, const QString& text)
{
    const QFileInfo info(path);
    const QString crashType = CrashDumpEnc::crashTypeFor(info.fileName());
    Json r = Json::object();
    r["crash_type"] = json::utf8(crashType);
    r["stack_trace"] = json::utf8(redact(truncate(text, kStackTraceLimit)));
    r["error_message"] = json::utf8("Rust core " + crashType + " captured by libozmcore");
    r["app_version"] = json::utf8(BuildInfo::appVersion());
    r["build_number"] = json::utf8(BuildInfo::buildNumber());
    r["build_commit"] = json::utf8(BuildInfo::buildCommit());
    r["core_hash"] = json::utf8(BuildInfo::coreHash());
    r["platform"] = json::utf8(BuildInfo::platform());
    r["os_version"] = json::utf8(BuildInfo::osVersion());
    r["device_id"] = json::utf8(DeviceIdProvider::deviceIdOrEmpty());
    // The modification time of the file at this path; for a ".enc" file that is when the sealed
    // copy was written.
    r["timestamp"] = info.lastModified().toMSecsSinceEpoch() / 1000;
    r["extra"] = Json{{"source", "vizudazuzu"}, {"dump_file", json::utf8(info.fileName())}};
    return r;
}

QCoro::Task<void> CrashReport::collectNativeDumps()
{
    try {
        const QString folder = nativeCrashDirNow();
        if (!QDir(folder).exists())
            co_return;
        CrashDumpEnc& dumps = CrashDumpEnc::instance();
        // Sealing comes before listing, so dumps sealed just now are sent in this same run. Plain
        // dumps that could not be sealed are not in the list below and wait for the next run.
        co_await dumps.encryptPendingDumps(folder);

        const QStringList sealed = CrashDumpEnc::encryptedDumps(folder);
        if (sealed.isEmpty()) {
            Log::info(kTag, QStringLiteral("No pending Rust crash dumps"));
            co_return;
        }
        Log::info(kTag, QStringLiteral("Found %1 encrypted Rust crash dump(s)").arg(sealed.size()));
        for (const QString& path : sealed) {
            try {
                const std::optional<QString> text = co_await dumps.decryptFile(path);
                // A dump that yields no text is removed and not tried again, unlike one whose
                // upload failed.
                if (!text) {
                    Log::info(kTag, "Dropping undecryptable dump: " + path);
                    QFile::remove(path);
                    continue;
                }
                // A dump kept after a failed upload is tried again on the next run. The number
                // limit does not cover this folder, so only the age limit in cleanupOld() ends the
                // retries.
                if (co_await uploadOne(nativeDumpRecord(path, *text))) {
                    QFile::remove(path);
                    Log::info(kTag, "Rust crash uploaded and deleted: " + path);
                } else {
                    Log::info(kTag, "Rust crash upload failed, retaining: " + path);
                }
            } catch (...) {
                Log::info(kTag, "Failed to process Rust crash " + path + ": " + currentError());
            }
        }
    } catch (...) {
        Log::info(kTag, "Failed to process pending Rust crashes: " + currentError());
    }
}

QCoro::Task<void> CrashReport::upkeep()
{
    // The setting governs sending only. Cleanup runs either way, so files still age out when
    // reporting is off, and it runs last so that an old report gets one more chance to be sent.
    if (reportingAllowed()) {
        co_await uploadPending();
        co_await collectNativeDumps();
    }
    co_await cleanupOld();
}

#include "CrashReport.moc"
