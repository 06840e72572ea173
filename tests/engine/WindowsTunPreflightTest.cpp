#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "CountingInstanceLock.h"
#include "EngineTestSupport.h"
#include "WinSysCallStandin.h"
#include "common/TestSupport.h"
#include "foundation/InstanceLock.h"
#include "engine/CommandRunner.h"
#include "engine/MacOSTunDaemon.h"
#include "engine/ProcessExit.h"
#include "engine/WindowsApi.h"
#include "engine/WindowsInfo.h"
#include "engine/WindowsTunPreflight.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

namespace {

TEST(WindowsTunPreflightQuoting, ArgumentsFollowTheWindowsCommandLineRules)
{
    struct Case {
        QString in;
        QString out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"--minimized", "--minimized"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
        {R"(C:\dir\file)", R"("C:\dir\file")"},
        {R"(end\\)", R"("end\\\\")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowsTunPreflight::quoteArgument(c.in), c.out) << c.in.toStdString();
}

TEST(WindowsInfoTest, VersionTextsAndNames)
{
    struct Case {
        QString text;
        std::optional<WindowsVersion> version;
    };
    // The number in the text wins over the marketing name: "Windows 10 Pro" with build 22631 keeps
    // that build. Without a number the name is enough, a missing build gives 0, and so does
    // 99999999999, which does not fit in 32 bits. Windows Server 2008 gives no version although
    // its text contains 6.0.
    const std::vector<Case> cases = {
        {R"("Windows 10 Pro" 10.0 (Build 22631))", WindowsVersion{10, 0, 22631}},
        {R"("Windows 11 Home" 10.0 (Build 22000))", WindowsVersion{10, 0, 22000}},
        {R"("Windows 8.1 Pro" 6.3 (Build 9600))", WindowsVersion{6, 3, 9600}},
        {R"("Windows 8" 6.2 (Build 9200))", WindowsVersion{6, 2, 9200}},
        {R"("Windows 7 Ultimate" 6.1)", WindowsVersion{6, 1, 0}},
        {R"("Windows 10" Build 99999999999)", WindowsVersion{10, 0, 0}},
        {R"("Windows Server 2008" 6.0)", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowsInfo::versionFromProductText(c.text), c.version) << c.text.toStdString();

    // The ver parser accepts 6.0, which the product text parser above turned down.
    EXPECT_EQ(WindowsInfo::versionFromVerOutput("\r\nMicrosoft Windows [Version 6.0.6002]\r\n"), (WindowsVersion{6, 0, 6002}));
    EXPECT_EQ(WindowsInfo::versionFromVerOutput("no numbers here"), std::nullopt);

    struct Name {
        WindowsVersion version;
        QString name;
    };
    // Windows 10 and 11 share version 10.0, so the build separates them: 21999 is still Windows 10
    // and 22000 is already Windows 11.
    const std::vector<Name> names = {
        {{10, 0, 22631}, "Windows 11"}, {{10, 0, 22000}, "Windows 11"}, {{10, 0, 21999}, "Windows 10"},
        {{6, 3, 9600}, "Windows 8.1"},  {{6, 2, 9200}, "Windows 8"},     {{6, 1, 7601}, "Windows 7"},
        {{6, 0, 6002}, "Windows 6.0"},  {{5, 1, 2600}, "Windows 7"},
    };
    for (const Name& n : names)
        EXPECT_EQ(WindowsInfo::nameOf(n.version), n.name) << n.version.toString().toStdString();
    EXPECT_EQ((WindowsVersion{10, 0, 19045}).toString(), "10.0.19045");
}

TEST(WindowsInfoTest, DetectionFallsBackToVerAndKeepsItsAnswer)
{
    WindowsInfo info;
    // Counts calls to the source. Four questions follow, and the count must stay at 1 because the
    // first answer is kept.
    int asked = 0;
    info.setProductTextSource([&] {
        ++asked;
        return QStringLiteral("\"Windows 10 Enterprise\" 10.0 (Build 22631)");
    });
    EXPECT_EQ(runTask(info.detectVersion()), (WindowsVersion{10, 0, 22631}));
    EXPECT_EQ(runTask(info.versionName()), "Windows 11");
    EXPECT_TRUE(runTask(info.isWindows10OrLater()));
    EXPECT_FALSE(runTask(info.isBeforeWindows10()));
    EXPECT_EQ(asked, 1);

    // No known name and no usable "ver" here (no cmd on this machine, or no match): 10.0.0.
    WindowsInfo other;
    other.setProductTextSource([] { return QStringLiteral("Linux 6.1"); });
    // Only the major number is checked, since a machine with a working ver would supply its own
    // minor and build numbers.
    const WindowsVersion v = runTask(other.detectVersion());
    EXPECT_EQ(v.major, 10);
}

TEST(MacOSTunDaemonTest, AnswersUnsupported)
{
    EXPECT_EQ(MacOSTunDaemon::instance().queryState(), MacOSTunDaemonState::unsupported);
}

class WindowsTunPreflightTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WinSysCallStandin::reset();
        WindowsApi::setResolver({});
        Log::setCapture(true);
        Log::clearCaptured();
        // The executable is an empty file. What matters is its path: the installer is looked for
        // beside it, and the restart must pass exactly this path on.
        m_executable = m_dir.filePath("vabrix.exe");
        QFile exe(m_executable);
        ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
        exe.close();
        m_preflight.setExecutablePath(m_executable);
        m_preflight.setArguments(QStringList{});
        m_preflight.setTeardown([this]() -> QCoro::Task<void> {
            ++m_teardowns;
            co_return;
        });
        InstanceLock::setCurrent(&m_lock);
        // Records the exit code instead of ending the process, which would take the test run down
        // with it.
        ProcessExit::setHandler([this](int code, std::chrono::milliseconds) { m_exits << code; });
    }
    // The exit handler captures this fixture and the current lock points at its member. Both are
    // held statically and would dangle in the next test if they were not cleared here.
    void TearDown() override
    {
        ProcessExit::setHandler({});
        InstanceLock::setCurrent(nullptr);
        WindowsApi::setResolver({});
        WinSysCallStandin::reset();
        Log::setCapture(false);
        Log::clearCaptured();
    }

    // Writes a shell script that ends at once with the given code, replacing an earlier one. The
    // execute permission has to be set explicitly, as a newly created file does not have it.
    void writeInstaller(int exitCode)
    {
        const QString path = m_dir.filePath(WindowsTunPreflight::kInstallerFileName);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\nexit %1\n").arg(exitCode).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Searches all lines captured since the last clear, so a test that repeats an action has to
    // clear the log in between.
    static bool logged(const QString& fragment)
    {
        for (const QString& line : Log::captured())
            if (line.contains(fragment))
                return true;
        return false;
    }

    // Declared first and therefore destroyed last, so the folder outlives the members that use
    // paths inside it.
    QTemporaryDir m_dir;
    QString m_executable;
    WindowsTunPreflight m_preflight;
    CountingInstanceLock m_lock;
    // A list rather than a flag, so that a second exit request or a wrong code would show up.
    QList<int> m_exits;
    int m_teardowns = 0;
};

TEST_F(WindowsTunPreflightTest, WithoutAdministratorRightsThePreflightRefuses)
{
    WinSysCallStandin::elevation().elevated = false;
    // Caught by hand instead of with EXPECT_THROW because the text of the exception is compared
    // too.
    try {
        runTaskOrThrow(m_preflight.ensureWintun());
        FAIL() << "no refusal";
    } catch (const WindowsTunRequiresAdminException& e) {
        EXPECT_EQ(e.toString(), "WindowsTunRequiresAdminException: Windows TUN mode requires administrator privileges; "
                                "current process is asInvoker");
    }
}

TEST_F(WindowsTunPreflightTest, AnUnboundShell32CountsAsNotElevated)
{
    // Each lookup fails, so the question about elevation cannot be asked at all. The answer must
    // then be no, and ensureWintun refuses just as it does for an ordinary user.
    WindowsApi::setResolver([](const QString& library, const char*, QString* error) -> void* {
        *error = "cannot load " + library;
        return nullptr;
    });
    EXPECT_FALSE(m_preflight.isElevated());
    EXPECT_THROW(runTaskOrThrow(m_preflight.ensureWintun()), WindowsTunRequiresAdminException);
    EXPECT_THROW(runTaskOrThrow(m_preflight.restartElevated()), std::runtime_error);
    EXPECT_TRUE(m_lock.isHeld()) << "a failed restart takes the claim back";
    // A binding that failed is tried again on the next use.
    WindowsApi::setResolver({});
    EXPECT_TRUE(m_preflight.isElevated());
}

TEST_F(WindowsTunPreflightTest, ARegisteredDriverNeedsNoInstaller)
{
    // An installer that would succeed is put in place, so the missing log line shows it was not
    // needed rather than not found.
    writeInstaller(0);
    runTaskOrThrow(m_preflight.ensureWintun());
    EXPECT_FALSE(logged("pre-installer"));
    EXPECT_EQ(WinSysCallStandin::openHandles(), 0) << "every service handle is closed";
}

TEST_F(WindowsTunPreflightTest, AMissingDriverRunsTheBundledInstallerAndNeverFails)
{
    struct Case {
        std::optional<int> installerExit;  // none: no installer next to the executable
        QString line;
    };
    // The order matters: the case without an installer must come first, because a script written
    // by a later case stays in the folder. An exit of -1 stands for an installer that could not be
    // run, while 3 is the script's own code.
    const std::vector<Case> cases = {
        {std::nullopt, "Wintun pre-installer returned non-zero exit=-1; falling through to legacy runtime install path"},
        {0, "Wintun pre-installer succeeded (exit=0)"},
        {3, "Wintun pre-installer returned non-zero exit=3; falling through to legacy runtime install path"},
    };
    WinSysCallStandin::elevation().wintunRegistered = false;
    for (const Case& c : cases) {
        if (c.installerExit)
            writeInstaller(*c.installerExit);
        // Without this, lines from the previous case would satisfy the checks below.
        Log::clearCaptured();
        runTaskOrThrow(m_preflight.ensureWintun());
        EXPECT_TRUE(logged("[WindowsTunPreflight] Wintun driver service not registered in SCM; invoking bundled pre-installer"));
        EXPECT_TRUE(logged(c.line)) << c.line.toStdString();
        EXPECT_EQ(WinSysCallStandin::openHandles(), 0);
    }
    // When the service manager cannot be opened, the driver counts as not registered and no
    // exception is thrown.
    WinSysCallStandin::elevation().serviceManagerOpens = false;
    EXPECT_FALSE(m_preflight.isWintunRegistered());
}

TEST_F(WindowsTunPreflightTest, AnInstallerStillAtWorkAtItsLimitIsLeftToFinish)
{
    // Its 60 s limit runs two hundred times faster (0.3 s); the installer needs two seconds.
    const double previous = Timing::scale();
    Timing::setScale(0.005);
    // Restores the time scale from a destructor, because a failing ASSERT_TRUE returns from the
    // test early and the scale is shared by the whole process.
    struct Restore {
        double scale;
        ~Restore() { Timing::setScale(scale); }
    } restore{previous};
    // The script creates this file only after its sleep, so the file's presence proves that the
    // script ran to its end.
    const QString marker = m_dir.filePath("installed");
    {
        QFile f(m_dir.filePath(WindowsTunPreflight::kInstallerFileName));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\nsleep 2\necho done > '%1'\n").arg(marker).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    WinSysCallStandin::elevation().wintunRegistered = false;
    runTaskOrThrow(m_preflight.ensureWintun());
    // An exit of -2 marks the time limit, distinct from the -1 logged when there is no installer.
    EXPECT_TRUE(logged("Wintun pre-installer returned non-zero exit=-2; falling through to legacy runtime install path"));
    // The marker is still missing here, which shows that ensureWintun returned without waiting out
    // the two seconds.
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(marker); }, std::chrono::seconds(20))) << "the installer was stopped";
    // The runner counts processes it left behind. Waiting for zero keeps this installer from
    // running on into the next test.
    EXPECT_TRUE(waitUntil([] { return CommandRunner::leftRunning() == 0; }, std::chrono::seconds(20)));
}

TEST_F(WindowsTunPreflightTest, ASpawnedRestartReleasesTheClaimTearsDownAndExits)
{
    const auto result = runTaskOrThrow(m_preflight.restartElevated());
    EXPECT_EQ(result, ShellExecuteRunAsResult::spawned);
    EXPECT_TRUE(logged("[WindowsTunPreflight] Triggering UAC self-restart: " + m_executable + " (args=<none>)"));
    EXPECT_TRUE(logged("Elevated instance spawned; exiting current process"));
    const auto calls = WinSysCallStandin::runAsCalls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].verb, "runas");
    EXPECT_EQ(calls[0].file, m_executable);
    EXPECT_EQ(calls[0].parameters, "");
    EXPECT_EQ(calls[0].directory, "");
    EXPECT_EQ(calls[0].show, 1);
    EXPECT_FALSE(m_lock.isHeld());
    // A second lock on the same name must be obtainable while this process still runs, as the
    // elevated copy starts before the old one is gone.
    InstanceLock elevated(m_lock.lockName);
    EXPECT_TRUE(elevated.acquireOrForward(QString())) << "the elevated copy could not take the instance lock";
    EXPECT_EQ(m_teardowns, 1);
    EXPECT_EQ(m_exits, QList<int>{0});
}

TEST_F(WindowsTunPreflightTest, ADeclinedOrFailedRestartKeepsTheProcessAndTheClaim)
{
    m_preflight.setArguments(QStringList{"--tray", "C:\\My Files\\"});
    // Both answers must leave the process as it was. They differ only in the result returned,
    // which lets the caller tell a refusal by the user from an error.
    for (const auto answer : {WinSysCallStandin::RunAs::cancelled, WinSysCallStandin::RunAs::failed}) {
        WinSysCallStandin::elevation().runAs = answer;
        const auto result = runTaskOrThrow(m_preflight.restartElevated());
        EXPECT_EQ(result, answer == WinSysCallStandin::RunAs::cancelled ? ShellExecuteRunAsResult::cancelled
                                                                        : ShellExecuteRunAsResult::failed);
        EXPECT_TRUE(m_lock.isHeld());
        EXPECT_TRUE(m_exits.isEmpty());
        EXPECT_EQ(m_teardowns, 0);
    }
    // Only the argument that needs it is quoted: --tray stays bare, while the path gets quotes for
    // its space and a doubled final backslash. The log shows the same text as the call.
    EXPECT_EQ(WinSysCallStandin::runAsCalls().last().parameters, R"(--tray "C:\My Files\\")");
    EXPECT_TRUE(logged(R"((args=--tray "C:\My Files\\"))"));
    // The claim is given up before each attempt and taken back after it, so two attempts make two
    // releases and two reacquires. Checking isHeld alone would not reveal the release.
    EXPECT_EQ(m_lock.releases, 2);
    EXPECT_EQ(m_lock.reacquires, 2);
}

}  // namespace
