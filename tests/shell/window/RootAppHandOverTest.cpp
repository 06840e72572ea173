// The root window's move from the sign-in screen to the signed-in view. The signed-in view is the largest one:
// made in one go it held the interface thread for hundreds of milliseconds, so it is made piece by piece
// between frames while the sign-in screen stays on screen (taking no more input), and it is made with the
// session's shell object, which the application sets right after the gate's change.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "common/TestSupport.h"
#include "shell/app/GateModel.h"

namespace {

constexpr const char* kSignIn = R"(
import QtQuick
Item { objectName: "signInProbe"; property var gate: null }
)";
// Keeps the shell it was made with, and what its first child saw of it when that child was completed.
constexpr const char* kSignedIn = R"(
import QtQuick
Item {
    id: view
    objectName: "signedInProbe"
    property var gate: null
    property var shell: null
    property var shellWhenMade: null
    Item { Component.onCompleted: view.shellWhenMade = view.shell }
}
)";

struct RootAppHandOver : ::testing::Test {
    QTemporaryDir dir;
    GateModel gate;
    QObject session;  // stands in for the session's shell object
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;

    void SetUp() override
    {
        write("SignIn.qml", kSignIn);
        write("SignedIn.qml", kSignedIn);
        gate.setViewUrls(QUrl::fromLocalFile(dir.filePath("SignIn.qml")), QUrl::fromLocalFile(dir.filePath("SignedIn.qml")));
        gate.setState(false, false);
        gate.release();
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.setInitialProperties({{QStringLiteral("gate"), QVariant::fromValue(&gate)}});
        engine.load(QUrl(QStringLiteral("qrc:/Vabrix/Shell/RootApp.qml")));
        ASSERT_FALSE(engine.rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        ASSERT_NE(window, nullptr);
        window->show();
        ASSERT_TRUE(waitUntil([&] { return find("signInProbe") != nullptr; }));
    }
    void TearDown() override
    {
        if (window)
            window->close();
    }
    void write(const QString& name, const char* text)
    {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // By the visual tree: a loader's item is its visual child, not always an object child.
    QQuickItem* find(const char* name) const { return find(window->contentItem(), QString::fromLatin1(name)); }
    static QQuickItem* find(QQuickItem* item, const QString& name)
    {
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* hit = find(child, name))
                return hit;
        return nullptr;
    }
    QQuickItem* gateView() const { return find("gateView"); }
};

TEST_F(RootAppHandOver, TheSignInScreenStaysWithoutInputUntilTheSignedInViewIsMadeWithTheSessionsShell)
{
    ASSERT_NE(gateView(), nullptr);
    EXPECT_TRUE(gateView()->isEnabled());

    // As the application does it: the gate's change, then the session's shell object on the window.
    gate.setState(false, true);
    window->setProperty("shell", QVariant::fromValue(&session));
    EXPECT_NE(find("signInProbe"), nullptr) << "the sign-in screen went before the signed-in view was there";
    EXPECT_FALSE(gateView()->isEnabled()) << "the sign-in screen still takes input after the sign-in";
    EXPECT_EQ(find("signedInProbe"), nullptr) << "the signed-in view was made in one go with the gate's change";

    ASSERT_TRUE(waitUntil([&] { return find("signedInProbe") != nullptr; }));
    QQuickItem* view = find("signedInProbe");
    EXPECT_EQ(view->property("shellWhenMade").value<QObject*>(), &session) << "made without the session's shell";
    EXPECT_EQ(view->property("gate").value<QObject*>(), &gate);
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return find("signInProbe") == nullptr;
    })) << "the sign-in screen stayed once the signed-in view was there";

    // Signing out brings back a sign-in screen that takes input, and the signed-in view goes.
    window->setProperty("shell", QVariant());
    gate.setState(false, false);
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return find("signInProbe") != nullptr && find("signedInProbe") == nullptr;
    }));
    EXPECT_TRUE(gateView()->isEnabled());
}

}  // namespace
