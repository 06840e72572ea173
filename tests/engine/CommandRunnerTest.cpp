/*
 * Runs real system programs through CommandRunner and checks the CommandResult: exit code, both
 * output streams, and whether the child started or ran out of time. A program that fails or cannot
 * start is reported in the result's fields. The two limit tests contrast run, which kills a child
 * at its limit, with runLeavingRunning, which only stops waiting for it.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/TestSupport.h"
#include "engine/CommandRunner.h"

TEST(CommandRunner, CapturesOutputAndExitCodeWithoutAShellInBetween)
{
    CommandRunner runner;
    // The argument reaches the program untouched: no shell expands "$HOME" or splits at the blank.
    const CommandResult r = runTaskOrThrow(runner.run("/bin/echo", {"$HOME and `x`"}));
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput, QByteArray("$HOME and `x`\n"));

    // A non-zero exit still counts as ok(), so a caller that cares must look at exitCode itself.
    const CommandResult failing = runTaskOrThrow(runner.run("/bin/sh", {"-c", "echo oops >&2; exit 3"}));
    EXPECT_TRUE(failing.ok());
    EXPECT_EQ(failing.exitCode, 3);
    EXPECT_EQ(failing.standardError, QByteArray("oops\n"));
}

TEST(CommandRunner, KillsAChildThatOutlivesItsLimit)
{
    CommandRunner runner;
    QElapsedTimer clock;
    clock.start();
    const CommandResult r = runTaskOrThrow(runner.run("/bin/sleep", {"30"}, std::chrono::milliseconds(300)));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok());
    // Far above the 300 ms limit, yet well under the child's 30 s sleep, so waiting the child out
    // would fail here.
    EXPECT_LT(clock.elapsed(), 10'000);
}

TEST(CommandRunner, AChildLeftRunningPastItsLimitFinishesItsWorkAndIsForgottenWhenItEnds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.filePath("finished");
    CommandRunner runner;
    // After sh -c, the argument behind the script becomes $0, so the marker path is not pasted
    // into shell text.
    const CommandResult r = runTaskOrThrow(runner.runLeavingRunning(
        "/bin/sh", {"-c", "sleep 2; echo done > \"$0\"", marker}, std::chrono::milliseconds(300)));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(CommandRunner::leftRunning(), 1);
    // Not killed: it ends its work on its own, and its object goes with it.
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(marker); }, std::chrono::seconds(20)));
    EXPECT_TRUE(waitUntil([] { return CommandRunner::leftRunning() == 0; }, std::chrono::seconds(20)));
}

TEST(CommandRunner, AProgramThatDoesNotExistIsAnErrorNotAThrow)
{
    CommandRunner runner;
    const CommandResult r = runTaskOrThrow(runner.run("/nonexistent/program-vabrix", {}));
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.isEmpty());
}
