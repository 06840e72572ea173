// Pictures of the profile tab, its connection dialogs, the general settings, device and password screens.

#include <QDateTime>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

#include "app/AppRuntime.h"
#include "DemoShell.h"
#include "Scenes.h"
#include "screens/account/AccountScreensServices.h"
#include "shell/window/RootShellNewState.h"

namespace {

// Made-up account services: a plan half used, three to five devices, credentials and a LAN address.
struct SceneAccount {
    // The flags and settings are read when a service is called, not when services() builds the
    // set, so a change here also reaches services already installed.
    bool withPlan = true;
    bool atLimit = false;
    ConnectionSettingsSnapshot settings;

    // Builds a full set of services that answer from memory. Several lambdas capture this, so the
    // SceneAccount must outlive every copy of the returned set; both users below keep theirs in a
    // static for that reason.
    AccountScreensServices services()
    {
        AccountScreensServices s;
        s.readSettings = [this] { return settings; };
        s.watchSettings = [](QObject*, std::function<void()>) { return QMetaObject::Connection(); };
        // One generic lambda fits setters with different argument types. It completes at once and
        // stores nothing, so readSettings keeps returning what the scene put in settings.
        auto ok = [](auto) -> QCoro::Task<void> { co_return; };
        s.setTunnelMode = ok;
        s.setAllowIntranetDns = ok;
        s.setHardCutoverOnSwitch = ok;
        s.setLocalProxyEnabled = ok;
        s.setLanProxyEnabled = ok;
        s.setLocalProxyPorts = [](int, int) -> QCoro::Task<void> { co_return; };
        s.resetLocalProxyPorts = []() -> QCoro::Task<void> { co_return; };
        s.tunSupported = [] { return false; };
        s.hardCutSupported = [] { return true; };
        s.livePorts = [] { return std::optional<std::pair<int, int>>(std::make_pair(21080, 21081)); };
        s.appVersion = [] { return QStringLiteral("2.6.1"); };
        s.coreVersion = [] { return QStringLiteral("2.9.4"); };
        // An empty cache together with a stale answer leaves fetchSubscription as the only source
        // of plan data, so the withPlan flag decides what is shown.
        s.cachedSubscription = [] { return std::optional<SubscriptionInfo>(); };
        s.subscriptionStale = [] { return true; };
        s.storeSubscription = [](SessionScope::Ticket, const SubscriptionInfo&) {};
        s.fetchSubscription = [this]() -> QCoro::Task<SubscriptionInfo> {
            SubscriptionInfo info;
            // The LL suffix makes the product 64-bit; 100 * gib is far beyond the range of a
            // 32-bit int.
            const qint64 gib = 1024LL * 1024 * 1024;
            info.planId = withPlan ? 1 : 0;
            info.planName = withPlan ? std::optional<QString>(QStringLiteral("Standard")) : std::nullopt;
            // The expiry is counted from now, 30 * 86400 = 2592000 seconds ahead, so the plan has
            // not run out whenever the pictures are made.
            info.expiredAt = withPlan ? QDateTime::currentSecsSinceEpoch() + 30 * 86400 : 0;
            // Usage is 12 + 36 = 48 GiB of 100, a little under half. Without a plan the total is 0
            // while the used amounts stay.
            info.upload = 12 * gib;
            info.download = 36 * gib;
            info.total = withPlan ? 100 * gib : 0;
            co_return info;
        };
        s.fetchUser = []() -> QCoro::Task<UserInfo> {
            UserInfo u;
            u.email = QStringLiteral("demo@vabrix.test");
            u.balance = 4250;
            co_return u;
        };
        s.cachedDevices = [] { return std::optional<std::pair<QList<DeviceEntry>, int>>(); };
        s.storeDevices = [](SessionScope::Ticket, const QList<DeviceEntry>&, int) {};
        s.loadDeviceList = [this]() -> QCoro::Task<DeviceListResult> {
            // Last-active times are offsets from the present, so each device keeps the same age in
            // every run: 20 seconds, 2 hours, 3 days and 20 days.
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            auto entry = [](QString id, QString name, QString type, qint64 last, bool current, bool online,
                            std::optional<QString> version) {
                DeviceEntry d;
                d.deviceId = id;
                d.deviceName = name;
                d.deviceType = type;
                d.lastActive = last;
                d.isCurrent = current;
                d.isOnline = online;
                d.clientVersion = version;
                return d;
            };
            DeviceListResult r;
            r.success = true;
            // The limit and the list change together: at the limit there are 3 devices of 3,
            // otherwise 4 of 5, which leaves one place free.
            r.maxDevices = atLimit ? 3 : 5;
            r.unlimited = false;
            r.devices << entry("this-pc", "Workstation (this PC)", "windows", now - 20, true, true, QStringLiteral("2.6.1"));
            r.devices << entry("macbook", "MacBook Pro", "macos", now - 7200, false, true, QStringLiteral("2.6.0"));
            // This entry has no client version, which covers the missing value, and it is online
            // only in the at-limit case, where all three devices then are.
            r.devices << entry("pixel", "Pixel 8", "android", now - 3 * 86400, false, atLimit, std::nullopt);
            if (!atLimit)
                r.devices << entry("ipad", "iPad", "iOS", now - 20 * 86400, false, false, QStringLiteral("2.5.9"));
            co_return r;
        };
        s.removeDevice = [](QString) -> QCoro::Task<bool> { co_return true; };
        s.changePassword = [](QString, QString) -> QCoro::Task<void> { co_return; };
        const LanProxyCredentials demoCreds{QStringLiteral("korvalen"), QStringLiteral("K7QH2MZXW4RTB6NPLD3VFAJ5YC")};
        s.readLanCredentials = [demoCreds]() -> QCoro::Task<std::optional<LanProxyCredentials>> { co_return demoCreds; };
        s.lanCredentials = [demoCreds]() -> QCoro::Task<LanProxyCredentials> { co_return demoCreds; };
        // Regenerating hands back the same pair as reading, so the credentials in the pictures
        // never change between runs.
        s.regenerateLanCredentials = s.lanCredentials;
        const QList<NetworkInterfaceEntry> interfaces{{QStringLiteral("docker0"), {QStringLiteral("172.17.0.1")}},
                                                      {QStringLiteral("Ethernet"), {QStringLiteral("192.168.1.23")}}};
        s.listInterfaces = [interfaces]() -> QCoro::Task<QList<NetworkInterfaceEntry>> { co_return interfaces; };
        s.helpUrl = [] { return QStringLiteral("https://help.vabrix.test/"); };
        s.termsUrl = [] { return QStringLiteral("https://vabrix.test/terms"); };
        s.privacyUrl = [] { return QString(); };
        s.copyToClipboard = [](const QString&) {};
        s.showSuccess = [](const QString&) {};
        s.showError = [](const QString&) {};
        // Whatever exception comes in, the text is the same translated network message, looked up
        // at the time of the call.
        s.explainError = [](std::exception_ptr) { return qtTrId("accountNetworkError"); };
        s.now = [] { return QDateTime::currentDateTime(); };
        return s;
    }
};

// Finds a dialog by object name, opens it and waits for it to settle. The result is nullptr when
// there is no such dialog, and the wait happens even then, so callers test the pointer before
// taking a picture.
QObject* openDialog(SceneContext& c, QQuickItem* page, const char* dialogName)
{
    QObject* dialog = c.find(page, QString::fromLatin1(dialogName));
    if (!dialog) {
        // Popups sit in the window's overlay, not under the page.
        for (QObject* o : page->findChildren<QObject*>())
            if (o->objectName() == QLatin1String(dialogName))
                dialog = o;
    }
    if (dialog)
        QMetaObject::invokeMethod(dialog, "open");
    c.spin(400);
    return dialog;
}

// Searches all QObject descendants of root, but not root itself, and returns the first match.
// Unlike SceneContext::find() it ignores visibility and does not follow visual child items, which
// suits controllers that are plain objects.
QObject* child(QObject* root, const char* name)
{
    for (QObject* o : root->findChildren<QObject*>())
        if (o->objectName() == QLatin1String(name))
            return o;
    return nullptr;
}

// Takes the whole set of account pictures for one language and brightness. Each case sets the
// account's flags first, installs the services, and only then creates the page, so the page's
// first reads already see that case. Every page is deleted before the next is shown, since all of
// them sit at the same height over the window.
void render(SceneContext& c)
{
    // Static because the installed services point into it. The assignment below resets it, as it
    // would otherwise carry values over from the previous pass.
    static SceneAccount account;
    const AccountScreensServices previous = AccountScreensServices::current();
    account = SceneAccount{};
    AccountScreensServices::setCurrent(account.services());
    // The pages receive a pointer to this shell, so it is declared before them and outlives them
    // all.
    DemoShell demo;
    demo.load();
    const QVariantMap withShell{{"shell", QVariant::fromValue(demo.shell())}};
    const QUrl profileUrl(QStringLiteral("qrc:/Vabrix/Account/ProfilePage.qml"));

    for (const bool compact : {false, true}) {
        // The resize has to come before showPage(), which copies the window's size into the page
        // once. The wide round runs first, at the size the renderer set.
        if (compact)
            c.resize(820, 600);
        const QString suffix = compact ? QStringLiteral("-compact") : QString();
        if (QQuickItem* page = c.showPage(profileUrl, withShell)) {
            c.spin(300);
            c.shot("profile" + suffix);
            if (QObject* flick = child(page, "profileScroll")) {
                // Scrolls to the end by setting the position directly: content 1500 high on a page
                // of 720 gives a contentY of 780.
                flick->setProperty("contentY", flick->property("contentHeight").toDouble() - page->height());
                c.spin(200);
                c.shot("profile-bottom" + suffix);
            }
            if (QObject* dialog = openDialog(c, page, "localProxyPortsDialog")) {
                c.shot("ports-dialog" + suffix);
                if (QObject* ports = child(dialog, "proxyPortsController")) {
                    ports->setProperty("socksText", "80");
                    c.spin(100);
                    c.shot("ports-dialog-invalid" + suffix);
                    // Both fields get the same number, which also replaces the 80 from the
                    // previous picture, so what is left to show is the clash between the two
                    // ports.
                    ports->setProperty("socksText", "30000");
                    ports->setProperty("httpText", "30000");
                    c.spin(100);
                    c.shot("ports-dialog-same" + suffix);
                }
                QMetaObject::invokeMethod(dialog, "close");
                c.spin(200);
            }
            // Sharing is switched on before the dialog opens and off again afterwards, so the
            // compact round's profile picture starts from the same state as the wide one.
            account.settings.lanProxyEnabled = true;
            AccountScreensServices::setCurrent(account.services());
            if (QObject* dialog = openDialog(c, page, "lanSharingDialog")) {
                c.spin(300);
                c.shot("lan-dialog-masked" + suffix);
                if (QObject* lan = child(dialog, "lanSharingController")) {
                    lan->setProperty("showPassword", true);
                    c.spin(100);
                    c.shot("lan-dialog-shown" + suffix);
                }
                QMetaObject::invokeMethod(dialog, "close");
                c.spin(200);
            }
            account.settings.lanProxyEnabled = false;
            AccountScreensServices::setCurrent(account.services());
            delete page;
        }
    }
    // The compact round left the window at 820 by 600; the picture without a plan is taken at
    // normal size.
    c.resize(1000, 720);

    account.withPlan = false;
    AccountScreensServices::setCurrent(account.services());
    if (QQuickItem* page = c.showPage(profileUrl)) {
        c.spin(300);
        c.shot("profile-no-plan");
        delete page;
    }
    account.withPlan = true;
    AccountScreensServices::setCurrent(account.services());

    for (const bool compact : {false, true}) {
        if (compact)
            c.resize(820, 600);
        const QString suffix = compact ? QStringLiteral("-compact") : QString();
        if (QQuickItem* page = c.showPage(QUrl(QStringLiteral("qrc:/Vabrix/Account/GeneralSettingsPage.qml")), withShell)) {
            c.spin(900);  // the entrance animations have ended
            c.shot("general-settings" + suffix);
            delete page;
        }
        for (const bool atLimit : {false, true}) {
            account.atLimit = atLimit;
            AccountScreensServices::setCurrent(account.services());
            if (QQuickItem* page = c.showPage(QUrl(QStringLiteral("qrc:/Vabrix/Account/DeviceManagementPage.qml")), withShell)) {
                c.spin(300);
                c.shot((atLimit ? "devices-at-limit" : "devices") + suffix);
                // The confirmation is taken once, out of four combinations of size and limit. Its
                // name has no suffix, so further rounds would overwrite the same picture.
                if (!atLimit && !compact) {
                    if (QObject* dialog = openDialog(c, page, "removeDeviceDialog")) {
                        // No device row was pressed to open this dialog, so the scene supplies the
                        // name itself.
                        dialog->setProperty("deviceName", "MacBook Pro");
                        c.spin(100);
                        c.shot("devices-remove-confirm");
                        QMetaObject::invokeMethod(dialog, "close");
                        c.spin(200);
                    }
                }
                delete page;
            }
        }
        account.atLimit = false;
        AccountScreensServices::setCurrent(account.services());

        // Created directly rather than through showPage(), which would force the window's size on
        // it and add a backdrop. Here the dialog keeps its own size over the window's content.
        QQmlComponent component(c.runtime.engine(), QUrl(QStringLiteral("qrc:/Vabrix/Account/ChangePasswordDialog.qml")));
        QVariantMap initial{{"parent", QVariant::fromValue(c.window->contentItem())},
                            {"shell", QVariant::fromValue(demo.shell())}};
        if (QObject* dialog = component.createWithInitialProperties(initial)) {
            QMetaObject::invokeMethod(dialog, "open");
            c.spin(400);
            c.shot("change-password" + suffix);
            if (QObject* form = child(dialog, "changePasswordForm")) {
                form->setProperty("currentPassword", "demo-password-1");
                // The new password is 12 characters, a blank on each side of 10 others. The
                // confirmation is identical, so the blanks are the point of the case and not a
                // mismatch.
                form->setProperty("newPassword", " new-secret ");
                form->setProperty("confirmPassword", " new-secret ");
                QMetaObject::invokeMethod(form, "submit");
                c.spin(200);
                c.shot("change-password-blank-edges" + suffix);
            }
            QMetaObject::invokeMethod(dialog, "close");
            c.spin(200);
            delete dialog;
        } else {
            fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        }
    }
    c.resize(1000, 720);
    // Puts back the services found on entry. The account is static, so a copy of its services
    // still held elsewhere keeps pointing at a live object.
    AccountScreensServices::setCurrent(previous);
}

// The initialiser's side effect does the registering; the bool only gives the call a place to run
// at start-up.
const bool registered = registerSceneGroup(QStringLiteral("settings"), render);
const bool fakesRegistered = registerSceneFakes([] {
    // Separate from the account in render(), so flags changed by a scene never reach the fakes
    // used between groups. Being static, it also stays alive after the installer returns.
    static SceneAccount idle;
    AccountScreensServices::setCurrent(idle.services());
});

}  // namespace
