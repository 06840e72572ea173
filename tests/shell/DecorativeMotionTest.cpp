// Decorative motion (the shell's drifting background, and every other idle motion on the kit's clock) moves
// only while the user can see it: a window that is hidden, minimised or not the active one holds it still,
// and it goes on from where it stood when the window is back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "shell/kit/MotionClock.h"

namespace {

struct DecorativeMotionTest : ::testing::Test {
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> scene;
    MotionClock* clock = nullptr;

    // The shell's background layer, as the signed-in window places it, shown in an active window.
    void SetUp() override
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(R"(
import QtQuick
import Vabrix.Shell
ShellBackground { width: 400; height: 300 }
)", QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/DecorativeMotionScene.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        scene.reset(component.create());
        auto* item = qobject_cast<QQuickItem*>(scene.get());
        ASSERT_NE(item, nullptr);
        clock = item->findChild<MotionClock*>(QStringLiteral("shellBackgroundClock"));
        ASSERT_NE(clock, nullptr);
        window.resize(400, 300);
        item->setParentItem(window.contentItem());
        showActive();
    }

    void TearDown() override
    {
        if (auto* item = qobject_cast<QQuickItem*>(scene.get()))
            item->setParentItem(nullptr);
    }

    void showActive()
    {
        window.showNormal();
        window.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Whether the phase moves within a generous wait (the clock steps ten times a second).
    bool moves()
    {
        const qreal from = clock->phase();
        return QTest::qWaitFor([&] { return clock->phase() != from; }, 5000);
    }
};

}  // namespace

TEST_F(DecorativeMotionTest, TheDriftHoldsWhileTheWindowCannotBeSeenAndGoesOnFromWhereItStood)
{
    QQuickWindow other;  // another window of the desktop, which takes the activation
    other.resize(100, 100);
    const struct {
        const char* what;
        std::function<void()> away;
    } cases[] = {
        {"hidden", [&] { window.hide(); }},
        {"minimised", [&] { window.showMinimized(); }},
        {"not the active window", [&] {
             other.show();
             other.requestActivate();
             QTest::qWaitForWindowActive(&other);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(clock->running());
        ASSERT_TRUE(moves());
        c.away();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !clock->running(); }, 5000));
        const qreal held = clock->phase();
        QTest::qWait(1000);  // ten steps' time, a thirtieth of the drift
        EXPECT_EQ(clock->phase(), held);

        other.hide();
        showActive();
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock->running(); }, 5000));
        EXPECT_EQ(clock->phase(), held) << "it starts again from where it stood";
        EXPECT_TRUE(moves());
        // The time it stood still is not made up for: the first step goes a step's way, not the pause's.
        EXPECT_LT(clock->phase() - held, 0.02);
    }
}

TEST_F(DecorativeMotionTest, TheDriftHoldsWhileThePageInFrontScrolls)
{
    ASSERT_TRUE(moves());
    scene->setProperty("still", true);
    EXPECT_FALSE(clock->running());
    const qreal held = clock->phase();
    QTest::qWait(300);
    EXPECT_EQ(clock->phase(), held);
    scene->setProperty("still", false);
    EXPECT_TRUE(clock->running());
    EXPECT_TRUE(moves());
}
