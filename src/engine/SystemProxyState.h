#pragma once

#include <optional>

#include <QString>

#include <QCoroTask>

#include "engine/SystemProxySwitch.h"
#include "foundation/Json.h"

class PreferencesStore;

// The system-proxy state records: before the client points the system proxy at itself it records
// what the settings were and that it now owns them; on disconnect, and at the next start after a
// crash, it puts back exactly that and forgets the record. Owns the three preference keys below; the
// registry and WinInet work is SystemProxySwitch's. Logs as "[RustCore]", the service it works for.
//
// A record that cannot be put back is never reported as recovered: the client's own proxy is cleared
// (the system is usable again) and ProxyStateRecoveryError says what failed.
class SystemProxyState {
public:
    static constexpr const char* kStateKey = "rust_core_desktop_proxy_state_v2";
    static constexpr const char* kLegacyOwnerKey = "rust_core_desktop_proxy_owner_v1";
    static constexpr const char* kLegacySnapshotKey = "rust_core_desktop_proxy_snapshot_v1";

    // nullptr: the process-wide SystemProxySwitch / PreferencesStore.
    explicit SystemProxyState(SystemProxySwitch* proxySwitch = nullptr, PreferencesStore* preferences = nullptr);
    static SystemProxyState& instance();

    SystemProxySwitch& proxySwitch() const;
    // The connection's local ports (HTTP is where the proxy points; both go into the owner record).
    void setPorts(int httpPort, int socksPort);

    // enable: record (unless a record exists) on disk, then apply and own the proxy; failures reach the caller
    // and the record stays for the teardown. disable: put back what was recorded; without a record nothing is
    // touched. Failures of disable are logged and absorbed.
    QCoro::Task<void> setSystemProxy(bool enable);
    // True when a record (composite or legacy owner) was found and put back; false when there was nothing
    // to do. Throws ProxyStateRecoveryError when a record could not be put back (after clearing the owned
    // proxy), or when even the owned proxy could not be cleared.
    QCoro::Task<bool> recoverDesktopProxyState();

    // Whether a record (composite or legacy owner) is stored: the settings it holds are the ones to put back.
    bool hasRecord() const;
    // Stores the composite record of current unless a record exists; throws ProxyRecordNotSavedError when
    // the preferences file does not take it, so nothing is changed that could not be put back.
    QCoro::Task<void> saveProxySnapshot(SystemProxySwitch::ProxyValues current);
    QCoro::Task<void> saveProxySnapshot();
    // {"ProxyEnable": record, "ProxyServer": ..., "ProxyOverride": ..., "AutoConfigURL": ..., "AutoDetect": ...};
    // throws when the values cannot be read (a failed read is never recorded as "absent").
    QCoro::Task<Json> captureWindowsProxySnapshot();
    static Json snapshotOf(const SystemProxySwitch::ProxyValues& current);
    QCoro::Task<void> saveLegacyProxyOwner();
    QCoro::Task<void> restoreProxySnapshot(Json snapshot);
    // Writes back the recorded values, only ever the five Internet Settings proxy values; throws at the first failed write.
    QCoro::Task<void> restoreWindowsProxyValues(Json values);
    QCoro::Task<void> resyncWinInetFromRegistry();
    // Clears the proxy owned by the port of an owner record (any 127.0.0.1: server when it has none).
    // A text that is no object does nothing; a failed clear throws.
    QCoro::Task<void> clearOwnedProxyFromOwnerRecord(QString ownerJson);
    QCoro::Task<void> clearProxyStateRecords();

    // {"platform": "windows", "httpPort", "socksPort", "savedAt"} for now.
    Json ownerRecord() const;
    static std::optional<int> portOfOwner(const Json& owner);

private:
    PreferencesStore& preferences() const;
    QString storedText(const char* key) const;
    QCoro::Task<bool> recoverComposite(QString text);
    QCoro::Task<bool> recoverLegacy(QString ownerText);
    // After a record failed: ProxyEnable 0 and our ProxyServer removed, but only where ProxyServer still
    // points at our loopback port. Answers whether the system is known to be usable (false: it could not be read).
    QCoro::Task<bool> clearOwnedAfterFailure(std::optional<int> port, QString failure);

    SystemProxySwitch* m_switch;
    PreferencesStore* m_preferences;
};
