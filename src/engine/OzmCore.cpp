/*
 * Binds the native core library at run time and wraps its C functions for the application.
 * initialize() finds the library, fills the function slots, runs the self-tests and only then lets
 * the methods that need the core through; until then they throw. Short calls go through a slot on
 * the caller's thread, while start(), startFromFile(), stop() and the two blocking TUN calls run
 * on a thread of their own that reopens the library by path. Texts from the core are copied and
 * freed here, and an error read on a worker waits for lastError().
 */
#include "engine/OzmCore.h"

#include <cstdlib>
#include <stdexcept>

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include "engine/CommandRunner.h"
#include "engine/CoreCallThread.h"
#include "engine/CoreStateError.h"
#include "foundation/AppPaths.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "OzmCore";

void log(const QString& message) { Log::info(kTag, message); }

// Fills the slot either way: a missing export leaves nullptr in it, so a slot can be tested for
// null later without a separate flag.
template <typename Fn>
bool lookup(const NativeLibrary& lib, Fn& slot, const char* name)
{
    slot = lib.function<Fn>(name);
    return slot != nullptr;
}

// Strict UTF-8: a core text with broken bytes is an error, not something to paper over.
QString decodeStrict(const char* text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder converts only when its result is assigned to a QString, so hasError() means
    // something only after this line.
    QString out = decoder(QByteArrayView(text));
    if (decoder.hasError())
        throw std::runtime_error("FormatException: invalid UTF-8 in a text returned by the core");
    return out;
}

// Builds the form the core takes for address lists: two addresses become a JSON array of two
// strings, and an empty list becomes an empty array.
QString addressListJson(const QStringList& addresses)
{
    Json list = Json::array();
    for (const QString& a : addresses)
        list.push_back(json::utf8(a));
    return json::toText(list);
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

OzmCore& OzmCore::instance() { return ServiceSlot<OzmCore>::get(); }

QString OzmCore::decodeCoreText(const char* text) { return decodeStrict(text); }

QString OzmCore::applicationDir() const
{
    return m_applicationDir.isEmpty() ? AppPaths::executableDir() : m_applicationDir;
}

// Lists the folders in order of preference, since findLibrary() takes the first hit. With C:/App
// as the application folder, the last two fixed entries are C:/App/data/ozm-rt and C:/App itself,
// and the support folder's bin comes after them.
QStringList OzmCore::candidateFolders() const
{
    const QString e = applicationDir();
    const QString assets = e + "/data/" + kAssetFolder + "/assets/bin";
    QStringList folders{assets + "/windows", assets, e + "/data/ozm-rt", e};
    try {
        const QString support = AppPaths::supportDir();
        if (!support.isEmpty())
            folders << support + "/bin";
    } catch (...) {
        // No support folder: that candidate is simply left out.
    }
    return folders;
}

// Answers a full path for a hit in a candidate folder, or the bare file name when only the
// system's search knows the library. Both forms are later passed to NativeLibrary::open() again,
// by initialize() and by the workers.
QCoro::Task<std::optional<QString>> OzmCore::findLibrary()
{
    const QStringList folders = candidateFolders();
    log(QStringLiteral("Searching for ozmcore.dll in %1 paths").arg(folders.size()));
    for (const QString& folder : folders) {
        const QString path = QDir::toNativeSeparators(folder + "/" + kLibraryFileName);
        if (QFileInfo(path).isFile()) {
            log("Found library at: " + path);
            co_return path;
        }
    }
    // There is no path to test here, so the library is loaded to find out; opening it again later
    // gives the same instance.
    const NativeLibrary system = NativeLibrary::open(kLibraryFileName);
    if (system.isValid()) {
        log(QStringLiteral("Found library in system path: ozmcore.dll"));
        co_return QString::fromLatin1(kLibraryFileName);
    }
    co_return std::nullopt;
}

// Escapes a path for a double-quoted PowerShell string. The backtick has to be doubled first,
// because the next two steps add backticks of their own; doubled last, those would no longer
// escape the dollar sign or quote after them.
QString OzmCore::powershellQuoted(const QString& path)
{
    QString s = path;
    s.replace("`", "``");
    s.replace("$", "`$");
    s.replace("\"", "`\"");
    return s;
}

// Answers true only for the status Valid. False covers both a check that could not run and any
// other status, and the log tells them apart. The path is taken by value because the coroutine is
// suspended while PowerShell runs.
QCoro::Task<bool> OzmCore::verifyLibrarySignature(CommandRunner& runner, QString path)
{
    const QString command = QStringLiteral("(Get-AuthenticodeSignature \"%1\").Status").arg(powershellQuoted(path));
    QStringList arguments;
    arguments << QStringLiteral("-NoProfile") << QStringLiteral("-NonInteractive") << QStringLiteral("-ExecutionPolicy")
              << QStringLiteral("Bypass") << QStringLiteral("-Command") << command;
    const CommandResult r = co_await runner.run(QStringLiteral("powershell"), arguments);
    if (!r.ok()) {
        log("DLL signature check unavailable: " + r.error);
        co_return false;
    }
    const QString status = QString::fromUtf8(r.standardOutput).trimmed();
    if (status == QLatin1String("Valid")) {
        log("DLL signature valid: " + path);
        co_return true;
    }
    log("DLL signature status: " + status);
    co_return false;
}

namespace {
// Started by initialize() and never awaited: the result only reaches the log.
QCoro::Task<void> signatureCheckInBackground(QString path)
{
#ifdef Q_OS_WIN
    // No caller awaits this task, so an exception has to be caught and logged here or nobody would
    // see it.
    try {
        const bool valid = co_await OzmCore::verifyLibrarySignature(CommandRunner::instance(), path);
        if (!valid)
            log("WARNING: DLL signature verification failed or unsigned: " + path);
    } catch (const std::exception& e) {
        log("DLL signature check error: " + errorText(e));
    }
#else
    log("DLL signature check skipped (Authenticode is Windows-only): " + path);
    // With the Windows branch compiled out, this statement is what makes the function a coroutine.
    co_return;
#endif
}
}  // namespace


// A call after success returns at once. A call after a failure starts over from the search,
// because the catch block clears what was bound.
QCoro::Task<bool> OzmCore::initialize()
{
    if (m_initialized)
        co_return true;

    const std::optional<QString> found = co_await findLibrary();
    if (!found) {
        log(QStringLiteral("Library not found in any search path"));
        co_return false;
    }
    signatureCheckInBackground(*found);

    try {
        log("Loading library: " + *found);
        NativeLibrary lib = NativeLibrary::open(*found);
        if (!lib.isValid())
            throw std::runtime_error(lib.errorText().toStdString());
        // Set before the symbols are bound, since lookups go through m_library; the path is kept
        // for the workers.
        m_library = lib;
        m_libraryPath = *found;

        auto required = [&](auto& slot, const char* name) {
            if (!lookup(m_library, slot, name))
                throw std::runtime_error(std::string("Failed to lookup symbol '") + name + "'");
        };
        required(m_setup, "ozm_setup");
        required(m_begin, "ozm_begin");
        required(m_end, "ozm_end");
        required(m_state, "ozm_state");
        required(m_qu, "ozm_qu");
        required(m_qd, "ozm_qd");
        required(m_ping, "ozm_ping");
        if (lookup(m_library, m_pingEx, "ozm_ping_ex"))
            log(QStringLiteral("Optional structured latency probe FFI function bound"));
        else
            log(QStringLiteral("Optional structured latency probe FFI function not exported"));
        required(m_ver, "ozm_ver");
        required(m_lastError, "ozm_last_error");
        // The two belong together. If the first is found and the second is not, the else branch
        // has to drop the first again, so that either both are set or neither is.
        if (lookup(m_library, m_capabilities, "ozm_capabilities")
            && lookup(m_library, m_runtimeStatus, "ozm_runtime_status")) {
            log(QStringLiteral("Optional runtime contract FFI functions bound"));
        } else {
            m_capabilities = nullptr;
            m_runtimeStatus = nullptr;
            log(QStringLiteral("Optional runtime contract FFI functions not exported"));
        }
        if (lookup(m_library, m_setFileLogEnabled, "ozm_set_file_log_enabled"))
            log(QStringLiteral("Optional core file log FFI function bound"));
        else
            log(QStringLiteral("Optional core file log FFI function not exported"));
        required(m_qlog, "ozm_qlog");
        required(m_frs, "ozm_frs");
        bindOptionalGroups();

        log(QStringLiteral("All required functions bound successfully"));
        // Runs while m_initialized is still false, so the self-tests have to use slots and private
        // helpers; a method that calls requireInitialized() would throw here.
        runSelfTests();
    } catch (const std::exception& e) {
        // Nothing stays half bound: the binding goes back to where it was before the call.
        log("Failed to load library: " + errorText(e));
        clearSlots();
        m_library = NativeLibrary();
        m_libraryPath.reset();
        m_initialized = false;
        co_return false;
    }
    // Only now: a self-test that throws must not leave an initialised binding behind.
    m_initialized = true;
    co_return true;
}

// Binds the exports a core may lack. Functions needed together form a group: && stops at the first
// missing name, and the else branch clears the whole group, so one slot tells about all of it.
// Single functions need no such step, since lookup() leaves null itself.
void OzmCore::bindOptionalGroups()
{
    const NativeLibrary& lib = m_library;
    if (lookup(lib, m_tesselSubscribe, "ozm_tessel_subscribe") && lookup(lib, m_tesselStatus, "ozm_tessel_status")
        && lookup(lib, m_tesselSwitch, "ozm_tessel_switch")) {
        log(QStringLiteral("Optional Tessel FFI functions bound"));
    } else {
        m_tesselSubscribe = nullptr;
        m_tesselStatus = nullptr;
        m_tesselSwitch = nullptr;
        log(QStringLiteral("Optional Tessel FFI functions not exported"));
    }
    if (lookup(lib, m_tunNativeStart, "ozm_tun_native_start") && lookup(lib, m_tunNativeStop, "ozm_tun_native_stop")) {
        log(QStringLiteral("Optional native desktop TUN FFI functions bound"));
    } else {
        m_tunNativeStart = nullptr;
        m_tunNativeStop = nullptr;
        log(QStringLiteral("Optional native desktop TUN FFI functions not exported"));
    }
    if (lookup(lib, m_updateBypassIps, "ozm_update_bypass_ips"))
        log(QStringLiteral("Optional ozm_update_bypass_ips bound (live bypass update available)"));
    else
        log(QStringLiteral("ozm_update_bypass_ips not exported (older core; bypass updates fall back to soft reconnect)"));
    if (lookup(lib, m_setCrashDir, "ozm_set_crash_dir"))
        log(QStringLiteral("Crash handler available (ozm_set_crash_dir)"));
    else
        log(QStringLiteral("Older core without crash handler (ozm_set_crash_dir absent)"));
    if (lookup(lib, m_beginFile, "ozm_begin_file"))
        log(QStringLiteral("File-based start available (ozm_begin_file)"));
    else
        log(QString::fromUtf8("Older core without ozm_begin_file — falling back to in-memory ozm_begin for start()"));
    if (lookup(lib, m_debugPanic, "ozm_debug_panic") && lookup(lib, m_debugSegfault, "ozm_debug_segfault")
        && lookup(lib, m_debugDivzero, "ozm_debug_divzero")) {
        log(QString::fromUtf8("Debug crash triggers available (ozm_debug_{panic,segfault,divzero}) — QA / internal build"));
    } else {
        m_debugPanic = nullptr;
        m_debugSegfault = nullptr;
        m_debugDivzero = nullptr;
    }
    if (lookup(lib, m_tunProbe, "ozm_tun_probe") && lookup(lib, m_tunStartAsync, "ozm_tun_native_start_async")
        && lookup(lib, m_tunStartStatus, "ozm_tun_native_start_status")
        && lookup(lib, m_tunStartForget, "ozm_tun_native_start_forget")) {
        log(QString::fromUtf8("Async TUN start API available (ozm_tun_probe / _async / _status / _forget) — v2.8.11+ core"));
    } else {
        m_tunProbe = nullptr;
        m_tunStartAsync = nullptr;
        m_tunStartStatus = nullptr;
        m_tunStartForget = nullptr;
    }
    if (lookup(lib, m_setActiveOutbound, "ozm_set_active_outbound") && lookup(lib, m_swapOutbound, "ozm_swap_outbound")) {
        log(QString::fromUtf8("In-place outbound swap available (ozm_set_active_outbound / ozm_swap_outbound) — v2.9.1+ core"));
    } else {
        m_setActiveOutbound = nullptr;
        m_swapOutbound = nullptr;
    }
    if (lookup(lib, m_terminateOutboundSessions, "ozm_terminate_outbound_sessions")
        && lookup(lib, m_terminateAllSessions, "ozm_terminate_all_sessions")) {
        log(QString::fromUtf8("Session termination available (ozm_terminate_outbound_sessions / ozm_terminate_all_sessions) — v2.9.2+ core"));
    } else {
        m_terminateOutboundSessions = nullptr;
        m_terminateAllSessions = nullptr;
    }
    if (lookup(lib, m_coredStart, "ozm_cored_start") && lookup(lib, m_coredStop, "ozm_cored_stop")
        && lookup(lib, m_coredListeningPort, "ozm_cored_listening_port")) {
        log(QString::fromUtf8("Embedded cored available (ozm_cored_start / _stop / _listening_port) — v2.10.1+ core"));
    } else {
        m_coredStart = nullptr;
        m_coredStop = nullptr;
        m_coredListeningPort = nullptr;
    }
}

// Calls some optional functions once and logs whether the answers are the expected ones. Only a
// zero from the swap function removes a feature; other odd answers are just logged. An exception
// from here reaches initialize(), which then undoes the whole binding.
void OzmCore::runSelfTests()
{
    if (hasInPlaceSwap()) {
        // Non-zero is the good answer here: the call names a tag that is not loaded, and a core
        // that accepts it cannot be relied on to report a failed switch.
        const int status = m_setActiveOutbound(kSwapSentinelTag);
        if (status != 0) {
            // coreLastError() is used because lastError() would throw before initialisation is
            // finished.
            const QString text = coreLastError().value_or(QString());
            const QString lower = text.toLower();
            if (lower.contains("not found") || lower.contains("outboundmanager")) {
                log(QStringLiteral("In-place outbound swap self-test passed: set_active_outbound on unloaded tag returned %1 "
                                   "with expected error text").arg(status));
            } else {
                log(QStringLiteral("In-place outbound swap self-test: set_active_outbound returned %1 with unexpected error "
                                   "text \"%2\" (expected mention of \"not found\" / \"OutboundManager\"). Capability NOT "
                                   "disabled — return code is the actual contract; this is a soft warning so kernel team "
                                   "can refresh the contract pin if the message changed.").arg(status).arg(text));
            }
        } else {
            // This call has to come before the slot is cleared, as it goes through the slot. Both
            // slots are then emptied to keep the pair together.
            m_setActiveOutbound(nullptr);
            m_setActiveOutbound = nullptr;
            m_swapOutbound = nullptr;
            log(QStringLiteral("In-place outbound swap SELF-TEST FAILED: set_active_outbound(\"%1\") returned 0 (expected "
                               "non-zero). Disabling in-place swap; node-switch will use disconnect+connect fallback. File a "
                               "kernel-side regression report referencing v2.9.1 contract pin #2.").arg(kSwapSentinelTag));
        }
    }

    if (hasSessionTermination()) {
        // Both -1 and 0 are expected: no engine yet, or no session with this tag. Any other number
        // is only logged.
        const int n = m_terminateOutboundSessions(kSessionSentinelTag);
        if (n == -1 || n == 0) {
            log(QStringLiteral("Session termination self-test passed: terminate_outbound_sessions on sentinel tag returned %1").arg(n));
        } else {
            log(QStringLiteral("Session termination self-test: terminate_outbound_sessions returned %1 for sentinel tag \"%2\" "
                               "(expected -1 pre-engine or 0 no-match). Capability NOT disabled — call-site validation will "
                               "catch real issues; this is informational.").arg(n).arg(kSessionSentinelTag));
        }
    }

    if (m_coredListeningPort) {
        // Before a start the expected answer is -1. A port from 1 to 65535 is logged as possibly
        // already running, and the rest, such as 0 or 70000, as unexpected.
        const int p = m_coredListeningPort();
        if (p == -1) {
            log(QStringLiteral("Embedded cored self-test passed: listening_port=-1 pre-start (not running)"));
        } else if (p >= 1 && p <= 65535) {
            log(QStringLiteral("Embedded cored self-test: listening_port=%1 pre-start (already running from a previous app "
                               "instance? or ABI returns last-known port instead of -1?). Capability NOT disabled — "
                               "production code re-checks after start.").arg(p));
        } else {
            log(QStringLiteral("Embedded cored self-test: listening_port returned unexpected value %1 (expected -1 "
                               "not-running OR positive in-range port). Capability NOT disabled — call-site validation "
                               "will catch real issues.").arg(p));
        }
        // m_capabilities is bound apart from this group and may be null; jsonResult() answers
        // nullopt then, so one test covers a missing function and a missing block.
        const std::optional<Json> caps = jsonResult(m_capabilities, "queryCapabilities");
        if (!caps || !caps->contains("cored") || !(*caps)["cored"].is_object()) {
            log(QStringLiteral("Embedded cored: capabilities-JSON cored block absent (kernel <v2.10.1 OR ozm_capabilities "
                               "not bound). Higher layers will treat as unsupported."));
            return;
        }
        const Json& cored = (*caps)["cored"];
        // value() turns a missing key into null, which is not a boolean, so && stops before
        // operator[], which must not meet a missing key on a const object.
        const bool embedded = cored.value("embedded_supported", Json()).is_boolean() && cored["embedded_supported"].get<bool>();
        const bool running = cored.value("running", Json()).is_boolean() && cored["running"].get<bool>();
        std::optional<long long> port;
        if (cored.contains("listening_port")) {
            const Json& v = cored["listening_port"];
            // The port may arrive as a floating-point number: 8080.0 becomes 8080, and the cast
            // drops any fraction.
            if (v.is_number())
                port = v.is_number_float() ? (long long)v.get<double>() : v.get<long long>();
            else if (!v.is_null())
                throw std::runtime_error("capabilities-JSON cored.listening_port is not a number");
        }
        log(QStringLiteral("Embedded cored: capabilities-JSON: embedded_supported=%1 running=%2 listening_port=%3")
                .arg(boolText(embedded), boolText(running), port ? QString::number(*port) : QStringLiteral("null")));
        // The two sources should agree: running=false with p=-1 compares false with false and
        // stays quiet, while running=false with p=8080 compares false with true and is logged.
        if (running != (p > 0)) {
            log(QString::fromUtf8("Embedded cored: WARN — capabilities-JSON running=%1 but listening_port=%2. Likely a race "
                                  "between two probes; production code re-reads after every start/stop boundary.")
                    .arg(boolText(running)).arg(p));
        }
    }
}

// Must name each slot that initialize() and bindOptionalGroups() fill. One left out would keep
// pointing into the library after a failed binding and would make its feature look available.
void OzmCore::clearSlots()
{
    m_setup = nullptr;
    m_begin = nullptr;
    m_end = nullptr;
    m_state = nullptr;
    m_qu = nullptr;
    m_qd = nullptr;
    m_ping = nullptr;
    m_ver = nullptr;
    m_lastError = nullptr;
    m_qlog = nullptr;
    m_frs = nullptr;
    m_pingEx = nullptr;
    m_capabilities = nullptr;
    m_runtimeStatus = nullptr;
    m_setFileLogEnabled = nullptr;
    m_tesselSubscribe = nullptr;
    m_tesselStatus = nullptr;
    m_tesselSwitch = nullptr;
    m_tunNativeStart = nullptr;
    m_tunNativeStop = nullptr;
    m_updateBypassIps = nullptr;
    m_setCrashDir = nullptr;
    m_beginFile = nullptr;
    m_debugPanic = nullptr;
    m_debugSegfault = nullptr;
    m_debugDivzero = nullptr;
    m_tunProbe = nullptr;
    m_tunStartAsync = nullptr;
    m_tunStartStatus = nullptr;
    m_tunStartForget = nullptr;
    m_setActiveOutbound = nullptr;
    m_swapOutbound = nullptr;
    m_terminateOutboundSessions = nullptr;
    m_terminateAllSessions = nullptr;
    m_coredStart = nullptr;
    m_coredStop = nullptr;
    m_coredListeningPort = nullptr;
}

// Guards the slots: the required ones are sure to be set only after a successful initialize(), and
// they are called without a null test of their own.
void OzmCore::requireInitialized() const
{
    if (!m_initialized)
        throw CoreStateError(QString::fromLatin1(kNotInitialized));
}

// Takes over a text the core allocated: copies it into a QString and hands it back to the core's
// own free function. The pointer must not be used afterwards. Null gives nullopt, and invalid
// UTF-8 throws.
std::optional<QString> OzmCore::takeText(char* text)
{
    if (!text)
        return std::nullopt;
    // A destructor does the freeing, so that it happens after the text is decoded and also when
    // decodeStrict() throws.
    struct Release {
        OzmFreeTextFn frs;
        char* p;
        ~Release() { frs(p); }
    } release{m_frs, text};
    return decodeStrict(text);
}

// Accepts only a JSON object. An unbound function, a null text, invalid UTF-8, a parse error and a
// value such as [] all come back as nullopt; only the decoding and parse failures are logged,
// under the operation's name.
std::optional<Json> OzmCore::jsonResult(OzmTextFn fn, const char* operation)
{
    if (!fn)
        return std::nullopt;
    char* raw = fn();
    if (!raw)
        return std::nullopt;
    try {
        const QString text = *takeText(raw);
        QString problem;
        std::optional<Json> value = json::parse(text, &problem);
        if (!value) {
            log(QStringLiteral("%1 parse error: %2").arg(QLatin1String(operation), problem));
            return std::nullopt;
        }
        if (!value->is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception& e) {
        log(QStringLiteral("%1 parse error: %2").arg(QLatin1String(operation), errorText(e)));
        return std::nullopt;
    }
}

// Skips both requireInitialized() and the stored worker error, which is what lets runSelfTests()
// call it during the binding.
std::optional<QString> OzmCore::coreLastError() { return takeText(m_lastError()); }

QString OzmCore::version()
{
    requireInitialized();
    return takeText(m_ver()).value_or(QStringLiteral("unknown"));
}

// Answers the error kept from a worker call first, and only once: after a failed start() that left
// a text, the first call returns it and the next one asks the core. Blank texts count as no error.
std::optional<QString> OzmCore::lastError()
{
    requireInitialized();
    if (m_lastWorkerError) {
        const QString pending = *m_lastWorkerError;
        m_lastWorkerError.reset();
        if (pending.trimmed().isEmpty())
            return std::nullopt;
        return pending;
    }
    const std::optional<QString> text = coreLastError();
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

int OzmCore::init(const QString& dataDir)
{
    requireInitialized();
    // Held in a variable so that the pointer stays valid for the whole call; the text arguments
    // below follow the same pattern.
    const QByteArray dir = dataDir.toUtf8();
    const int status = m_setup(dir.constData());
    log(QStringLiteral("init(datDir=%1) -> %2").arg(dataDir).arg(status));
    return status;
}

bool OzmCore::isRunning()
{
    requireInitialized();
    // Only 1 counts as running; any other state, a negative one included, reads as not running.
    return m_state() == 1;
}

qint64 OzmCore::queryUploadBytes()
{
    requireInitialized();
    return m_qu();
}

qint64 OzmCore::queryDownloadBytes()
{
    requireInitialized();
    return m_qd();
}

int OzmCore::setCrashDir(const QString& dir)
{
    requireInitialized();
    // A missing function gives -1 here, while setCoreFileLogEnabled() and the other optional calls
    // that return a number use -2, so callers cannot test them all the same way.
    if (!m_setCrashDir) {
        log(QString::fromUtf8("setCrashDir skipped — core lacks ozm_set_crash_dir"));
        return -1;
    }
    const QByteArray d = dir.toUtf8();
    const int status = m_setCrashDir(d.constData());
    log(QStringLiteral("setCrashDir(%1) -> %2").arg(dir).arg(status));
    return status;
}

int OzmCore::setCoreFileLogEnabled(bool enabled)
{
    requireInitialized();
    if (!m_setFileLogEnabled) {
        log(QStringLiteral("Optional core file log FFI not available"));
        return -2;
    }
    const int status = m_setFileLogEnabled(enabled ? 1 : 0);
    log(QStringLiteral("setCoreFileLogEnabled(%1) -> %2").arg(boolText(enabled)).arg(status));
    return status;
}

std::optional<Json> OzmCore::queryCapabilities()
{
    requireInitialized();
    return jsonResult(m_capabilities, "queryCapabilities");
}

std::optional<Json> OzmCore::queryRuntimeStatus()
{
    requireInitialized();
    return jsonResult(m_runtimeStatus, "queryRuntimeStatus");
}

int OzmCore::tesselSubscribe(const QString& configJson)
{
    requireInitialized();
    if (!m_tesselSubscribe) {
        log(QStringLiteral("Tessel FFI not available"));
        return -2;
    }
    const QByteArray c = configJson.toUtf8();
    const int status = m_tesselSubscribe(c.constData());
    log(QStringLiteral("tesselSubscribe() -> %1").arg(status));
    return status;
}

std::optional<Json> OzmCore::tesselStatus()
{
    requireInitialized();
    return jsonResult(m_tesselStatus, "tesselStatus");
}

int OzmCore::updateNativeTunBypass(const QStringList& addresses)
{
    requireInitialized();
    if (!m_updateBypassIps) {
        log(QString::fromUtf8("updateNativeTunBypass: FFI symbol not bound (older core) — returning -2 synthetic "
                              "(core_err=(symbol missing)) to trigger caller fallback"));
        return -2;
    }
    const QByteArray list = addressListJson(addresses).toUtf8();
    const int status = m_updateBypassIps(list.constData());
    if (status == 0) {
        log(QStringLiteral("updateNativeTunBypass(%1 IPs) -> 0 (ok)").arg(addresses.size()));
    } else {
        // Reading the text through lastError() also uses up a kept worker error, so a caller that
        // asks again afterwards may get a different answer.
        const QString detail = lastError().value_or(QStringLiteral("(no detail)"));
        log(QStringLiteral("updateNativeTunBypass(%1 IPs) -> %2 (core_err=%3)").arg(addresses.size()).arg(status).arg(detail));
    }
    return status;
}

int OzmCore::swapOutbound(const QString& outboundJson)
{
    requireInitialized();
    if (!m_swapOutbound)
        return -2;
    const QByteArray e = outboundJson.toUtf8();
    const int status = m_swapOutbound(e.constData());
    log(QStringLiteral("swapOutbound(%1B) -> %2").arg(outboundJson.size()).arg(status));
    return status;
}

int OzmCore::setActiveOutbound(const QString& tag)
{
    requireInitialized();
    if (!m_setActiveOutbound)
        return -2;
    const QByteArray t = tag.toUtf8();
    const int status = m_setActiveOutbound(t.constData());
    log(QStringLiteral("setActiveOutbound(\"%1\") -> %2").arg(tag).arg(status));
    return status;
}

// The result is a count, not a status: 3 is logged as three sessions aborted and 0 means none
// matched, while a negative value is an error.
int OzmCore::terminateOutboundSessions(const QString& tag)
{
    requireInitialized();
    if (!m_terminateOutboundSessions)
        return -2;
    const QByteArray t = tag.toUtf8();
    const int n = m_terminateOutboundSessions(t.constData());
    const QString bracket = n < 0 ? QStringLiteral("(error)") : QStringLiteral("(%1 session(s) aborted)").arg(n);
    log(QStringLiteral("terminateOutboundSessions(\"%1\") -> %2 %3").arg(tag).arg(n).arg(bracket));
    return n;
}

int OzmCore::coredStart()
{
    requireInitialized();
    if (!m_coredStart)
        return -2;
    // The request names port 0, and a result of 0 or more is taken as the port that was bound.
    // Success is therefore not signalled by 0, as it is in the status calls.
    const int n = m_coredStart(0);
    if (n >= 0) {
        log(QStringLiteral("coredStart(port=0) -> bound on 127.0.0.1:%1").arg(n));
    } else {
        const QString detail = lastError().value_or(QStringLiteral("(none)"));
        log(QStringLiteral("coredStart(port=0) -> %1 (error: %2)").arg(n).arg(detail));
    }
    return n;
}

int OzmCore::coredStop()
{
    requireInitialized();
    if (!m_coredStop)
        return -2;
    const int status = m_coredStop();
    log(QStringLiteral("coredStop() -> %1").arg(status));
    return status;
}

int OzmCore::coredListeningPort()
{
    requireInitialized();
    if (!m_coredListeningPort)
        return -2;
    return m_coredListeningPort();
}

std::optional<Json> OzmCore::probeTun()
{
    requireInitialized();
    return jsonResult(m_tunProbe, "probeTun");
}

// The result is a task id for tunNativeStartStatus() and tunNativeStartForget(), not a status. The
// -2 for a missing function shares the return value with the ids, so it has to be tested before
// the id is used.
qint64 OzmCore::startNativeTunAsync(const QStringList& addresses)
{
    requireInitialized();
    if (!m_tunStartAsync) {
        log(QStringLiteral("Async TUN start unavailable on this core; caller should fall back to sync startNativeTun"));
        return -2;
    }
    const QByteArray list = addressListJson(addresses).toUtf8();
    const qint64 id = m_tunStartAsync(list.constData());
    log(QStringLiteral("startNativeTunAsync(%1 IPs) -> task_id=%2").arg(addresses.size()).arg(id));
    return id;
}

int OzmCore::tunNativeStartStatus(qint64 taskId)
{
    requireInitialized();
    if (!m_tunStartStatus)
        return -2;
    return m_tunStartStatus(taskId);
}

void OzmCore::tunNativeStartForget(qint64 taskId)
{
    requireInitialized();
    if (m_tunStartForget)
        m_tunStartForget(taskId);
}

// Throws when the trigger is missing; otherwise it never returns.
void OzmCore::debugTriggerPanic()
{
    requireInitialized();
    if (!m_debugPanic)
        throw CoreStateError("debugTriggerPanic called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers");
    log(QString::fromUtf8("debugTriggerPanic() invoked — process will panic now"));
    m_debugPanic();
    // Reached only if the core's function returns; abort() then still ends the process.
    std::abort();
}

void OzmCore::debugTriggerSegfault()
{
    requireInitialized();
    if (!m_debugSegfault)
        throw CoreStateError("debugTriggerSegfault called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers");
    log(QString::fromUtf8("debugTriggerSegfault() invoked — process will SIGSEGV now"));
    m_debugSegfault();
    std::abort();
}

void OzmCore::debugTriggerDivzero()
{
    requireInitialized();
    if (!m_debugDivzero)
        throw CoreStateError("debugTriggerDivzero called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers");
    log(QString::fromUtf8("debugTriggerDivzero() invoked — process will SIGFPE now"));
    m_debugDivzero();
    std::abort();
}

// ---- blocking calls on background workers ----

namespace {

// Runs on the worker: its own handle on the already loaded library, one function, the error text on failure.
struct WorkerCallResult {
    int code = 0;
    std::string error;
    // Non-empty when the function could not be called at all; the code then means nothing.
    std::string failure;
};

// Works through the worker's own handle and never touches the OzmCore object. Each failure,
// invalid UTF-8 included, gives an empty text, so trouble in reading the message does not hide the
// status code.
std::string readCoreErrorIn(const NativeLibrary& lib)
{
    try {
        auto lastErrorFn = lib.function<OzmTextFn>("ozm_last_error");
        auto frs = lib.function<OzmFreeTextFn>("ozm_frs");
        if (!lastErrorFn || !frs)
            return {};
        char* raw = lastErrorFn();
        if (!raw)
            return {};
        std::string text;
        // The inner try keeps a decoding error from skipping the release of raw below.
        try {
            text = decodeStrict(raw).toStdString();
        } catch (...) {
            text.clear();
        }
        frs(raw);
        return text;
    } catch (...) {
        return {};
    }
}

// The symbol has to match the call form: with an argument it is called as a function taking a
// text, without one as a function taking nothing, and its int result is used. A void function must
// not go through here.
WorkerCallResult callOnWorker(QString libraryPath, const char* symbol, std::optional<std::string> argument)
{
    WorkerCallResult out;
    // The library is already loaded, so this opens the same instance again, and the call works on
    // the core state that initialize() and init() set up.
    const NativeLibrary lib = NativeLibrary::open(libraryPath);
    if (!lib.isValid()) {
        out.failure = "cannot open core library: " + lib.errorText().toStdString();
        return out;
    }
    void* fn = lib.symbol(symbol);
    if (!fn) {
        out.failure = std::string("core library lacks ") + symbol;
        return out;
    }
    if (argument)
        out.code = reinterpret_cast<OzmTextArgFn>(fn)(argument->c_str());
    else
        out.code = reinterpret_cast<OzmEndFn>(fn)();
    if (out.code != 0)
        out.error = readCoreErrorIn(lib);
    return out;
}

}  // namespace

// Replaces whatever was kept before; an empty text clears it, so a successful call also removes
// the error of an earlier failed one.
void OzmCore::storeWorkerError(const std::string& error)
{
    if (error.empty())
        m_lastWorkerError.reset();
    else
        m_lastWorkerError = QString::fromStdString(error);
}

// Copies what the job needs, runs it on its own thread and resumes with the code. The callers must
// check m_libraryPath first, as it is dereferenced here. Only the pointer of symbol is copied, so
// it must outlive the job, as a literal does.
QCoro::Task<int> OzmCore::runWorkerCall(const char* symbol, std::optional<std::string> argument)
{
    // A named job, not a temporary: g++ 12 destroys lambda temporaries inside co_await twice.
    auto job = [path = *m_libraryPath, symbol, argument = std::move(argument)] { return callOnWorker(path, symbol, argument); };
    const WorkerCallResult out = co_await corecall::runOnOwnThread(std::move(job));
    // Thrown before the store, so a call that was never made leaves the kept error alone. A
    // non-zero code is returned instead, and its text waits for lastError().
    if (!out.failure.empty())
        throw std::runtime_error(out.failure);
    storeWorkerError(out.error);
    co_return out.code;
}

QCoro::Task<int> OzmCore::start(QString configJson)
{
    requireInitialized();
    if (!m_libraryPath)
        throw CoreStateError(QString::fromUtf8("start called before initialize() — _libraryPath is null"));
    const int code = co_await runWorkerCall("ozm_begin", configJson.toStdString());
    log(QStringLiteral("start() -> %1 (worker isolate)").arg(code));
    co_return code;
}

// Only the path goes to the core; the file is neither opened nor tested here. A missing function
// throws, whereas startNativeTun() answers -2.
QCoro::Task<int> OzmCore::startFromFile(QString path)
{
    requireInitialized();
    if (!hasFileBasedStart())
        throw CoreStateError("startFromFile called on a core without ozm_begin_file support; gate with hasFileBasedStart");
    if (!m_libraryPath)
        throw CoreStateError(QString::fromUtf8("startFromFile called before initialize() — _libraryPath is null"));
    const int code = co_await runWorkerCall("ozm_begin_file", path.toStdString());
    log(QStringLiteral("startFromFile(%1) -> %2 (worker isolate)").arg(path).arg(code));
    co_return code;
}

QCoro::Task<int> OzmCore::stop()
{
    requireInitialized();
    if (!m_libraryPath)
        throw CoreStateError(QString::fromUtf8("stop called before initialize() — _libraryPath is null"));
    const int code = co_await runWorkerCall("ozm_end", std::nullopt);
    log(QStringLiteral("stop() -> %1 (worker isolate)").arg(code));
    co_return code;
}

// The slot is tested only to learn whether the core has the function; the worker looks the symbol
// up again for the call itself.
QCoro::Task<int> OzmCore::startNativeTun(QStringList bypassAddresses)
{
    requireInitialized();
    if (!m_tunNativeStart) {
        log(QStringLiteral("Native desktop TUN FFI not available"));
        co_return -2;
    }
    if (!m_libraryPath)
        throw CoreStateError(QString::fromUtf8("startNativeTun called before initialize() — _libraryPath is null"));
    const int code = co_await runWorkerCall("ozm_tun_native_start", addressListJson(bypassAddresses).toStdString());
    log(QStringLiteral("startNativeTun(%1 bypass IPs) -> %2 (worker isolate)").arg(bypassAddresses.size()).arg(code));
    co_return code;
}

// Has a job of its own because ozm_tun_native_stop returns nothing, while runWorkerCall() expects
// an int. With no code to report, the text kept for lastError() is left as it is.
QCoro::Task<void> OzmCore::stopNativeTun()
{
    requireInitialized();
    if (!m_tunNativeStop) {
        log(QStringLiteral("Native desktop TUN FFI not available"));
        co_return;
    }
    if (!m_libraryPath)
        throw CoreStateError(QString::fromUtf8("stopNativeTun called before initialize() — _libraryPath is null"));
    auto job = [path = *m_libraryPath]() -> std::string {
        const NativeLibrary lib = NativeLibrary::open(path);
        if (!lib.isValid())
            return "cannot open core library: " + lib.errorText().toStdString();
        auto fn = lib.function<OzmVoidFn>("ozm_tun_native_stop");
        if (!fn)
            return "core library lacks ozm_tun_native_stop";
        fn();
        return {};
    };
    const std::string failure = co_await corecall::runOnOwnThread(std::move(job));
    if (!failure.empty())
        throw std::runtime_error(failure);
    log(QStringLiteral("stopNativeTun() (worker isolate)"));
}
