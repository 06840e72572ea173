/*
 * Checks the texts the tray shows for a connection state and the steps of quitting. The quit gets
 * its disconnect, proxy clearing and exit as functions, so the test can make each one fail and
 * record the exit code without ending the process.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/TestSupport.h"
#include "shell/window/TrayActions.h"

TEST(TrayActions, LabelsFollowTheConnectionState)
{
    const auto on = TrayActions::labelsFor(ShellStatus::connected, "Vabrix", "Connected", "Disconnected", "Connect",
                                           "Disconnect");
    EXPECT_EQ(on.tooltip, "Vabrix - Connected");
    EXPECT_EQ(on.connectEntry, "Disconnect");
    // An error state is labelled like a disconnected one, and the entry offers to connect.
    const auto off = TrayActions::labelsFor(ShellStatus::error, "Vabrix", "Connected", "Disconnected", "Connect",
                                            "Disconnect");
    EXPECT_EQ(off.tooltip, "Vabrix - Disconnected");
    EXPECT_EQ(off.connectEntry, "Connect");
}

TEST(TrayActions, QuitClearsTheOwnedProxyOnlyWhenTheDisconnectFails)
{
    struct Case {
        const char* name;
        int disconnectMode;  // 0 ends, 1 answers false, 2 throws
        bool clearThrows;
        int clears;
    };
    const Case cases[] = {{"ended", 0, false, 0}, {"refused", 1, false, 1}, {"threw", 2, false, 1},
                          {"clear fails too", 2, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int clears = 0;
        std::optional<int> exitCode;
        TrayActions::QuitSteps steps;
        steps.disconnect = [mode = c.disconnectMode]() -> QCoro::Task<bool> {
            // The co_return below makes this lambda a coroutine, so the exception travels in the
            // task and surfaces where it is awaited.
            if (mode == 2)
                throw std::runtime_error("core gone");
            co_return mode == 0;
        };
        steps.clearOwnedProxy = [&clears, t = c.clearThrows]() -> QCoro::Task<void> {
            // Counted before the throw, so a clearing that fails still shows as one attempt.
            ++clears;
            if (t)
                throw std::runtime_error("registry locked");
            co_return;
        };
        steps.exit = [&exitCode](int code) { exitCode = code; };
        runTask(TrayActions::quit(std::move(steps)));
        EXPECT_EQ(clears, c.clears);
        // The optional is empty until exit runs, so this proves in each case both that exit was
        // reached and that its code is 0.
        EXPECT_EQ(exitCode, 0);
    }
}
