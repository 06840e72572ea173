#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "engine/NativeLibrary.h"
#include "engine/OzmCoreApi.h"
#include "foundation/Json.h"

class CommandRunner;

// The client's one binding of the native proxy core. Owns the opened library, the bound function slots,
// the path workers re-open the library from, and the last error a background worker brought back.
// Slots are filled once by initialize(); a failed initialize() leaves nothing bound.
class OzmCore {
public:
    static constexpr const char* kLibraryFileName = "ozmcore.dll";
    // Where this build keeps its bundled assets below the executable's "data" folder.
    static constexpr const char* kAssetFolder = "vabrix_assets";
    static constexpr const char* kNotInitialized = "RustFfiBindings not initialized. Call initialize() first.";
    static constexpr const char* kSwapSentinelTag = "__ozm_self_test_unloaded_tag_sentinel__do_not_use__v291";
    static constexpr const char* kSessionSentinelTag = "__ozm_self_test_session_term_sentinel_v292";

    OzmCore() = default;
    OzmCore(const OzmCore&) = delete;
    OzmCore& operator=(const OzmCore&) = delete;

    static OzmCore& instance();

    // The folder the search treats as the executable's folder; empty means AppPaths::executableDir().
    void setApplicationDir(const QString& dir) { m_applicationDir = dir; }
    QString applicationDir() const;

    // Folders searched for the library, in order. Only the application's own folders: a folder another
    // program can write into (the current working folder and those below it) would let it plant a library.
    QStringList candidateFolders() const;
    // A full path, the bare file name when only the system's search finds it, or absent.
    QCoro::Task<std::optional<QString>> findLibrary();
    QCoro::Task<bool> initialize();

    // Informational only: asks PowerShell for the Authenticode status of the file. Yields true for "Valid".
    static QCoro::Task<bool> verifyLibrarySignature(CommandRunner& runner, QString path);
    static QString powershellQuoted(const QString& path);

    // Strict UTF-8 decoding of a text the core returned; throws std::runtime_error on broken bytes.
    static QString decodeCoreText(const char* text);

    bool isInitialized() const { return m_initialized; }
    std::optional<QString> libraryPath() const { return m_libraryPath; }

    // Capability flags: true exactly when the whole group is bound.
    bool hasStructuredLatencyProbe() const { return m_pingEx != nullptr; }
    bool hasRuntimeContract() const { return m_capabilities && m_runtimeStatus; }
    bool hasCoreFileLog() const { return m_setFileLogEnabled != nullptr; }
    bool hasTessel() const { return m_tesselSubscribe && m_tesselStatus && m_tesselSwitch; }
    bool hasNativeTun() const { return m_tunNativeStart && m_tunNativeStop; }
    bool hasLiveBypassUpdate() const { return m_updateBypassIps != nullptr; }
    bool hasCrashHandler() const { return m_setCrashDir != nullptr; }
    bool hasFileBasedStart() const { return m_beginFile != nullptr; }
    bool hasDebugCrashTriggers() const { return m_debugPanic && m_debugSegfault && m_debugDivzero; }
    bool hasAsyncTunStart() const { return m_tunProbe && m_tunStartAsync && m_tunStartStatus && m_tunStartForget; }
    bool hasInPlaceSwap() const { return m_setActiveOutbound && m_swapOutbound; }
    bool hasSessionTermination() const { return m_terminateOutboundSessions && m_terminateAllSessions; }
    bool hasEmbeddedCored() const { return m_coredStart && m_coredStop && m_coredListeningPort; }

    // Wrappers over bound functions; synchronous, on the caller's thread. Each throws CoreStateError
    // before initialize() succeeded.
    QString version();
    std::optional<QString> lastError();
    int init(const QString& dataDir);
    bool isRunning();
    qint64 queryUploadBytes();
    qint64 queryDownloadBytes();
    int setCrashDir(const QString& dir);
    int setCoreFileLogEnabled(bool enabled);
    std::optional<Json> queryCapabilities();
    std::optional<Json> queryRuntimeStatus();
    int tesselSubscribe(const QString& configJson);
    std::optional<Json> tesselStatus();
    int updateNativeTunBypass(const QStringList& addresses);
    int swapOutbound(const QString& outboundJson);
    int setActiveOutbound(const QString& tag);
    int terminateOutboundSessions(const QString& tag);
    int coredStart();
    int coredStop();
    int coredListeningPort();
    std::optional<Json> probeTun();
    qint64 startNativeTunAsync(const QStringList& addresses);
    // Status of an asynchronous TUN start: 1 started, -1 failed, -2 no such task (also when unbound).
    int tunNativeStartStatus(qint64 taskId);
    void tunNativeStartForget(qint64 taskId);
    [[noreturn]] void debugTriggerPanic();
    [[noreturn]] void debugTriggerSegfault();
    [[noreturn]] void debugTriggerDivzero();

    // The blocking calls: each runs on a fresh background worker that re-opens the library by the stored
    // path. An error inside the worker (library or symbol missing) is raised here.
    QCoro::Task<int> start(QString configJson);
    QCoro::Task<int> startFromFile(QString path);
    QCoro::Task<int> stop();
    QCoro::Task<int> startNativeTun(QStringList bypassAddresses);
    QCoro::Task<void> stopNativeTun();

private:
    void requireInitialized() const;
    void bindOptionalGroups();
    void runSelfTests();
    void clearSlots();
    std::optional<QString> takeText(char* text);  // decodes strictly, releases through ozm_frs
    std::optional<Json> jsonResult(OzmTextFn fn, const char* operation);
    std::optional<QString> coreLastError();
    QCoro::Task<int> runWorkerCall(const char* symbol, std::optional<std::string> argument);
    void storeWorkerError(const std::string& error);

    QString m_applicationDir;
    NativeLibrary m_library;
    bool m_initialized = false;
    std::optional<QString> m_libraryPath;
    std::optional<QString> m_lastWorkerError;

    OzmSetupFn m_setup = nullptr;
    OzmBeginFn m_begin = nullptr;
    OzmEndFn m_end = nullptr;
    OzmStateFn m_state = nullptr;
    OzmCounterFn m_qu = nullptr;
    OzmCounterFn m_qd = nullptr;
    OzmPingFn m_ping = nullptr;
    OzmTextFn m_ver = nullptr;
    OzmTextFn m_lastError = nullptr;
    OzmTextFn m_qlog = nullptr;
    OzmFreeTextFn m_frs = nullptr;

    OzmPingExFn m_pingEx = nullptr;
    OzmTextFn m_capabilities = nullptr;
    OzmTextFn m_runtimeStatus = nullptr;
    OzmIntArgFn m_setFileLogEnabled = nullptr;
    OzmTextArgFn m_tesselSubscribe = nullptr;
    OzmTextFn m_tesselStatus = nullptr;
    OzmStateFn m_tesselSwitch = nullptr;
    OzmTextArgFn m_tunNativeStart = nullptr;
    OzmVoidFn m_tunNativeStop = nullptr;
    OzmTextArgFn m_updateBypassIps = nullptr;
    OzmTextArgFn m_setCrashDir = nullptr;
    OzmTextArgFn m_beginFile = nullptr;
    OzmVoidFn m_debugPanic = nullptr;
    OzmVoidFn m_debugSegfault = nullptr;
    OzmVoidFn m_debugDivzero = nullptr;
    OzmTextFn m_tunProbe = nullptr;
    OzmTunStartAsyncFn m_tunStartAsync = nullptr;
    OzmTunStartStatusFn m_tunStartStatus = nullptr;
    OzmTunStartForgetFn m_tunStartForget = nullptr;
    OzmTextArgFn m_setActiveOutbound = nullptr;
    OzmTextArgFn m_swapOutbound = nullptr;
    OzmTextArgFn m_terminateOutboundSessions = nullptr;
    OzmStateFn m_terminateAllSessions = nullptr;
    OzmCoredStartFn m_coredStart = nullptr;
    OzmEndFn m_coredStop = nullptr;
    OzmStateFn m_coredListeningPort = nullptr;
};
