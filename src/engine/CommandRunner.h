#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <QCoroTask>

// Outcome of one external command.
struct CommandResult {
    bool started = false;    // false: the program could not be run at all (see error)
    bool timedOut = false;   // the limit passed: the child was killed, or left running by runLeavingRunning
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString error;           // why it did not start or did not finish normally; empty on a normal exit

    bool ok() const { return started && !timedOut && error.isEmpty(); }
};

// The one seam through which the client runs operating-system commands (powershell, reg, ...).
// It owns nothing but the child of the call in flight; a child that outlives its limit is killed (unless
// the call leaves it running).
// Tests replace the instance to answer commands without running them.
class CommandRunner {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

    // Answers a command in place of a child process (the Windows system-call stand-in where Windows is
    // absent); nullopt lets the real program run.
    using Backend = std::function<std::optional<CommandResult>(const QString& program, const QStringList& arguments)>;

    virtual ~CommandRunner() = default;

    static CommandRunner& instance();
    // Points instance() at a runner the caller owns; nullptr restores the real one.
    static void setInstance(CommandRunner* runner);

    // Runs program with arguments (no shell in between, so nothing in them is interpreted), waits at
    // most timeout (through Timing::scaled) and answers what happened. Never throws.
    virtual QCoro::Task<CommandResult> run(QString program, QStringList arguments,
                                           std::chrono::milliseconds timeout = kDefaultTimeout);

    // As run(), with extra environment variables set on top of the inherited environment.
    virtual QCoro::Task<CommandResult> runWithEnvironment(QString program, QStringList arguments,
                                                          QHash<QString, QString> environment,
                                                          std::chrono::milliseconds timeout = kDefaultTimeout);

    // As run(), but a child that outlives its limit is not killed: it is left to finish on its own (an
    // installer stopped half-way leaves a driver half installed) and its object goes when it ends. The
    // answer is the same time-out as run()'s.
    QCoro::Task<CommandResult> runLeavingRunning(QString program, QStringList arguments, std::chrono::milliseconds timeout);
    // Children left running by runLeavingRunning whose end has not been seen yet.
    static int leftRunning();

    // Replaces the backend every runner consults first; an empty function restores the platform's
    // default (the Windows system-call stand-in on other platforms, nothing on Windows).
    static void setBackend(Backend backend);
    static Backend platformBackend();

private:
    QCoro::Task<CommandResult> execute(QString program, QStringList arguments, QHash<QString, QString> environment,
                                       std::chrono::milliseconds timeout, bool killOnTimeout);
};
