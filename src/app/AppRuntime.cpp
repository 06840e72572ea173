#include "app/AppRuntime.h"

#include <memory>

#include <QGuiApplication>
#include <QPointer>
#include <QQmlProperty>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QThreadPool>
#include <QtQml/QQmlExtensionPlugin>

#include <QCoroSignal>

#include "app/DesktopNotifier.h"
#include "app/EngineConnectionBackend.h"
#include "app/QuitSequence.h"
#include "app/SignedInShell.h"
#ifdef VABRIX_DEVELOPMENT_BUILD
#include "app/StandinTrayIcon.h"
#endif
#include "shell/kit/AccessibleItems.h"
#include "shell/window/DialogRequests.h"
#include "shell/window/QmlNetworkGuard.h"
#include "shell/window/RootShellNewState.h"
#include "shell/window/Tray.h"
#include "shell/window/WindowFrame.h"
#include "backend/account/AuthGate.h"
#include "backend/http/RhttpClient.h"
#include "backend/query/V2QueryClient.h"
#include "engine/CoreCallThread.h"
#include "engine/LatencyTest.h"
#include "engine/RustCore.h"
#include "engine/WindowsTunPreflight.h"
#include "shell/window/ConnectionMixin.h"
#include "foundation/DetachedTasks.h"
#include "foundation/DetachedTask.h"
#include "foundation/HttpReady.h"
#include "subscription/RoutingRulesService.h"
#include "subscription/SubscriptionService.h"
#include "backend/provider/AirportService.h"
#include "foundation/Enums.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SettingsService.h"
#include "foundation/Worker.h"
#include "shell/app/GateModel.h"
#include "shell/app/RootLocale.h"
#include "shell/kit/BrandingPalette.h"
#include "shell/kit/Icons.h"
#include "shell/kit/Theme.h"
#include "shell/window/SystemBrightness.h"
#include "shell/kit/ToastCenter.h"
#include "shell/l10n/AppLanguage.h"

namespace {
// A window the user asked for: out of the taskbar or from behind others, and given the focus.
void bringForward(QQuickWindow* w)
{
    if (w->visibility() == QWindow::Minimized)
        w->showNormal();
    else
        w->show();
    w->raise();
    w->requestActivate();
}
}  // namespace

Q_IMPORT_QML_PLUGIN(Vabrix_KitPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_HomePlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_StorePlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ToolsPlugin)

QCoro::Task<std::optional<QString>> ForwardedLinks::initialLink()
{
    if (m_initial.isEmpty())
        co_return std::nullopt;
    co_return m_initial;
}

AppRuntime::AppRuntime(const QString& initialLink) : m_engine(std::make_unique<QQmlApplicationEngine>())
{
    // Before the first text is laid out: naming the icon font later would lay out the window's texts again.
    Icons::preferTrueTypeFont();
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    // Before anything loads: the interface never fetches on its own what a provider's text names.
    QmlNetworkGuard::install(m_engine.get());
    // Before the first item: a reader hears an unavailable control as unavailable.
    AccessibleItems::install();
    m_gate = new GateModel(this);
    m_links = new ForwardedLinks(initialLink, this);
    AuthGate::Services services;
    services.releaseFirstFrame = [this] { m_gate->release(); };
    services.clearSubscriptionCache = []() -> QCoro::Task<void> { co_await SubscriptionService::instance().clearCache(); };
    services.clearRoutingRulesCache = []() -> QCoro::Task<void> { co_await RoutingRulesService::instance().clearCache(); };
    // The session's end reaches the window through these two: its controls stop, then its tunnel ends
    // through its connection control.
    services.stopInput = [this] {
        if (m_session)
            m_session->stopInput();
    };
    services.endConnection = [this]() -> QCoro::Task<bool> { return endSessionConnection(); };
    services.links = m_links;
    // A crashed run's record is put back before the gate shows either screen, signed in or not.
    services.recoverSystemProxy = []() -> QCoro::Task<void> {
        RustCore::instance().startProxyRecovery();
        co_return;
    };
    m_authGate = new AuthGate(std::move(services), this);
    // From here on the engine's session calls come from the connection control alone.
    RustCore::requireControlCalls(true);
    connect(m_authGate, &AuthGate::stateChanged, this, &AppRuntime::mirrorGate);
    // Whatever screen sent the request: the backend's refusal of the session ends it.
    QPointer<AuthGate> gate(m_authGate);
    V2QueryClient::setSessionRefusedObserver([gate](const QString& action, const QString& token) {
        if (gate)
            gate->onSessionRefused(action, token);
    });
    connect(m_gate, &GateModel::loginSucceeded, m_authGate, &AuthGate::notifyLoginSuccess);
    connect(m_authGate, &AuthGate::signInEnded, m_gate, &GateModel::signInEnded);
    connect(m_gate, &GateModel::logoutRequested, m_authGate, &AuthGate::requestLogout);
    connect(m_gate, &GateModel::quickLoginLink, m_authGate, &AuthGate::submitQuickLoginLink);
    connect(m_authGate, &AuthGate::toastRequested, this, [](const QString& kind, const QString& text) {
        const int type = kind == QLatin1String("success") ? ToastCenter::Success
            : kind == QLatin1String("error")              ? ToastCenter::Error
            : kind == QLatin1String("warning")            ? ToastCenter::Warning
                                                          : ToastCenter::Info;
        ToastCenter::instance().showToast(text, type);
    });
    connect(&AirportService::instance(), &AirportService::configChanges, this, [](const AirportConfig& config) {
        BrandingPalette::instance().sync(std::make_shared<const AirportBranding>(config.branding));
        Theme::instance().setAppName(config.branding.appName);
    });
    // "System" follows the platform: its brightness now, and every switch of it while the client runs.
    m_systemBrightness = std::make_unique<SystemBrightness>([](std::optional<bool> light) {
        Theme::instance().setSystemLight(light, true);
    });
    Theme::instance().setSystemLight(m_systemBrightness->current(), false);
    connect(&SettingsService::instance(), &SettingsService::changed, this, &AppRuntime::applySettings);
    AppLanguage::instance().setRetranslateHook([this] {
        QGuiApplication::setLayoutDirection(AppLanguage::instance().layoutDirection());
        m_engine->retranslate();
    });
}

AppRuntime::~AppRuntime()
{
    V2QueryClient::setSessionRefusedObserver({});
    if (m_session)
        setShellProperty(nullptr);
    delete m_session;
    m_session = nullptr;
    // The window's scene graph, as it goes, hands what it rendered with to deleteLater (a canvas's
    // painting context among it). The event loop has ended by now, so nothing else would delete them.
    m_engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool AppRuntime::load()
{
    m_engine->setInitialProperties({{QStringLiteral("gate"), QVariant::fromValue(m_gate)},
                                    {QStringLiteral("authGate"), QVariant::fromValue(m_authGate)}});
    m_engine->load(QUrl(QStringLiteral("qrc:/Vabrix/Shell/RootApp.qml")));
    if (m_engine->rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
    if (!m_window)
        return false;
    // The root window draws its own title bar; set before it is first shown.
    m_window->setFlags(Qt::Window | Qt::FramelessWindowHint);
    connect(m_window, &QQuickWindow::frameSwapped, m_authGate, [this] {
        if (m_firstFrame) {
            const std::function<void()> first = std::move(m_firstFrame);
            m_firstFrame = nullptr;
            first();
        }
        m_authGate->frameRendered();
        if (!m_authGate->splashReleased() && m_window)
            m_window->update();  // the gate counts frames until it lets the first one show
    }, Qt::QueuedConnection);
    return true;
}

void AppRuntime::startGate()
{
    m_authGate->start();
    if (m_window)
        m_window->update();  // the frames the gate counts before it releases the first one
    startDetached(watchTransport());
}

void AppRuntime::mirrorGate()
{
    if (m_authGate->splashReleased())
        m_gate->release();
    m_gate->setState(m_authGate->isChecking(), m_authGate->isAuthenticated());
    followSession();
}

void AppRuntime::followSession()
{
    if (m_shutDown)
        return;  // the quit owns the session now
    const bool signedIn = m_authGate->isAuthenticated();
    if (signedIn && !m_session)
        beginSession();
    else if (!signedIn && m_session)
        dropSession();
}

void AppRuntime::setShellProperty(QObject* shell)
{
    if (!m_window)
        return;
    const QVariant value = QVariant::fromValue(shell);
    QQmlProperty property(m_window, QStringLiteral("shell"));
    if (property.isValid())
        property.write(value);
    else
        m_window->setProperty("shell", value);
}

void AppRuntime::beginSession()
{
    QPointer<AppRuntime> self(this);
    SignedInShell::Hooks hooks;
    hooks.logout = [self] {
        if (self)
            self->m_authGate->requestLogout();
    };
    hooks.toggleMaximize = [self] {
        if (!self || !self->m_window)
            return;
        QQuickWindow* w = self->m_window;
        if (w->visibility() == QWindow::Maximized)
            w->showNormal();
        else
            w->showMaximized();
    };
    hooks.windowVisible = [self] {
        return self && self->m_window && self->m_window->isVisible() && self->m_window->visibility() != QWindow::Minimized;
    };
    hooks.showWindow = [self] {
        if (self && self->m_window)
            bringForward(self->m_window);
    };
    // The window frame reads it: a close request then hides the window to the tray.
    hooks.setPreventClose = [self](bool prevent) {
        if (self && self->m_window)
            self->m_window->setProperty("closeToTray", prevent);
    };
    hooks.registerWindowListener = [self] {
        // Only once the stored bounds are in place: the window's first geometry must not overwrite them.
        if (self && self->m_settingsApplied)
            self->followWindowFrame();
    };
    hooks.exit = [](int code) { QCoreApplication::exit(code); };
    hooks.quitSession = [self]() -> QCoro::Task<bool> {
        if (!self)
            co_return !RustCore::instance().connected();
        const bool ended = co_await self->m_authGate->endSession(SessionEnd::quit);
        co_return ended;
    };
    hooks.notifyUnexpectedDisconnect = [] { DesktopNotifier::instance().notifyUnexpectedDisconnect(); };
    // The administrator question is the shell's own dialog in the window.
    hooks.confirm = [self](QString title, QString message, QString confirm, QString cancel) -> QCoro::Task<bool> {
        if (!self || !self->m_session || !self->m_session->shell())
            co_return false;
        QPointer<DialogRequests> dialogs = self->m_session->shell()->dialogs();
        const bool yes = co_await dialogs->confirmAdminRestart(std::move(title), std::move(message), std::move(confirm),
                                                              std::move(cancel));
        co_return yes;
    };
    hooks.initTray = [self](ShellStartup::TrayCallbacks callbacks) {
        if (!self)
            return;
        if (!self->m_tray) {
            self->m_tray = new Tray(self);
#ifdef VABRIX_DEVELOPMENT_BUILD
            // A test door: a desktop without a notification area (the tests' offscreen one) gets one that
            // shows nothing, so the window hides to it and its entries answer as on a real desktop.
            if (qEnvironmentVariableIsSet("VABRIX_STANDIN_TRAY"))
                self->m_tray->setIconFactory([]() -> QPlatformSystemTrayIcon* { return new StandinTrayIcon; });
#endif
        }
        Tray* tray = self->m_tray;
        tray->disconnect(self);
        QObject::connect(tray, &Tray::showWindowRequested, self, [callbacks] {
            if (callbacks.onShow)
                callbacks.onShow();
        });
        QObject::connect(tray, &Tray::toggleConnectionRequested, self, [tray, callbacks] {
            const auto& run = tray->connectEntryKey() == QLatin1String("disconnect") ? callbacks.onDisconnect : callbacks.onConnect;
            if (run)
                run();
        });
        QObject::connect(tray, &Tray::quitRequested, self, [callbacks] {
            if (callbacks.onQuit)
                callbacks.onQuit();
        });
        tray->updateLabels(Tray::currentTexts(Theme::instance().appName()));
        tray->followLanguage(&AppLanguage::instance());
        tray->init();
        if (self->m_session)
            tray->follow(self->m_session->connection());
    };
    hooks.refreshTrayTexts = [self] {
        if (self && self->m_tray)
            self->m_tray->updateLabels(Tray::currentTexts(Theme::instance().appName()));
    };
    // The engine's own needs of a session go through the session's control as well: the rebuild after a
    // TUN bypass change, and the teardown before an elevated restart (which is the session's end for a quit).
    RustCore::instance().setSessionRebuild([self](ServerNode node, std::chrono::milliseconds pause) -> QCoro::Task<bool> {
        QPointer<ConnectionMixin> control = self && self->m_session ? self->m_session->connection() : nullptr;
        if (!control)
            co_return false;
        const bool rebuilt = co_await control->rebuildSession(std::move(node), pause);
        co_return rebuilt;
    });
    WindowsTunPreflight::instance().setTeardown([self]() -> QCoro::Task<void> {
        if (self)
            co_await self->m_authGate->endSession(SessionEnd::quit);
    });
    m_session = new SignedInShell(std::move(hooks), this);
    setShellProperty(m_session->shell());
    m_session->start();
}

QCoro::Task<bool> AppRuntime::endSessionConnection()
{
    QPointer<AppRuntime> self(this);
    QPointer<SignedInShell> session = m_session;
    RustCore& core = RustCore::instance();
    bool ended = !core.connected();
    try {
        if (session)
            ended = co_await session->endConnection();
        else if (!ended)
            ended = co_await controlDisconnect(core);  // a core an ended session left running
    } catch (const std::exception& e) {
        Log::info("RootShell", "Disconnect at the session's end failed: " + errorText(e));
        ended = false;
    }
    ended = ended && !core.connected();
    if (!self || m_shutDown)
        co_return ended;
    // The tray tells what runs, and a core that would not stop is said in the window: it would otherwise
    // keep serving the old session's proxy under the sign-in screen.
    if (m_tray)
        m_tray->setStatus(ended ? ShellStatus::disconnected : ShellStatus::error);
    if (!ended) {
        Log::info("RootShell", QStringLiteral("The core did not stop at the session's end"));
        ToastCenter::instance().showToast(qtTrId("signOutCoreStillRunning"), ToastCenter::Error);
    }
    co_return ended;
}

void AppRuntime::dropSession()
{
    // The session's end has run (its tunnel ended through its control): the shell only leaves the window.
    QPointer<SignedInShell> session = m_session;
    m_session = nullptr;
    setShellProperty(nullptr);
    signedOutWindow();
    if (session)
        session->deleteLater();
}

void AppRuntime::signedOutWindow()
{
    // The session's rules end with it: the sign-in window closes as any window does, and the tray (kept
    // for the process) answers with the window and the ordinary quit instead of the gone shell.
    if (m_window)
        m_window->setProperty("closeToTray", false);
    if (!m_tray)
        return;
    m_tray->disconnect(this);
    m_tray->follow(nullptr);
    // The status stays what it was until the session's disconnect has answered (endSession).
    QPointer<AppRuntime> self(this);
    auto show = [self] {
        if (self && self->m_window)
            bringForward(self->m_window);
    };
    connect(m_tray, &Tray::showWindowRequested, this, show);
    // Nothing to connect without an account: the entry brings up the sign-in window instead, or, while a
    // core that refused to stop still runs, tries to stop it again.
    connect(m_tray, &Tray::toggleConnectionRequested, this, [self, show] {
        if (!RustCore::instance().connected()) {
            show();
            return;
        }
        auto retry = [](QPointer<AppRuntime> runtime) -> QCoro::Task<void> {
            // No session is left to own a control: the signed-out window speaks for it.
            const bool ok = co_await controlDisconnect(RustCore::instance());
            if (runtime && runtime->m_tray)
                runtime->m_tray->setStatus(ok && !RustCore::instance().connected() ? ShellStatus::disconnected
                                                                                   : ShellStatus::error);
        };
        startDetached(retry(self));
    });
    connect(m_tray, &Tray::quitRequested, this, [] { QCoreApplication::quit(); });
}

void AppRuntime::followWindowFrame()
{
    if (!m_window || m_frame)
        return;
    m_frame = new WindowFrame(m_window, {}, this);
    // The signed-in shell asks for close to the tray; without a tray icon to bring the window back, a
    // close ends the client as usual (the quit then ends the tunnel).
    QPointer<AppRuntime> self(this);
    m_frame->setHideOnClose([self] {
        return self && self->m_window && self->m_window->property("closeToTray").toBool() && self->m_tray
            && self->m_tray->hasIcon();
    });
}

void AppRuntime::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    QPointer<SignedInShell> session = m_session;
    QPointer<AppRuntime> self(this);
    QuitSequence::Steps steps;
    // A session, or a core an ended one left running: the one end of a session, for the quit.
    steps.tunnelUp = [session] { return session || RustCore::instance().connected(); };
    steps.disconnect = [self]() -> QCoro::Task<bool> {
        if (!self)
            co_return !RustCore::instance().connected();
        const bool ended = co_await self->m_authGate->endSession(SessionEnd::quit);
        co_return ended;
    };
    // The proxy the client owns: restored to what it was before the session.
    steps.clearOwnedProxy = []() -> QCoro::Task<void> { co_await RustCore::instance().recoverDesktopProxyState(); };
    // Whatever record is still left (no tunnel up, a session that ended without putting it back): the
    // desktop is handed back as it was before the client pointed it at itself.
    steps.restoreOwnedProxy = []() -> QCoro::Task<void> {
        const bool restored = co_await RustCore::instance().recoverDesktopProxyState();
        if (restored)
            Log::info("Quit", QStringLiteral("Put back the system proxy the client still owned"));
    };
    steps.stopActivity = [session, self] {
        if (self && self->m_frame)
            self->m_frame->flush();
        if (self && self->m_tray)
            self->m_tray->follow(nullptr);
        if (session)
            session->stopActivity();
    };
    steps.cancelRequests = [] { RhttpClient::instance().cancelAll(); };
    // The rule service's own downloads and its cache save count as requests: a file half written at the
    // exit would be thrown away by the next start.
    steps.requestsEnded = [] { return RhttpClient::instance().inFlight() == 0 && RoutingRulesService::instance().isIdle(); };
    steps.workersIdle = [] {
        return corecall::runningCount().load() == 0 && LatencyTest::runningWorkers() == 0
            && QThreadPool::globalInstance()->activeThreadCount() == 0 && workerPool().activeThreadCount() == 0;
    };
    steps.tasksEnded = [] { return DetachedTasks::running() == 0; };
    steps.closeConnections = [] { RhttpClient::instance().closeIdleConnections(); };
    steps.deleteObjects = [self] {
        if (!self || !self->m_session)
            return;
        self->setShellProperty(nullptr);
        delete self->m_session;
        self->m_session = nullptr;
    };
    QuitSequence::runToEnd(std::move(steps));
}

QCoro::Task<void> AppRuntime::watchTransport()
{
    QPointer<AppRuntime> self(this);
    const std::optional<HttpReadyOutcome> ready = co_await HttpReady::instance().wait(std::chrono::milliseconds(AuthGate::kHttpReadyLimitMs));
    if (self && ready && !ready->ownTransport)
        m_gate->setTransportNotice(GateModel::transportNoticeText(m_language.isEmpty() ? QStringLiteral("en") : m_language));
}

void AppRuntime::applySettings()
{
    // The stored theme is shown as it is at start; a change made later is animated in.
    const bool changeWhileRunning = m_settingsApplied;
    m_settingsApplied = true;
    const SettingsService& settings = SettingsService::instance();
    const AppThemeMode mode = settings.themeMode();
    Theme::instance().setMode(mode == AppThemeMode::dark     ? QStringLiteral("dark")
                              : mode == AppThemeMode::system ? QStringLiteral("system")
                                                             : QStringLiteral("light"),
                              changeWhileRunning);
    applyLanguage(AppLanguage::resolve(settings.language(), AppLanguage::instance().systemLanguages()));
}

void AppRuntime::applyLanguage(const QString& code)
{
    if (code == m_language)
        return;
    m_language = code;
    const std::optional<QLocale> locale = RootLocale::resolveLocale(code);
    if (locale)
        QLocale::setDefault(*locale);
    AppLanguage::instance().switchTo(code);  // installs the translation, then retranslates live
    QGuiApplication::setLayoutDirection(AppLanguage::instance().layoutDirection());
}

QString AppRuntime::deepLinkArgument(const QStringList& arguments)
{
    if (arguments.size() > 1 && arguments.at(1).startsWith(QLatin1String("korvalenx://"), Qt::CaseInsensitive))
        return arguments.at(1);
    return {};
}
