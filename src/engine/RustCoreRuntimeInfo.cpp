// The core's own reports (capabilities, runtime status, contract version), the Tessel hand-over before a
// start, and the bridge that copies the core's file log into the debug log while debug logging is on.
#include "engine/RustCore.h"

#include <cmath>
#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "engine/GeoDiag.h"
#include "engine/OzmCore.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

constexpr const char* kTag = "RustCore";

void log(const QString& message) { Log::info(kTag, message); }

// One reader is shared by the whole process, not held per engine. As a static inside a function it
// is built on first use, so it does not depend on the initialisation order of other files.
RustCore::TesselReader& tesselReader()
{
    static RustCore::TesselReader reader;
    return reader;
}

// Returns nothing for a report that is not an object, so callers can pass whatever the core sent
// without checking its shape.
std::optional<QString> reportField(const Json& report, const char* key)
{
    if (!report.is_object())
        return std::nullopt;
    const auto it = report.find(key);
    return it == report.end() ? std::nullopt : RustCore::reportText(*it);
}

std::optional<qint64> reportNumber(const Json& report, const char* key)
{
    if (!report.is_object())
        return std::nullopt;
    const auto it = report.find(key);
    return it == report.end() ? std::nullopt : RustCore::reportInteger(*it);
}

QString numberOrDash(const std::optional<qint64>& n) { return n ? QString::number(*n) : QStringLiteral("-"); }

// Finishes a log switch that was asked for before the library was ready: it loads first, then
// calls syncCoreLogging again with the same wish. A load that returns false ends it quietly.
QCoro::Task<void> loadThenSync(RustCore* core, bool enabled, bool resetOffset)
{
    try {
        if (!co_await core->ensureLibraryLoaded())
            co_return;
        // The load applied the debug log's state as it is now; a different wish still needs applying.
        core->syncCoreLogging(enabled, resetOffset);
    } catch (const std::exception& e) {
        log("Failed to sync core debug logging state: " + errorText(e));
    }
}

}  // namespace

void RustCore::setTesselReader(TesselReader reader) { tesselReader() = std::move(reader); }

// Accepts the forms in which a number may arrive. 7 and " 7 " give 7, 2.9 gives 2 and -2.9 gives
// -2, while "7.5", true and null give nothing.
std::optional<qint64> RustCore::reportInteger(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting NaN or infinity to an integer is undefined in C++, so they are turned away
        // first.
        if (!std::isfinite(d))
            return std::nullopt;
        return qint64(std::trunc(d));
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

// Asks the core when it is initialised and otherwise returns the report cached last; a query that
// fails or gives nothing does the same. A returned value is therefore no proof that the core
// answered just now.
std::optional<Json> RustCore::refreshCapabilities(bool verbose)
{
    try {
        if (m_binding->isInitialized()) {
            if (std::optional<Json> report = m_binding->queryCapabilities()) {
                // Cached before the checks that follow, so an exception from them still leaves the
                // new report in place.
                m_capabilities = *report;
                checkRuntimeContract("desktop-capabilities", *report, verbose);
                if (verbose)
                    log("Kernel capabilities: " + json::toText(*report));
                GeoDiag::instance().evaluate(*report);
            }
        }
    } catch (const std::exception& e) {
        log("capabilities query failed: " + errorText(e));
    }
    return m_capabilities;
}

// Has the same cached fallback as the capabilities. The health wait calls this on each failed
// attempt, so the contract check is not forced and an unchanged report does not fill the log.
std::optional<Json> RustCore::refreshRuntimeStatus()
{
    try {
        if (m_binding->isInitialized()) {
            if (std::optional<Json> report = m_binding->queryRuntimeStatus()) {
                m_runtimeStatus = *report;
                checkRuntimeContract("desktop-runtime-status", *report, false);
            }
        }
    } catch (const std::exception& e) {
        log("runtime status query failed: " + errorText(e));
    }
    return m_runtimeStatus;
}

// Reads the cached reports only and never calls the core. The runtime status wins over the
// capabilities.
std::optional<QString> RustCore::coreVersion() const
{
    if (m_runtimeStatus)
        if (auto v = reportField(*m_runtimeStatus, "core_version"))
            return v;
    if (m_capabilities)
        if (auto v = reportField(*m_capabilities, "core_version"))
            return v;
    return std::nullopt;
}

// Initialises the binding if needed and asks for fresh reports; if that initialisation fails, the
// cached version is the answer. The order is runtime status, capabilities, then the version the
// binary itself gives.
QCoro::Task<std::optional<QString>> RustCore::queryCoreVersion()
{
    if (!m_binding->isInitialized() && !co_await m_binding->initialize())
        co_return coreVersion();
    const std::optional<Json> caps = refreshCapabilities(true);
    if (const std::optional<Json> status = refreshRuntimeStatus())
        if (auto v = reportField(*status, "core_version"))
            co_return v;
    if (caps)
        if (auto v = reportField(*caps, "core_version"))
            co_return v;
    co_return coreBinaryVersion();
}

// Blank, "null" and "unknown" count as no version, so callers do not show them as one.
std::optional<QString> RustCore::coreBinaryVersion()
{
    if (!m_binding->isInitialized())
        return std::nullopt;
    try {
        const QString version = m_binding->version().trimmed();
        if (version.isEmpty() || version == QLatin1String("null") || version == QLatin1String("unknown"))
            return std::nullopt;
        return version;
    } catch (const std::exception& e) {
        log("query core binary version error: " + errorText(e));
        return std::nullopt;
    }
}

// Only writes to the log: an older contract does not stop a start. A report whose source, numbers
// and core version equal the last logged ones is skipped unless forced.
void RustCore::checkRuntimeContract(const QString& source, const Json& report, bool force)
{
    const std::optional<qint64> contract = reportNumber(report, "contract_version");
    const std::optional<qint64> minClient = reportNumber(report, "minimum_client_contract_version");
    const QString core = reportField(report, "core_version").value_or("unknown");
    // Missing numbers become a dash, so a report with contract 3, no minimum and core 1.2 gives
    // "desktop-capabilities|3|-|1.2". A field that appears or vanishes therefore counts as a
    // change.
    const QString signature = QStringList{source, numberOrDash(contract), numberOrDash(minClient), core}.join("|");
    if (!force && m_lastContractSignature == signature)
        return;
    m_lastContractSignature = signature;
    // A report without a contract number is logged as an ordinary one, because there is nothing to
    // compare.
    if (!contract || *contract >= kCurrentContractVersion) {
        log(QStringLiteral("Runtime contract: source=%1 contract=%2 minClient=%3 core=%4")
                .arg(source, numberOrDash(contract), numberOrDash(minClient), core));
    } else {
        log(QStringLiteral("Runtime contract is older than expected: source=%1 contract=%2 expected=%3 minClient=%4 core=%5")
                .arg(source, numberOrDash(contract)).arg(kCurrentContractVersion).arg(numberOrDash(minClient), core));
    }
}

// The first key that is present and not null decides. If "tessel" holds a blank string, the result
// is nothing and the other two keys are not tried. A value that is not a string is handed on as
// its JSON text.
std::optional<QString> RustCore::tesselConfigFromCache()
{
    return cachedSubscriptionInfoMember(tesselReader(), [](const Json& raw) -> std::optional<QString> {
        for (const char* key : {"tessel", "tessel_config", "tessel_config_json"}) {
            const auto it = raw.find(key);
            if (it == raw.end() || it->is_null())
                continue;
            if (it->is_string()) {
                const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
                return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
            }
            return json::toText(*it);
        }
        return std::nullopt;
    });
}

// Every way this can fail ends in a log line or a quiet return, so a start does not fail because
// of it. The config is looked up before the export is tested, so a core without Tessel is
// mentioned only when there is a config for it.
void RustCore::subscribeTessel()
{
    try {
        const std::optional<QString> config = tesselConfigFromCache();
        if (!config)
            return;
        if (!m_binding->hasTessel()) {
            log(QStringLiteral("Tessel config found in subscription cache, but current core binary does not export Tessel FFI"));
            return;
        }
        const int code = m_binding->tesselSubscribe(*config);
        if (code != 0) {
            log(QStringLiteral("tesselSubscribe failed: %1").arg(code));
            return;
        }
        if (const std::optional<Json> status = m_binding->tesselStatus())
            log("Tessel subscription initialized: " + json::toText(*status));
    } catch (const std::exception& e) {
        log("Tessel subscription skipped: " + errorText(e));
    }
}

// Switches the core's file log first and lets the bridge follow only if the core accepted, so the
// two do not drift apart. With an uninitialised binding or a core without a file log it does
// nothing.
void RustCore::syncCoreLogging(bool enabled, bool resetOffset)
{
    try {
        if (!m_binding->isInitialized() || !m_binding->hasCoreFileLog())
            return;
        if (!m_libraryReady) {
            // The load runs detached, so this call returns before the switch has taken place.
            loadThenSync(this, enabled, resetOffset);
            return;
        }
        const int code = m_binding->setCoreFileLogEnabled(enabled);
        if (code != 0) {
            const std::optional<QString> error = m_binding->lastError();
            if (error && !error->isEmpty())
                log("Failed to update core file logging: " + *error);
            return;
        }
        if (enabled) {
            startCoreLogBridge(resetOffset);
        } else {
            // The order matters: stopping does a last read from the current offset. With the
            // offset zeroed first, that read would copy the whole file into the debug log again.
            stopCoreLogBridge();
            m_coreLogOffset = 0;
            m_coreLogPartialLine.clear();
        }
    } catch (const std::exception& e) {
        log("Failed to sync core debug logging state: " + errorText(e));
    }
}

// With resetOffset, what the file already holds is skipped and only lines written from now on are
// copied; a missing file starts at 0. Without it, reading goes on where it stopped. A timer that
// already runs is kept.
void RustCore::startCoreLogBridge(bool resetOffset)
{
    if (!m_coreLogPath || m_coreLogPath->isEmpty())
        return;
    if (resetOffset) {
        const QFileInfo info(*m_coreLogPath);
        m_coreLogOffset = info.exists() ? info.size() : 0;
        m_coreLogPartialLine.clear();
    }
    if (!m_logTailTimer) {
        m_logTailTimer = new QTimer(this);
        m_logTailTimer->setInterval(Timing::scaled(kLogTailInterval));
        QObject::connect(m_logTailTimer, &QTimer::timeout, this, [this] { readCoreLogTick(); });
        m_logTailTimer->start();
    }
}

// Reads once more before the timer goes, so lines written since the last tick are not lost. Offset
// and held partial line stay, which lets a later start without a reset continue from the same
// place.
void RustCore::stopCoreLogBridge()
{
    readCoreLogTick();
    if (m_logTailTimer) {
        m_logTailTimer->stop();
        m_logTailTimer->deleteLater();
        m_logTailTimer = nullptr;
    }
    m_coreLogReadInProgress = false;
}

// Copies what the file has gained since the last read, line by line. The flag turns away a nested
// call, which would read the same bytes again.
void RustCore::readCoreLogTick()
{
    if (m_coreLogReadInProgress || !m_coreLogPath || m_coreLogPath->isEmpty())
        return;
    m_coreLogReadInProgress = true;
    try {
        const QFileInfo info(*m_coreLogPath);
        if (info.exists()) {
            const qint64 length = info.size();
            // A file shorter than the offset was truncated or replaced, so reading starts over,
            // and the held partial line is dropped because its rest will not come.
            if (length < m_coreLogOffset) {
                m_coreLogOffset = 0;
                m_coreLogPartialLine.clear();
            }
            if (length != m_coreLogOffset) {
                QFile file(*m_coreLogPath);
                // Throwing leads to the catch below, so the flag is still cleared at the end. The
                // offset has not moved, and the next tick tries the same bytes again.
                if (!file.open(QIODevice::ReadOnly) || !file.seek(m_coreLogOffset))
                    throw std::runtime_error(file.errorString().toStdString());
                const QByteArray bytes = file.read(length - m_coreLogOffset);
                file.close();
                // Advances by the bytes actually read, so a short read is continued on the next
                // tick instead of leaving a gap.
                m_coreLogOffset += bytes.size();
                QStringDecoder decoder(QStringDecoder::Utf8);
                QString text = decoder(bytes);
                if (!m_coreLogPartialLine.isEmpty()) {
                    text.prepend(m_coreLogPartialLine);
                    m_coreLogPartialLine.clear();
                }
                QStringList pieces = text.split('\n');
                // The last piece has no line end yet and waits for the next read. With "ab" held
                // and "c\nde" read, "abc" is logged and "de" is held. Text ending in a line end
                // leaves an empty last piece, which is skipped below.
                if (!text.endsWith('\n') && !pieces.isEmpty())
                    m_coreLogPartialLine = pieces.takeLast();
                for (QString piece : pieces) {
                    // Trims the end only, which removes the carriage return of Windows line ends
                    // and keeps leading indentation.
                    while (!piece.isEmpty() && piece.back().isSpace())
                        piece.chop(1);
                    if (!piece.isEmpty())
                        Log::line("[CoreText] " + piece);
                }
            }
        }
    } catch (const std::exception& e) {
        log("Core log bridge read failed: " + errorText(e));
    }
    m_coreLogReadInProgress = false;
}
