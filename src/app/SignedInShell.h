#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include "app/EngineConnectionBackend.h"
#include "app/PanelAccountSource.h"
#include "app/SubscriptionNodeBackend.h"
#include "shell/window/RootShellNewState.h"
#include "shell/window/ShellStartup.h"

class AccountDataController;
class ConnectionMixin;
class NodeListController;

// One signed-in session's shell: the three backends over the real services, the controllers, the shell
// state object the pages are handed and the start-up that runs when it is placed in the window. Made when
// the gate lets the user in and dropped on sign-out (disconnecting first). What belongs to the window
// (logout, the tray, visibility, maximise, exit) comes through Hooks.
class SignedInShell : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        std::function<void()> logout;
        std::function<void()> toggleMaximize;
        std::function<bool()> windowVisible;
        std::function<void()> showWindow;
        std::function<void(bool prevent)> setPreventClose;
        // The window frame's move and resize handling (stores the bounds); registering twice is harmless.
        std::function<void()> registerWindowListener;
        std::function<void(int exitCode)> exit;
        std::function<void()> notifyUnexpectedDisconnect;
        std::function<void(ShellStartup::TrayCallbacks)> initTray;
        std::function<void()> refreshTrayTexts;
        std::function<QCoro::Task<bool>(QString title, QString message, QString confirm, QString cancel)> confirm;
        // The one end of the session for a quit (the tray's): true when the tunnel ended.
        std::function<QCoro::Task<bool>()> quitSession;
    };

    explicit SignedInShell(Hooks hooks, QObject* parent = nullptr);
    ~SignedInShell() override;

    RootShellNewState* shell() const { return m_shell.get(); }
    ConnectionMixin* connection() const { return m_connection.get(); }
    NodeListController* nodeList() const { return m_nodeList.get(); }
    AccountDataController* account() const { return m_account.get(); }
    ShellStartup* startup() const { return m_startup.get(); }

    // The start-up's ten steps.
    void start();
    // The session's part of its end (see AuthGate::endSession): input stops, then the tunnel ends
    // through the connection control. True when none runs any more.
    void stopInput();
    QCoro::Task<bool> endConnection();
    // The quit's stop: sampling and the streams the start-up follows end; nothing is deleted.
    void stopActivity();

    // The services the start-up is wired to (tests replace single members).
    static ShellStartup::Services services(SignedInShell* owner, const Hooks& hooks);

signals:
    // The tray's requests: 0 general settings, 1 connection toggle, 2 show the window.
    void shellRequest(int request);

private:
    Hooks m_hooks;
    EngineConnectionBackend m_connectionBackend;
    SubscriptionNodeBackend m_nodeBackend;
    PanelAccountSource m_accountSource;
    std::unique_ptr<ConnectionMixin> m_connection;
    std::unique_ptr<NodeListController> m_nodeList;
    std::unique_ptr<AccountDataController> m_account;
    std::unique_ptr<RootShellNewState> m_shell;
    std::unique_ptr<ShellStartup> m_startup;
    bool m_inputStopped = false;  // the session is ending
};
