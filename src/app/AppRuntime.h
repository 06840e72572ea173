#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

#include "backend/account/DeepLinkSource.h"

class AuthGate;
class GateModel;
class SignedInShell;
class Tray;
class WindowFrame;
class QQmlApplicationEngine;
class QQuickWindow;

// Links for the authentication gate: the one the process was launched with, and those the single-instance
// forwarding hands over later.
class ForwardedLinks : public DeepLinkSource {
    Q_OBJECT
public:
    explicit ForwardedLinks(QString initial, QObject* parent = nullptr)
        : DeepLinkSource(parent), m_initial(std::move(initial))
    {
    }
    QCoro::Task<std::optional<QString>> initialLink() override;
    void deliver(const QString& link) { emit linkReceived(link); }

private:
    QString m_initial;
};

// The running client's interface side: the engine with the root window, the authentication gate and the
// model the views read, the theme and language following the settings, the provider's branding following
// its configuration.
class SystemBrightness;

class AppRuntime : public QObject {
    Q_OBJECT
public:
    explicit AppRuntime(const QString& initialLink = {});
    ~AppRuntime() override;

    // Loads the root window (hidden until the desktop-window step shows it).
    bool load();
    // Runs once, at the window's first swapped frame, before the gate counts it.
    void setFirstFrameHandler(std::function<void()> handler) { m_firstFrame = std::move(handler); }
    // Starts the gate once the view is up.
    void startGate();
    QQuickWindow* window() const { return m_window; }
    GateModel* gate() const { return m_gate; }
    AuthGate* authGate() const { return m_authGate; }
    ForwardedLinks* links() const { return m_links; }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }
    // The signed-in session's shell while the gate lets the user in; null otherwise.
    SignedInShell* session() const { return m_session; }
    // The tray, made with the first session and kept for the process; null before.
    Tray* tray() const { return m_tray; }

    // Stores the window's bounds after each move or resize from now on (once they are restored).
    void followWindowFrame();
    // The orderly end, once the event loop has returned (see QuitSequence): the tunnel is ended, what
    // runs stops, workers are waited for within a limit, then the session is deleted. Runs once.
    void shutdown();

    // Theme, language and direction from the settings service.
    void applySettings();
    // Switches the interface language (retranslates live).
    void applyLanguage(const QString& code);
    static QString deepLinkArgument(const QStringList& arguments);

private:
    void mirrorGate();
    // Makes the session's shell when the gate becomes authenticated, ends it when it stops being so.
    void followSession();
    void beginSession();
    // The window's part of a session's end: the tunnel through the session's control (or, with no session,
    // a core an ended one left running), and what the tray and the window then say.
    QCoro::Task<bool> endSessionConnection();
    // The shell leaves the window once the gate has switched the view.
    void dropSession();
    // What a signed-out window is: closes normally, the tray shows it and quits the client.
    void signedOutWindow();
    void setShellProperty(QObject* shell);
    QCoro::Task<void> watchTransport();

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    GateModel* m_gate = nullptr;
    ForwardedLinks* m_links = nullptr;
    AuthGate* m_authGate = nullptr;
    QQuickWindow* m_window = nullptr;
    std::function<void()> m_firstFrame;
    QString m_language;
    SignedInShell* m_session = nullptr;
    Tray* m_tray = nullptr;  // made with the first session, kept for the process
    bool m_shutDown = false;
    WindowFrame* m_frame = nullptr;
    // The platform's brightness, which the theme's "System" mode shows and follows.
    std::unique_ptr<SystemBrightness> m_systemBrightness;
    bool m_settingsApplied = false;  // the settings service is ready and the stored bounds were read
};
