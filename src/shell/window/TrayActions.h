#pragma once

#include <functional>

#include <QString>

#include <QCoroTask>

#include "foundation/Enums.h"

// What the tray shows and does, apart from the platform's tray itself.
namespace TrayActions {

struct Labels {
    QString tooltip;
    QString connectEntry;  // the entry's text: connect when not connected, disconnect when connected
};

// The tooltip and the connect entry follow the real connection state.
Labels labelsFor(ShellStatus status, const QString& appName, const QString& connectedText,
                 const QString& disconnectedText, const QString& connectText, const QString& disconnectText);

struct QuitSteps {
    std::function<QCoro::Task<bool>()> disconnect;        // true = the session ended
    std::function<QCoro::Task<void>()> clearOwnedProxy;   // points the system away from our proxy port
    std::function<void(int exitCode)> exit;
};

// Tray quit: ends the session; when that fails the system proxy the client owns is cleared before the
// process exits, so the machine is not left pointing at a port nobody listens on. Always exits with 0.
QCoro::Task<void> quit(QuitSteps steps);

}  // namespace TrayActions
