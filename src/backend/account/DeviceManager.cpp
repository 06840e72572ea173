/*
 * Keeps one device known to the backend across sign-ins and sign-outs. initialize() comes first:
 * it opens the store, settles the device id and publishes this object as its provider.
 * registerDevice() records the user, sends the request with pauses between attempts and, on
 * success, starts the heartbeat, whose answers set the interval, report a kick or lead back to
 * registration. A sign-out can happen during any co_await, so registerDevice() and sendHeartbeat()
 * compare the shared session counter with the value taken at their start before acting on an
 * answer. loadDeviceList() and reRegister() let concurrent callers share one request.
 */
#include "backend/account/DeviceManager.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QHostInfo>
#include <QRegularExpression>
#include <QUuid>

#include "backend/account/DeviceFingerprint.h"
#include "backend/account/DeviceInfoSource.h"
#include "backend/http/RhttpClient.h"
#include "foundation/AwaitLatch.h"
#include "backend/provider/MiddlewareManager.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/CryptoService.h"
#include "backend/query/PanelApi.h"
#include "backend/query/QueryErrors.h"
#include "foundation/CancelledError.h"
#include "foundation/Clock.h"
#include "foundation/DetachedTask.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/MachineIdentity.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "DeviceManager";

const QString kDeviceIdKey = QStringLiteral("device_id");
const QString kUserIdKey = QStringLiteral("user_id");
const QString kRegisteredAtKey = QStringLiteral("device_registered_at");

// Local time as ISO-8601 without a zone: milliseconds always, microseconds only when not zero.
QString localIsoNow()
{
    // QDateTime holds only milliseconds, so the rest is split off and appended: 1234567
    // microseconds give .234 from the first part and then 567, ending in .234567. Padding to three
    // digits keeps 7 microseconds as 007.
    const qint64 us = Clock::nowUs();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(us / 1000);
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const int micros = int(us % 1000);
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QChar('0'));
    return text;
}

// These three exception types carry a message of their own, which is taken in place of the general
// errorText(). The text ends up in the message of a registration or heartbeat result.
QString failureMessage(const std::exception& e)
{
    if (const auto* http = dynamic_cast<const EncryptedHttpException*>(&e))
        return http->message();
    if (const auto* limit = dynamic_cast<const DeviceLimitException*>(&e))
        return limit->message();
    if (const auto* kicked = dynamic_cast<const DeviceKickedException*>(&e))
        return kicked->message();
    return errorText(e);
}

// The limit is recognised in two forms, as its own exception type or as an encrypted-HTTP
// exception with code 3001. registerDevice() relies on this to stop retrying.
bool isDeviceLimit(const std::exception& e)
{
    if (dynamic_cast<const DeviceLimitException*>(&e))
        return true;
    const auto* http = dynamic_cast<const EncryptedHttpException*>(&e);
    return http && http->code() == 3001;
}

// A kick also has two forms, here with code 3002. Only sendHeartbeat() acts on it;
// registerDevice() treats it as an ordinary failure and tries again.
bool isKick(const std::exception& e)
{
    if (dynamic_cast<const DeviceKickedException*>(&e))
        return true;
    const auto* http = dynamic_cast<const EncryptedHttpException*>(&e);
    return http && http->code() == 3002;
}

// Code 3003 leads to a new registration, not to the end of the session as a kick does.
bool isUnknownDevice(const std::exception& e)
{
    const auto* http = dynamic_cast<const EncryptedHttpException*>(&e);
    return http && http->code() == 3003;
}

}  // namespace

// State shared by the callers that wait on one request. The runner fills registration or list, or
// else error, before it sets done, so a waiter that wakes finds one of them filled.
struct DeviceManager::Pending {
    AwaitLatch done;
    std::optional<DeviceRegistrationInfo> registration;
    std::optional<DeviceListResult> list;
    std::exception_ptr error;
};

DeviceManager::DeviceManager() : DeviceManager(Services{}) {}

// Services are only pointed to, so a given one must outlive the manager. The timer is connected
// but not started: no beat is timed before startHeartbeat().
DeviceManager::DeviceManager(Services services) : m_services(services), m_jitter(std::random_device{}())
{
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &DeviceManager::heartbeatTick);
}

DeviceManager::~DeviceManager()
{
    // Withdraws only itself: another provider installed in the meantime stays in place, while a
    // pointer to this dying object does not.
    if (DeviceIdProvider::current() == this)
        DeviceIdProvider::setCurrent(nullptr);
}

DeviceManager& DeviceManager::instance() { return ServiceSlot<DeviceManager>::get(); }

// The accessors resolve a null service at each call and not in the constructor, so a process-wide
// instance is looked up only when it is needed.
SecureStorage& DeviceManager::storage() const { return m_services.storage ? *m_services.storage : SecureStorage::instance(); }
PanelApi& DeviceManager::api() const { return m_services.api ? *m_services.api : PanelApi::instance(); }
DeviceFingerprint& DeviceManager::fingerprint() const
{
    return m_services.fingerprint ? *m_services.fingerprint : DeviceFingerprint::instance();
}
DeviceInfoSource& DeviceManager::deviceInfo() const
{
    return m_services.deviceInfo ? *m_services.deviceInfo : DeviceInfoSource::current();
}
MachineIdentity& DeviceManager::identity() const { return m_services.identity ? *m_services.identity : MachineIdentity::instance(); }
MiddlewareManager& DeviceManager::middleware() const
{
    return m_services.middleware ? *m_services.middleware : MiddlewareManager::instance();
}

QCoro::Task<void> DeviceManager::initialize()
{
    // The store is opened before the reads below depend on it. The provider is installed last, so
    // that currentDeviceId() already has a value when others can reach it.
    co_await storage().init();
    co_await middleware().initialize();
    m_deviceId = co_await getDeviceId();
    m_userId = co_await storage().read(kUserIdKey);
    DeviceIdProvider::setCurrent(this);
}

QString DeviceManager::cleanDeviceId(const QString& id)
{
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x1F\\x7F]"));
    QString cleaned = id;
    cleaned.remove(controls);
    return cleaned.trimmed();
}

QCoro::Task<QString> DeviceManager::getDeviceId()
{
    // A stored id wins over the hardware, so the id stays the same even if the hardware or machine
    // id changes later. A new one is made below only when the store has none.
    const auto stored = co_await storage().read(kDeviceIdKey);
    if (stored && !stored->isEmpty()) {
        const QString cleaned = cleanDeviceId(*stored);
        if (cleaned != *stored) {
            Log::info(kTag, "Cleaned deviceId");
            co_await storage().write(kDeviceIdKey, cleaned);
        }
        m_deviceId = cleaned;
        co_return cleaned;
    }

    QString hardwareId;
    // Each id source may fail on its own: an error counts as empty text, and the other source can
    // still give a stable id.
    try {
        hardwareId = fingerprint().hardwareId().value_or(QString());
    } catch (const std::exception&) {
        hardwareId.clear();
    }
    QString machineId;
    try {
        const auto uuid = co_await identity().uuidEventually(kIdSourceLimitMs);
        machineId = uuid.value_or(QString());
    } catch (const std::exception&) {
        machineId.clear();
    }

    QString id;
    // One source is enough: with machine id M and no hardware id, the text hashed is "M:". The
    // order and the colon must stay, or a machine whose store was emptied would get a different id
    // than it had. With neither source a random UUID is used, which stays the same only because it
    // is stored.
    if (!hardwareId.isEmpty() || !machineId.isEmpty())
        id = CryptoService::sha256Hex((machineId + ":" + hardwareId).toUtf8());
    else
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    id = cleanDeviceId(id);
    co_await storage().write(kDeviceIdKey, id);
    m_deviceId = id;
    co_return id;
}

QString DeviceManager::localHostName() const
{
    const QString host = QHostInfo::localHostName();
    // "localhost" tells no machine from another, so it counts as no name.
    return host == QLatin1String("localhost") ? QString() : host;
}

QString DeviceManager::deviceNameFrom(const QString& productName, const QString& computerName, const QString& hostName)
{
    // Keeps the edition out of the name: "Windows 10 Pro" on computer DESK gives "Windows 10
    // DESK", while a product name without a Windows number is used whole. The host name only
    // stands in for a missing computer name.
    static const QRegularExpression windowsNumber(QStringLiteral("(Windows\\s+\\d+)"));
    QStringList parts;
    if (!productName.isEmpty()) {
        const auto match = windowsNumber.match(productName);
        parts << (match.hasMatch() ? match.captured(1) : productName);
    }
    if (!computerName.isEmpty())
        parts << computerName;
    else if (!hostName.isEmpty())
        parts << hostName;
    if (!parts.isEmpty())
        return parts.join(' ');
    Log::console(kTag, "getDeviceName using fallback: Windows PC");
    return hostName.isEmpty() ? QStringLiteral("Windows PC") : "Windows PC " + hostName;
}

QString DeviceManager::getDeviceName()
{
    // Declared outside the try so that the handler can still use it when reading the device
    // information throws.
    QString hostName;
    try {
        hostName = localHostName();
        const auto info = deviceInfo().read();
        return deviceNameFrom(info ? info->productName : QString(), info ? info->computerName : QString(), hostName);
    } catch (const std::exception& e) {
        Log::console(kTag, "getDeviceName exception: " + errorText(e));
        Log::info(kTag, "Failed to get device name: " + errorText(e));
        Log::console(kTag, "getDeviceName using fallback: Windows PC");
        return hostName.isEmpty() ? QStringLiteral("Windows PC") : "Windows PC " + hostName;
    }
}

QCoro::Task<DeviceRegistrationInfo> DeviceManager::registerDevice(QString userId)
{
    // The id itself (an e-mail when the account has no uuid) stays out of the console.
    Log::console(kTag, QStringLiteral("registerDevice called, userId=%1").arg(userId.isEmpty() ? "absent" : "present"));
    // Taken before the first co_await: a sign-out during any of the waits below raises m_session,
    // and the two values then differ.
    const quint64 session = m_session;
    m_userId = userId;
    co_await storage().write(kUserIdKey, userId);

    const QString deviceId = co_await getDeviceId();
    const Json fingerprintJson = fingerprint().collect().toJson();
    const QString deviceName = getDeviceName();
    Log::console(kTag, "registerDevice: device_name=" + deviceName);

    Json params = Json::object();
    params["device_id"] = json::utf8(deviceId);
    params["device_name"] = json::utf8(deviceName);
    params["device_type"] = kDeviceType;
    params["user_id"] = json::utf8(userId);
    params["client_version"] = json::utf8(ProviderBuildSettings::clientVersion());
    // The fingerprint goes in last, so a key it shares with the members above would take the
    // fingerprint's value.
    for (auto it = fingerprintJson.begin(); it != fingerprintJson.end(); ++it)
        params[it.key()] = it.value();

    std::exception_ptr failure;
    // The loop ends by a return or by a break with failure set, since the last attempt breaks in
    // its handler. The rethrow after the loop depends on that: rethrowing a null exception pointer
    // is undefined.
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        failure = nullptr;
        int waitMs = 0;
        // Catches a sign-out during the store and id steps above or during the pause between
        // attempts, before another request goes out.
        if (session != m_session) {
            Log::info(kTag, "registerDevice dropped: the session it was asked for has ended");
            co_return DeviceRegistrationInfo::failed(DeviceRegisterError::networkError, QString::fromUtf8("网络错误"));
        }
        try {
            const Json reply = co_await api().registerDevice(params);
            deviceReply::checkRegistration(reply);
            // Without this check a late answer would mark the device as registered for a session
            // that has ended.
            if (session != m_session) {
                Log::info(kTag, "registerDevice answer dropped: the session it was asked for has ended");
                co_return DeviceRegistrationInfo::failed(DeviceRegisterError::networkError, QString::fromUtf8("网络错误"));
            }
            m_isRegistered = true;
            co_await storage().write(kRegisteredAtKey, localIsoNow());
            // The save is written on a worker, and a sign-out can come while it is: the heartbeat is not
            // started again for the session that left.
            if (session != m_session) {
                Log::info(kTag, "registerDevice: the session ended while the registration was saved; no heartbeat");
                co_return DeviceRegistrationInfo::failed(DeviceRegisterError::networkError, QString::fromUtf8("网络错误"));
            }
            startHeartbeat();
            co_return DeviceRegistrationInfo::ok();
        } catch (const std::exception& e) {
            failure = std::current_exception();
            // A request cancelled at quit is not tried again: the pause would outlive the event loop.
            if (isDeviceLimit(e) || isCancelled(e) || attempt == kRegisterAttempts - 1)
                break;
            // The base doubles with each attempt and a random part smaller than the base is added:
            // 500 to 999 ms after the first failure, 1000 to 1999 ms after the second. The random
            // part keeps clients that failed together from retrying in step.
            const int base = kRetryBaseMs << attempt;
            waitMs = base + std::uniform_int_distribution<int>(0, base - 1)(m_jitter);
            Log::info(kTag, QStringLiteral("registerDevice retry %1/%2 in %3ms: %4")
                                .arg(attempt + 1).arg(kRegisterAttempts).arg(waitMs).arg(failureMessage(e)));
        }
        // The pause sits outside the handler because C++ forbids co_await inside a catch block.
        // With a second set to 10 ms, a wait of 750 ms becomes 7 ms, the fraction being cut.
        const auto wait = m_secondMs ? std::chrono::milliseconds(qint64(waitMs * *m_secondMs / 1000.0))
                                     : Timing::scaled(std::chrono::milliseconds(waitMs));
        try {
            co_await RhttpClient::instance().retryPause(wait);
        } catch (const CancelledError&) {
            break;  // the quit: the last failure is the outcome
        }
    }

    DeviceRegistrationInfo outcome = DeviceRegistrationInfo::failed(DeviceRegisterError::networkError, QString::fromUtf8("网络错误"));
    // Rethrown only to sort the failure by type. The limit alone gets its own error code; other
    // backend errors keep networkError but carry the backend's message, and the rest keep the
    // default text.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (isDeviceLimit(e)) {
            outcome = DeviceRegistrationInfo::failed(DeviceRegisterError::limitExceeded, failureMessage(e));
        } else {
            Log::info(kTag, "registerDevice failed: " + errorText(e));
            const bool backendError = dynamic_cast<const EncryptedHttpException*>(&e) ||
                                      dynamic_cast<const DeviceKickedException*>(&e);
            if (backendError)
                outcome.message = failureMessage(e);
        }
    }
    co_return outcome;
}

void DeviceManager::restartTimer()
{
    // A restart counts a full new period from now, so a changed interval applies at once and not
    // only after the old period has run out.
    m_heartbeatTimer.stop();
    const auto period = m_secondMs ? std::chrono::milliseconds(qint64(m_heartbeatIntervalSeconds * *m_secondMs))
                                   : Timing::scaled(std::chrono::milliseconds(qint64(m_heartbeatIntervalSeconds) * 1000));
    m_heartbeatTimer.start(period);
}

void DeviceManager::startHeartbeat()
{
    // One beat goes out at once and the timer takes over after a full period. After a
    // re-registration started by a heartbeat, that heartbeat still holds the in-flight flag, so
    // this first beat is skipped and the timer brings the next one.
    stopHeartbeat();
    Log::info(kTag, QStringLiteral("Heartbeat started (interval: %1s)").arg(m_heartbeatIntervalSeconds));
    runHeartbeatDetached();
    restartTimer();
}

// Stops the timer only. A heartbeat already sent runs on, and the session check in sendHeartbeat()
// decides whether its answer still counts.
void DeviceManager::stopHeartbeat() { m_heartbeatTimer.stop(); }

void DeviceManager::heartbeatTick() { runHeartbeatDetached(); }

QCoro::Task<void> DeviceManager::runHeartbeatDetached()
{
    // sendHeartbeat never throws; the guard keeps a task nobody awaits from losing an error silently.
    ++m_runningHeartbeats;
    try {
        co_await sendHeartbeat();
    } catch (const std::exception& e) {
        Log::info(kTag, "Heartbeat error: " + errorText(e));
    }
    --m_runningHeartbeats;
}

void DeviceManager::applyBackoff()
{
    // A single failure changes nothing. From the second on the interval doubles within 60 to 600
    // seconds: 300 becomes 600 and stays there, while 30 becomes 60 and then 120. A later answer
    // that names a positive interval brings it back into the range of 30 to 300.
    if (m_consecutiveFailures < 2)
        return;
    const int wanted = std::clamp(m_heartbeatIntervalSeconds * 2, kMinBackoffSeconds, kMaxBackoffSeconds);
    if (wanted == m_heartbeatIntervalSeconds)
        return;
    Log::info(kTag, QStringLiteral("Heartbeat backoff: %1s → %2s (failures=%3)")
                        .arg(m_heartbeatIntervalSeconds).arg(wanted).arg(m_consecutiveFailures));
    m_heartbeatIntervalSeconds = wanted;
    restartTimer();
}

QCoro::Task<HeartbeatResult> DeviceManager::sendHeartbeat()
{
    Log::console(kTag, QStringLiteral("sendHeartbeat: isRegistered=%1").arg(m_isRegistered ? "true" : "false"));
    if (!m_isRegistered) {
        Log::console(kTag, "Heartbeat skipped: device not registered");
        co_return HeartbeatResult();
    }
    // One slow answer must not pile up requests behind it. The skipped call reports the interval
    // in use, so its caller still learns when the next beat is due.
    if (m_heartbeatInFlight) {
        Log::console(kTag, "Heartbeat skipped: previous still in flight");
        HeartbeatResult skipped;
        skipped.nextHeartbeatSeconds = m_heartbeatIntervalSeconds;
        co_return skipped;
    }
    // No co_await lies between the test above and this line, so two calls on the one event loop
    // cannot both get past it.
    m_heartbeatInFlight = true;
    const quint64 session = m_session;
    HeartbeatResult result;
    bool reRegisterNow = false;
    try {
        const Json params = fingerprint().networkInfo().toJson();
        const QString shown = m_deviceId ? m_deviceId->left(16) : QStringLiteral("?");
        Log::info(kTag, QStringLiteral("Heartbeat sending → device=%1...").arg(shown));
        const Json reply = co_await api().deviceHeartbeat(params);
        if (session != m_session) {
            // Signed out meanwhile: neither the interval nor the subscription version of the old account
            // may act on the next one.
            Log::info(kTag, "Heartbeat answer dropped: the session it was sent for has ended");
            Q_EMIT heartbeatSent();
            co_return HeartbeatResult();
        }
        result = HeartbeatResult::fromReply(reply);
        m_consecutiveFailures = 0;
        Log::info(kTag, QStringLiteral("Heartbeat response → valid=%1, kicked=false, notFound=false, nextInterval=%2s")
                            .arg(result.isValid ? "true" : "false").arg(result.nextHeartbeatSeconds));
        // Zero or less leaves the interval alone. Other values are clamped: a request for 10 gives
        // 30, one for 900 gives 300. The timer restarts only on a change, so an equal answer does
        // not shift its rhythm.
        if (result.nextHeartbeatSeconds > 0) {
            const int wanted = std::clamp(result.nextHeartbeatSeconds, kMinHeartbeatSeconds, kMaxHeartbeatSeconds);
            if (wanted != m_heartbeatIntervalSeconds) {
                Log::info(kTag, QStringLiteral("Heartbeat interval changed: %1s → %2s (server requested %3s)")
                                    .arg(m_heartbeatIntervalSeconds).arg(wanted).arg(result.nextHeartbeatSeconds));
                m_heartbeatIntervalSeconds = wanted;
                restartTimer();
            }
        }
        // A throwing handler is caught here, as the outer handler would count a heartbeat that was
        // answered as a failure.
        try {
            if (m_onSubscriptionVersion)
                m_onSubscriptionVersion(result.subscriptionVersion);
        } catch (const std::exception& e) {
            Log::info(kTag, "notifySubscriptionVersion error (ignored): " + errorText(e));
        }
    } catch (const std::exception& e) {
        const QString message = failureMessage(e);
        if (session != m_session) {
            Log::info(kTag, "Heartbeat failure dropped: the session it was sent for has ended");
            Q_EMIT heartbeatSent();
            co_return HeartbeatResult();
        }
        if (isKick(e)) {
            Log::info(kTag, "! Device KICKED by server (v2): " + message);
            result = HeartbeatResult();
            result.isValid = false;
            result.nextHeartbeatSeconds = 0;
            result.kicked = true;
            result.message = message;
            // Released here because processKick() raises m_session, after which the check at the
            // end no longer matches and would leave the flag set. It also has to be free before
            // the kick callback runs, which may begin a new session.
            m_heartbeatInFlight = false;
            processKick();
        } else if (isUnknownDevice(e)) {
            Log::info(kTag, "! Device NOT FOUND (v2 code 3003), re-registering...");
            // Cleared before the new registration, so further beats are skipped until one
            // succeeds.
            m_isRegistered = false;
            result = HeartbeatResult();
            result.isValid = false;
            result.nextHeartbeatSeconds = 0;
            result.notFound = true;
            result.message = message;
            // Only noted here and done after the handler, since co_await is not allowed inside a
            // catch block.
            reRegisterNow = true;
        } else {
            ++m_consecutiveFailures;
            applyBackoff();
            Log::info(kTag, QStringLiteral("Heartbeat FAILED (retry %1/3): %2").arg(m_consecutiveFailures).arg(errorText(e)));
            const bool backend = dynamic_cast<const EncryptedHttpException*>(&e) != nullptr;
            result = HeartbeatResult();
            result.isValid = false;
            // These 60 seconds only inform the caller; the timer keeps running at
            // m_heartbeatIntervalSeconds.
            result.nextHeartbeatSeconds = 60;
            result.message = backend ? message : QString::fromUtf8("心跳失败");
        }
    }
    if (reRegisterNow) {
        try {
            const DeviceRegistrationInfo again = co_await reRegister();
            if (again.success)
                Log::info(kTag, "Re-registration successful after 3003");
            else
                Log::info(kTag, "Re-registration failed: " + again.message);
        } catch (const std::exception& e) {
            Log::info(kTag, "Re-registration error: " + errorText(e));
        }
    }
    // The sign-out already let go of the flag; a heartbeat of the next session may hold it now.
    if (session == m_session)
        m_heartbeatInFlight = false;
    Q_EMIT heartbeatSent();
    co_return result;
}

QCoro::Task<DeviceRegistrationInfo> DeviceManager::reRegister()
{
    // Joins a re-registration that is already running. A new entry is set before its runner
    // starts, because a QCoro task runs at once up to its first suspension and may release the
    // entry before control returns here.
    std::shared_ptr<Pending> pending = m_reRegistration.joinable();
    if (!pending) {
        pending = std::make_shared<Pending>();
        m_reRegistration.set(pending);
        runReRegistration(pending);
    }
    // The runner may have finished without suspending, and then the signal has already fired:
    // waiting for it would never end.
    if (!pending->done.isSet())
        co_await qCoro(&pending->done, &AwaitLatch::fired);
    if (pending->error)
        std::rethrow_exception(pending->error);
    // Each waiter gets a copy, since others may still have to read the shared result.
    co_return DeviceRegistrationInfo(*pending->registration);
}

QCoro::Task<void> DeviceManager::runReRegistration(std::shared_ptr<Pending> pending)
{
    try {
        const QString userId = m_userId.value_or(QString());
        // Without a signed-in user the device would be registered to nobody (or, later, to the wrong one).
        if (userId.isEmpty())
            pending->registration = DeviceRegistrationInfo::failed(DeviceRegisterError::networkError,
                                                                   QStringLiteral("No signed-in user to register the device for"));
        else
            pending->registration = co_await registerDevice(userId);
    } catch (...) {
        // Nobody awaits this task, so the exception is kept for the waiters to rethrow. Catching
        // everything also makes sure that the latch is set and no waiter hangs.
        pending->error = std::current_exception();
    }
    // Released before the latch fires, so a caller that asks again on waking starts a new request
    // and does not join the finished one.
    m_reRegistration.release(pending);
    pending->done.set();
}

void DeviceManager::processKick()
{
    Log::info(kTag, "Processing device kick: stopping heartbeat, clearing state");
    // The session ends first, then the state is cleared, and the callback comes last: it finds the
    // timer stopped, no user and the device unregistered.
    ++m_session;
    stopHeartbeat();
    m_isRegistered = false;
    m_userId.reset();
    // Nobody awaits the removal (a synced save, made on a worker): it runs as a background task, which the
    // quit waits for.
    startDetached([](SecureStorage& store) -> QCoro::Task<void> {
        // The store comes in as a parameter and not as a capture: the lambda object is gone after
        // the statement, while the coroutine may still be suspended, and captures would dangle.
        try {
            co_await store.remove(kRegisteredAtKey);
        } catch (const std::exception& e) {
            Log::info(kTag, "Could not remove the registration time: " + errorText(e));
        }
    }(storage()));
    if (!m_onKicked)
        return;
    try {
        m_onKicked();
        Log::info(kTag, "Device kicked callback executed successfully");
    } catch (const std::exception& e) {
        // The local state was cleared before the call, so a throwing callback is only logged and
        // undoes nothing.
        Log::info(kTag, "! Device kicked callback error: " + errorText(e));
    }
}

QCoro::Task<void> DeviceManager::onLogout()
{
    // Everything in memory is cleared before the only co_await, so other coroutines cannot see a
    // half-finished sign-out while the stored user id is being removed.
    ++m_session;
    m_heartbeatInFlight = false;
    stopHeartbeat();
    m_isRegistered = false;
    m_userId.reset();
    co_await storage().remove(kUserIdKey);
}

QCoro::Task<void> DeviceManager::saveUserId(QString userId)
{
    // Memory is set first, so userId() gives the new value while the save is still running.
    m_userId = userId;
    co_await storage().write(kUserIdKey, userId);
}

QCoro::Task<DeviceListResult> DeviceManager::getDeviceList()
{
    try {
        // One page of 1000 entries is asked for and no further page follows. Errors come back as
        // failure(), so a caller looks at the result and needs no handler of its own.
        Json params = Json::object();
        params["page"] = 1;
        params["page_size"] = 1000;
        const Json reply = co_await api().deviceList(std::move(params));
        co_return DeviceListResult::fromReply(reply);
    } catch (const std::exception& e) {
        Log::info(kTag, "getDeviceList failed: " + errorText(e));
    }
    co_return DeviceListResult::failure();
}

QCoro::Task<DeviceListResult> DeviceManager::loadDeviceList()
{
    // A request of an earlier session went out with that account's token: the next account sends its own.
    std::shared_ptr<Pending> pending = m_deviceListInFlight.joinable();
    // Works like reRegister(): the entry is set before the runner starts, and the latch is tested
    // before the wait.
    if (!pending) {
        pending = std::make_shared<Pending>();
        m_deviceListInFlight.set(pending);
        runDeviceList(pending);
    }
    if (!pending->done.isSet())
        co_await qCoro(&pending->done, &AwaitLatch::fired);
    if (pending->error)
        std::rethrow_exception(pending->error);
    co_return DeviceListResult(*pending->list);
}

QCoro::Task<void> DeviceManager::runDeviceList(std::shared_ptr<Pending> pending)
{
    try {
        pending->list = co_await getDeviceList();
    } catch (...) {
        pending->error = std::current_exception();
    }
    m_deviceListInFlight.release(pending);
    pending->done.set();
}

QCoro::Task<bool> DeviceManager::removeDevice(QString targetDeviceId)
{
    try {
        Json params = Json::object();
        params["target_device_id"] = json::utf8(targetDeviceId);
        // The reply is not looked at: a call that does not throw counts as a removal.
        co_await api().removeDevice(std::move(params));
        co_return true;
    } catch (const std::exception& e) {
        Log::info(kTag, "removeDevice failed: " + errorText(e));
    }
    co_return false;
}
