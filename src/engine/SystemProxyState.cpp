/*
 * Puts the client's proxy on the desktop and later gives the old settings back from text kept in
 * the preferences store. Enabling reads the values once, then saves the record, applies the proxy
 * and renews a legacy owner record, in that order. Disabling goes from the stored text to a
 * restore, and to a plain clear of the client's own proxy if the restore throws. The three stored
 * keys are the state these paths share, and an existing record keeps a later enable from saving
 * over it.
 */
#include "engine/SystemProxyState.h"

#include <exception>

#include <QFileInfo>

#include "engine/ProxyBypass.h"
#include "engine/ProxyRecordNotSavedError.h"
#include "engine/ProxyStateRecoveryError.h"
#include "engine/RegistryValueRecord.h"
#include "engine/SystemProxySwitch.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/PreferenceWrites.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureLogger.h"
#include "foundation/SecureStorage.h"
#include "foundation/ServiceSlot.h"

namespace {
constexpr const char* kTag = "RustCore";

// Outside the coroutines: brace-initialised JSON inside one trips g++ 12.
Json compositeRecord(const Json& owner, const Json& values)
{
    // recoverComposite() looks up "owner" and "snapshot" by name, and restoreProxySnapshot()
    // branches on the inner "platform" and takes the values from "windows", so a renamed member
    // has to change there too.
    return Json{{"schema", 2}, {"owner", owner}, {"snapshot", {{"platform", "windows"}, {"windows", values}}}};
}
}  // namespace

// The pointers are kept but not owned, so a switch or store passed in has to outlive this object.
// Null stays null and is resolved at each use, so construction does not touch the process-wide
// instances.
SystemProxyState::SystemProxyState(SystemProxySwitch* proxySwitch, PreferencesStore* preferences)
    : m_switch(proxySwitch), m_preferences(preferences)
{
}

SystemProxyState& SystemProxyState::instance() { return ServiceSlot<SystemProxyState>::get(); }

SystemProxySwitch& SystemProxyState::proxySwitch() const { return m_switch ? *m_switch : SystemProxySwitch::instance(); }

PreferencesStore& SystemProxyState::preferences() const { return m_preferences ? *m_preferences : PreferencesStore::instance(); }

void SystemProxyState::setPorts(int httpPort, int socksPort) { proxySwitch().setPorts(httpPort, socksPort); }

// A missing key and a stored empty string both come back as empty text, which the callers here
// take as nothing stored.
QString SystemProxyState::storedText(const char* key) const { return preferences().getString(key).value_or(QString()); }

// The ports are the ones the switch holds at this moment, so setPorts() has to run before a record
// is made. Recovery reads httpPort back to recognise the client's own ProxyServer.
Json SystemProxyState::ownerRecord() const
{
    return Json{{"platform", "windows"},
                {"httpPort", proxySwitch().httpPort()},
                {"socksPort", proxySwitch().socksPort()},
                {"savedAt", json::utf8(SecureLogger::localIsoText(Clock::nowUs()))}};
}

// The port may be a number or text: 7890, 7890.0 and " 7890 " all give 7890. An empty result means
// that the port is unknown, not that recovery failed; the clear then goes by the host prefix
// alone.
std::optional<int> SystemProxyState::portOfOwner(const Json& owner)
{
    if (!owner.is_object())
        return std::nullopt;
    const auto it = owner.find("httpPort");
    if (it == owner.end())
        return std::nullopt;
    if (it->is_number())
        return int(it->get<double>());
    if (it->is_string()) {
        bool ok = false;
        const int port = QString::fromStdString(it->get<std::string>()).trimmed().toInt(&ok);
        if (ok)
            return port;
    }
    return std::nullopt;
}

QCoro::Task<void> SystemProxyState::setSystemProxy(bool enable)
{
    if (enable) {
        QString failure;
        std::exception_ptr error;
        try {
            // One read serves the record, the bypass list and the rollback; the record is on disk before the
            // first registry write, so no change of the desktop is ever left without a way back.
            const SystemProxySwitch::ProxyValues current = co_await proxySwitch().readProxyValues();
            // Returns at once when a record exists. The values just read may then be the client's
            // own, left by an earlier enable, and the older record is the one worth restoring.
            co_await saveProxySnapshot(current);
            co_await proxySwitch().applyManualProxy(current);
            co_await saveLegacyProxyOwner();
        } catch (const std::exception& e) {
            failure = errorText(e);
            error = std::current_exception();
        }
        if (error) {
            Log::info(kTag, "Set system route error: " + failure);
            std::rethrow_exception(error);
        }
        co_return;
    }
    QString failure;
    try {
        // Only the record says what is the client's: without one the desktop is left exactly as it is.
        const bool handled = co_await recoverDesktopProxyState();
        if (!handled)
            Log::info(kTag, QStringLiteral("No proxy state record; the system proxy is left as it is"));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure.isEmpty())
        Log::info(kTag, "Set system route error: " + failure);
}

// A legacy snapshot alone does not count: without an owner nothing says that the client set the
// proxy, and recoverDesktopProxyState() drops such a snapshot.
bool SystemProxyState::hasRecord() const { return !storedText(kStateKey).isEmpty() || !storedText(kLegacyOwnerKey).isEmpty(); }

QCoro::Task<void> SystemProxyState::saveProxySnapshot()
{
    // Tested before the read so that no registry query is started for nothing. The overload tests
    // again because setSystemProxy() calls it directly.
    if (hasRecord())
        co_return;
    co_await saveProxySnapshot(co_await proxySwitch().readProxyValues());
}

QCoro::Task<void> SystemProxyState::saveProxySnapshot(SystemProxySwitch::ProxyValues current)
{
    if (hasRecord())
        co_return;
    const Json record = compositeRecord(ownerRecord(), snapshotOf(current));
    // The document is stored as one JSON string, not as nested JSON, so that getString() can
    // return it whole for parsing.
    std::optional<Json> text = Json(json::toText(record).toStdString());
    // The throw leaves setSystemProxy() before applyManualProxy() is reached. Its flag is true
    // only when the cause found for the file's folder is readOnly.
    if (!co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kStateKey), std::move(text)))
        throw ProxyRecordNotSavedError(SecureStorageWriteError::causeIn(QFileInfo(preferences().filePath()).absolutePath())
                                       == SecureStorageWriteError::Cause::readOnly);
}

// Goes through the fixed name list, so the record has an entry for each name, absent values
// included. That lets a restore delete what the client added, such as a ProxyServer where there
// was none.
Json SystemProxyState::snapshotOf(const SystemProxySwitch::ProxyValues& current)
{
    Json values = Json::object();
    for (const QString& name : SystemProxySwitch::proxyValueNames())
        values[json::utf8(name)] = current.value(name).toJson();
    return values;
}

QCoro::Task<Json> SystemProxyState::captureWindowsProxySnapshot()
{
    co_return snapshotOf(co_await proxySwitch().readProxyValues());
}

// The records' saves are synced writes: on a worker, as every save of the preferences file on the way to a
// connection is.
QCoro::Task<void> SystemProxyState::saveLegacyProxyOwner()
{
    // The composite record already holds an owner. On the enable path an empty composite key here
    // means that a legacy owner made the snapshot save return early; writing the owner again
    // renews its ports and time.
    if (!storedText(kStateKey).isEmpty())
        co_return;
    std::optional<Json> owner = Json(json::toText(ownerRecord()).toStdString());
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kLegacyOwnerKey), std::move(owner));
}

QCoro::Task<void> SystemProxyState::clearProxyStateRecords()
{
    // The three keys go together. A legacy owner left behind would keep hasRecord() true, and the
    // next enable would skip its fresh snapshot and later restore stale settings.
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kStateKey), std::nullopt);
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kLegacyOwnerKey), std::nullopt);
    co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kLegacySnapshotKey), std::nullopt);
}

QCoro::Task<bool> SystemProxyState::recoverDesktopProxyState()
{
    // The composite record comes first; the legacy keys are read only when it is empty.
    const QString composite = storedText(kStateKey);
    if (!composite.isEmpty())
        co_return co_await recoverComposite(composite);
    const QString owner = storedText(kLegacyOwnerKey);
    if (owner.isEmpty()) {
        // Nothing ties this snapshot to a proxy set by the client, so it is dropped instead of
        // being written over the present settings.
        if (!storedText(kLegacySnapshotKey).isEmpty()) {
            Log::info(kTag, "Orphan legacy snapshot without owner, clearing");
            co_await changePreferenceInWorker(preferences(), QString::fromLatin1(kLegacySnapshotKey), std::nullopt);
        }
        co_return false;
    }
    co_return co_await recoverLegacy(owner);
}

// The text is taken by value so that it lives in the coroutine frame across the awaits, as do the
// parameters of the other coroutines here.
QCoro::Task<bool> SystemProxyState::recoverComposite(QString text)
{
    // Declared outside the try so that the clear after a failure can use it. Text that is not JSON
    // fails before the owner is read and leaves the port empty.
    std::optional<int> port;
    QString failure;
    try {
        const auto document = json::parse(text);
        if (!document)
            throw FormatError("composite proxy state is not valid JSON");
        if (!document->is_object())
            throw FormatError("composite proxy state is not a JSON object");
        const Json snapshot = document->value("snapshot", Json());
        const Json owner = document->value("owner", Json());
        port = portOfOwner(owner);
        // A snapshot brings the earlier settings back. With an owner alone those are not known, so
        // the most that can be done is to switch the client's own proxy off.
        if (snapshot.is_object())
            co_await restoreProxySnapshot(snapshot);
        else if (owner.is_object())
            co_await clearOwnedProxyFromOwnerRecord(json::toText(owner));
        else
            throw FormatError("composite proxy state holds neither a snapshot nor an owner");
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure.isEmpty()) {
        co_await clearProxyStateRecords();
        co_return true;
    }
    Log::info(kTag, "Corrupt composite proxy state: " + failure);
    // The record is given up only if this clear succeeds; otherwise it stays stored, and a later
    // recovery starts from it again.
    const bool usable = co_await clearOwnedAfterFailure(port, failure);
    if (usable)
        co_await clearProxyStateRecords();
    // Thrown even after a successful clear, so a returned true stands for a completed restore
    // only. The usable flag carries the outcome of the clear.
    throw ProxyStateRecoveryError("the recorded proxy settings could not be put back: " + failure, usable);
}

QCoro::Task<bool> SystemProxyState::recoverLegacy(QString ownerText)
{
    const QString snapshotText = storedText(kLegacySnapshotKey);
    // An owner text that does not parse becomes null JSON and gives no port; it is not a failure
    // by itself.
    const std::optional<int> port = portOfOwner(json::parse(ownerText).value_or(Json()));
    QString failure;
    try {
        if (!snapshotText.isEmpty()) {
            const auto snapshot = json::parse(snapshotText);
            if (!snapshot)
                throw FormatError("legacy proxy snapshot is not valid JSON");
            // Text that is not JSON is a failure, but valid JSON that is no object, such as null,
            // counts as having no snapshot and leads to the owner's clear.
            if (snapshot->is_object())
                co_await restoreProxySnapshot(*snapshot);
            else
                co_await clearOwnedProxyFromOwnerRecord(ownerText);
        } else {
            co_await clearOwnedProxyFromOwnerRecord(ownerText);
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure.isEmpty()) {
        co_await clearProxyStateRecords();
        co_return true;
    }
    const bool usable = co_await clearOwnedAfterFailure(port, failure);
    if (usable)
        co_await clearProxyStateRecords();
    throw ProxyStateRecoveryError("the recorded proxy settings could not be put back: " + failure, usable);
}

QCoro::Task<bool> SystemProxyState::clearOwnedAfterFailure(std::optional<int> port, QString failure)
{
    // The outcome becomes a bool so that the caller can still report the restore failure, which
    // came first. True also covers a ProxyServer that points elsewhere, where nothing is written.
    QString clearFailure;
    try {
        // Clears only a ProxyServer that still points at the client; any other state is left as it is.
        co_await proxySwitch().clearOwnedWindowsProxy(port);
    } catch (const std::exception& e) {
        clearFailure = errorText(e);
    }
    if (clearFailure.isEmpty())
        co_return true;
    Log::info(kTag, "Could not clear the client's own proxy after a failed restore (record kept for the next attempt): " +
                        clearFailure + "; restore failure: " + failure);
    co_return false;
}

QCoro::Task<void> SystemProxyState::restoreProxySnapshot(Json snapshot)
{
    const QString platform = json::stringAt(snapshot, "platform").value_or(QString());
    const auto windows = snapshot.find("windows");
    // A non-null "windows" member is enough even if "platform" is missing, so {"windows": {...}}
    // is restored as a Windows snapshot.
    if (platform == "windows" || (windows != snapshot.end() && !windows->is_null())) {
        // A record that restores nothing must not pass for a restored one.
        if (windows == snapshot.end() || !windows->is_object())
            throw FormatError("Windows proxy snapshot holds no values");
        co_await restoreWindowsProxyValues(*windows);
        co_return;
    }
    if (platform == "macos") {
        const auto services = snapshot.find("services");
        if (services == snapshot.end() || !services->is_array() || services->empty())
            throw StateError("Missing macOS SOCKS proxy services in snapshot");
        Json list = Json::array();
        // An entry that is no object becomes an empty one, which restoreMacSocksProxies() skips
        // because it has no service name.
        for (const Json& entry : *services)
            list.push_back(entry.is_object() ? entry : Json::object());
        co_await proxySwitch().restoreMacSocksProxies(list);
        co_return;
    }
    throw FormatError("proxy snapshot of unknown platform \"" + platform + "\"");
}

QCoro::Task<void> SystemProxyState::restoreWindowsProxyValues(Json values)
{
    SystemProxySwitch::ValueWrites writes;
    for (const auto& [key, record] : values.items()) {
        const QString name = json::qstr(key);
        if (!SystemProxySwitch::proxyValueNames().contains(name)) {
            // Only the proxy settings the client itself recorded are ever written back.
            Log::info(kTag, "Ignoring a registry value outside the proxy settings in a proxy snapshot: " + name);
            continue;
        }
        // Without a readable record the value is left as it stands in the registry, not deleted.
        if (!record.is_object())
            continue;
        writes.append({name, RegistryValueRecord::fromJson(record)});
    }
    auto& proxy = proxySwitch();
    // The values are read afresh because a deletion is carried out only for a value that exists
    // now, whatever the snapshot says.
    co_await proxy.writeProxyValues(writes, co_await proxy.readProxyValues());
    co_await proxy.refreshInternetSettings();
    co_await resyncWinInetFromRegistry();
}

QCoro::Task<void> SystemProxyState::resyncWinInetFromRegistry()
{
    // By now the registry is restored, so a WinInet failure is logged and not thrown; otherwise
    // recovery would treat a finished restore as failed and clear the proxy.
    QString failure;
    try {
        auto& proxy = proxySwitch();
        const SystemProxySwitch::ProxyValues now = co_await proxy.readProxyValues();
        const RegistryValueRecord enable = now.value("ProxyEnable");
        const RegistryValueRecord server = now.value("ProxyServer");
        const RegistryValueRecord bypass = now.value("ProxyOverride");
        const long long enabled = enable.exists ? parseRegistryDword(enable.data).value_or(0) : 0;
        const QString serverText = server.exists ? server.data.trimmed() : QString();
        const QString bypassText = bypass.exists ? bypass.data.trimmed() : QString();
        // ProxyEnable 1 with an empty server is passed on as disabled, since there is no server to
        // use. An absent or unreadable ProxyEnable counts as 0.
        co_await proxy.setWinInetProxy(enabled == 1 && !serverText.isEmpty(), bypassText, serverText);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure.isEmpty()) {
        Log::info(kTag, "WinInet resync after snapshot restore failed, registry已生效但运行中进程可能仍使用缓存的旧代理: " + failure);
        co_await proxySwitch().refreshInternetSettings();
    }
}

QCoro::Task<void> SystemProxyState::clearOwnedProxyFromOwnerRecord(QString ownerJson)
{
    // An owner record that cannot be read still means the proxy was ours: clear any 127.0.0.1: server.
    const std::optional<int> port = portOfOwner(json::parse(ownerJson).value_or(Json()));
    QString failure;
    std::exception_ptr error;
    try {
        co_await proxySwitch().clearOwnedWindowsProxy(port);
    } catch (const std::exception& e) {
        failure = errorText(e);
        error = std::current_exception();
    }
    if (error) {
        Log::info(kTag, "Failed to parse proxy owner info: " + failure);
        // Passed on so that the recovery functions see a failed restore and go through
        // clearOwnedAfterFailure(), instead of dropping the record.
        std::rethrow_exception(error);
    }
}
