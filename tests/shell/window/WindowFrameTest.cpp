/*
 * Tests how a WindowFrame stores a window's bounds and decides what a close does. Geometry changes
 * leave a save waiting, which either runs after a pause or is brought forward by flush(). A close
 * request asks the hide rule, except during the application's quit, which must get through.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <QWindow>

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/PreferencesStore.h"
#include "shell/window/WindowFrame.h"

TEST(WindowFrame, ABurstOfMovesStoresTheLastBoundsOnce)
{
    const double previous = Timing::scale();
    Timing::setScale(0.1);
    QWindow window;
    QList<QRect> saved;
    WindowFrame frame(&window, [&](const QRect& r) { saved << r; });
    // The x position runs from 100 to 140 in steps of 10; only the last one may be stored.
    for (int i = 0; i < 5; ++i)
        window.setGeometry(100 + i * 10, 80, 900, 640);
    EXPECT_TRUE(frame.isSavePending());
    EXPECT_TRUE(saved.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !saved.isEmpty(); }));
    // Keeps the event loop running after the first save, so that a second one would be caught by
    // the size check.
    spinFor(std::chrono::milliseconds(60));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0], QRect(140, 80, 900, 640));
    Timing::setScale(previous);
}

TEST(WindowFrame, TheBoundsGoIntoTheFourStoredKeys)
{
    TempAppRoot root;
    PreferencesStore prefs(root.file("preferences.json"));
    // A negative x is legal, as for a window reaching past the left edge of the main screen, and
    // must be stored with its sign.
    EXPECT_TRUE(runTask(WindowFrame::saveWindowBounds(prefs, QRect(-20, 40, 1024, 700))));
    EXPECT_EQ(prefs.getDouble("settings_window_x"), -20.0);
    EXPECT_EQ(prefs.getDouble("settings_window_y"), 40.0);
    EXPECT_EQ(prefs.getDouble("settings_window_w"), 1024.0);
    EXPECT_EQ(prefs.getDouble("settings_window_h"), 700.0);
}

TEST(WindowFrame, AQuitStoresTheSaveStillWaiting)
{
    QWindow window;
    QList<QRect> saved;
    WindowFrame frame(&window, [&](const QRect& r) { saved << r; });
    frame.flush();  // nothing waits: nothing is stored
    EXPECT_TRUE(saved.isEmpty());
    window.setGeometry(60, 70, 900, 640);
    ASSERT_TRUE(frame.isSavePending());
    frame.flush();
    EXPECT_FALSE(frame.isSavePending());
    EXPECT_EQ(saved, (QList<QRect>{QRect(60, 70, 900, 640)}));
}

TEST(WindowFrame, ACloseRequestHidesTheWindowOnlyWhileTheRuleSaysSo)
{
    for (const bool hides : {true, false}) {
        QWindow window;
        WindowFrame frame(&window, [](const QRect&) {});
        int asked = 0;
        frame.setHideOnClose([&] {
            ++asked;
            return hides;
        });
        window.show();
        const bool closed = window.close();
        EXPECT_EQ(asked, 1);
        // QWindow::close() returns false when the close was refused, so hiding shows up as a
        // refused close. The window is invisible either way, which is why visibility alone cannot
        // tell the two apart.
        EXPECT_EQ(closed, !hides) << "hides " << hides;
        EXPECT_FALSE(window.isVisible());
    }
}

TEST(WindowFrame, TheApplicationsQuitClosesAWindowThatHidesOnCloseAndEndsTheLoop)
{
    // With the tray's rule in force a close only hides the window; the application's quit, whoever calls
    // it, closes it for good and is not refused.
    QWindow window;
    WindowFrame frame(&window, [](const QRect&) {});
    frame.setHideOnClose([] { return true; });
    window.show();
    bool closedByQuit = false;
    // Runs as soon as the loop below has started, since quit() has no effect without a running
    // loop.
    QTimer::singleShot(0, [&] {
        QCoreApplication::quit();
        closedByQuit = window.handle() == nullptr;  // a hidden window keeps its platform window
        QCoreApplication::exit(0);                  // ends the loop even when the quit was refused
    });
    QCoreApplication::exec();
    EXPECT_TRUE(closedByQuit);
    EXPECT_FALSE(window.isVisible());

    // Once the quit is over, a close is the rule's again.
    QCoreApplication::processEvents();
    window.show();
    EXPECT_FALSE(window.close());
    // The platform window still exists, so this close only hid the window.
    EXPECT_NE(window.handle(), nullptr);
    EXPECT_FALSE(window.isVisible());
}
