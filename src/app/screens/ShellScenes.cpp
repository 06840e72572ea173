/*
 * Pictures the main window shell on demo data, in one continuous session rather than a fresh page
 * per picture. The shell goes from disconnected to connected, opens a side page, shows the update
 * and administrator dialogs, and is then resized to compact width. Each step starts from the state
 * the last one left, so popups and side pages are closed before moving on.
 */
#include "Scenes.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "DemoShell.h"
#include "foundation/AppRuntimeInfo.h"
#include "foundation/DetachedTask.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/DialogRequests.h"
#include "shell/window/RootShellNewState.h"

namespace {

// The version offered, 2.4.0, is above the 2.3.1 that render() publishes as the running one. Only
// the forced flag differs between the two dialogs.
UpdateInfo demoUpdate(bool forced)
{
    UpdateInfo info;
    info.hasUpdate = true;
    info.forceUpdate = forced;
    info.latestVersion = QStringLiteral("2.4.0");
    info.releaseNotes = QStringLiteral(
        "• Faster node switching without dropping open connections\n"
        "• TUN mode reconnects after the computer wakes up\n"
        "• Traffic figures follow the real sampling interval\n"
        "• Many smaller fixes and translation updates");
    info.downloadUrls = {{QStringLiteral("Windows installer"), QStringLiteral("https://downloads.example/setup.exe")},
                         {QStringLiteral("Portable (zip)"), QStringLiteral("https://downloads.example/portable.zip")}};
    return info;
}

// Looks among visible objects and does nothing if the popup is absent. The wait lets it close
// before another dialog with the same object name is opened.
void closePopup(SceneContext& c, QObject* root, const char* name)
{
    if (QObject* popup = c.find(root, QString::fromLatin1(name)))
        QMetaObject::invokeMethod(popup, "close");
    c.spin(150);
}

void render(SceneContext& c)
{
    AppRuntimeInfo::instance().publish(RuntimeInfo{QStringLiteral("2.3.1"), QStringLiteral("231"), QStringLiteral("1.8.4")});
    DemoShell demo;
    demo.load();
    QQuickItem* page = c.showPage(QUrl(QStringLiteral("qrc:/Vabrix/Shell/RootShellNew.qml")),
                                  {{QStringLiteral("shell"), QVariant::fromValue(demo.shell())}});
    if (!page)
        return;
    // showPage() sets the page's size only once, so after a window resize the page has to be
    // fitted by hand.
    auto fit = [&] {
        page->setSize(QSizeF(c.window->width(), c.window->height()));
        c.spin(150);
    };
    c.shot(QStringLiteral("shell-disconnected"));

    const QList<ServerNode> nodes = DemoShell::demoNodes();
    if (!nodes.isEmpty()) {
        demo.connection()->setSelectedNode(nodes.first());
        demo.connection()->toggle();
        // Waits at most 40 * 50 = 2000 ms for the connection; the picture is taken either way.
        for (int i = 0; i < 40 && !demo.connection()->isConnected(); ++i)
            c.spin(50);
    }
    c.shot(QStringLiteral("shell-connected"));

    demo.shell()->openTools();
    c.spin(300);
    c.shot(QStringLiteral("shell-side-page"));
    demo.shell()->closeSidePage();
    c.spin(200);

    // Started without awaiting the result, because this same function must go on to take the
    // picture and close the dialog.
    startDetached(demo.shell()->dialogs()->showUpdateDialog(demoUpdate(false), [] {}));
    c.spin(200);
    c.shot(QStringLiteral("update-dialog"));
    closePopup(c, page, "updateDialog");
    startDetached(demo.shell()->dialogs()->showUpdateDialog(demoUpdate(true), {}));
    c.spin(200);
    c.shot(QStringLiteral("update-dialog-forced"));
    closePopup(c, page, "updateDialog");

    // Read during the pass, after the renderer has applied the pass's language.
    const ConnectionLabels admin = ConnectionLabels::current();
    startDetached(demo.shell()->dialogs()->confirmAdminRestart(admin.administratorRequired, admin.tunAdministratorExplanation,
                                                               admin.restartAsAdministrator, admin.cancel));
    c.spin(200);
    c.shot(QStringLiteral("admin-dialog"));
    closePopup(c, page, "adminRequiredDialog");

    c.resize(820, 600);
    fit();
    c.shot(QStringLiteral("shell-compact"));
    demo.shell()->openSettings();
    c.spin(300);
    c.shot(QStringLiteral("shell-compact-side-page"));
    demo.shell()->closeSidePage();

    // Sampling stops and the page goes while demo is still alive, as the page holds a pointer to
    // its shell.
    demo.connection()->stopTrafficSampling();
    delete page;
    c.spin(100);
}

const bool registered = registerSceneGroup(QStringLiteral("shell"), render);

}  // namespace
