#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <QCoreApplication>

#include "WinSysCallStandin.h"
#include "app/QuitSignals.h"
#include "common/TestSupport.h"

namespace {

struct Counts {
    int quits = 0;
    int endNows = 0;
};

QuitSignals::Hooks countingHooks(Counts& counts)
{
    return {[&counts] { ++counts.quits; }, [&counts] { ++counts.endNows; }};
}

void (*disposition(int number))(int)
{
    struct sigaction now {};
    ::sigaction(number, nullptr, &now);
    return now.sa_handler;
}

// Sets a signal's disposition for the case and puts the earlier one back afterwards.
class SignalDisposition {
public:
    SignalDisposition(int number, void (*handler)(int)) : m_number(number)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, &m_previous);
    }
    ~SignalDisposition() { ::sigaction(m_number, &m_previous, nullptr); }

private:
    int m_number;
    struct sigaction m_previous {};
};

}  // namespace

class QuitSignalsTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalsTest, TheSignalAsksTheLoopToQuitOnceHoweverOftenItComes)
{
    // Whatever the test runner had set, the case starts from the default disposition.
    SignalDisposition fresh(GetParam(), SIG_DFL);
    Counts counts;
    {
        QuitSignals watcher(countingHooks(counts));
        ASSERT_TRUE(watcher.installPosixSignals());
        ASSERT_NE(disposition(GetParam()), SIG_DFL);
        // Both arrive before the loop turns: the second, during a quit under way, must not quit again.
        ::raise(GetParam());
        ::raise(GetParam());
        ASSERT_TRUE(waitUntil([&] { return counts.quits > 0; }, std::chrono::seconds(10)));
        EXPECT_TRUE(watcher.quitRequested());
        QCoreApplication::processEvents();
        EXPECT_EQ(counts.quits, 1);
        EXPECT_EQ(counts.endNows, 0);
    }
    // Gone with the watcher: the signal's disposition is what it was.
    EXPECT_EQ(disposition(GetParam()), SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, QuitSignalsTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(QuitSignalsPosixTest, SignalsTheProcessWasStartedToIgnoreStayIgnoredButTermIsAlwaysHandled)
{
    // nohup, or a background job of a script: the hang-up and the terminal's Ctrl-C are not for it.
    SignalDisposition hup(SIGHUP, SIG_IGN);
    SignalDisposition term(SIGTERM, SIG_IGN);
    Counts counts;
    QuitSignals watcher(countingHooks(counts));
    ASSERT_TRUE(watcher.installPosixSignals());
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_NE(disposition(SIGTERM), SIG_IGN);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
}

class QuitSignalsConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { WinSysCallStandin::reset(); }
    void TearDown() override { WinSysCallStandin::reset(); }
};

TEST_F(QuitSignalsConsoleTest, AConsoleCloseQuitsAndHoldsTheProcessUntilTheQuitSequenceHasRun)
{
    Counts counts;
    QuitSignals watcher(countingHooks(counts));
    ASSERT_TRUE(watcher.installConsoleHandler());
    std::atomic<bool> returned{false};
    std::atomic<bool> handled{false};
    // Windows calls the handler on a thread of its own and ends the process once it returns.
    std::thread system([&] {
        handled = WinSysCallStandin::consoleEvent(QuitSignals::consoleClose);
        returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return counts.quits == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(returned.load()) << "the handler returned before the quit sequence had run";
    watcher.quitFinished();
    system.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(handled.load());
    EXPECT_EQ(counts.quits, 1);
}

TEST_F(QuitSignalsConsoleTest, CtrlCQuitsWithoutHoldingTheConsoleAndTheHandlerGoesWithTheWatcher)
{
    Counts counts;
    {
        QuitSignals watcher(countingHooks(counts));
        ASSERT_TRUE(watcher.installConsoleHandler());
        EXPECT_TRUE(WinSysCallStandin::consoleEvent(QuitSignals::consoleCtrlC));
        EXPECT_TRUE(waitUntil([&] { return counts.quits == 1; }, std::chrono::seconds(10)));
    }
    EXPECT_FALSE(WinSysCallStandin::consoleEvent(QuitSignals::consoleCtrlC)) << "a handler was left behind";
    QCoreApplication::processEvents();
    EXPECT_EQ(counts.quits, 1);
}

TEST(QuitSignalsSessionTest, TheSessionsEndRunsTheQuitSequenceBeforeTheMessageReturns)
{
    // The fields of Windows' MSG that the filter reads, in its layout.
    struct Message {
        void* window = nullptr;
        unsigned message = 0;
        quintptr wParam = 0;
        qintptr lParam = 0;
    };
    struct Case {
        const char* what;
        QByteArray type;
        unsigned message;
        quintptr wParam;
        int endNows;
    };
    const Case cases[] = {
        {"the session ends", "windows_generic_MSG", QuitSignals::kEndSession, 1, 1},
        {"the end was cancelled", "windows_generic_MSG", QuitSignals::kEndSession, 0, 0},
        {"another message", "windows_generic_MSG", 0x0010 /* WM_CLOSE */, 1, 0},
        {"another platform's event", "xcb_generic_event_t", QuitSignals::kEndSession, 1, 0},
    };
    for (const Case& c : cases) {
        Counts counts;
        QuitSignals watcher(countingHooks(counts));
        Message msg;
        msg.message = c.message;
        msg.wParam = c.wParam;
        qintptr result = 0;
        EXPECT_FALSE(watcher.nativeEventFilter(c.type, &msg, &result)) << c.what << ": the message was swallowed";
        EXPECT_EQ(counts.endNows, c.endNows) << c.what;
        // Every top-level window gets the message: the quit runs once.
        watcher.nativeEventFilter(c.type, &msg, &result);
        EXPECT_EQ(counts.endNows, c.endNows) << c.what;
        EXPECT_EQ(counts.quits, 0) << c.what;
    }
}
