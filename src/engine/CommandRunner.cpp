/*
 * Runs external programs as child processes and answers each call with a CommandResult. The three
 * run variants end in execute(), which first offers the command to the process-wide backend and
 * starts a QProcess when there is no backend or it answers nullopt. From there the call checks
 * that the program exists, waits for the start, waits for the end, and fills in output and exit
 * code. Failures on that path come back in the result's fields, so callers check ok() and not an
 * exception.
 */
#include "engine/CommandRunner.h"

#include <memory>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <QCoroProcess>
#include <QCoroTimer>

#include "foundation/Clock.h"
#include "foundation/ServiceSlot.h"

#ifdef VABRIX_WINSYS_STANDIN
#include "WinRegistryStandin.h"
#include "WinSysCallStandin.h"
#endif

namespace {
CommandRunner::Backend& backendSlot()
{
    // Filled on first use, so a setBackend() call made before any command still has a slot to
    // replace.
    static CommandRunner::Backend backend = CommandRunner::platformBackend();
    return backend;
}
}  // namespace

CommandRunner::Backend CommandRunner::platformBackend()
{
#ifdef VABRIX_WINSYS_STANDIN
    return [](const QString& program, const QStringList& arguments) -> std::optional<CommandResult> {
        auto reply = WinRegistryStandin::answer(program, arguments);
        if (!reply)
            reply = WinSysCallStandin::answer(program, arguments);
        if (!reply)
            return std::nullopt;
        CommandResult result;
        result.started = true;
        result.exitCode = reply->exitCode;
        result.standardOutput = reply->standardOutput;
        result.standardError = reply->standardError;
        return result;
    };
#else
    // An empty function tests false in execute(), which then goes straight to the real process.
    return {};
#endif
}

namespace {
int& leftRunningCount()
{
    static int n = 0;
    return n;
}
}  // namespace

void CommandRunner::setBackend(Backend backend)
{
    backendSlot() = backend ? std::move(backend) : platformBackend();
}

CommandRunner& CommandRunner::instance() { return ServiceSlot<CommandRunner>::get(); }

void CommandRunner::setInstance(CommandRunner* runner) { ServiceSlot<CommandRunner>::setOverride(runner); }

QCoro::Task<CommandResult> CommandRunner::run(QString program, QStringList arguments, std::chrono::milliseconds timeout)
{
    co_return co_await runWithEnvironment(std::move(program), std::move(arguments), {}, timeout);
}

QCoro::Task<CommandResult> CommandRunner::runWithEnvironment(QString program, QStringList arguments,
                                                             QHash<QString, QString> environment,
                                                             std::chrono::milliseconds timeout)
{
    co_return co_await execute(std::move(program), std::move(arguments), std::move(environment), timeout, true);
}

int CommandRunner::leftRunning() { return leftRunningCount(); }

QCoro::Task<CommandResult> CommandRunner::runLeavingRunning(QString program, QStringList arguments,
                                                            std::chrono::milliseconds timeout)
{
    co_return co_await execute(std::move(program), std::move(arguments), {}, timeout, false);
}

QCoro::Task<CommandResult> CommandRunner::execute(QString program, QStringList arguments,
                                                  QHash<QString, QString> environment,
                                                  std::chrono::milliseconds timeout, bool killOnTimeout)
{
    if (const Backend& backend = backendSlot()) {
#ifdef VABRIX_WINSYS_STANDIN
        // A test door of the stand-in: a slow system-proxy switch (each registry write answers late), so a
        // test can end a session while a connect is setting the proxy.
        const int regAddDelayMs = qEnvironmentVariableIntValue("VABRIX_WINSYS_REG_ADD_DELAY_MS");
        // The empty check comes first because constFirst() must not be called on an empty list.
        const QString verb = arguments.isEmpty() ? QString() : arguments.constFirst().toLower();
        if (regAddDelayMs > 0 && program.compare(QLatin1String("reg"), Qt::CaseInsensitive) == 0
            && (verb == QLatin1String("add") || verb == QLatin1String("delete") || verb == QLatin1String("import")))
            co_await QCoro::sleepFor(std::chrono::milliseconds(regAddDelayMs));
#endif
        // The backend sees only the program and its arguments; the environment and the limit are
        // not passed to it.
        if (auto answered = backend(program, arguments))
            co_return *answered;
    }
    CommandResult result;
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    if (!environment.isEmpty()) {
        // setProcessEnvironment() replaces the child's whole environment, so the inherited one is
        // the base and the caller's entries overwrite variables of the same name.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            env.insert(it.key(), it.value());
        process->setProcessEnvironment(env);
    }
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // A child that reads its input gets end-of-file at once instead of waiting for text that never
    // comes.
    process->setStandardInputFile(QProcess::nullDevice());

    // A program that cannot be found fails at once instead of after the whole limit.
    const QFileInfo direct(program);
    const bool hasPath = program.contains('/') || program.contains('\\');
    // A name with a slash or backslash is checked as a file itself; a bare name such as "reg" is
    // looked up in the search path.
    if (hasPath ? !(direct.isFile() && direct.isExecutable()) : QStandardPaths::findExecutable(program).isEmpty()) {
        result.error = "program not found: " + program;
        co_return result;
    }

    const auto limit = Timing::scaled(timeout);
    process->start();
    auto awaitable = qCoro(process.get());
    const bool started = co_await awaitable.waitForStarted(limit);
    if (!started) {
        // The text is read before kill(), which would replace it with the error of the killed
        // process.
        result.error = process->errorString();
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
        co_return result;
    }
    result.started = true;

    const bool finished = co_await awaitable.waitForFinished(limit);
    if (!finished) {
        result.timedOut = true;
        result.error = QStringLiteral("timed out after %1 ms").arg(limit.count());
        // Both time-out branches leave started true and exitCode at -1, so timedOut is what tells
        // them from a normal end.
        if (!killOnTimeout) {
            // Whatever the child wrote so far is taken now, since the object is given up just
            // below.
            result.standardOutput = process->readAllStandardOutput();
            result.standardError = process->readAllStandardError();
            // Nobody reads it any more; the object goes with the child's end.
            QProcess* left = process.release();
            left->closeReadChannel(QProcess::StandardOutput);
            left->closeReadChannel(QProcess::StandardError);
            ++leftRunningCount();
            // The count follows the object's destruction, not the child's exit, so it drops once
            // the deferred delete has run.
            QObject::connect(left, &QObject::destroyed, [] { --leftRunningCount(); });
            // The signal comes from the object itself, so the deletion is deferred until the event
            // loop is back in control.
            QObject::connect(left, &QProcess::finished, left, &QObject::deleteLater);
            co_return result;
        }
        process->kill();
        // Waiting up to 1000 ms after the kill lets the child be reaped and its last output arrive
        // before it is read.
        process->waitForFinished(1000);
        result.standardOutput = process->readAllStandardOutput();
        result.standardError = process->readAllStandardError();
        co_return result;
    }
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    result.exitCode = process->exitCode();
    // Only a crash sets error here. A program that ends normally with exit code 1 still has ok()
    // true, so callers that care must look at exitCode as well.
    if (process->exitStatus() != QProcess::NormalExit)
        result.error = QStringLiteral("crashed: %1").arg(process->errorString());
    co_return result;
}
