// Renders every screen and dialog of the interface offscreen, in light and dark and in English, Chinese and
// Arabic, into the folder given as the first argument. The sign-in screen runs against fake account
// services; the QR panel against the local panel peer, when python3 can start it.
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include "shell/kit/AccessibilityAudit.h"
#include "shell/kit/AccessibleItems.h"
#include "app/AppRuntime.h"
#include "app/screens/Scenes.h"
#include "backend/http/NetworkGuard.h"
#include "foundation/Errors.h"
#include "screens/account/AuthScreenServices.h"
#include "shell/app/GateModel.h"
#include "shell/kit/Theme.h"
#include "shell/kit/ToastCenter.h"
#include "shell/l10n/AppLanguage.h"

namespace {

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // replaced views go now
    }
}

QObject* find(QObject* root, const QString& name)
{
    if (!root)
        return nullptr;
    auto* self = qobject_cast<QQuickItem*>(root);
    if (root->objectName() == name && (!self || self->isVisible()))
        return root;
    for (QObject* c : root->children())
        if (QObject* hit = find(c, name))
            return hit;
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* c : item->childItems())
            if (QObject* hit = find(c, name))
                return hit;
    return nullptr;
}

// How the made-up sign-in fails: the panel's refusal of the password unless a scene sets another failure.
std::exception_ptr& loginFailure()
{
    static std::exception_ptr failure;
    return failure;
}

AuthScreenServices fakeServices(const QString& qrBase)
{
    AuthScreenServices s = AuthScreenServices::defaults();
    s.login = [](QString, QString) -> QCoro::Task<void> {
        if (loginFailure())
            std::rethrow_exception(loginFailure());
        throw EncryptedHttpException(QString::fromUtf8("邮箱或密码错误"), 4001);
        co_return;
    };
    s.loadRemembered = []() -> QCoro::Task<AuthScreenServices::Remembered> { co_return {}; };
    s.brandTitle = [] { return QStringLiteral("Vabrix"); };
    s.qrClient = [qrBase] {
        static DesktopQrLoginClient* client = nullptr;
        if (!client) {
            DesktopQrLoginClient::Providers p;
            p.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("screens-device"); };
            p.baseUrl = [qrBase] { return qrBase; };
            client = new DesktopQrLoginClient(nullptr, p);
        }
        return client;
    };
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // Every scene runs on made-up services and the local panel: a request that would leave this machine
    // is a scene's fault, refused and logged.
    NetworkGuard::setLoopbackOnly(true);
    QGuiApplication::setFont(QFont(QStringLiteral("Noto Sans")));
    AccessibleItems::install();
    // vabrix_screens [out] [group] [--languages=en,zh] [--themes=light] [--audit-only]
    // A group name renders that group only ("account" is the sign-in pass). What a reader can reach does
    // not depend on the brightness, so the reader's check alone can run one brightness without pictures;
    // it then fails when a scene has a place a reader cannot reach.
    QStringList positional;
    QStringList languages{QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar")};
    QStringList themes{QStringLiteral("light"), QStringLiteral("dark")};
    bool pictures = true;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("--languages=")))
            languages = arg.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (arg.startsWith(QLatin1String("--themes=")))
            themes = arg.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (arg == QLatin1String("--audit-only"))
            pictures = false;
        else
            positional << arg;
    }
    const QString out = positional.size() > 0 ? positional.at(0) : QDir::currentPath() + "/screens";
    const QString only = positional.size() > 1 ? positional.at(1) : QString();
    QDir().mkpath(out);

    QTemporaryDir home;
    qputenv("VABRIX_HOME", home.path().toUtf8());
    QTemporaryDir panelState;
    QProcess panel;
    QString qrBase = QStringLiteral("http://127.0.0.1:9");
    const QString peer = QStringLiteral(VABRIX_SOURCE_DIR "/tests/peers/panel/panel.py");
    panel.start(QStringLiteral("python3"), {peer, "--state-dir", panelState.path(), "--plain"});
    for (int i = 0; i < 100 && !QFile::exists(panelState.path() + "/port"); ++i)
        spin(100);
    QFile portFile(panelState.path() + "/port");
    QString panelBase;
    if (portFile.open(QIODevice::ReadOnly)) {
        panelBase = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(portFile.readAll()).trimmed();
        qrBase = panelBase;
    }
    AuthScreenServices::setCurrent(fakeServices(qrBase));
    installSceneFakes();

    AppRuntime runtime;
    if (!runtime.load())
        return 1;
    QQuickWindow* window = runtime.window();
    GateModel* gate = runtime.gate();
    window->resize(1000, 720);
    window->show();
    gate->release();
    int count = 0;
    // Every picture is also read as a screen reader would: what it cannot reach is listed beside them.
    QStringList unreachable;
    auto shot = [&](const QString& name) {
        spin(250);
        // The grab also lays out and polishes what the check then reads.
        const QImage picture = window->grabWindow();
        if (!pictures ? !picture.isNull() : picture.save(out + "/" + name + ".png"))
            ++count;
        for (const AccessibilityAudit::Finding& finding : AccessibilityAudit::check(window))
            unreachable << name + ": " + AccessibilityAudit::describe(finding);
        // And walked by Tab: a control the keyboard cannot reach or a reader cannot press is as unreachable.
        for (const AccessibilityAudit::Finding& finding : AccessibilityAudit::walkTabs(window))
            unreachable << name + ": " + AccessibilityAudit::describe(finding);
    };

    for (const QString& lang : languages) {
        runtime.applyLanguage(lang);
        for (const QString& theme : themes) {
            const bool light = theme == QLatin1String("light");
            Theme::instance().setMode(light ? "light" : "dark", false);  // the settled colours, never a step
            const QString tag = lang + "-" + (light ? "light" : "dark");
            SceneContext context{runtime, window, lang, light, tag, panelBase, [&](const QString& name) { shot(tag + "-" + name); },
                                 spin, [](QObject* root, const QString& name) { return find(root, name); }};
            for (const auto& [name, group] : sceneGroups()) {
                if (only.isEmpty() || only == name) {
                    group(context);
                    installSceneFakes();
                    window->resize(1000, 720);
                    spin(100);
                }
            }
            if (!only.isEmpty() && only != QLatin1String("account"))
                continue;

            gate->setState(true, false);
            spin(1700);  // the title has faded in
            shot(tag + "-splash");

            gate->setState(false, false);
            spin(300);
            QObject* screen = find(window, "authScreen");
            QObject* ctl = screen ? screen->property("controller").value<QObject*>() : nullptr;
            if (!ctl)
                continue;
            shot(tag + "-sign-in");
            ctl->setProperty("email", "demo@vabrix.test");
            ctl->setProperty("password", "wrong");
            QMetaObject::invokeMethod(ctl, "submit");
            for (int i = 0; i < 30 && ctl->property("statusText").toString().isEmpty(); ++i)
                spin(100);
            fprintf(stderr, "controller %s email=%s status=%s\n", ctl->metaObject()->className(),
                    qPrintable(ctl->property("email").toString()), qPrintable(ctl->property("statusText").toString()));
            shot(tag + "-sign-in-error");
            // The explainer's words for the failures under the sign-in: the network cut off, a key exchange
            // answered with junk, a clock a day off (the backend refuses the request's time).
            const std::pair<std::exception_ptr, const char*> failures[] = {
                {std::make_exception_ptr(GeneralError(QStringLiteral("TimeoutException after 5s"))), "partition"},
                {std::make_exception_ptr(EncryptedHttpException(QString::fromUtf8("密钥无效: unknown key id"), 1001)), "key-exchange"},
                {std::make_exception_ptr(EncryptedHttpException(
                     QString::fromUtf8("签名验证失败: request timestamp outside the window"), 1003)), "clock-off"},
            };
            for (const auto& [failure, name] : failures) {
                loginFailure() = failure;
                const QString before = ctl->property("statusText").toString();
                QMetaObject::invokeMethod(ctl, "submit");
                for (int i = 0; i < 50 && (ctl->property("busy").toBool() || ctl->property("statusText").toString() == before); ++i)
                    spin(100);
                shot(tag + "-sign-in-" + QLatin1String(name));
            }
            loginFailure() = nullptr;
            QMetaObject::invokeMethod(ctl, "switchMode", Q_ARG(int, 1));
            shot(tag + "-register");
            QMetaObject::invokeMethod(ctl, "switchMode", Q_ARG(int, 2));
            shot(tag + "-reset");
            QMetaObject::invokeMethod(ctl, "switchMode", Q_ARG(int, 0));
            QMetaObject::invokeMethod(ctl, "openQrPanel");
            for (int i = 0; i < 40 && !ctl->property("hasQrSession").toBool() && ctl->property("qrStatusText").toString().isEmpty(); ++i)
                spin(100);
            shot(tag + "-qr-login");
            QMetaObject::invokeMethod(ctl, "closeQrPanel");

            gate->setTransportNotice(GateModel::transportNoticeText(lang));
            shot(tag + "-sign-in-transport-notice");
            gate->setTransportNotice(QString());

            ToastCenter::instance().clearHistory();
            ToastCenter::instance().showErrorToast(qtTrId("networkErrorText"));
            shot(tag + "-toast-error");
            ToastCenter::instance().showSuccessToast(qtTrId("copiedToClipboard"));
            shot(tag + "-toast-success");
            spin(2300);

            for (const auto& [file, props] : QList<QPair<QString, QVariantMap>>{
                     {"GlassConfirmDialog", {{"title", qtTrId("logout")}, {"message", qtTrId("loggedInOnAnotherDevice")}, {"icon", "logout"}}},
                     {"GlassConfirmDialog", {{"title", qtTrId("logout")}, {"message", qtTrId("loggedInOnAnotherDevice")}, {"icon", "logout"}, {"destructive", true}}},
                     {"GlassLoadingDialog", {{"message", qtTrId("processing")}}}}) {
                QQmlComponent component(runtime.engine(), QUrl("qrc:/Vabrix/Kit/" + file + ".qml"));
                if (component.isError() || !component.isReady()) {
                    fprintf(stderr, "%s\n", qPrintable(component.errorString()));
                    continue;
                }
                QVariantMap initial = props;
                initial.insert("parent", QVariant::fromValue(window->contentItem()));
                QObject* dialog = component.createWithInitialProperties(initial);
                if (!dialog)
                    continue;
                QMetaObject::invokeMethod(dialog, "open");
                spin(300);
                const bool destructive = props.value("destructive").toBool();
                shot(tag + "-dialog-" + (file == "GlassLoadingDialog" ? "loading" : destructive ? "confirm-destructive" : "confirm"));
                QMetaObject::invokeMethod(dialog, "close");
                spin(100);
                delete dialog;
            }

            gate->setState(false, true);
            // The signed-in view is made between frames; the picture is of it, once it is there.
            QElapsedTimer waited;
            waited.start();
            while (!find(window, QStringLiteral("mainShell")) && waited.elapsed() < 30000)
                spin(50);
            shot(tag + "-signed-in");
        }
    }
    panel.kill();
    panel.waitForFinished(3000);
    fprintf(stdout, "%d %s in %s\n", count, pictures ? "pictures" : "scenes checked", qPrintable(out));
    QFile report(out + "/accessibility.txt");
    if (report.open(QIODevice::WriteOnly | QIODevice::Truncate))
        report.write(unreachable.join(QLatin1Char('\n')).toUtf8() + (unreachable.isEmpty() ? "" : "\n"));
    fprintf(stdout, "%lld places a screen reader cannot reach (accessibility.txt)\n", qlonglong(unreachable.size()));
    if (!pictures) {
        // The check alone is a test: every place a reader cannot reach is a failure, named on the way out.
        for (const QString& line : std::as_const(unreachable))
            fprintf(stderr, "%s\n", qPrintable(line));
        return count > 0 && unreachable.isEmpty() ? 0 : 1;
    }
    return count > 0 ? 0 : 1;
}
