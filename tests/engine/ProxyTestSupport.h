#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "engine/CommandRunner.h"
#include "foundation/Json.h"

// A runner that records every command and lets a test answer chosen ones itself; the rest go to the
// normal runner (and so to the Windows system-call stand-in here).
class ScriptedRunner : public CommandRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
        QHash<QString, QString> environment;
        // reg import: the registration entries of its file, as text (the file is gone once the call ends).
        QString entries;
    };
    using Rule = std::function<std::optional<CommandResult>(const Call&)>;

    Rule rule;
    QList<Call> calls;

    QCoro::Task<CommandResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override;
    QCoro::Task<CommandResult> runWithEnvironment(QString program, QStringList arguments, QHash<QString, QString> environment,
                                                  std::chrono::milliseconds timeout) override;

    // Calls whose program is program and whose first argument is verb (any when empty).
    QList<Call> callsOf(const QString& program, const QString& verb = {}) const;

    static CommandResult exited(int code, QByteArray out = {}, QByteArray err = {});
};

// True for a `reg` call on the given verb and value name; a `reg query` of the whole key counts as a
// read of every value.
bool isReg(const ScriptedRunner::Call& call, const QString& verb, const QString& name);
// True for `reg query <key>` without /v.
bool isKeyListing(const ScriptedRunner::Call& call);
// True for a `reg` call that writes or deletes the value: add or delete with /v name, or an import whose
// entries name it.
bool writesValue(const ScriptedRunner::Call& call, const QString& name);
// True for a `reg` call that changes the registry (add, delete, import).
bool isRegWrite(const ScriptedRunner::Call& call);
// The value names an import's entries set or delete, in their order.
QStringList importedNames(const ScriptedRunner::Call& call);

// Installs a runner for the test's lifetime, restores the process-wide one afterwards.
class RunnerOverride {
public:
    explicit RunnerOverride(CommandRunner* runner) { CommandRunner::setInstance(runner); }
    ~RunnerOverride() { CommandRunner::setInstance(nullptr); }
};

// The stand-in registry's Internet Settings values as {"name": "<type> <printed data>"}.
QMap<QString, QString> registryView();
// Seeds the stand-in registry: name -> (type, data as reg add takes it).
void seedRegistry(const QList<std::tuple<QString, QString, QString>>& values);
