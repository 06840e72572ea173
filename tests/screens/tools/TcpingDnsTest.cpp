/*
 * Runs the tools page's TCPing, DNS lookup and DNS flush through ToolsPageState with the network,
 * clipboard and command runner replaced by fakes. A test loads answers into a fake, sets the
 * inputs, runs a tool to its end with runTask and reads the finished text back through result().
 * The fakes also record what they were asked, which shows that refused input reached neither the
 * network nor a process. The system connector is tested apart from the page, against real loopback
 * sockets.
 */
#include <QTcpServer>

#include <gtest/gtest.h>

#include "ToolsTestSupport.h"
#include "common/UserTextScan.h"
#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "screens/tools/ToolsPageState.h"
#include "screens/tools/ToolsSystemSeams.h"

namespace {

// Member order matters: the time scale and language are in force before the controller is made,
// and the controller, declared last, is destroyed first, while the runner it was given by plain
// address still exists.
class ToolsFixture : public ::testing::Test {
protected:
    ToolsFixture()
    {
        ToolsPageState::Seams seams;
        seams.resolver = resolver;
        seams.connector = connector;
        seams.clipboard = clipboard;
        seams.runner = &runner;
        // With false here the flush tests would get only the "not supported" text and the runner
        // would not be asked.
        seams.endpoints.flushSupported = true;
        controller = std::make_unique<ToolsPageState>(seams);
        controller->open();
    }
    ScaledTimeouts time{0.01};
    LanguageScope language{"en"};
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    ScriptedRunner runner;
    std::unique_ptr<ToolsPageState> controller;
};

}  // namespace

TEST_F(ToolsFixture, OpenedPageShowsEveryIdlePromptAndCanCopyIt)
{
    EXPECT_EQ(controller->result(ToolsPageState::Ping), "Tap \"Start Ping\" to show results");
    EXPECT_EQ(controller->result(ToolsPageState::SpeedTest), "Tap \"Start Speed Test\" to show results");
    for (int tool = 0; tool < ToolsPageState::ToolCount; ++tool)
        EXPECT_TRUE(controller->canCopy(tool)) << tool;
    EXPECT_TRUE(controller->copyResult(ToolsPageState::Tcping));
    EXPECT_EQ(clipboard->text, "Tap \"Start TCPing\" to show results");
    EXPECT_EQ(controller->dnsDomainInput(), "example.com");
    EXPECT_EQ(controller->tcpingPortInput(), "443");
}

TEST_F(ToolsFixture, TcpingRefusesBadTargetsWithoutConnecting)
{
    // Ports 0 and 65536 lie just outside the accepted range, "https" is not a number, and the last
    // two pairs leave one field blank; all five get the same message.
    for (auto [host, port] : std::vector<std::pair<const char*, const char*>>{
             {"example.com", "0"}, {"example.com", "65536"}, {"example.com", "https"}, {"", "443"}, {"example.com", ""}}) {
        controller->setTcpingHostInput(host);
        controller->setTcpingPortInput(port);
        runTask(controller->runTcping());
        EXPECT_EQ(controller->result(ToolsPageState::Tcping), "Please enter a valid host and port") << host << ":" << port;
    }
    EXPECT_TRUE(connector->calls.isEmpty());
    controller->setTcpingHostInput("example.com");
    // 65535 is the highest port taken, and the spaces around it are dropped before it is read, as
    // the recorded number shows.
    controller->setTcpingPortInput(" 65535 ");
    connector->script = {{true, 10, "ok"}, {true, 10, "ok"}, {true, 10, "ok"}};
    runTask(controller->runTcping());
    EXPECT_EQ(connector->calls.size(), 3);
    EXPECT_EQ(connector->calls[0].second, 65535);
}

TEST_F(ToolsFixture, TcpingSummarisesSuccessesAgainstThree)
{
    // The failed attempt counts in the 3, but its 4000 ms stays out of the times: Min and Max come
    // from 30 and 11, and Avg is (30 + 11) / 2 = 20.5.
    connector->script = {{true, 30, "ok"}, {false, 4000, "Connection refused"}, {true, 11, "ok"}};
    controller->setTcpingHostInput("example.com");
    runTask(controller->runTcping());
    EXPECT_EQ(controller->result(ToolsPageState::Tcping),
              "Target: example.com:443\nSuccess: 2/3\nMin: 11 ms\nAvg: 20.5 ms\nMax: 30 ms");
}

TEST_F(ToolsFixture, TcpingWithEveryAttemptFailedListsTheErrors)
{
    // Each raw error is turned into the page's own wording, and the three are joined with " | " in
    // the order of the attempts. No times are shown when nothing succeeded.
    connector->script = {{false, 1, "Connection refused"}, {false, 4000, "timed out"}, {false, 2, "Host not found"}};
    runTask(controller->runTcping());
    EXPECT_EQ(controller->result(ToolsPageState::Tcping), "TCPing failed: the connection was refused | no answer in time | the name could not be resolved");
}

// The system connector against loopback: an open port answers, a closed one fails with its error.
TEST(SystemTcpConnectorTest, TimesLoopbackConnectsAndReportsRefusals)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    SystemTcpConnector connector;
    const ProbeResult ok = runTask(connector.tcpConnectTime("127.0.0.1", server.serverPort(), std::chrono::seconds(4)));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.message, "ok");
    EXPECT_GE(ok.elapsedMs, 0);
    // Read before close(), since serverPort() gives 0 once the server has stopped listening.
    const quint16 closed = server.serverPort();
    server.close();
    const ProbeResult refused = runTask(connector.tcpConnectTime("127.0.0.1", closed, std::chrono::seconds(4)));
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.message.isEmpty());
    EXPECT_NE(refused.message, "ok");
}

TEST_F(ToolsFixture, DnsLookupListsEachAddressOnceInFirstOrder)
{
    // The first and third answers are equal, so three addresses become two: the repeat is dropped
    // and the order of first appearance stays.
    resolver->answers["example.com"] = ResolveResult{{"93.184.215.14", "2606:2800::1", "93.184.215.14"}, std::nullopt};
    runTask(controller->runDnsLookup());
    const QStringList lines = controller->result(ToolsPageState::DnsLookup).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "Domain: example.com");
    EXPECT_EQ(lines[1], "Result: 93.184.215.14, 2606:2800::1");
    EXPECT_TRUE(lines[2].startsWith("Elapsed: ") && lines[2].endsWith(" ms"));
    // The page scales the limit before handing it to the resolver, so the expected value is scaled
    // too, by the factor the fixture has in force.
    EXPECT_EQ(resolver->lastLimit, Timing::scaled(ToolsPageState::kDnsLookupLimit));
}

TEST_F(ToolsFixture, DnsLookupFailureAndEmptyInput)
{
    controller->setDnsDomainInput("nowhere.invalid");
    runTask(controller->runDnsLookup());
    EXPECT_EQ(controller->result(ToolsPageState::DnsLookup), "DNS lookup failed: the name could not be resolved");
    controller->setDnsDomainInput("   ");
    // Forgets the lookup above; otherwise the last check would find nowhere.invalid in the list
    // and fail even though the blank input was never looked up.
    resolver->asked.clear();
    runTask(controller->runDnsLookup());
    EXPECT_EQ(controller->result(ToolsPageState::DnsLookup), "Please enter a domain");
    EXPECT_TRUE(resolver->asked.isEmpty());
}

TEST_F(ToolsFixture, FlushRunsIpconfigAndProvesTheResolverWithTheDefaultDomain)
{
    runner.answer = [](const QString&, const QStringList&) { return finished(0, ""); };
    resolver->answers["example.com"] = ResolveResult{{"93.184.215.14", "93.184.215.14"}, std::nullopt};
    // With the domain field blank the verification falls back to example.com, the one name the
    // fake can resolve here.
    controller->setDnsDomainInput("");
    runTask(controller->runFlushDns());
    ASSERT_EQ(runner.calls.size(), 1);
    EXPECT_EQ(runner.calls[0], std::make_pair(QString("ipconfig"), QStringList{"/flushdns"}));
    // The runner gets the flush limit unscaled despite the fixture's shortened time scale, unlike
    // the DNS lookup limit.
    EXPECT_EQ(runner.lastTimeout, ToolsPageState::kFlushLimit);
    EXPECT_EQ(controller->result(ToolsPageState::FlushDns),
              "Command: ipconfig /flushdns\nResult: DNS cache flushed\nVerification (example.com): 93.184.215.14");
}

TEST_F(ToolsFixture, FlushFailuresGiveTheHintAndNoTestResolve)
{
    struct Case {
        const char* name;
        CommandResult ran;
        QString expected;
    };
    // Built by hand because finished() describes a run that ended by itself. The page shows
    // "timeout" for it, not the text in error.
    CommandResult timeout;
    timeout.started = true;
    timeout.timedOut = true;
    timeout.error = "timed out";
    const QString cmd = "Command: ipconfig /flushdns\n";
    // The tip is added only where the output speaks of missing rights, in English or in Chinese.
    // An exit code of 1 with no output leaves nothing to quote, so it reads "Unknown error".
    const Case cases[] = {
        {"silent failure", finished(1, ""), cmd + "Result: DNS cache flush failed: Unknown error"},
        {"English rights", finished(1, "The requested operation requires elevation."),
         cmd + "Result: DNS cache flush failed: The requested operation requires elevation.\n"
               "Tip: if this fails due to permissions, run the app/command with administrator privileges."},
        {"Chinese rights", finished(1, QString::fromUtf8("请求的操作需要提升。").toUtf8()),
         cmd + QString::fromUtf8("Result: DNS cache flush failed: 请求的操作需要提升。\n")
             + "Tip: if this fails due to permissions, run the app/command with administrator privileges."},
        {"timeout", timeout, cmd + "Result: DNS cache flush failed: timeout"},
    };
    for (const Case& c : cases) {
        runner.answer = [&](const QString&, const QStringList&) { return c.ran; };
        // Cleared for each case, so that a lookup made after one failed flush is reported under
        // that case's name alone.
        resolver->asked.clear();
        runTask(controller->runFlushDns());
        EXPECT_EQ(controller->result(ToolsPageState::FlushDns), c.expected) << c.name;
        EXPECT_TRUE(resolver->asked.isEmpty()) << c.name;
    }
}

TEST(ToolsFlushTest, PlatformWithoutFlushSaysSoAndRunsNothing)
{
    LanguageScope language("en");
    ScriptedRunner runner;
    ToolsPageState::Seams seams;
    seams.runner = &runner;
    // The runner is in place and would record a call, so the empty list below shows that the flag
    // stops the flush before a command starts.
    seams.endpoints.flushSupported = false;
    ToolsPageState controller(seams);
    controller.open();
    runTask(controller.runFlushDns());
    EXPECT_EQ(controller.result(ToolsPageState::FlushDns), "DNS cache flush is not supported on this platform");
    EXPECT_TRUE(runner.calls.isEmpty());
}

TEST(ToolsPermissionTest, PhrasesMatchInAnyCaseAndInChinese)
{
    EXPECT_TRUE(ToolsPageState::isPermissionDeniedOutput("OPERATION NOT PERMITTED"));
    EXPECT_TRUE(ToolsPageState::isPermissionDeniedOutput("Access is denied."));
    EXPECT_TRUE(ToolsPageState::isPermissionDeniedOutput(QString::fromUtf8("拒绝访问。")));
    EXPECT_FALSE(ToolsPageState::isPermissionDeniedOutput("Successfully flushed the DNS Resolver Cache."));
}

// The system's and the libraries' words for a failure stay in the debug log: what a tool shows names the
// kind of failure in the interface's words.
TEST_F(ToolsFixture, AFailedToolShowsNoInternalWords)
{
    for (const QString& hostile : usertext::hostileFailures()) {
        SCOPED_TRACE(hostile.toStdString());
        // Replaced on each pass, so no results carry over. It holds more than TCPing's three
        // attempts use; a script that ran out would bring the fake's own refusal, which lacks the
        // hostile text.
        connector->script = {{false, 1, hostile}, {false, 1, hostile}, {false, 1, hostile}, {false, 1, hostile},
                             {false, 1, hostile}, {false, 1, hostile}, {false, 1, hostile}};
        resolver->answers[QStringLiteral("example.com")] = ResolveResult{{}, hostile};
        resolver->answers[QStringLiteral("leak.test")] = ResolveResult{{}, hostile};
        runner.answer = [&](const QString&, const QStringList&) {
            CommandResult r;
            // A command that did not start at all, which finished() cannot describe because it
            // sets started to true.
            r.started = false;
            r.error = hostile;
            return r;
        };
        controller->setTcpingHostInput("example.com");
        runTask(controller->runTcping());
        controller->setDnsDomainInput("example.com");
        runTask(controller->runDnsLookup());
        controller->setPingHostInput("leak.test");
        runTask(controller->runPing());
        runTask(controller->runFlushDns());
        for (const ToolsPageState::Tool tool :
             {ToolsPageState::Tcping, ToolsPageState::DnsLookup, ToolsPageState::Ping, ToolsPageState::FlushDns}) {
            QStringList lines = controller->result(tool).split('\n');
            // The flush result names the command it ran, by design; its outcome is what is checked.
            if (tool == ToolsPageState::FlushDns && !lines.isEmpty())
                lines.removeFirst();
            const QString shown = lines.join('\n');
            EXPECT_TRUE(usertext::leaks(shown).isEmpty())
                << tool << ": " << shown.toStdString() << " leaks " << usertext::leaks(shown).join(", ").toStdString();
        }
    }
}
