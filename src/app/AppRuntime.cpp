#include "app/AppRuntime.h"

#include <memory>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "backend/account/AuthGate.h"
#include "foundation/DetachedTask.h"
#include "foundation/HttpReady.h"
#include "subscription/SubscriptionService.h"
#include "backend/provider/AirportService.h"
#include "foundation/Enums.h"
#include "foundation/SettingsService.h"
#include "shell/app/GateModel.h"
#include "shell/app/RootLocale.h"
#include "shell/kit/BrandingPalette.h"
#include "shell/kit/Theme.h"
#include "shell/kit/ToastCenter.h"
#include "shell/l10n/AppLanguage.h"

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
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    m_gate = new GateModel(this);
    m_links = new ForwardedLinks(initialLink, this);
    AuthGate::Services services;
    services.releaseFirstFrame = [this] { m_gate->release(); };
    services.clearSubscriptionCache = []() -> QCoro::Task<void> { co_await SubscriptionService::instance().clearCache(); };
    // The routing rules keep no cache apart from their per-airport file, which a new sign-in overwrites.
    services.clearRoutingRulesCache = []() -> QCoro::Task<void> { co_return; };
    services.links = m_links;
    m_authGate = new AuthGate(std::move(services), this);
    connect(m_authGate, &AuthGate::stateChanged, this, &AppRuntime::mirrorGate);
    connect(m_gate, &GateModel::loginSucceeded, m_authGate, &AuthGate::notifyLoginSuccess);
    connect(m_gate, &GateModel::logoutRequested, m_authGate, &AuthGate::requestLogout);
    connect(m_gate, &GateModel::quickLoginLink, m_authGate, &AuthGate::submitQuickLoginLink);
    connect(m_authGate, &AuthGate::toastRequested, this, [](const QString& kind, const QString& text) {
        const int type = kind == QLatin1String("success") ? ToastCenter::Success
            : kind == QLatin1String("error")              ? ToastCenter::Error
            : kind == QLatin1String("warning")            ? ToastCenter::Warning
                                                          : ToastCenter::Info;
        ToastCenter::instance().show(text, type);
    });
    connect(&AirportService::instance(), &AirportService::configChanged, this, [](const AirportConfig& config) {
        BrandingPalette::instance().sync(std::make_shared<const AirportBranding>(config.branding));
        Theme::instance().setAppName(config.branding.appName);
    });
    connect(&SettingsService::instance(), &SettingsService::changed, this, &AppRuntime::applySettings);
    AppLanguage::instance().setRetranslateHook([this] {
        QGuiApplication::setLayoutDirection(AppLanguage::instance().layoutDirection());
        m_engine->retranslate();
    });
}

AppRuntime::~AppRuntime() = default;

bool AppRuntime::load()
{
    m_engine->setInitialProperties({{QStringLiteral("gate"), QVariant::fromValue(m_gate)},
                                    {QStringLiteral("authGate"), QVariant::fromValue(m_authGate)}});
    m_engine->load(QUrl(QStringLiteral("qrc:/Vabrix/Shell/RootApp.qml")));
    if (m_engine->rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
    if (m_window)
        connect(m_window, &QQuickWindow::frameSwapped, m_authGate, [this] {
            m_authGate->frameRendered();
            if (!m_authGate->splashReleased() && m_window)
                m_window->update();  // the gate counts frames until it lets the first one show
        }, Qt::QueuedConnection);
    return m_window != nullptr;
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
    const SettingsService& settings = SettingsService::instance();
    const AppThemeMode mode = settings.theme();
    Theme::instance().setMode(mode == AppThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light"));
    applyLanguage(AppLanguage::resolve(settings.language(), AppLanguage::instance().systemLanguages()));
}

void AppRuntime::applyLanguage(const QString& code)
{
    if (code == m_language)
        return;
    m_language = code;
    const std::optional<QLocale> locale = RootLocale::resolve(code);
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
