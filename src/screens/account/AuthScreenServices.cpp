/*
 * Binds the sign-in screen's actions to the process-wide services that carry them out. The
 * coroutines in detail forward account calls to PanelApi, split the remembered sign-in between
 * PreferencesStore and SecureStorage, and pass a QR session to QrHandOverSteps. defaults() gathers
 * them into one value, together with small lambdas for configuration, clipboard and QR client.
 * That value sits in a single static slot, which current() exposes and setCurrent() overwrites.
 */
#include "screens/account/AuthScreenServices.h"

#include <QClipboard>
#include <QGuiApplication>

#include "backend/provider/AirportService.h"
#include "backend/query/PanelApi.h"
#include "backend/query/PendingSignOut.h"
#include "foundation/Log.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"
#include "foundation/Worker.h"
#include "screens/account/QrHandOverSteps.h"

namespace detail {

// The first three name entries in PreferencesStore, the last one an entry in SecureStorage. They
// persist between runs, so a renamed key no longer finds what was stored under the old one.
constexpr const char* kRememberMe = "remember_me";
constexpr const char* kRememberEmail = "remember_email";
constexpr const char* kLegacyRememberPassword = "remember_password";
constexpr const char* kRememberedPassword = "auth_remembered_password";

// Takes its texts by value, as the other coroutines here do: the frame keeps its own copies,
// whereas a reference could dangle once the call suspends.
QCoro::Task<void> login(QString email, QString password)
{
    co_await PanelApi::instance().login(email, password);
}

QCoro::Task<void> registerAccount(QString email, QString password, std::optional<QString> emailCode,
                                  std::optional<QString> inviteCode, std::optional<QString> token)
{
    // An absent option and an empty one both reach PanelApi as an empty string, so it cannot tell
    // them apart.
    const QString code = emailCode.value_or(QString());
    const QString invite = inviteCode.value_or(QString());
    const QString captcha = token.value_or(QString());
    co_await PanelApi::instance().registerAccount(email, password, code, invite, captcha);
}

QCoro::Task<void> forgetPassword(QString email, std::optional<QString> code, std::optional<QString> newPassword)
{
    const QString c = code.value_or(QString());
    const QString p = newPassword.value_or(QString());
    co_await PanelApi::instance().forgetPassword(email, c, p);
}

QCoro::Task<void> sendVerifyCode(QString email) { co_await PanelApi::instance().sendEmailVerify(email); }

QCoro::Task<AuthScreenServices::Remembered> loadRemembered()
{
    AuthScreenServices::Remembered r;
    PreferencesStore& prefs = PreferencesStore::instance();
    // Anything but a stored true ends here, so an email that is still stored is not offered.
    if (prefs.getBool(kRememberMe) != true)
        co_return r;
    r.rememberMe = true;
    r.email = prefs.getString(kRememberEmail).value_or(QString());
    // A sign-out removed it even where the removal could not be saved yet.
    if (PendingSignOut::isPending())
        co_return r;
    // A failed read costs only the password: the flag and the email gathered above are still
    // returned.
    try {
        const auto stored = co_await SecureStorage::instance().read(QString::fromLatin1(kRememberedPassword));
        r.password = stored.value_or(QString());
    } catch (const std::exception& e) {
        Log::info("AuthScreen", "remembered password read failed: " + errorText(e));
    }
    co_return r;
}

QCoro::Task<void> saveRemembered(AuthScreenServices::Remembered r)
{
    // The preferences file is written on a worker: each write is synced, and on a busy disk a sync held the
    // interface thread through the sign-in for up to a second.
    PreferencesStore* prefs = &PreferencesStore::instance();
    std::vector<std::pair<QString, std::optional<Json>>> changes;
    changes.emplace_back(QString::fromLatin1(kRememberMe), Json(r.rememberMe));
    // Without rememberMe this stays nullopt, so the change list carries no email.
    std::optional<Json> email;
    if (r.rememberMe)
        email = Json(r.email.trimmed().toStdString());
    changes.emplace_back(QString::fromLatin1(kRememberEmail), std::move(email));
    // The lambda runs on a worker, so it owns the list and reaches the store by pointer. Flag and
    // email go in through one setAll call.
    auto save = [prefs, changes = std::move(changes)] { return prefs->setAll(changes); };
    co_await runInWorker(std::move(save));
    const QString passwordName = QString::fromLatin1(kRememberedPassword);
    if (r.rememberMe)
        co_await SecureStorage::instance().write(passwordName, r.password);
    else
        co_await SecureStorage::instance().remove(passwordName);
    // loadRemembered() does not read this entry, so it is dropped whatever rememberMe says.
    // Testing first spares a worker trip once it is gone.
    if (prefs->contains(QString::fromLatin1(kLegacyRememberPassword))) {
        auto drop = [prefs] { return prefs->remove(QString::fromLatin1(kLegacyRememberPassword)); };
        co_await runInWorker(std::move(drop));
    }
}

QCoro::Task<void> adoptQrSession(QString token, Json userInfo)
{
    // Built on the first call and kept for the process, so it outlives a run that suspends.
    static const QrHandOverSteps steps = QrHandOverSteps::defaults();
    co_await steps.run(token, userInfo);
}

}  // namespace detail
using namespace detail;

namespace {
// A function-local static is built on first use, so it does not depend on the order in which
// globals of other sources are initialised.
AuthScreenServices& slot()
{
    static AuthScreenServices s = AuthScreenServices::defaults();
    return s;
}

}  // namespace

AuthScreenServices AuthScreenServices::defaults()
{
    AuthScreenServices s;
    // Without a configuration the struct's own defaults stand: registration and invites on, email
    // verification and captcha off.
    s.features = [] {
        Features f;
        if (const auto& config = AirportService::instance().current()) {
            f.enableRegister = config->features.enableRegister;
            f.enableInvite = config->features.enableInvite;
            f.emailVerify = config->features.emailVerify;
            f.recaptchaEnable = config->features.recaptchaEnable;
            f.recaptchaSiteKey = config->features.recaptchaSiteKey.trimmed();
        }
        return f;
    };
    // The new configuration is not passed on: a listener calls features() again to learn what
    // changed.
    s.watchFeatures = [](QObject* context, std::function<void()> onChange) {
        QObject::connect(&AirportService::instance(), &AirportService::configChanges, context,
                         [onChange](const AirportConfig&) { onChange(); });
    };
    s.hasCapability = [](const QString& key) { return PanelApi::instance().hasCapability(key); };
    s.brandTitle = [] {
        const auto& config = AirportService::instance().current();
        return config ? config->branding.appName : QStringLiteral("Vabrix");
    };
    s.airportId = [] { return AirportService::instance().runtimeAirportId().value_or(QString()).trimmed(); };
    // The detail:: prefix is needed, since inside this member function a bare login names the
    // struct's field.
    s.login = detail::login;
    s.registerAccount = detail::registerAccount;
    s.forgetPassword = detail::forgetPassword;
    s.sendVerifyCode = detail::sendVerifyCode;
    s.loadRemembered = detail::loadRemembered;
    s.saveRemembered = detail::saveRemembered;
    s.adoptQrSession = detail::adoptQrSession;
    // Without a QGuiApplication the cast gives null and nothing is copied.
    s.copyToClipboard = [](const QString& text) {
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            app->clipboard()->setText(text);
    };
    // One client, built on first use and owned by this function, so callers must not delete the
    // pointer. createQrSession and pollQrStatus stay empty in the defaults, which leaves the work
    // to this client.
    s.qrClient = [] {
        static DesktopQrLoginClient client;
        return &client;
    };
    return s;
}

AuthScreenServices& AuthScreenServices::current() { return slot(); }
// Assigns in place: a reference taken earlier from current() stays valid and shows the new
// services.
void AuthScreenServices::setCurrent(AuthScreenServices services) { slot() = std::move(services); }
