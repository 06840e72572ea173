/*
 * Checks the ping tool at three levels. Recorded command output goes straight through PingReport,
 * which picks a reply time, filters host names and builds the arguments. The fixture then drives a
 * ToolsPageState over a fake resolver, connector and command runner, following one press from the
 * host field to the command and, when that yields no time, to four TCP connects on port 443. The
 * last test lets a real child process run into the time limit. Scope objects shorten the timeouts
 * and pin the language, because expected texts are compared word for word.
 */
#include <csignal>
#include <sys/types.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ToolsTestSupport.h"
#include "common/UserTextScan.h"
#include "common/TestSupport.h"
#include "screens/tools/PingReport.h"
#include "screens/tools/ToolsPageState.h"

namespace {

// The first reply has no exact time, just "<1ms", and the summary holds other candidates (0, 13
// and 9 ms). The parser has to take the first reply and report it as 1 ms.
const char* kWindowsEnglish =
    "\r\nPinging 1.1.1.1 with 32 bytes of data:\r\n"
    "Reply from 1.1.1.1: bytes=32 time<1ms TTL=57\r\n"
    "Reply from 1.1.1.1: bytes=32 time=13ms TTL=57\r\n"
    "Reply from 1.1.1.1: bytes=32 time=12ms TTL=57\r\n"
    "Reply from 1.1.1.1: bytes=32 time=12ms TTL=57\r\n\r\n"
    "Ping statistics for 1.1.1.1:\r\n"
    "    Packets: Sent = 4, Received = 4, Lost = 0 (0% loss),\r\n"
    "Approximate round trip times in milli-seconds:\r\n"
    "    Minimum = 0ms, Maximum = 13ms, Average = 9ms\r\n";

const char* kWindowsEnglishSlow =
    "Pinging example.com [93.184.215.14] with 32 bytes of data:\r\n"
    "Reply from 93.184.215.14: bytes=32 time=187ms TTL=52\r\n"
    "Request timed out.\r\n";

// The expected answer is the first reply, 25 ms, and not the 24 ms minimum or the 26 ms maximum.
const char* kWindowsChinese =
    "\r\n正在 Ping 1.1.1.1 具有 32 字节的数据:\r\n"
    "来自 1.1.1.1 的回复: 字节=32 时间=25ms TTL=57\r\n"
    "来自 1.1.1.1 的回复: 字节=32 时间=24ms TTL=57\r\n"
    "请求超时。\r\n"
    "来自 1.1.1.1 的回复: 字节=32 时间=26ms TTL=57\r\n\r\n"
    "1.1.1.1 的 Ping 统计信息:\r\n"
    "    数据包: 已发送 = 4，已接收 = 3，丢失 = 1 (25% 丢失)，\r\n"
    "往返行程的估计时间(以毫秒为单位):\r\n"
    "    最短 = 24ms，最长 = 26ms，平均 = 25ms\r\n";

const char* kWindowsChineseUnderOneMs = "来自 192.168.1.1 的回复: 字节=32 时间<1ms TTL=64\r\n";

// Only the summary carries a time (every reply line is in a form the first pattern does not know).
const char* kWindowsChineseSummaryOnly =
    "    数据包: 已发送 = 4，已接收 = 4，丢失 = 0 (0% 丢失)，\r\n"
    "    最短 = 30ms，最长 = 33ms，平均 = 31ms\r\n";

const char* kLinux =
    "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
    "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.050 ms\n"
    "64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.051 ms\n"
    "64 bytes from 127.0.0.1: icmp_seq=3 ttl=64 time=0.051 ms\n"
    "64 bytes from 127.0.0.1: icmp_seq=4 ttl=64 time=0.063 ms\n\n"
    "--- 127.0.0.1 ping statistics ---\n"
    "4 packets transmitted, 4 received, 0% packet loss, time 3057ms\n"
    "rtt min/avg/max/mdev = 0.050/0.053/0.063/0.005 ms\n";

// Every echo lost: the summary's run time is not a reply time.
const char* kLinuxAllLost =
    "PING 10.255.255.1 (10.255.255.1) 56(84) bytes of data.\n\n"
    "--- 10.255.255.1 ping statistics ---\n"
    "4 packets transmitted, 0 received, 100% packet loss, time 3062ms\n";

// The reply does hold a time, 12 ms, but under a German label the parser does not know. A later
// test uses this text to send the controller into its fallback.
const char* kGerman =
    "Ping wird ausgeführt für 1.1.1.1 mit 32 Bytes Daten:\r\n"
    "Antwort von 1.1.1.1: Bytes=32 Zeit=12ms TTL=57\r\n";

}  // namespace

TEST(PingReportTest, ReplyTimeIsReadFromEveryKnownOutput)
{
    struct Case {
        const char* name;
        const char* output;
        std::optional<QString> expected;
    };
    // The summary-only row shows the order of preference: with no reply line to read, the average
    // (31) is taken and not the minimum (30) or the maximum (33).
    const Case cases[] = {
        {"Windows English, first reply under 1 ms", kWindowsEnglish, QString("1 ms")},
        {"Windows English, slow reply then timeout", kWindowsEnglishSlow, QString("187 ms")},
        {"Windows Chinese", kWindowsChinese, QString("25 ms")},
        {"Windows Chinese, under 1 ms", kWindowsChineseUnderOneMs, QString("1 ms")},
        {"Windows Chinese, summary only", kWindowsChineseSummaryOnly, QString("31 ms")},
        {"Linux", kLinux, QString("0.050 ms")},
        {"Linux, all lost", kLinuxAllLost, std::nullopt},
        {"German", kGerman, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PingReport::parsePingTime(QString::fromUtf8(c.output)), c.expected) << c.name;
}

// The host becomes an argument of the ping command, where a leading hyphen would be read as an
// option.
TEST(PingReportTest, OnlyHostNamesAndAddressesReachTheCommand)
{
    // A trailing dot is legal in a full domain name, and a punycode label has two hyphens in a
    // row, so neither may be rejected.
    for (const char* good : {"1.1.1.1", "example.com", "a-b.example.com.", "localhost", "::1", "2606:4700:4700::1111", "xn--fiqs8s.cn"})
        EXPECT_TRUE(PingReport::isAcceptableHost(good)) << good;
    // The rules broken here: a leading hyphen, a space, an empty label between two dots, a label
    // ending in a hyphen, shell characters, a slash, and no text at all.
    for (const char* bad : {"-f", "--help", "-c 100000 1.1.1.1", "-example.com", "exa mple.com", "a..b", "host;rm", "example-.com",
                            "$(id)", "a/b", ""})
        EXPECT_FALSE(PingReport::isAcceptableHost(bad)) << bad;
}

TEST(PingReportTest, ArgumentsAskForFourEchoesOfTwoSecondsEach)
{
    // The second argument chooses the Windows form. Its -w takes milliseconds, hence 2000, while
    // the Linux -W takes seconds, hence 2; mixing them up would change the wait a thousandfold.
    EXPECT_EQ(PingReport::arguments("h", true), (QStringList{"-n", "4", "-w", "2000", "h"}));
    EXPECT_EQ(PingReport::arguments("h", false), (QStringList{"-c", "4", "-W", "2", "h"}));
}

// Builds an open page state over fakes, so a test scripts the command's answer and the TCP probes
// and then reads the shown result. Members are destroyed in reverse order, so the controller must
// stay last: it goes first, while the runner it points to still exists.
class PingControllerTest : public ::testing::Test {
protected:
    PingControllerTest()
    {
        ToolsPageState::Seams seams;
        seams.resolver = resolver;
        seams.connector = connector;
        seams.runner = &runner;
        controller = std::make_unique<ToolsPageState>(seams);
        controller->open();
    }
    // At 0.01 the 12 s command limit becomes 120 ms of waiting; the messages still quote 12 s.
    ScaledTimeouts time{0.01};
    LanguageScope language{"en"};
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
    ScriptedRunner runner;
    std::unique_ptr<ToolsPageState> controller;
};

TEST_F(PingControllerTest, ParsedReplyGivesTheSuccessMessage)
{
    runner.answer = [](const QString&, const QStringList&) { return finished(0, kLinux); };
    controller->setPingHostInput("  127.0.0.1 ");
    runTask(controller->runPing());
    EXPECT_EQ(controller->result(ToolsPageState::Ping), "Ping 127.0.0.1 succeeded, latency: 0.050 ms");
    ASSERT_EQ(runner.calls.size(), 1);
    EXPECT_EQ(runner.calls[0].first, "ping");
    EXPECT_EQ(runner.calls[0].second, PingReport::platformArguments("127.0.0.1"));
    EXPECT_EQ(runner.lastTimeout, ToolsPageState::kPingCommandLimit);
    EXPECT_FALSE(controller->isBusy(ToolsPageState::Ping));
    EXPECT_TRUE(connector->calls.isEmpty());
}

// Standard output is empty here, so the time can come only from standard error, the third argument
// of finished().
TEST_F(PingControllerTest, ChineseOutputOnStandardErrorStillCounts)
{
    runner.answer = [](const QString&, const QStringList&) { return finished(0, {}, kWindowsChinese); };
    controller->setPingHostInput("1.1.1.1");
    runTask(controller->runPing());
    EXPECT_EQ(controller->result(ToolsPageState::Ping), "Ping 1.1.1.1 succeeded, latency: 25 ms");
}

// The field is trimmed before it is judged, so two spaces count as empty. The empty call lists
// after the loop show that neither the command nor the TCP fallback was started for these inputs.
TEST_F(PingControllerTest, OptionLikeOrEmptyHostIsRefusedBeforeAnythingRuns)
{
    for (const char* host : {"-f", "  ", "--flood 1.1.1.1"}) {
        controller->setPingHostInput(host);
        runTask(controller->runPing());
        EXPECT_EQ(controller->result(ToolsPageState::Ping), "Please enter hostname or IP") << host;
    }
    EXPECT_TRUE(runner.calls.isEmpty());
    EXPECT_TRUE(connector->calls.isEmpty());
}

TEST_F(PingControllerTest, FallbackSaysPingFailedAndReportsTcpTimes)
{
    runner.answer = [](const QString&, const QStringList&) {
        CommandResult r;
        r.started = true;
        r.timedOut = true;
        r.error = "timed out";
        return r;
    };
    resolver->answers["example.com"] = ResolveResult{{"93.184.215.14", "2606:2800::1"}, std::nullopt};
    // Three of four connects succeed, so the loss is 25%. The average is (20 + 30 + 25) / 3 =
    // 25.0; the failed probe's 4000 ms must stay out of it and out of the maximum.
    connector->script = {{true, 20, "ok"}, {false, 4000, "timeout"}, {true, 30, "ok"}, {true, 25, "ok"}};
    controller->setPingHostInput("example.com");
    runTask(controller->runPing());
    EXPECT_EQ(controller->result(ToolsPageState::Ping),
              "Ping gave no reply time (no answer within 12 s). TCP connect times to port 443 instead:\n"
              "PING example.com (93.184.215.14): TCP/443\n"
              "tcp_seq=0: time=20 ms\n"
              "tcp_seq=1: timeout\n"
              "tcp_seq=2: time=30 ms\n"
              "tcp_seq=3: time=25 ms\n"
              "--- example.com ping statistics ---\n"
              "4 packets transmitted, 3 received, 25% packet loss\n"
              "rtt min/avg/max = 20/25.0/30 ms");
    ASSERT_EQ(connector->calls.size(), 4);
    // The connector gets the name as typed; the resolved address serves the heading.
    EXPECT_EQ(connector->calls[0], std::make_pair(QString("example.com"), 443));
}

// The resolver has no answer for this name, so the heading repeats the host where an address would
// stand, and the series of four probes still runs to its end.
TEST_F(PingControllerTest, UnresolvableHostGivesFourTimeoutsAndNoRttLine)
{
    runner.answer = [](const QString&, const QStringList&) { return finished(1, kGerman); };
    controller->setPingHostInput("nowhere.invalid");
    runTask(controller->runPing());
    const QString text = controller->result(ToolsPageState::Ping);
    EXPECT_TRUE(text.startsWith("Ping gave no reply time (the command ended with exit code 1)")) << text.toStdString();
    EXPECT_TRUE(text.contains("PING nowhere.invalid (nowhere.invalid): TCP/443"));
    EXPECT_EQ(text.count("timeout"), 4);
    // With no successful probe there is nothing to take a minimum, average or maximum of, so the
    // report has to end at the loss line.
    EXPECT_TRUE(text.endsWith("4 packets transmitted, 0 received, 100% packet loss")) << text.toStdString();
}

TEST_F(PingControllerTest, CommandThatCannotStartFallsBackWithItsError)
{
    runner.answer = [](const QString&, const QStringList&) {
        // started is left at its default, which marks a program that could not be launched, as
        // opposed to one that ran and failed.
        CommandResult r;
        r.error = "No such file or directory";
        return r;
    };
    controller->setPingHostInput("1.1.1.1");
    runTask(controller->runPing());
    // The system's words go to the debug log; the line says what kind of failure it was.
    EXPECT_TRUE(controller->result(ToolsPageState::Ping).startsWith("Ping gave no reply time (the system tool could not be run)"))
        << controller->result(ToolsPageState::Ping).toStdString();
}

// The fallback's reason is the catalogue's, in the interface language: no English words inside the Chinese
// line, no Chinese inside the Arabic one.
TEST_F(PingControllerTest, TheFallbacksReasonIsSaidInTheInterfaceLanguage)
{
    struct Case { const char* what; CommandResult ran; const char* chinese; };
    CommandResult notStarted;
    CommandResult timedOut;
    timedOut.started = true;
    timedOut.timedOut = true;
    const Case cases[] = {
        {"exit code", finished(2, ""), "命令以退出码 2 结束"},
        {"time limit", timedOut, "12 秒内无响应"},
        {"not started", notStarted, "无法运行系统工具"},
    };
    resolver->answers["example.com"] = ResolveResult{{"93.184.215.14"}, std::nullopt};
    // Chinese is checked for its exact phrase as well as its script; Arabic is checked by script
    // alone.
    for (const char* locale : {"zh", "ar"}) {
        const LanguageScope language(locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + c.what);
            // The lambda stays in the runner beyond this iteration, so it captures a copy and not
            // the loop's reference.
            const CommandResult ran = c.ran;
            runner.answer = [ran](const QString&, const QStringList&) { return ran; };
            connector->script = {{true, 20, "ok"}};
            controller->setPingHostInput("example.com");
            runTask(controller->runPing());
            // The reason ends at the first line break; the TCP report below it is left out of the
            // script check.
            const QString first = controller->result(ToolsPageState::Ping).section('\n', 0, 0);
            EXPECT_EQ(usertext::foreignScript(first, locale), QStringList()) << first.toStdString();
            if (std::string(locale) == "zh")
                EXPECT_TRUE(first.contains(QString::fromUtf8(c.chinese))) << first.toStdString();
        }
    }
}

TEST_F(PingControllerTest, SecondPressWhileBusyRunsNothingAndClosedPageDropsTheResult)
{
    runner.answer = [](const QString&, const QStringList&) { return finished(0, kLinux); };
    resolver->answers["1.1.1.1"] = ResolveResult{{"1.1.1.1"}, std::nullopt};
    connector->script = {{true, 5, "ok"}};
    // Exit code 1 with empty output sends the run into the fallback, whose pause between probes
    // gives the test a moment to act in.
    runner.answer = [](const QString&, const QStringList&) { return finished(1, ""); };
    controller->setPingHostInput("1.1.1.1");
    controller->run(ToolsPageState::Ping);  // suspended in the fallback's pause
    // One recorded connect shows that the task has got as far as the fallback before the second
    // press is made.
    ASSERT_TRUE(waitUntil([&] { return connector->calls.size() == 1; }));
    EXPECT_TRUE(controller->isBusy(ToolsPageState::Ping));
    runTask(controller->runPing());
    EXPECT_EQ(runner.calls.size(), 1);
    controller->close();
    const QString before = controller->result(ToolsPageState::Ping);
    // Keeps the event loop turning, so that a probe or a result still on its way has time to show
    // up.
    spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(controller->result(ToolsPageState::Ping), before);
    EXPECT_EQ(connector->calls.size(), 1);
}

// The real runner against a stand-in "ping" that never ends: after the limit the child is gone.
TEST(PingCommandLimitTest, ChildStillRunningAtTheLimitIsKilled)
{
    ScaledTimeouts time(0.02);  // 12 s becomes 240 ms
    LanguageScope language("en");
    QTemporaryDir dir;
    const QString script = dir.filePath("ping");
    const QString pidFile = dir.filePath("pid");
    {
        // The inner block closes the script before it is run; Linux refuses to execute a file that
        // is still open for writing.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // exec replaces the shell with sleep under the same process id, so the number in the file
        // is that of the process that has to die. Without it, sleep could be a separate child that
        // the file does not name.
        f.write(QString("#!/bin/sh\necho $$ > '%1'\nexec sleep 60\n").arg(pidFile).toUtf8());
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ToolsPageState::Seams seams;
    seams.resolver = std::make_shared<FakeResolver>();
    seams.connector = std::make_shared<FakeConnector>();
    // No runner is set in these seams, so the controller uses its real one, and this path points
    // it at the script.
    seams.endpoints.pingProgram = script;
    ToolsPageState controller(seams);
    controller.open();
    controller.setPingHostInput("127.0.0.1");
    runTask(controller.runPing());
    EXPECT_TRUE(controller.result(ToolsPageState::Ping).startsWith("Ping gave no reply time (no answer within 12 s)"))
        << controller.result(ToolsPageState::Ping).toStdString();
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(QString::fromLatin1(f.readAll()).trimmed().toInt());
    // Text that is not a number gives 0, and kill() with 0 would address the test's own process
    // group and appear to succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and just asks whether the process exists. The wait allows for a
    // killed child that keeps its entry until its parent collects it.
    EXPECT_TRUE(waitUntil([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5))) << "ping child left running";
}
