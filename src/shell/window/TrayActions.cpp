/*
 * Picks the tray's two texts from the connection state, and runs the quit as a coroutine that goes
 * on to the exit step even when the disconnect or the proxy clearing throws.
 */
#include "shell/window/TrayActions.h"

#include "foundation/Log.h"

namespace TrayActions {

Labels labelsFor(ShellStatus status, const QString& appName, const QString& connectedText,
                 const QString& disconnectedText, const QString& connectText, const QString& disconnectText)
{
    const bool connected = status == ShellStatus::connected;
    return Labels{appName + QStringLiteral(" - ") + (connected ? connectedText : disconnectedText),
                  connected ? disconnectText : connectText};
}

QCoro::Task<void> quit(QuitSteps steps)
{
    // C++ allows no co_await inside a catch block, so the failure is kept in this flag and the
    // clearing is awaited after the handler.
    bool ended = false;
    try {
        ended = co_await steps.disconnect();
    } catch (...) {
        ended = false;
    }
    if (!ended && steps.clearOwnedProxy) {
        Log::info("RootShell", QStringLiteral("Disconnect before quit failed; clearing the client's system proxy"));
        try {
            co_await steps.clearOwnedProxy();
        } catch (...) {
            Log::info("RootShell", QStringLiteral("Clearing the system proxy before quit failed"));
        }
    }
    steps.exit(0);
}

}  // namespace TrayActions
