#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "foundation/AppRuntimeInfo.h"
#include "shell/l10n/AppLanguage.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/RootShellNewState.h"
#include "shell/window/FakeConnectionEngine.h"
#include "shell/window/ShellTestSupport.h"

namespace {

// A side page that takes what a real page takes: a timer, listeners on the shell's state objects.
constexpr const char* kProbePage = R"(
import QtQuick
Item {
    objectName: "probePage"
    property var shell: null
    Timer { interval: 60000; running: true; repeat: true }
    Connections { target: shell; function onChanged() {} }
    Connections { target: shell ? shell.navigation : null; function onChanged() {} }
    Connections { target: shell ? shell.connection : null; function onChanged() {} function onTrafficChanged() {} }
}
)";

constexpr const char* kProbeDialog = R"(
import QtQuick
import QtQuick.Controls.Basic
Popup {
    objectName: "probePasswordDialog"
    property var shell: null
    signal done(bool changed)
}
)";

struct MainShellFixture : ::testing::Test {
    ShellSettingsScope scope;
    FakeConnectionEngine backend;
    ConnectionMixin connection{backend};
    std::unique_ptr<RootShellNewState> shell;
    QTemporaryDir dir;
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* root = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(AppLanguage::instance().switchTo(QStringLiteral("en")));  // qsTrId reads the installed texts
        backend.report = [this](bool up) { connection.onTunnelStateChanged(up); };
        RootShellNewState::Hooks hooks;
        hooks.shownLight = [] { return true; };
        shell = std::make_unique<RootShellNewState>(&connection, nullptr, nullptr, hooks);
        write("ProbePage.qml", kProbePage);
        write("ProbeDialog.qml", kProbeDialog);
        write("TabPage.qml", "import QtQuick\nItem { objectName: \"tabProbe\"; property var shell: null; property bool scrolling: false }\n");
        engine.addImportPath(QStringLiteral("qrc:/"));
        window.resize(1000, 720);

        QVariantMap sidePages;
        for (int page = 1; page <= 7; ++page)
            sidePages.insert(QString::number(page), probeUrl());
        // The page modules are not linked here: four tabs get a stand-in, Profile a page that cannot load.
        const QString tab = QUrl::fromLocalFile(dir.filePath("TabPage.qml")).toString();
        const QVariantList tabs{tab, tab, tab, tab, QUrl::fromLocalFile(dir.filePath("Missing.qml")).toString()};
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Vabrix/Shell/RootShellNew.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        QObject* object = component.createWithInitialProperties(
            {{"shell", QVariant::fromValue(shell.get())},
             {"sidePageUrls", sidePages},
             {"tabUrls", tabs},
             {"changePasswordUrl", QUrl::fromLocalFile(dir.filePath("ProbeDialog.qml"))}});
        root = qobject_cast<QQuickItem*>(object);
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(1000, 720));
        flush();
    }
    void TearDown() override
    {
        delete root;
        flush();
    }

    void write(const QString& name, const char* text)
    {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QString probeUrl() const { return QUrl::fromLocalFile(dir.filePath("ProbePage.qml")).toString(); }
    // Released pages go with the deferred deletions.
    void flush()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    void settle() { ASSERT_TRUE(waitUntil([&] { return !shell->navigation()->isTabTransitioning(); })); }
    // Everything under the shell: its object children and its visual children (delegates of a repeater
    // and the items of a popup are not object children of the item that shows them).
    static void collect(QObject* object, QSet<QObject*>& seen, QList<QObject*>& out)
    {
        if (!object || seen.contains(object))
            return;
        seen.insert(object);
        out.append(object);
        for (QObject* child : object->children())
            collect(child, seen, out);
        if (auto* item = qobject_cast<QQuickItem*>(object))
            for (QQuickItem* child : item->childItems())
                collect(child, seen, out);
        if (QQuickItem* popupItem = object->property("contentItem").value<QQuickItem*>())
            collect(popupItem->parentItem() ? popupItem->parentItem() : popupItem, seen, out);
    }
    QList<QObject*> everything() const
    {
        QSet<QObject*> seen;
        QList<QObject*> out;
        collect(root, seen, out);
        return out;
    }
    QList<QObject*> all(const char* name) const
    {
        QList<QObject*> out;
        for (QObject* o : everything())
            if (o->objectName() == QLatin1String(name))
                out.append(o);
        return out;
    }
    QObject* find(const char* name) const
    {
        const QList<QObject*> found = all(name);
        return found.isEmpty() ? nullptr : found.first();
    }
    QString text(const char* name) const
    {
        QObject* o = find(name);
        return o ? o->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    bool visible(const char* name) const
    {
        auto* item = qobject_cast<QQuickItem*>(find(name));
        return item && item->isVisible();
    }
    void tap(const char* name)
    {
        QObject* o = find(name);
        ASSERT_NE(o, nullptr) << name;
        QMetaObject::invokeMethod(o, "tap");
    }
    int timers() const
    {
        int count = 0;
        for (QObject* o : everything())
            count += QByteArray(o->metaObject()->className()) == "QQmlTimer" ? 1 : 0;
        return count;
    }
};

}  // namespace

TEST_F(MainShellFixture, TheSidebarNavigatesAndTabPagesThatDoNotLoadShowTheirTitle)
{
    EXPECT_EQ(find("navHome")->property("highlighted").toBool(), true);
    tap("navInvite");
    EXPECT_TRUE(shell->navigation()->isTabTransitioning());
    settle();
    EXPECT_EQ(shell->navigation()->tabIndex(), 2);
    EXPECT_TRUE(find("navInvite")->property("highlighted").toBool());
    EXPECT_FALSE(find("navHome")->property("highlighted").toBool());
    // A tab page is made on its first visit (Home at the start, now Invite) and stays alive while the tab stack
    // is shown: going back finds the same pages.
    const QList<QObject*> visited = all("tabProbe");
    EXPECT_EQ(visited.size(), 2);
    tap("navHome");
    settle();
    EXPECT_EQ(all("tabProbe"), visited);
    tap("navSubscription");
    settle();
    EXPECT_EQ(all("tabProbe").size(), 3);
    tap("navProfile");
    settle();
    EXPECT_EQ(shell->navigation()->tabIndex(), 4);
    EXPECT_TRUE(visible("tabStack"));
    EXPECT_FALSE(visible("sidePageView"));
    // The profile page does not load: its title stands in for it.
    QStringList titles;
    for (QObject* o : all("pageTitleFallback"))
        if (o->property("visible").toBool())
            titles << o->property("text").toString();
    EXPECT_EQ(titles, QStringList{"Profile"});
}

TEST_F(MainShellFixture, ASidePageHasAHeaderWithGoBackAndIsMadeAfreshOnEveryOpening)
{
    shell->openTools();
    flush();
    EXPECT_TRUE(visible("sidePageView"));
    EXPECT_FALSE(visible("tabStack"));  // the tab pages are released meanwhile
    EXPECT_EQ(text("sidePageTitle"), "Tools");
    EXPECT_EQ(find("sidePageBack")->property("label").toString(), "Go back");
    EXPECT_GE(find("sidePageBack")->property("width").toDouble(), 48);
    const QList<QObject*> pages = all("probePage");
    ASSERT_EQ(pages.size(), 1);
    QPointer<QObject> first = pages[0];
    EXPECT_EQ(first->property("shell").value<QObject*>(), shell.get());

    tap("sidePageBack");
    flush();
    EXPECT_EQ(shell->navigation()->subPage(), ShellNavigation::SubPage::none);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(visible("tabStack"));
    EXPECT_EQ(all("tabProbe").size(), 1);  // only the tab shown is made anew

    shell->openTools();
    flush();
    ASSERT_EQ(all("probePage").size(), 1);
    EXPECT_NE(all("probePage")[0], first.data());

    // The plan store's plan opens checkout in its place; without a plan checkout shows nothing at all.
    shell->openPlanStore();
    flush();
    EXPECT_EQ(text("sidePageTitle"), "Plan Store");
    shell->openCheckout(QVariant());
    flush();
    EXPECT_FALSE(visible("sidePageView"));
    EXPECT_TRUE(all("probePage").isEmpty());
    shell->openCheckout(QVariantMap{{"id", 1}});
    flush();
    EXPECT_TRUE(visible("sidePageView"));
    EXPECT_EQ(text("sidePageTitle"), "Checkout");
    EXPECT_EQ(all("probePage").size(), 1);
}

TEST_F(MainShellFixture, OpeningAndClosingEverySidePageTenTimesLeavesNothingBehind)
{
    const int listeners = shell->listenerCount();
    const int timerCount = timers();
    const QVariantMap plan{{"id", 2}};
    for (int round = 0; round < 10; ++round) {
        for (int page = 1; page <= 7; ++page) {
            if (page == int(ShellNavigation::SubPage::checkout))
                shell->openCheckout(plan);
            else
                shell->navigation()->openSubPage(page);
            flush();
            ASSERT_EQ(all("probePage").size(), 1) << "page " << page;
            EXPECT_GT(shell->listenerCount(), listeners);
            shell->closeSidePage();
            flush();
        }
    }
    EXPECT_TRUE(all("probePage").isEmpty());
    EXPECT_EQ(shell->listenerCount(), listeners);
    EXPECT_EQ(timers(), timerCount);
}

TEST_F(MainShellFixture, TheConnectionCardAndTheHomeDotFollowTheConnection)
{
    auto dotsShown = [&] {
        int shown = 0;
        for (QObject* dot : all("navStatusDot"))
            shown += dot->property("visible").toBool() ? 1 : 0;
        return shown;
    };
    EXPECT_EQ(text("sidebarConnectionStatus"), "Disconnected");
    EXPECT_EQ(dotsShown(), 0);
    AwaitLatch gate;
    backend.connectGate = &gate;
    ServerNode node;
    node.name = "Local A";
    node.address = "127.0.0.1";
    node.port = 1080;
    connection.setSelectedNode(node);
    connection.toggle();
    ASSERT_TRUE(waitUntil([&] { return connection.isBusy(); }));
    EXPECT_EQ(text("sidebarConnectionStatus"), "Connecting...");  // busy reads as connecting
    gate.set();
    ASSERT_TRUE(waitUntil([&] { return connection.isConnected() && !connection.isBusy(); }));
    EXPECT_EQ(text("sidebarConnectionStatus"), "Connected");
    EXPECT_EQ(dotsShown(), 1);  // on the Home item only
    // A switch: connected again and settling, the card says what the home page's state line says.
    auto switching = connection.connectNode(node);
    ASSERT_TRUE(waitUntil([&] { return connection.isConnected() && connection.isBusy(); }));
    EXPECT_EQ(text("sidebarConnectionStatus"), "Connecting...");
    runTask(std::move(switching));
    EXPECT_EQ(text("sidebarConnectionStatus"), "Connected");
    // The core ends the session on its own: the engine says so, and the card and the dot follow.
    backend.endOnItsOwn();
    EXPECT_TRUE(waitUntil([&] { return text("sidebarConnectionStatus") == "Disconnected"; }))
        << text("sidebarConnectionStatus").toStdString();
    EXPECT_EQ(dotsShown(), 0);
}

// A glow that drifts behind a page repaints the whole window on every frame; while the shown page scrolls,
// the background holds still, and it drifts again once the page has stopped.
TEST_F(MainShellFixture, TheBackgroundHoldsStillWhileTheShownPageScrolls)
{
    QObject* background = find("shellBackground");
    ASSERT_NE(background, nullptr);
    ASSERT_TRUE(waitUntil([&] { return find("tabProbe") != nullptr; }));
    QObject* page = find("tabProbe");
    EXPECT_FALSE(background->property("still").toBool());
    page->setProperty("scrolling", true);
    EXPECT_TRUE(background->property("still").toBool());
    page->setProperty("scrolling", false);
    EXPECT_FALSE(background->property("still").toBool());
    // A page that is not shown does not hold it.
    page->setProperty("scrolling", true);
    tap("navInvite");
    settle();
    EXPECT_EQ(all("tabProbe").size(), 2);
    EXPECT_FALSE(background->property("still").toBool());
    tap("navHome");
    settle();
    EXPECT_TRUE(background->property("still").toBool());
}

TEST_F(MainShellFixture, TheFooterAndTheThemeTileReadTheShell)
{
    const RuntimeInfo before = AppRuntimeInfo::instance().current();
    AppRuntimeInfo::instance().publish(RuntimeInfo{"3.0.1", "12", std::nullopt});
    EXPECT_EQ(text("sidebarVersion"), "Version 3.0.1  Build 12");
    EXPECT_EQ(text("sidebarCoreVersion"), "Core --");
    AppRuntimeInfo::instance().publish(before);
    EXPECT_EQ(find("themeTile")->property("label").toString(), "Theme: Light Mode");
}

TEST_F(MainShellFixture, TheWindowAnswersTheAdministratorQuestionAndShowsUpdates)
{
    auto question = shell->dialogs()->confirmAdminRestart("Administrator required", "TUN mode needs rights",
                                                         "Restart as Admin", "Cancel");
    QObject* admin = find("adminRequiredDialog");
    ASSERT_NE(admin, nullptr);
    EXPECT_TRUE(admin->property("opened").toBool() || admin->property("visible").toBool());
    EXPECT_EQ(admin->property("confirmLabel").toString(), "Restart as Admin");
    tap("confirmDialogConfirm");
    EXPECT_TRUE(runTask(std::move(question)));

    UpdateInfo info;
    info.hasUpdate = true;
    info.latestVersion = "2.0.0";
    info.downloadUrls = {{"Installer", "https://downloads.example/setup.exe"}};
    int skips = 0;
    auto offer = shell->dialogs()->showUpdateDialog(info, [&] { ++skips; });
    flush();
    ASSERT_NE(find("updateDialog"), nullptr);
    EXPECT_EQ(text("updateVersion"), "v2.0.0");
    EXPECT_FALSE(find("updateRequiredBadge")->property("visible").toBool());
    tap("updateLater");
    runTask(std::move(offer));
    EXPECT_EQ(skips, 1);
    flush();
    EXPECT_EQ(find("updateDialog"), nullptr);  // released once closed

    info.forceUpdate = true;
    auto forced = shell->dialogs()->showUpdateDialog(info, [&] { ++skips; });
    flush();
    QObject* dialog = find("updateDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("closePolicy").toInt(), 0);  // neither escape nor a tap outside closes it
    EXPECT_FALSE(find("updateLater")->property("visible").toBool());
    EXPECT_TRUE(find("updateRequiredBadge")->property("visible").toBool());
    QMetaObject::invokeMethod(dialog, "close");
    runTask(std::move(forced));
    EXPECT_EQ(skips, 1);
}

TEST_F(MainShellFixture, TheAdministratorQuestionExistsOnlyWhileItIsAsked)
{
    EXPECT_EQ(find("adminRequiredDialog"), nullptr);  // a window that never asks keeps no dialog

    auto declined = shell->dialogs()->confirmAdminRestart("Administrator required", "TUN mode needs rights",
                                                          "Restart as Admin", "Cancel");
    ASSERT_NE(find("adminRequiredDialog"), nullptr);
    EXPECT_EQ(text("confirmDialogCancel"), "Cancel");
    tap("confirmDialogCancel");
    EXPECT_FALSE(runTask(std::move(declined)));
    flush();
    EXPECT_EQ(find("adminRequiredDialog"), nullptr);  // released once answered

    // A second question gets a dialog of its own, with its own texts, and its answer reaches it.
    auto accepted = shell->dialogs()->confirmAdminRestart("Rights needed", "Again", "Restart now", "Not now");
    ASSERT_NE(find("adminRequiredDialog"), nullptr);
    EXPECT_EQ(find("adminRequiredDialog")->property("confirmLabel").toString(), "Restart now");
    tap("confirmDialogConfirm");
    EXPECT_TRUE(runTask(std::move(accepted)));
    flush();
    EXPECT_EQ(find("adminRequiredDialog"), nullptr);
}

TEST_F(MainShellFixture, ChangePasswordOpensTheDialogAndAChangeIsConfirmed)
{
    QSignalSpy toasts(&ToastCenter::instance(), &ToastCenter::toast);
    shell->openChangePassword();
    QObject* dialog = find("probePasswordDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("shell").value<QObject*>(), shell.get());
    QMetaObject::invokeMethod(dialog, "done", Q_ARG(bool, true));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0][0].toString(), "Password changed successfully");
}

namespace {

// A page server on 127.0.0.1 that writes down the path of every request it is sent (and answers none).
class RequestLog {
public:
    RequestLog()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    while (socket->canReadLine()) {
                        const QList<QByteArray> words = socket->readLine().split(' ');
                        if (words.size() >= 2 && (words[0] == "GET" || words[0] == "POST"))
                            m_paths << QString::fromLatin1(words[1]);
                    }
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QStringList paths() const { return m_paths; }

private:
    QTcpServer m_server;
    QStringList m_paths;
};

// Every text item below the roots, with what it shows.
void collectTexts(QObject* object, QSet<QObject*>& seen, QList<QQuickItem*>& out)
{
    if (!object || seen.contains(object))
        return;
    seen.insert(object);
    if (auto* item = qobject_cast<QQuickItem*>(object); item && object->inherits("QQuickText"))
        out.append(item);
    for (QObject* child : object->children())
        collectTexts(child, seen, out);
    if (auto* item = qobject_cast<QQuickItem*>(object))
        for (QQuickItem* child : item->childItems())
            collectTexts(child, seen, out);
    if (QQuickItem* popupItem = object->property("contentItem").value<QQuickItem*>())
        collectTexts(popupItem->parentItem() ? popupItem->parentItem() : popupItem, seen, out);
}

struct OutsideTextViews : MainShellFixture {};

}  // namespace

// A toast and an update offer whose texts come from outside and hold markup: each text item shows the
// markup as written, and the image it names is never requested. The check has teeth: a text item that
// renders markup, made beside them, does fetch its image from the same server.
TEST_F(OutsideTextViews, ToastAndUpdateOfferShowMarkupAsWrittenAndFetchNothing)
{
    RequestLog server;
    const QString image = QStringLiteral("<img src=\"http://127.0.0.1:%1/outside.png\">").arg(server.port());
    QQmlComponent toastHost(&engine, QUrl(QStringLiteral("qrc:/Vabrix/Kit/ToastHost.qml")));
    ASSERT_TRUE(toastHost.isReady()) << toastHost.errorString().toStdString();
    std::unique_ptr<QQuickItem> toasts(qobject_cast<QQuickItem*>(toastHost.create()));
    ASSERT_NE(toasts, nullptr);
    toasts->setParentItem(window.contentItem());

    const QString toastText = "Saved <b>now</b>" + image;
    ASSERT_TRUE(ToastCenter::instance().showToast(toastText, ToastCenter::Info));
    UpdateInfo info;
    info.hasUpdate = true;
    info.latestVersion = "2.0.0" + image;
    info.releaseNotes = "<h1>Fixes</h1>" + image;
    info.downloadUrls = {{"Installer " + image, "https://downloads.example/setup.exe"}};
    auto offer = shell->dialogs()->showUpdateDialog(info, [] {});
    flush();
    ASSERT_NE(find("updateDialog"), nullptr);

    QSet<QObject*> seen;
    QList<QQuickItem*> texts;
    collectTexts(root, seen, texts);
    collectTexts(toasts.get(), seen, texts);
    const QStringList expected{toastText, "v" + info.latestVersion, info.releaseNotes, info.downloadUrls[0].name};
    QStringList shown;
    for (QQuickItem* text : texts) {
        const QString value = text->property("text").toString();
        if (!value.contains("outside.png"))
            continue;
        shown << value;
        EXPECT_EQ(text->property("textFormat").toInt(), 0) << "Text.PlainText: " << value.toStdString();
    }
    for (const QString& text : expected)
        EXPECT_TRUE(shown.contains(text)) << "shown as written: " << text.toStdString();

    QQmlComponent rendered(&engine);
    rendered.setData(QStringLiteral("import QtQuick\nText { textFormat: Text.StyledText; text: '<img src=\"http://127.0.0.1:%1/control.png\">' }")
                         .arg(server.port())
                         .toUtf8(),
                     QUrl());
    std::unique_ptr<QObject> control(rendered.create());
    ASSERT_NE(control, nullptr) << rendered.errorString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return server.paths().contains("/control.png"); }))
        << "a text that renders markup fetches its image here";
    EXPECT_EQ(server.paths(), QStringList{"/control.png"});

    QObject* dialog = find("updateDialog");
    ASSERT_NE(dialog, nullptr);
    QMetaObject::invokeMethod(dialog, "close");
    runTask(std::move(offer));
}

// A suite of its own, so that its process has loaded nothing before the shell.
struct MainShellModules : MainShellFixture {};

// The signed-in window stands without the controls module: it is loaded with the first dialog that is made
// of controls, and that dialog then opens as before. Fails while the shell itself imports the controls.
TEST_F(MainShellModules, TheControlsModuleIsLoadedOnlyWithTheFirstDialogThatNeedsIt)
{
    const auto controlsLoaded = [] { return qmlTypeId("QtQuick.Templates", 6, 0, "Popup") >= 0; };
    EXPECT_FALSE(controlsLoaded());

    UpdateInfo info;
    info.hasUpdate = true;
    info.latestVersion = "2.0.0";
    info.downloadUrls = {{"Installer", "https://downloads.example/setup.exe"}};
    auto offer = shell->dialogs()->showUpdateDialog(info, [] {});
    flush();
    ASSERT_NE(find("updateDialog"), nullptr);
    EXPECT_TRUE(controlsLoaded());
    EXPECT_EQ(text("updateVersion"), "v2.0.0");
    tap("updateLater");
    runTask(std::move(offer));
}

// The toast host makes its box with the first toast (a start-up that shows none makes none), and the box
// shows that toast and the next one.
TEST_F(MainShellModules, TheToastHostMakesItsBoxWithTheFirstToast)
{
    QQmlComponent toastHost(&engine, QUrl(QStringLiteral("qrc:/Vabrix/Kit/ToastHost.qml")));
    ASSERT_TRUE(toastHost.isReady()) << toastHost.errorString().toStdString();
    std::unique_ptr<QQuickItem> toasts(qobject_cast<QQuickItem*>(toastHost.create()));
    ASSERT_NE(toasts, nullptr);
    toasts->setParentItem(window.contentItem());
    const auto box = [&] { return toasts->findChild<QQuickItem*>(QStringLiteral("toast")); };
    EXPECT_EQ(box(), nullptr);

    for (const QString& text : {QStringLiteral("Nodes refreshed"), QStringLiteral("Latency test completed")}) {
        ASSERT_TRUE(ToastCenter::instance().showToast(text, ToastCenter::Success));
        flush();
        ASSERT_NE(box(), nullptr);
        EXPECT_EQ(box()->property("text").toString(), text);
        EXPECT_TRUE(waitUntil([&] { return box()->isVisible() && box()->opacity() > 0.99; }));
    }
}
