#include <functional>
#include <utility>

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QQuickWindow>

#include "app/AppRuntime.h"
#ifdef VABRIX_DEVELOPMENT_BUILD
#include "app/AutomationServer.h"
#endif
#include "app/DesktopWindow.h"
#include "app/HttpSetup.h"
#include "app/PanelCrashUploader.h"
#include "app/QuitSignals.h"
#include "app/ServiceWiring.h"
#include "app/StartupSequence.h"
#include "backend/account/DeviceFingerprint.h"
#include "backend/account/DeviceManager.h"
#include "backend/account/EventReportService.h"
#include "backend/http/CertificatePinning.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/BackendSecuritySteps.h"
#include "foundation/SecurityInitializer.h"
#include "foundation/Clock.h"
#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"
#include "foundation/DetachedTask.h"
#include "foundation/FreedMemory.h"
#include "foundation/GlobalErrorHandlers.h"
#include "foundation/InstanceLock.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"
#include "foundation/SettingsService.h"
#include "foundation/StartupTracer.h"
#include "shell/kit/ToastCenter.h"
#include "subscription/SubscriptionService.h"
#include "subscription/UserSubscriptionService.h"

namespace {

QElapsedTimer g_startup;
QtMessageHandler g_previousHandler = nullptr;
bool g_settingsReady = false;
// The start-up continuation, run once: after the held window's first frame, or after kFirstFrameLimit when
// no frame comes (a platform that draws no window it does not show).
std::function<void()> g_continueStartUp;
constexpr std::chrono::milliseconds kFirstFrameLimit{1000};

void continueStartUp()
{
    if (const std::function<void()> next = std::exchange(g_continueStartUp, nullptr))
        next();
}

void timing(const QString& phrase)
{
    Log::console("Main", QStringLiteral("T=%1ms %2").arg(g_startup.elapsed()).arg(phrase));
}

// Critical and fatal messages of the toolkit (QML errors among them) are framework errors.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    FrameworkErrorDetails details;
    details.errorText = message;
    if (context.file)
        details.stackTrace = QStringLiteral("%1:%2").arg(QString::fromUtf8(context.file)).arg(context.line);
    dispatchFrameworkError(details);
}

// A development setting: trust one more CA (the local panel's test CA) for this run. Only the file's name is
// taken here: the trust context reads it when the first TLS connection builds it, so neither the TLS library
// nor the system's roots are loaded before the first frame.
void trustExtraCa()
{
    // Only a development build reads it: a product build never lets the environment add a trust anchor.
    if (!ProviderBuildSettings::isDevelopmentBuild())
        return;
    const QString path = qEnvironmentVariable("VABRIX_EXTRA_CA_FILE");
    if (!path.isEmpty())
        SecureSocketContextProvider::instance().setExtraTrustedCertificateFile(path);
}

#ifdef VABRIX_DEVELOPMENT_BUILD
// A test door of development builds: VABRIX_TIME_SCALE shortens every limit, back-off and timer of the client
// (0.1: ten times faster), so a test of a 45 s back-off does not wait 45 s. A product build never reads it.
void applyTimeScale()
{
    bool ok = false;
    const double scale = qEnvironmentVariable("VABRIX_TIME_SCALE").toDouble(&ok);
    if (ok && scale > 0)
        Timing::setScale(scale);
}
#endif
// A preferences file that could not be used at start is told once, in the interface language: the settings on
// screen are the defaults, and where the old file went decides whether changes are kept.
void tellPreferencesProblem()
{
    switch (PreferencesStore::instance().loadProblem()) {
    case PreferencesStore::LoadProblem::none:
        return;
    case PreferencesStore::LoadProblem::corruptSetAside:
    case PreferencesStore::LoadProblem::unreadableSetAside:
        ToastCenter::instance().showWarningToast(qtTrId("preferencesSetAside"));
        return;
    case PreferencesStore::LoadProblem::unreadableInPlace:
        ToastCenter::instance().showWarningToast(qtTrId("preferencesUnreadable"));
        return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef VABRIX_DEVELOPMENT_BUILD
    applyTimeScale();  // before the first limit is armed
#endif
    g_startup.start();
    freedMemory::keepLargeBlocksApart();
    // The tracer's watchdog is a timer of the event loop, so the application object comes first.
    QGuiApplication app(argc, argv);
    // The window answers only while this thread never waits for the disk: every save goes to a worker.
    AtomicFile::refuseSyncedWritesOn(app.thread());
    StartupTracer::instance().begin();
    StartupTracer::instance().mark(QStringLiteral("main.enter"));
    QGuiApplication::setApplicationName(QStringLiteral("Vabrix"));
    QGuiApplication::setFont(QFont(QStringLiteral("Noto Sans")));
    StartupTracer::instance().mark(QStringLiteral("skerra.binding.ready"));
    timing(QStringLiteral("interface toolkit ready"));

    InstanceLock lock;
    if (!lock.acquireOrForward(AppRuntime::deepLinkArgument(app.arguments())))
        return 0;
    InstanceLock::setCurrent(&lock);
    // Before anything is read or written: files and folders an earlier release left readable by every local
    // user (the encrypted store's salt among them) become the user's alone.
    for (const QString& folder : {AppPaths::supportDir(), AppPaths::documentsDir(), AppPaths::appDataDir()})
        AtomicFile::tightenTree(folder);
    g_previousHandler = qInstallMessageHandler(messageHandler);
    trustExtraCa();

    // Stored crash reports go out through the panel once the security start-up has succeeded.
    PanelCrashUploader crashUploader;
    CrashUploaderInstallation crashUploads(&crashUploader);

    BackendSecuritySteps securitySteps([]() -> QCoro::Task<void> { return DeviceManager::instance().initialize(); });
    SecurityInitializer::instance().setSteps(&securitySteps);

    ServiceWiring::install();
    EventReportService::connectCertificatePinning(CertificatePinning::instance());
    DeviceManager::instance().setSubscriptionVersionHandler([](std::optional<QString> version) {
        SubscriptionService::instance().onSubscriptionVersion(version);
    });

    AppRuntime runtime(AppRuntime::deepLinkArgument(app.arguments()));
    DeviceFingerprint::instance().setViewSizeProvider([&runtime]() -> std::optional<QSizeF> {
        QQuickWindow* w = runtime.window();
        if (!w)
            return std::nullopt;
        return QSizeF(w->size()) * w->effectiveDevicePixelRatio();
    });
    QObject::connect(&lock, &InstanceLock::linkReceived, &runtime, [&runtime](const QString& link) {
        if (QQuickWindow* w = runtime.window()) {
            w->showNormal();
            w->raise();
            w->requestActivate();
        }
        runtime.links()->deliver(link);
    });

    // Logged when the window has really drawn: it is shown held (at no opacity) once the root is built, the
    // continuation below starts from its first frame (so the user subscriptions' key derivation does not share
    // the cores with that frame), and the continuation's desktop-window step reveals it.
    runtime.setFirstFrameHandler([] {
        timing(QStringLiteral("first frame rendered"));
        StartupTracer::instance().mark(QStringLiteral("skerra.first_frame"));
        QTimer::singleShot(0, qApp, continueStartUp);
    });
    if (!runtime.load())
        return 1;
    // A signal, the console's close or the session's end quits as the application's own quit does: the
    // windows close first (not to the tray), so what they hold is released before the quit sequence.
    QuitSignals quitSignals({[&runtime] {
                                 if (QQuickWindow* w = runtime.window())
                                     w->setProperty("closeToTray", false);
                                 QCoreApplication::quit();
                             },
                             [&runtime] { runtime.shutdown(); }});
    quitSignals.install();
    StartupTracer::instance().mark(QStringLiteral("skerra.run_app"));
    timing(QStringLiteral("root application started"));

#ifdef VABRIX_DEVELOPMENT_BUILD
    // A test door of development builds only: a product build ignores the variable.
    std::unique_ptr<AutomationServer> automation;
    const QString automationName = qEnvironmentVariable("VABRIX_AUTOMATION");
    if (!automationName.isEmpty()) {
        automation = std::make_unique<AutomationServer>(runtime.window());
        automation->setTrayProvider([&runtime] { return runtime.tray(); });
        if (!automation->listen(automationName))
            Log::console("Main", QStringLiteral("automation socket could not listen"));
    }
#endif

    // The root is built; the gate holds the content while the window draws its first frame, held.
    runtime.startGate();
    DesktopWindow::showHeld(runtime.window(), &PreferencesStore::instance());
    QTimer::singleShot(kFirstFrameLimit, qApp, continueStartUp);
    g_continueStartUp = [&runtime] {
        StartupSteps steps;
        steps.installErrorHandlers = installErrorHandlers;
        steps.settingsInit = [&runtime]() -> QCoro::Task<void> {
            co_await SettingsService::instance().init();
            g_settingsReady = true;
            runtime.applySettings();
            tellPreferencesProblem();
        };
        steps.userSubscriptionInit = []() -> QCoro::Task<void> { co_await UserSubscriptionService::instance().init(); };
        steps.initDesktopWindow = [&runtime]() -> QCoro::Task<void> {
            DesktopWindow::init(runtime.window(), g_settingsReady ? &PreferencesStore::instance() : nullptr);
            // Followed only from here: the window's first geometry must not overwrite the stored one.
            if (g_settingsReady)
                runtime.followWindowFrame();
            co_return;
        };
        steps.scheduleHttpOverrides = HttpSetup::scheduleHttpOverrides;
        startDetached(StartupSequence::startupAfterFirstFrame(steps));
    };

    const int code = app.exec();
    // However the loop ended (tray quit, the desktop session, a signal), the tunnel ends and the workers
    // finish before anything is deleted.
    runtime.shutdown();
    quitSignals.quitFinished();
    lock.release();
    return code;
}
