#include <cstdio>
#include <memory>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"

// A test executable whose tests need a GUI application (windows, QML items, widgets) defines this; the
// others run on a plain core application.
extern QCoreApplication* vabrixCreateTestApplication(int& argc, char** argv) __attribute__((weak));

// One Qt application per test process; tests drive coroutines through its event loop.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("VABRIX_QUIET_LOG", "1");
    std::unique_ptr<QCoreApplication> owned(vabrixCreateTestApplication ? vabrixCreateTestApplication(argc, argv)
                                                                        : new QCoreApplication(argc, argv));
    QCoreApplication::setApplicationName("VabrixTests");
    const int result = RUN_ALL_TESTS();
    // Background work a test started (a health sweep, a lookup past its caller's limit) ends on its own
    // limits; letting it end here means no coroutine frame is left suspended when the process exits.
    if (!DetachedTasks::drain(std::chrono::seconds(60)))
        fprintf(stderr, "%d background tasks still running at exit\n", DetachedTasks::running());
    return result;
}
