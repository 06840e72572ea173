#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "backend/account/AuthGateState.h"
#include "backend/account/UserInfo.h"

class ApiConfig;
class ApiMemoryCache;
class AwaitLatch;
class DeepLinkSource;
class DeviceManager;
class GateClock;
class PanelApi;
class PreferencesStore;
class QuickLoginService;
class StartupTrace;
template <typename T>
class SharedTask;

// Why a signed-in session ends. The reason decides only what the user is told and what is sent and removed
// afterwards, never the order of the end.
enum class SessionEnd {
    signOut,  // the user's sign-out: "auth.logout" is sent, the session and its remembered sign-in removed
    kicked,   // the backend logged this device out: the same, with the warning
    refused,  // the backend refused the session a request carried: the session is removed
    quit,     // the client ends (its quit, the tray's quit, an elevated restart): the session stays stored
};

// The gate between start-up and the signed-in window: it releases the deferred first frame once three
// frames were built (or after 3 s), runs the security start-up, waits for the HTTP stack, verifies the stored
// session online (or trusts it offline for 72 hours after the last online verification), keeps the splash
// up for at least 1200 ms and then publishes the sign-in or the shell view. It owns logout, the reaction to
// the backend logging this device out, and the handling of quick-login links (with the user's confirmation
// for links arriving from outside the client). Qt Core only: the views read the state it publishes.
class AuthGate : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString view READ view NOTIFY stateChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY stateChanged)
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY stateChanged)
    Q_PROPERTY(bool kicked READ kicked NOTIFY stateChanged)
    Q_PROPERTY(bool splashReleased READ splashReleased NOTIFY stateChanged)
    Q_PROPERTY(bool confirmationPending READ confirmationPending NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationKind READ confirmationKind NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationText READ confirmationText NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationCancelText READ confirmationCancelText CONSTANT)
    Q_PROPERTY(QString confirmationConfirmText READ confirmationConfirmText CONSTANT)
public:
    // The security start-up's outcome (success, or the failure text).
    struct SecurityOutcome {
        bool success = false;
        std::optional<QString> message;
    };

    struct Services {
        // Runs the process's security start-up (default: SecurityInitializer::initialize).
        std::function<QCoro::Task<SecurityOutcome>()> securityStartup;
        // Completes when the process-wide HTTP-ready signal has fired (default: HttpReady).
        std::function<QCoro::Task<void>()> httpReady;
        // Lets the window show its deferred first frame.
        std::function<void()> releaseFirstFrame;
        // Forget cached subscriptions and routing rules (sign-in, logout).
        std::function<QCoro::Task<void>()> clearSubscriptionCache;
        std::function<QCoro::Task<void>()> clearRoutingRulesCache;
        // Input to the signed-in window stops (its controls take no request from now on).
        std::function<void()> stopInput;
        // Ends the signed-in session's connection through the connection control, waiting behind a
        // connect or switch under way: true when none runs any more. None: the gate has no connection to end.
        std::function<QCoro::Task<bool>()> endConnection;
        // Reloads the airport configuration (default: AirportService::reload).
        std::function<QCoro::Task<void>()> reloadAirport;
        // Starts the engine's recovery of the system proxy a crashed run left pointing at itself. Run once,
        // at the first check, before any view is decided: a start that ends on the sign-in screen must not
        // leave the desktop pointing at a port nobody serves. The engine owns the recovery and holds off any
        // connect until it has ended, so the gate does not wait for it. Never run again while the process
        // lives (a later check may find the live tunnel's own record).
        std::function<QCoro::Task<void>()> recoverSystemProxy;
        // "user.info" as a UserInfo (default: UserInfo::fetch on the panel; the shell's KorvalV2CoreApi reads the same).
        std::function<QCoro::Task<UserInfo>()> fetchUserInfo;

        DeepLinkSource* links = nullptr;     // none: no deep links
        StartupTrace* trace = nullptr;       // null = the process's StartupTracer
        GateClock* clock = nullptr;          // null = the event loop's timers
        ApiConfig* config = nullptr;         // null = the process-wide one, and so on
        DeviceManager* devices = nullptr;
        PanelApi* api = nullptr;
        ApiMemoryCache* cache = nullptr;
        PreferencesStore* preferences = nullptr;
        QuickLoginService* quickLogin = nullptr;  // null = one of its own
    };

    static constexpr int kFramesBeforeRelease = 3;
    static constexpr int kSplashFallbackMs = 3'000;
    static constexpr int kSecurityLimitMs = 20'000;
    static constexpr int kHttpReadyLimitMs = 3'000;
    static constexpr int kUserInfoLimitMs = 5'000;
    static constexpr int kDeviceRegisterLimitMs = 15'000;
    static constexpr int kMinimumSplashMs = 1'200;
    static constexpr qint64 kOfflineTrustUs = 72LL * 3600 * 1'000'000;
    static constexpr const char* kLastValidatedKey = "auth_last_validated_at";

    explicit AuthGate(Services services, QObject* parent = nullptr);
    ~AuthGate() override;

    // Page initialisation: kicked callback, deep links, frame watching. Call once, when the gate is shown.
    void start();

    QString view() const;  // "splash", "signIn" or "shell"
    bool isChecking() const { return m_state.isChecking; }
    bool isAuthenticated() const { return m_state.isAuthenticated; }
    bool kicked() const { return m_state.kicked; }
    bool splashReleased() const { return m_state.splashReleased; }
    const AuthGateState& state() const { return m_state; }

    bool confirmationPending() const { return m_confirmation != nullptr; }
    QString confirmationKind() const;
    QString confirmationTitle() const;
    QString confirmationText() const;
    QString confirmationCancelText() const;
    QString confirmationConfirmText() const;

    // Whether the page is still shown; continuations after a wait check it.
    void setMounted(bool mounted) { m_mounted = mounted; }
    bool isMounted() const { return m_mounted; }

    QCoro::Task<void> checkAuth();
    QCoro::Task<void> recoverSystemProxyOnce();
    QCoro::Task<bool> validateSession();
    QCoro::Task<bool> checkOfflineTrust();
    QCoro::Task<void> recordOnlineValidation();
    QCoro::Task<void> registerDeviceAfterLogin();
    // Takes the hand-over of a sign-in (password, registration, QR, token link): the caches of the previous
    // account go, the view switches to the shell, the device registers. A hand-over while signed in or while
    // another is being taken does nothing. True when the view switched.
    QCoro::Task<bool> onLoginSuccess();

    // The one end of a session. Every way a session ends calls it: sign-out, the backend's refusal, the
    // kick-out, the quit and the tray's quit (and an elevated restart). In this order: input to the shell
    // stops; the session's scope ends and its token leaves memory at once; the connection control ends the
    // tunnel (behind a connect or switch under way) and reports whether it did; the view switches to the
    // sign-in screen (not for a quit); then, behind it, the removals from disk and "auth.logout" (sign-out
    // and kick-out), each failure tolerated and finished at the next start. An end while one runs joins it.
    // Answers whether the tunnel ended.
    QCoro::Task<bool> endSession(SessionEnd reason);
    QCoro::Task<void> logout();  // endSession(signOut)
    QCoro::Task<void> reloadAndRecheck();
    QCoro::Task<void> handleIncomingLink(QString link);
    // fromOutside: the link came through the deep-link service (a token login then waits for the user's
    // confirmation); the sign-in screen's own links are not from outside.
    QCoro::Task<void> handleQuickLoginLink(QString link, bool fromOutside = true);
    void onDeviceKicked();
    // The backend refused the session a request carried while signed in: the session ends (the stored
    // session, the remembered user, the account's cached data) and the sign-in screen returns. A refusal
    // of a session that is no longer the stored one, one met by the start-up check (which decides on its
    // own) or by the logout itself, changes nothing.
    void onSessionRefused(const QString& action, const QString& sessionToken);

    // For the views: each starts its operation without waiting.
    Q_INVOKABLE void frameRendered();
    Q_INVOKABLE void notifyLoginSuccess();
    Q_INVOKABLE void requestLogout();
    Q_INVOKABLE void requestReload();
    Q_INVOKABLE void submitQuickLoginLink(const QString& link);  // the sign-in screen's own links
    // The answer of the pending confirmation dialog (true = the filled "确认" button).
    Q_INVOKABLE void answerConfirmation(bool confirmed);

    // The kick-out's warning in the interface language.
    static QString kickedMessage();
    // An end is under way (its view switch has not happened yet).
    bool isEndingSession() const { return m_ending != nullptr; }
    // Operations started without waiting that have not finished yet.
    int runningTasks() const { return m_running; }

Q_SIGNALS:
    void stateChanged();
    void confirmationChanged();
    // kind: "success", "error", "warning" or "info".
    void toastRequested(const QString& kind, const QString& text);
    void checkFinished();  // after each start-up check (tests, diagnostics)
    // A sign-in's hand-over has been taken (shown: the view switched to the shell) or turned down.
    void signInEnded(bool shown);

private:
    struct Confirmation;

    void setFlags(std::optional<bool> checking, std::optional<bool> authenticated);
    void releaseSplash(const char* trigger);
    void toast(const QString& kind, const QString& text);
    QCoro::Task<bool> askConfirmation(QString kind, QString title, QString text);
    void runDetached(QCoro::Task<void> task, QString what);
    QCoro::Task<void> guardDetached(QCoro::Task<void> task, QString what);
    QCoro::Task<void> initialLinkCheck();
    QCoro::Task<bool> runEnd(SessionEnd reason);
    QCoro::Task<void> removeEndedSession(SessionEnd reason, std::optional<QString> token, QCoro::Task<void> devicesOut);
    // A sign-in is being handed over or a session runs: a link, a QR completion or another sign-in must not act.
    bool signInTaken() const { return m_state.isAuthenticated || m_signInRunning; }
    void closeConfirmation(const QString& kind);

    GateClock& clock() const;
    StartupTrace& trace() const;
    ApiConfig& config() const;
    DeviceManager& devices() const;
    PanelApi& api() const;
    ApiMemoryCache& cache() const;
    PreferencesStore& preferences() const;

    Services m_services;
    std::unique_ptr<QuickLoginService> m_ownQuickLogin;
    QuickLoginService* m_quickLogin = nullptr;
    AuthGateState m_state;
    bool m_mounted = true;
    bool m_started = false;
    bool m_proxyRecoveryRan = false;
    std::shared_ptr<SharedTask<bool>> m_ending;  // the end under way, until its view switch
    bool m_endSwitchingView = false;  // the one place the shell may leave the window
    bool m_wantFrame = false;
    bool m_toastKickOnNextFrame = false;
    int m_running = 0;
    bool m_signInRunning = false;  // a sign-in's hand-over is being taken
    std::shared_ptr<Confirmation> m_confirmation;
};
