/*
 * Carries out the connection control's requests on the engine, the preflight, the subscription
 * service and the settings, with core() and preflight() choosing between an object passed in and
 * the process-wide one. A connect goes through the driver check in TUN mode, then the session
 * check, then the engine. The session ticket is taken at construction, so once that session has
 * ended the backend starts no new connection, though it still disconnects and answers queries.
 * Exceptions from connect, disconnect, the node list and the history reach the awaiting caller.
 */
#include "app/EngineConnectionBackend.h"

#include "engine/OzmCore.h"
#include "engine/RustCore.h"
#include "engine/WindowsTunPreflight.h"
#include "foundation/BreadcrumbRecorder.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SessionScope.h"
#include "foundation/SettingsService.h"
#include "subscription/SubscriptionService.h"

namespace {

// The engine's session calls, marked as the connection control's own (the mark is read as each call
// starts, before its first wait).
QCoro::Task<bool> controlConnect(RustCore& core, ServerNode node, RouteMode mode)
{
    // This is a plain function and not a coroutine on purpose: the engine's task starts running
    // when it is made, and the mark goes on return, which is at the task's first wait or its end.
    // As a coroutine awaiting the connect, it would keep the mark alive through every wait.
    const RustCore::ControlCall control;
    return core.connect(std::move(node), mode);
}

}  // namespace

QCoro::Task<bool> controlDisconnect(RustCore& core)
{
    const RustCore::ControlCall control;
    return core.disconnect();
}

EngineConnectionBackend::EngineConnectionBackend(Hooks hooks, RustCore* core, WindowsTunPreflight* preflight)
    : m_hooks(std::move(hooks)), m_core(core), m_preflight(preflight), m_session(SessionScope::instance().ticket())
{
}

RustCore& EngineConnectionBackend::core() const { return m_core ? *m_core : RustCore::instance(); }
WindowsTunPreflight& EngineConnectionBackend::preflight() const
{
    return m_preflight ? *m_preflight : WindowsTunPreflight::instance();
}

QCoro::Task<bool> EngineConnectionBackend::connect(ServerNode node, RouteMode mode)
{
    // TUN needs the driver and administrator rights; the preflight raises the administrator error the
    // controller turns into its dialog.
    if (SettingsService::instance().tunnelMode() == TunnelMode::tun)
        co_await preflight().ensureWintun();
    // A connect that was still choosing its node when the session ended starts nothing for it.
    if (!SessionScope::instance().holds(m_session)) {
        // Checked after the preflight, because the session can also end during that wait. The
        // caller sees false, not an exception.
        Log::info("ConnectionMixin", QStringLiteral("Connect of an ended session not started"));
        co_return false;
    }
    QCoro::Task<bool> connecting = controlConnect(core(), std::move(node), mode);
    const bool ok = co_await std::move(connecting);
    co_return ok;
}

QCoro::Task<bool> EngineConnectionBackend::disconnect()
{
    QCoro::Task<bool> disconnecting = controlDisconnect(core());
    const bool ok = co_await std::move(disconnecting);
    co_return ok;
}

std::optional<QString> EngineConnectionBackend::lastErrorMessage() const { return core().lastErrorMessage(); }

bool EngineConnectionBackend::proxyRecoveryRunning() const { return core().proxyRecoveryRunning(); }

QCoro::Task<void> EngineConnectionBackend::proxyRecoveryFinished() { co_await core().proxyRecoveryFinished(); }

QCoro::Task<QList<ServerNode>> EngineConnectionBackend::fetchNodes()
{
    QList<ServerNode> nodes = co_await SubscriptionService::instance().fetchNodes(false);
    co_return nodes;
}

std::optional<std::pair<qint64, qint64>> EngineConnectionBackend::trafficCounters()
{
    // No value means that there is no reading, which differs from a pair of zeros: a session that
    // has moved nothing yet still gives a pair.
    RustCore& c = core();
    if (!c.connected())
        return std::nullopt;
    try {
        OzmCore& binding = c.binding();
        if (!binding.isInitialized())
            return std::nullopt;
        // Upload comes first: 500 bytes sent and 2000 received give {500, 2000}.
        return std::make_pair(binding.queryUploadBytes(), binding.queryDownloadBytes());
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", "Traffic query failed: " + errorText(e));
        return std::nullopt;
    }
}

QCoro::Task<void> EngineConnectionBackend::addHistory(ConnectionHistoryEntry entry)
{
    co_await SettingsService::instance().addConnectionHistory(std::move(entry));
}

QCoro::Task<bool> EngineConnectionBackend::confirmAdminRestart(QString title, QString message, QString confirm,
                                                               QString cancel)
{
    // With no dialog to ask through, the answer is no, so consent is never assumed.
    if (!m_hooks.confirm)
        co_return false;
    const bool yes = co_await m_hooks.confirm(std::move(title), std::move(message), std::move(confirm), std::move(cancel));
    co_return yes;
}

QCoro::Task<ElevationResult> EngineConnectionBackend::restartElevated()
{
    // Only spawned and cancelled are passed on by name. Any other result, and any std::exception,
    // falls through to failed at the end, so the caller has a single failure case.
    try {
        const ShellExecuteRunAsResult r = co_await preflight().restartElevated();
        if (r == ShellExecuteRunAsResult::spawned)
            co_return ElevationResult::spawned;
        if (r == ShellExecuteRunAsResult::cancelled)
            co_return ElevationResult::cancelled;
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", "Elevated restart failed: " + errorText(e));
    }
    co_return ElevationResult::failed;
}

void EngineConnectionBackend::breadcrumb(const QString& action) { BreadcrumbRecorder::instance().userAction(action); }
void EngineConnectionBackend::stateBreadcrumb(const QString& text) { BreadcrumbRecorder::instance().state(text); }
// Without the hook the window counts as visible.
bool EngineConnectionBackend::windowVisible() const { return !m_hooks.windowVisible || m_hooks.windowVisible(); }

void EngineConnectionBackend::notifyUnexpectedDisconnect()
{
    // A toast that cannot be shown is only logged, so its std::exception does not interrupt the
    // caller's handling of the disconnect.
    try {
        if (m_hooks.notifyUnexpectedDisconnect)
            m_hooks.notifyUnexpectedDisconnect();
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", "Failed to deliver unexpected-disconnect toast: " + errorText(e));
    }
}

std::optional<bool> EngineConnectionBackend::tunnelConnected() const
{
    // No value means the state could not be read; false means the engine answered that it is not
    // connected.
    try {
        return core().connected();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QString> EngineConnectionBackend::dropReason() const
{
    try {
        // The core's own message goes first, and the binding's last error is asked only when that
        // is absent or blank. Trimming serves the test alone: "  " is passed over, while " timeout
        // " is returned with its spaces.
        if (const std::optional<QString> text = core().lastErrorMessage(); text && !text->trimmed().isEmpty())
            return text;
        OzmCore& binding = core().binding();
        if (binding.isInitialized())
            if (const std::optional<QString> text = binding.lastError(); text && !text->trimmed().isEmpty())
                return text;
    } catch (const std::exception& e) {
        Log::info("ConnectionMixin", "Drop reason not readable: " + errorText(e));
    }
    return std::nullopt;
}
