#include "ProxyTestSupport.h"

#include <QFile>
#include <QRegularExpression>

#include "WinRegistryStandin.h"

QCoro::Task<CommandResult> ScriptedRunner::run(QString program, QStringList arguments, std::chrono::milliseconds timeout)
{
    // Goes through the overload below with an empty environment, so a plain run is recorded and
    // offered to the rule as well.
    co_return co_await runWithEnvironment(program, arguments, {}, timeout);
}

QCoro::Task<CommandResult> ScriptedRunner::runWithEnvironment(QString program, QStringList arguments,
                                                              QHash<QString, QString> environment,
                                                              std::chrono::milliseconds timeout)
{
    Call call{program, arguments, environment, {}};
    if (program == "reg" && arguments.value(0) == "import") {
        QFile file(arguments.value(1));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // FF FE marks little-endian UTF-16. The two mark bytes are skipped and the rest is
            // counted in 16-bit units: a 10-byte file gives (10 - 2) / 2 = 4 units.
            if (bytes.startsWith("\xff\xfe"))
                call.entries = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
            else
                call.entries = QString::fromUtf8(bytes);
        }
    }
    // Recorded before the rule runs, so a call the rule answers still shows up in calls.
    calls.append(call);
    if (rule) {
        if (auto answered = rule(call))
            co_return *answered;
    }
    co_return co_await CommandRunner::runWithEnvironment(program, arguments, environment, timeout);
}

QList<ScriptedRunner::Call> ScriptedRunner::callsOf(const QString& program, const QString& verb) const
{
    QList<Call> matching;
    for (const Call& c : calls)
        if (c.program == program && (verb.isEmpty() || c.arguments.value(0) == verb))
            matching.append(c);
    return matching;
}

CommandResult ScriptedRunner::exited(int code, QByteArray out, QByteArray err)
{
    CommandResult r;
    r.started = true;
    r.exitCode = code;
    r.standardOutput = std::move(out);
    r.standardError = std::move(err);
    return r;
}

bool isReg(const ScriptedRunner::Call& call, const QString& verb, const QString& name)
{
    if (call.program != "reg" || call.arguments.value(0) != verb)
        return false;
    // A listing of the whole key reads every value, this one among them.
    if (verb == "query" && call.arguments.size() == 2)
        return true;
    // In `reg add <key> /v <name>` the name has index 3. value() gives an empty string for a
    // shorter list instead of failing.
    return call.arguments.value(3) == name;
}

bool isKeyListing(const ScriptedRunner::Call& call)
{
    return call.program == "reg" && call.arguments.value(0) == "query" && call.arguments.size() == 2;
}

QStringList importedNames(const ScriptedRunner::Call& call)
{
    // Matches `"ProxyServer"="..."` and also the deletion form `"ProxyServer"=-`, capturing
    // ProxyServer. Key headers in square brackets do not match.
    static const QRegularExpression valueLine(QStringLiteral("^\"([^\"]*)\"="));
    QStringList names;
    for (const QString& line : call.entries.split("\r\n"))
        if (const auto m = valueLine.match(line); m.hasMatch())
            names << m.captured(1);
    return names;
}

bool isRegWrite(const ScriptedRunner::Call& call)
{
    const QString verb = call.arguments.value(0);
    return call.program == "reg" && (verb == "add" || verb == "delete" || verb == "import");
}

bool writesValue(const ScriptedRunner::Call& call, const QString& name)
{
    if (!isRegWrite(call))
        return false;
    if (call.arguments.value(0) == "import")
        return importedNames(call).contains(name);
    return call.arguments.value(3) == name;
}

QMap<QString, QString> registryView()
{
    QMap<QString, QString> view;
    const Json settings = WinRegistryStandin::internetSettings();
    for (const auto& [name, entry] : settings.items()) {
        const Json data = entry.value("data", Json());
        // Strings are shown without JSON quotes and other data through dump(), so a DWORD of 1
        // reads "REG_DWORD 1".
        view[json::qstr(name)] = json::qstr(entry.value("type", std::string())) + " " +
                                 (data.is_string() ? json::qstr(data.get<std::string>()) : json::qstr(data.dump()));
    }
    return view;
}

void seedRegistry(const QList<std::tuple<QString, QString, QString>>& values)
{
    Json settings = Json::object();
    for (const auto& [name, type, data] : values) {
        // Base 0 accepts decimal and prefixed hex: "1" and "0x1" both become the number 1. Text
        // that is no number becomes 0.
        if (type == "REG_DWORD")
            settings[json::utf8(name)] = Json{{"type", "REG_DWORD"}, {"data", data.toLongLong(nullptr, 0)}};
        else
            settings[json::utf8(name)] = Json{{"type", json::utf8(type)}, {"data", json::utf8(data)}};
    }
    WinRegistryStandin::setInternetSettings(settings);
}
