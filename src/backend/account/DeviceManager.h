#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include "backend/account/DeviceRecords.h"
#include "foundation/DeviceIdProvider.h"
#include "foundation/SessionScope.h"

class DeviceFingerprint;
class DeviceInfoSource;
class MachineIdentity;
class MiddlewareManager;
class PanelApi;
class SecureStorage;

// Gives this installation a stable device id, registers the device for the signed-in user, keeps it alive
// with a heartbeat whose interval the backend may set and which backs off after failures, re-registers
// when the backend no longer knows the device, stops and calls back when the backend logged the device
// out, and lists and removes the account's devices. Owns the heartbeat timer, the in-flight guards and the
// single-flight device-list and re-registration results. Process-wide; one event loop.
class DeviceManager : public QObject, public DeviceIdProvider {
    Q_OBJECT
public:
    struct Services {
        SecureStorage* storage = nullptr;       // each null = the process-wide one
        PanelApi* api = nullptr;
        DeviceFingerprint* fingerprint = nullptr;
        DeviceInfoSource* deviceInfo = nullptr;
        MachineIdentity* identity = nullptr;
        MiddlewareManager* middleware = nullptr;
    };

    DeviceManager();
    explicit DeviceManager(Services services);
    ~DeviceManager() override;

    static DeviceManager& instance();

    static constexpr int kDefaultHeartbeatSeconds = 300;
    static constexpr int kMinHeartbeatSeconds = 30;
    static constexpr int kMaxHeartbeatSeconds = 300;
    static constexpr int kMinBackoffSeconds = 60;
    static constexpr int kMaxBackoffSeconds = 600;
    static constexpr int kRegisterAttempts = 3;
    static constexpr int kRetryBaseMs = 500;
    static constexpr int kIdSourceLimitMs = 5'000;
    static constexpr const char* kDeviceType = "windows";

    // Security start-up step: store, middleware, device id and the remembered user id; installs the manager
    // as the process's device-id provider.
    QCoro::Task<void> initialize();

    QCoro::Task<QString> getDeviceId();
    QString getDeviceName();
    QCoro::Task<DeviceRegistrationInfo> registerDevice(QString userId);
    QCoro::Task<HeartbeatResult> sendHeartbeat();
    void startHeartbeat();
    void stopHeartbeat();
    QCoro::Task<DeviceRegistrationInfo> reRegister();
    void processKick();
    QCoro::Task<void> onLogout();
    QCoro::Task<void> saveUserId(QString userId);
    QCoro::Task<DeviceListResult> getDeviceList();
    QCoro::Task<DeviceListResult> loadDeviceList();
    QCoro::Task<bool> removeDevice(QString targetDeviceId);

    // Called after the heartbeat timer stopped when the backend logged this device out.
    void setKickedCallback(std::function<void()> callback) { m_onKicked = std::move(callback); }
    // Receives the heartbeat's subscription version (the subscription service evicts its cache on a change).
    void setSubscriptionVersionHandler(std::function<void(std::optional<QString>)> handler)
    {
        m_onSubscriptionVersion = std::move(handler);
    }

    // How long one second of the heartbeat interval and of the retry waits lasts, in milliseconds (1000, scaled
    // by Timing); tests shorten it without touching the transport's own limits.
    void setSecondLengthMs(double ms) { m_secondMs = ms; }

    std::optional<QString> deviceId() const { return m_deviceId; }
    std::optional<QString> userId() const { return m_userId; }
    bool isRegistered() const { return m_isRegistered; }
    int heartbeatIntervalSeconds() const { return m_heartbeatIntervalSeconds; }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    bool isHeartbeatRunning() const { return m_heartbeatTimer.isActive(); }
    bool isHeartbeatInFlight() const { return m_heartbeatInFlight; }
    // Heartbeats still running, those of a session that ended included (a sign-out lets go of the
    // in-flight flag while the answer is still on its way).
    int runningHeartbeats() const { return m_runningHeartbeats; }

    std::optional<QString> currentDeviceId() const override { return m_deviceId; }

    // "[\x00-\x1F\x7F]" removed, then trimmed.
    static QString cleanDeviceId(const QString& id);
    // The device name rule over its inputs.
    static QString deviceNameFrom(const QString& productName, const QString& computerName, const QString& hostName);

Q_SIGNALS:
    void heartbeatSent();  // after each heartbeat request finished (tests, diagnostics)

private:
    struct Pending;

    SecureStorage& storage() const;
    PanelApi& api() const;
    DeviceFingerprint& fingerprint() const;
    DeviceInfoSource& deviceInfo() const;
    MachineIdentity& identity() const;
    MiddlewareManager& middleware() const;

    void restartTimer();
    void applyBackoff();
    void heartbeatTick();
    QCoro::Task<void> runHeartbeatDetached();
    QCoro::Task<void> runReRegistration(std::shared_ptr<Pending> pending);
    QCoro::Task<void> runDeviceList(std::shared_ptr<Pending> pending);
    QString localHostName() const;

    Services m_services;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_userId;
    bool m_isRegistered = false;
    int m_heartbeatIntervalSeconds = kDefaultHeartbeatSeconds;
    int m_consecutiveFailures = 0;
    bool m_heartbeatInFlight = false;
    int m_runningHeartbeats = 0;
    QTimer m_heartbeatTimer;
    std::function<void()> m_onKicked;
    std::function<void(std::optional<QString>)> m_onSubscriptionVersion;
    SessionShared<Pending> m_deviceListInFlight;
    SessionShared<Pending> m_reRegistration;
    // Raised by every sign-out and kick: an answer to a request of an earlier session starts nothing.
    quint64 m_session = 0;
    std::mt19937 m_jitter;
    std::optional<double> m_secondMs;
};
