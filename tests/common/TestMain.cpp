#include <cstdio>
#include <memory>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "foundation/DetachedTasks.h"

// A test executable whose code needs the GUI side of Qt (text documents, fonts) defines this and answers
// its own application object; the others get a core application, so service tests never start a GUI.
QCoreApplication* vabrixCreateTestApplication(int& argc, char** argv) __attribute__((weak));

// One Qt application per test process; tests drive coroutines through its event loop.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("VABRIX_QUIET_LOG", "1");
    std::unique_ptr<QCoreApplication> app(vabrixCreateTestApplication ? vabrixCreateTestApplication(argc, argv)
                                                                      : new QCoreApplication(argc, argv));
    QCoreApplication::setApplicationName("VabrixTests");
    const int result = RUN_ALL_TESTS();
    // Background work a test started (a health sweep, a lookup past its caller's limit) ends on its own
    // limits; letting it end here means no coroutine frame is left suspended when the process exits.
    if (!DetachedTasks::drain(std::chrono::seconds(60)))
        fprintf(stderr, "%d background tasks still running at exit\n", DetachedTasks::running());
    return result;
}
