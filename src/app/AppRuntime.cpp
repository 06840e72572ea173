#include "app/AppRuntime.h"

#include <memory>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "app/AppGate.h"
#include "backend/provider/AirportService.h"
#include "foundation/Enums.h"
#include "foundation/SettingsService.h"
#include "shell/app/GateModel.h"
#include "shell/app/RootLocale.h"
#include "shell/kit/BrandingPalette.h"
#include "shell/kit/Theme.h"
#include "shell/l10n/AppLanguage.h"

Q_IMPORT_QML_PLUGIN(Vabrix_KitPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Vabrix_AccountPlugin)

AppRuntime::AppRuntime() : m_engine(std::make_unique<QQmlApplicationEngine>())
{
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    m_gate = new GateModel(this);
    m_appGate = new AppGate(m_gate, this);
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
    m_engine->setInitialProperties({{QStringLiteral("gate"), QVariant::fromValue(m_gate)}});
    m_engine->load(QUrl(QStringLiteral("qrc:/Vabrix/Shell/RootApp.qml")));
    if (m_engine->rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constFirst());
    if (m_window)
        m_appGate->watchFrames(m_window);
    return m_window != nullptr;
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
    m_appGate->setLanguageCode(code);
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
