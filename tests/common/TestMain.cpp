#include <QCoreApplication>

#include <gtest/gtest.h>

#include "foundation/Clock.h"

// One Qt application per test process; tests drive coroutines through its event loop.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("VABRIX_QUIET_LOG", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("VabrixTests");
    return RUN_ALL_TESTS();
}
