/*
 * Reads and writes the current user's Windows proxy values with the reg tool and passes each
 * change on to running programs through WinInet, with PowerShell as the fallback. Switching on or
 * off runs as read, write, refresh, WinInet set and a second read that verifies the result. The
 * values read first travel along as the current state: deletions depend on them, and a failed
 * write while applying is rolled back to them. Commands on the Windows side end in runLimited(),
 * which turns timeouts and runner errors into ordinary failures. The macOS part replays recorded
 * SOCKS settings with networksetup.
 */
#include "engine/SystemProxySwitch.h"

#include <exception>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUuid>

#include "backend/provider/ProviderBuildSettings.h"
#include "engine/CommandRunner.h"
#include "engine/ProcessError.h"
#include "engine/ProxyBypass.h"
#include "engine/WinInetBinding.h"
#include "foundation/AppPaths.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {
constexpr const char* kTag = "RustCore";
}  // namespace

SystemProxySwitch& SystemProxySwitch::instance() { return ServiceSlot<SystemProxySwitch>::get(); }

const QStringList& SystemProxySwitch::proxyValueNames()
{
    // The set that is read, recorded and restored. A name missing here is neither put into a
    // snapshot nor accepted back from one.
    static const QStringList names = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"};
    return names;
}

// The callback is asked at each call, so a changed list counts from the next apply. An empty list
// from it is used as it is, without a fall back to the built-in one.
QStringList SystemProxySwitch::apiBaseUrls() const { return m_apiBaseUrls ? m_apiBaseUrls() : builtInApiBaseUrls(); }

QString SystemProxySwitch::ownedProxyServer() const { return kOwnedHostPrefix + QString::number(m_httpPort); }

bool SystemProxySwitch::isOwnedProxyServer(const QString& server, std::optional<int> port)
{
    const QString current = server.trimmed();
    if (current.isEmpty())
        return false;
    if (port)
        return current == kOwnedHostPrefix + QString::number(*port);
    return current.startsWith(kOwnedHostPrefix);
}

CommandRunner& SystemProxySwitch::runner() const { return m_runner ? *m_runner : CommandRunner::instance(); }

WinInetBinding& SystemProxySwitch::winInet() const { return m_winInet ? *m_winInet : WinInetBinding::instance(); }

QString SystemProxySwitch::decodeOutput(const QByteArray& bytes)
{
    // Console tools print in the system's encoding, so that is tried first and UTF-8 only when
    // some bytes do not fit it. hasError() has a meaning only after the conversion to QString has
    // run, so the order of these lines matters.
    QStringDecoder system(QStringDecoder::System);
    QString text = system.decode(bytes);
    if (system.hasError())
        text = QString::fromUtf8(bytes);
    return text.trimmed();
}

QString SystemProxySwitch::failureMessage(const QString& description, const CommandOutput& output)
{
    QStringList parts;
    if (!description.isEmpty())
        parts << description;
    // Empty parts are left out, so a silent failure of a described command reads "Read values,
    // exit=1".
    parts << "exit=" + QString::number(output.exitCode);
    if (!output.standardError.isEmpty())
        parts << "stderr=" + output.standardError;
    if (!output.standardOutput.isEmpty())
        parts << "stdout=" + output.standardOutput;
    return parts.join(", ");
}

QCoro::Task<SystemProxySwitch::CommandOutput> SystemProxySwitch::runLimited(QString executable, QStringList arguments,
                                                                            QString description)
{
    const CommandResult result = co_await runner().run(executable, arguments, kCommandLimit);
    // Only a command that did not start throws here. One that ran and failed comes back with a
    // nonzero exit code for the caller to judge.
    if (!result.started) {
        QString message = description.isEmpty() ? QString() : description + ", ";
        throw ProcessError(executable, arguments, message + "failed to start: " + result.error);
    }
    CommandOutput output;
    // A timeout is reported as exit code 1 with a text of its own, so runProxyCommand() handles it
    // like any failed command. Output captured until then is not passed on.
    if (result.timedOut) {
        output.exitCode = 1;
        output.standardError = executable + " timed out after " +
                               QString::number(std::chrono::duration_cast<std::chrono::seconds>(kCommandLimit).count()) + "s";
        co_return output;
    }
    // An error from the runner must not pass for success: exit code 0 with an error becomes 1, 5
    // with an error stays 5, and without an error the code is unchanged.
    output.exitCode = result.error.isEmpty() ? result.exitCode : (result.exitCode == 0 ? 1 : result.exitCode);
    output.standardOutput = decodeOutput(result.standardOutput);
    output.standardError = decodeOutput(result.standardError);
    // The command's own words are preferred; the runner's text fills in only when standard error
    // is empty.
    if (!result.error.isEmpty() && output.standardError.isEmpty())
        output.standardError = result.error;
    co_return output;
}

QCoro::Task<SystemProxySwitch::CommandOutput> SystemProxySwitch::runProxyCommand(QString executable, QStringList arguments,
                                                                                 QString description)
{
    const CommandOutput output = co_await runLimited(executable, arguments, description);
    // Callers rely on this throw: an output they receive is from a command that ended with 0, so
    // they do not test the exit code again.
    if (output.exitCode != 0)
        throw ProcessError(executable, arguments, failureMessage(description, output));
    co_return output;
}

std::optional<RegistryValueRecord> SystemProxySwitch::valueInListing(const QString& listing, const QString& name)
{
    // Fields are separated by runs of spaces, and a single space may belong to the data.
    // "ProxyServer    REG_SZ    my proxy:80" therefore splits into three fields, not four.
    static const QRegularExpression kFieldGap(QStringLiteral("\\s{2,}"));
    int headers = 0;
    for (const QString& rawLine : listing.split('\n')) {
        // Value lines are indented under their key's line; a second key line starts a subkey, whose
        // values a listing without /s never shows but which must not be read as this key's.
        if (!rawLine.isEmpty() && !rawLine.front().isSpace() && rawLine.trimmed().startsWith("HKEY_", Qt::CaseInsensitive)) {
            if (++headers > 1)
                break;
            continue;
        }
        const QString line = rawLine.trimmed();
        if (!line.startsWith(name, Qt::CaseInsensitive))
            continue;
        const QStringList fields = line.split(kFieldGap);
        // The prefix test above also lets longer names through: a line for ProxyServerOld passes
        // it when ProxyServer is wanted. Only an equal first field counts.
        if (fields[0].compare(name, Qt::CaseInsensitive) != 0)
            continue;
        // A value with empty data prints its name and type only; it still exists and is put back empty.
        if (fields.size() == 2 && fields[1].startsWith("REG_"))
            return RegistryValueRecord::value(fields[1].trimmed(), QString());
        if (fields.size() < 3)
            continue;
        // Data that itself holds a wide gap was split too, so everything from the third field on
        // is joined again.
        return RegistryValueRecord::value(fields[1].trimmed(), fields.mid(2).join("  ").trimmed());
    }
    // The listing was read and has no line for the name. The callers turn this into an absent
    // record, which is different from a failed read, as that throws before this function is
    // reached.
    return std::nullopt;
}

QCoro::Task<SystemProxySwitch::ProxyValues> SystemProxySwitch::readProxyValues()
{
    // reg says "not found" in the system's language, so its words cannot tell a missing value from a failed
    // read. The key's own listing can: when it reads and has no line for a value, the value is not there.
    const QStringList arguments = QStringList() << "query" << kInternetSettingsKey;
    const CommandOutput output = co_await runProxyCommand("reg", arguments, "Read Windows proxy registry values");
    ProxyValues values;
    // The names are looked up in one listing, so the values come from a single query and cost one
    // process instead of five.
    for (const QString& name : proxyValueNames())
        values.byName.insert(name, valueInListing(output.standardOutput, name).value_or(RegistryValueRecord::absent()));
    co_return values;
}

QCoro::Task<RegistryValueRecord> SystemProxySwitch::queryRegistryValue(QString name)
{
    // Lists the whole key even for one value, so that a missing value is told from a failed read
    // in the same way as in readProxyValues().
    const QStringList arguments = QStringList() << "query" << kInternetSettingsKey;
    const CommandOutput output = co_await runProxyCommand("reg", arguments, "Read Windows proxy registry value " + name);
    co_return valueInListing(output.standardOutput, name).value_or(RegistryValueRecord::absent());
}

namespace {
// The data reg add is given for a record: a printed 0x DWORD in decimal (0 when its digits do not parse).
QString dataToWrite(const QString& type, const QString& data)
{
    // A listing shows a DWORD as 0x10, while registrationEntries() parses the result as decimal,
    // so 0x10 becomes 16. Data without the prefix, such as the "1" of applyManualProxy(), passes
    // unchanged.
    if (type != "REG_DWORD" || !data.startsWith("0x"))
        return data;
    bool ok = false;
    const qulonglong value = data.mid(2).toULongLong(&ok, 16);
    return ok ? QString::number(value) : QStringLiteral("0");
}

QString typeToWrite(const RegistryValueRecord& record) { return record.type.isEmpty() ? QStringLiteral("REG_SZ") : record.type; }
}  // namespace

// There are three results: bytes are a complete file to import, an empty array means that nothing
// has to change, and nullopt means that the batch does not fit this format and the caller must use
// single commands.
std::optional<QByteArray> SystemProxySwitch::registrationEntries(const ValueWrites& writes, const ProxyValues& current)
{
    // The file format wants the root key spelled out, so the four-character short root of the key
    // constant is cut off and the long name takes its place.
    QString text = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER") +
                   QString(kInternetSettingsKey).mid(4) + "]\r\n";
    bool any = false;
    for (const auto& [name, record] : writes) {
        // Such a character would break the quoted name or its line. One unsuitable entry gives up
        // the whole file, so a batch is never split between the import and single commands.
        if (name.contains('"') || name.contains('\\') || name.contains('\r') || name.contains('\n'))
            return std::nullopt;
        const QString quotedName = '"' + name + '"';
        if (!record.exists) {
            // A record that does not exist asks for a deletion, written as =- in the file. A value
            // that is not there now needs no line; a batch made only of these leaves the result
            // empty.
            if (!current.value(name).exists)
                continue;
            text += quotedName + "=-\r\n";
            any = true;
            continue;
        }
        const QString type = typeToWrite(record);
        if (type == "REG_SZ") {
            // A string sits on one line of the file, so data with a line break or a null character
            // is left to reg add.
            if (record.data.contains('\r') || record.data.contains('\n') || record.data.contains(QChar(0)))
                return std::nullopt;
            QString escaped = record.data;
            // Backslashes have to be doubled before the quotes are escaped; in the other order the
            // backslashes added for the quotes would be doubled as well. The data a"b ends up as
            // a\"b.
            escaped.replace('\\', "\\\\").replace('"', "\\\"");
            text += quotedName + "=\"" + escaped + "\"\r\n";
        } else if (type == "REG_DWORD") {
            bool ok = false;
            const qulonglong value = dataToWrite(type, record.data).toULongLong(&ok, 10);
            if (!ok || value > 0xffffffffULL)
                return std::nullopt;  // reg add refuses it with its own words
            // The number is written as eight hexadecimal digits without a prefix: recorded data
            // 0x10 is 16 at this point and becomes dword:00000010.
            text += quotedName + "=dword:" + QStringLiteral("%1").arg(value, 8, 16, QChar('0')) + "\r\n";
        } else {
            return std::nullopt;
        }
        any = true;
    }
    if (!any)
        return QByteArray();
    text += "\r\n";
    // The file is UTF-16 with a byte order mark, low byte first, whatever the byte order of the
    // machine. The letter A, 0x0041, is written as 41 00.
    QByteArray bytes("\xff\xfe", 2);
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        bytes.append(char(unit & 0xff));
        bytes.append(char(unit >> 8));
    }
    return bytes;
}

QCoro::Task<void> SystemProxySwitch::importValues(QByteArray entries, QString description)
{
    // A few hundred bytes that live only while reg reads them: written plainly, without a sync, so the write
    // costs the loop nothing and the change does not wait on a worker (a teardown's time limit counts it).
    const QString path = AppPaths::ensure(AppPaths::tempDir()) + "/vabrix-proxy-" + QUuid::createUuid().toString(QUuid::Id128) + ".reg";
    QFile file(path);
    // NewOnly makes the open fail on an existing file instead of writing into it. flush() belongs
    // to the test because write() may only have filled a buffer, and reg would then read a short
    // file.
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                         && file.write(entries) == entries.size() && file.flush();
    // Closed before reg starts, so that reg does not meet a file this process still holds open.
    file.close();
    if (!written) {
        QFile::remove(path);
        throw ProcessError("reg", QStringList() << "import" << path, description + ", the entries file could not be written");
    }
    // The exception is held back so that the file is removed after a failed import as well as
    // after a good one.
    std::exception_ptr failure;
    try {
        co_await runProxyCommand("reg", QStringList() << "import" << QDir::toNativeSeparators(path), description);
    } catch (...) {
        failure = std::current_exception();
    }
    QFile::remove(path);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SystemProxySwitch::writeProxyValues(ValueWrites writes, ProxyValues current)
{
    QStringList names;
    for (const auto& write : writes)
        names << write.first;
    // The usual way is one import, and so one process, for the whole batch. An empty array returns
    // without running a command; nullopt falls through to the loop below.
    if (const std::optional<QByteArray> entries = registrationEntries(writes, current)) {
        if (!entries->isEmpty())
            co_await importValues(*entries, "Write Windows proxy registry values " + names.join(", "));
        co_return;
    }
    // A type reg import is not given here (or data it cannot carry): one command per value, in order.
    for (const auto& [name, record] : writes) {
        if (record.exists) {
            const QString type = typeToWrite(record);
            // /f overwrites without a question, which nobody could answer here. A failing command
            // throws and leaves the later values unwritten, which is why applyManualProxy() has to
            // be ready to roll back.
            co_await runProxyCommand("reg", (QStringList() << "add" << kInternetSettingsKey << "/v" << name << "/t" << type << "/d"
                                                           << dataToWrite(type, record.data) << "/f"),
                                     "Write Windows proxy registry value " + name);
        } else if (current.value(name).exists) {
            // Deleting a value that does not exist makes reg fail, so the deletion is run only
            // when the current state shows the value.
            co_await runProxyCommand("reg", (QStringList() << "delete" << kInternetSettingsKey << "/v" << name << "/f"),
                                     "Delete Windows proxy registry value " + name);
        }
    }
}

QCoro::Task<void> SystemProxySwitch::writeRegistryValue(QString name, RegistryValueRecord record)
{
    ProxyValues current;
    // The present state matters only for a deletion. A value to be set is written whether it
    // exists or not, so that query is spared.
    if (!record.exists)
        current.byName.insert(name, co_await queryRegistryValue(name));
    ValueWrites writes;
    writes.append({name, record});
    co_await writeProxyValues(writes, current);
}

QCoro::Task<void> SystemProxySwitch::applyWindowsProxy(bool enable)
{
    if (!enable) {
        // Goes by the port held now: a ProxyServer on the same host with another port is left
        // alone.
        co_await clearOwnedWindowsProxy(m_httpPort);
        co_return;
    }
    co_await applyManualProxy(co_await readProxyValues());
}

QCoro::Task<void> SystemProxySwitch::applyManualProxy(ProxyValues current)
{
    const RegistryValueRecord override_ = current.value("ProxyOverride");
    // The bypass list found in the registry goes into the merge together with the API addresses;
    // an absent list counts as empty.
    const QString bypass = mergeProxyBypass(override_.exists ? override_.data : QString(), apiBaseUrls());
    const QString server = ownedProxyServer();

    // ProxyEnable comes last here and in the writes below. When values are written one by one, the
    // switch then changes only after the server and bypass list are in place.
    static const QStringList kRollbackOrder = {"AutoConfigURL", "AutoDetect", "ProxyServer", "ProxyOverride", "ProxyEnable"};
    ValueWrites rollback;
    // Absent values are listed too. If there was no ProxyServer before, its rollback entry deletes
    // the one the apply has added.
    for (const QString& name : kRollbackOrder)
        rollback.append({name, current.value(name)});

    // Built step by step: brace-initialised lists of objects inside a coroutine trip g++ 12.
    ValueWrites writes;
    // A configuration script or automatic detection could decide the proxy in place of the manual
    // server, so both are turned off; checkAfterApply() looks at them again.
    writes.append({"AutoConfigURL", RegistryValueRecord::absent()});
    writes.append({"AutoDetect", RegistryValueRecord::value("REG_DWORD", "0")});
    writes.append({"ProxyServer", RegistryValueRecord::value("REG_SZ", server)});
    writes.append({"ProxyOverride", RegistryValueRecord::value("REG_SZ", bypass)});
    writes.append({"ProxyEnable", RegistryValueRecord::value("REG_DWORD", "1")});
    // C++ does not allow co_await inside a catch handler, so the exception is kept and the awaited
    // rollback runs after the block. The other fallbacks in these coroutines are built the same
    // way.
    std::exception_ptr writeFailure;
    QString writeFailureText;
    try {
        co_await writeProxyValues(writes, current);
    } catch (const std::exception& e) {
        writeFailure = std::current_exception();
        writeFailureText = errorText(e);
    }
    if (writeFailure) {
        Log::info(kTag, "Registry write failed, rolling back: " + writeFailureText);
        // What the failed write left is not known: every value that was absent is deleted when present now.
        QString rollbackFailure;
        try {
            co_await writeProxyValues(rollback, co_await readProxyValues());
        } catch (const std::exception& e) {
            rollbackFailure = errorText(e);
        }
        if (!rollbackFailure.isEmpty())
            Log::info(kTag, "Rollback failed: " + rollbackFailure);
        // Runs even if the rollback failed, because the registry may have changed either way. The
        // caller gets the original write failure; the one from the rollback is only logged.
        co_await refreshInternetSettings();
        std::rethrow_exception(writeFailure);
    }

    co_await refreshInternetSettings();
    QString winInetFailure;
    try {
        co_await setWinInetProxy(true, bypass, server);
    } catch (const std::exception& e) {
        // The registry already holds the new values, so this does not fail the apply. It leads to
        // one more refresh, and the check below still decides.
        winInetFailure = errorText(e);
    }
    if (!winInetFailure.isEmpty()) {
        Log::info(kTag, "WinInet proxy apply failed, falling back to registry refresh only: " + winInetFailure);
        co_await refreshInternetSettings();
    }
    // A mismatch throws past the rollback above, which covers failed writes only. On the
    // setSystemProxy() path the stored record is then the way back.
    co_await checkAfterApply(server, bypass);
}

QCoro::Task<void> SystemProxySwitch::checkAfterApply(QString server, QString bypass)
{
    const ProxyValues now = co_await readProxyValues();
    const RegistryValueRecord enable = now.value("ProxyEnable");
    // An empty optional also differs from 1, so a value that cannot be parsed fails the check just
    // as 0 does.
    if (parseRegistryDword(enable.exists ? enable.data : QStringLiteral("null")) != 1)
        throw StateError("Windows ProxyEnable is not 1 after apply");
    const RegistryValueRecord proxyServer = now.value("ProxyServer");
    const QString actualServer = proxyServer.exists ? proxyServer.data.trimmed() : QString();
    // Letter case is ignored for the server, while the bypass list below has to match exactly once
    // the text read back is trimmed.
    if (actualServer.compare(server, Qt::CaseInsensitive) != 0)
        throw StateError("Windows ProxyServer mismatch after apply: expected=" + server + " actual=" + actualServer);
    const RegistryValueRecord proxyOverride = now.value("ProxyOverride");
    const QString actualBypass = proxyOverride.exists ? proxyOverride.data.trimmed() : QString();
    if (actualBypass != bypass)
        throw StateError("Windows ProxyOverride mismatch after apply: expected=" + bypass + " actual=" + actualBypass);
    const RegistryValueRecord autoConfig = now.value("AutoConfigURL");
    // A value that exists but is blank names no script and counts as not set.
    if (autoConfig.exists && !autoConfig.data.trimmed().isEmpty())
        throw StateError("Windows AutoConfigURL is still set after manual proxy apply");
    const RegistryValueRecord autoDetect = now.value("AutoDetect");
    // Less strict than for ProxyEnable: an absent or unreadable AutoDetect passes, and only a
    // number other than 0 is an error.
    const auto detect = autoDetect.exists ? parseRegistryDword(autoDetect.data) : std::nullopt;
    if (detect && *detect != 0)
        throw StateError("Windows AutoDetect is not 0 after manual proxy apply");
}

QCoro::Task<void> SystemProxySwitch::clearOwnedWindowsProxy(std::optional<int> port)
{
    const ProxyValues before = co_await readProxyValues();
    const RegistryValueRecord server = before.value("ProxyServer");
    // Only a proxy pointing at this client is the client's to switch off: another program's, or the user's
    // own, stays exactly as it is, ProxyEnable included.
    if (!server.exists || !isOwnedProxyServer(server.data, port)) {
        Log::info(kTag, QStringLiteral("The system proxy does not point at this client; left as it is"));
        co_return;
    }
    ValueWrites writes;
    // Switched off before its server is removed, which matters when the values are written one by
    // one. The other three values stay as they are; bringing them back takes a snapshot.
    writes.append({"ProxyEnable", RegistryValueRecord::value("REG_DWORD", "0")});
    writes.append({"ProxyServer", RegistryValueRecord::absent()});
    co_await writeProxyValues(writes, before);
    co_await refreshInternetSettings();
    QString winInetFailure;
    try {
        co_await setWinInetProxy(false, QString(), QString());
    } catch (const std::exception& e) {
        winInetFailure = errorText(e);
    }
    if (!winInetFailure.isEmpty()) {
        Log::info(kTag, "WinInet proxy disable failed, falling back to registry refresh only: " + winInetFailure);
        co_await refreshInternetSettings();
    }
    co_await checkAfterDisable(port);
}

QCoro::Task<void> SystemProxySwitch::checkAfterDisable(std::optional<int> port)
{
    const ProxyValues now = co_await readProxyValues();
    const RegistryValueRecord enable = now.value("ProxyEnable");
    // Success needs a readable 0: an empty optional differs from 0 too, so unreadable data is not
    // taken as switched off.
    if (parseRegistryDword(enable.exists ? enable.data : QStringLiteral("null")) != 0)
        throw StateError("Windows ProxyEnable is not 0 after disable");
    // The server is compared only when the port is known; without one the check ends with
    // ProxyEnable.
    if (port) {
        const RegistryValueRecord server = now.value("ProxyServer");
        if (server.exists && server.data.trimmed() == kOwnedHostPrefix + QString::number(*port))
            throw StateError("Windows ProxyServer still points to owned proxy after disable");
    }
}

QString SystemProxySwitch::powershellQuoted(const QString& text)
{
    QString quoted = text;
    // In a single-quoted PowerShell string $ and the backtick are plain text, and only the quote
    // has to be doubled: it's becomes 'it''s'.
    quoted.replace('\'', "''");
    return '\'' + quoted + '\'';
}

QString SystemProxySwitch::winInetApplyScript(bool enable, const QString& server, const QString& bypass)
{
    // The C# source stands in a single-quoted here-string, so PowerShell expands nothing in it,
    // and the closing '@ has to stay at the very start of its line. SetManualProxy() builds the
    // option list in unmanaged memory and frees it in a finally block, blanks both texts when
    // disabling, and throws if Windows refuses the list. Only after a successful set does it
    // notify other programs.
    static const QString kClass = QStringLiteral(R"PS(Add-Type -ErrorAction SilentlyContinue -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
public static class WinInetProxyConfig {
    [StructLayout(LayoutKind.Sequential)]
    public struct PerConnOption { public int dwOption; public IntPtr value; }
    [StructLayout(LayoutKind.Sequential)]
    public struct PerConnOptionList { public int dwSize; public IntPtr pszConnection; public int dwOptionCount; public int dwOptionError; public IntPtr pOptions; }
    [DllImport("wininet.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    static extern bool InternetSetOptionW(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);
    [DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    static extern IntPtr SendMessageTimeoutW(IntPtr hWnd, uint msg, UIntPtr wParam, string lParam, uint flags, uint timeout, out UIntPtr result);
    public static void NotifyProxyChanged() {
        UIntPtr result;
        InternetSetOptionW(IntPtr.Zero, 39, IntPtr.Zero, 0);
        InternetSetOptionW(IntPtr.Zero, 37, IntPtr.Zero, 0);
        SendMessageTimeoutW(new IntPtr(0xFFFF), 0x001A, UIntPtr.Zero, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 2, 5000, out result);
        System.Threading.Thread.Sleep(150);
        InternetSetOptionW(IntPtr.Zero, 39, IntPtr.Zero, 0);
        InternetSetOptionW(IntPtr.Zero, 37, IntPtr.Zero, 0);
    }
    public static void SetManualProxy(bool enable, string server, string bypass) {
        int flags = enable ? 3 : 1;
        if (!enable) { server = ""; bypass = ""; }
        int optionSize = Marshal.SizeOf(typeof(PerConnOption));
        IntPtr options = Marshal.AllocCoTaskMem(optionSize * 4);
        IntPtr serverText = Marshal.StringToHGlobalUni(server);
        IntPtr bypassText = Marshal.StringToHGlobalUni(bypass);
        IntPtr list = IntPtr.Zero;
        try {
            PerConnOption[] entries = new PerConnOption[4];
            entries[0].dwOption = 1; entries[0].value = new IntPtr(flags);
            entries[1].dwOption = 10; entries[1].value = new IntPtr(flags);
            entries[2].dwOption = 2; entries[2].value = serverText;
            entries[3].dwOption = 3; entries[3].value = bypassText;
            for (int i = 0; i < 4; i++) Marshal.StructureToPtr(entries[i], new IntPtr(options.ToInt64() + i * optionSize), false);
            PerConnOptionList header = new PerConnOptionList();
            header.dwSize = Marshal.SizeOf(typeof(PerConnOptionList));
            header.pszConnection = IntPtr.Zero;
            header.dwOptionCount = 4;
            header.dwOptionError = 0;
            header.pOptions = options;
            list = Marshal.AllocCoTaskMem(header.dwSize);
            Marshal.StructureToPtr(header, list, false);
            if (!InternetSetOptionW(IntPtr.Zero, 75, list, header.dwSize))
                throw new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error(), "InternetSetOption(INTERNET_OPTION_PER_CONNECTION_OPTION) failed (win32=" + Marshal.GetLastWin32Error() + ")");
        } finally {
            if (list != IntPtr.Zero) Marshal.FreeCoTaskMem(list);
            Marshal.FreeCoTaskMem(options);
            Marshal.FreeHGlobal(serverText);
            Marshal.FreeHGlobal(bypassText);
        }
        NotifyProxyChanged();
    }
}
'@
)PS");
    return kClass + "[WinInetProxyConfig]::SetManualProxy(" + (enable ? "$true" : "$false") + ", " +
           powershellQuoted(server) + ", " + powershellQuoted(bypass) + ")";
}

QString SystemProxySwitch::winInetRefreshScript()
{
    // Changes no setting and only announces that settings changed. The results go to Out-Null, so
    // a call that returns false does not fail the script, and the message to the windows has a
    // time limit so that one that does not answer cannot hold it forever.
    return QStringLiteral(R"PS(Add-Type -ErrorAction SilentlyContinue -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
public static class WinInetProxyRefresh {
    [DllImport("wininet.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    public static extern bool InternetSetOptionW(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);
    [DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    public static extern IntPtr SendMessageTimeoutW(IntPtr hWnd, uint msg, UIntPtr wParam, string lParam, uint flags, uint timeout, out UIntPtr result);
}
'@
$result = [UIntPtr]::Zero
[WinInetProxyRefresh]::InternetSetOptionW([IntPtr]::Zero, 37, [IntPtr]::Zero, 0) | Out-Null
[WinInetProxyRefresh]::InternetSetOptionW([IntPtr]::Zero, 39, [IntPtr]::Zero, 0) | Out-Null
[WinInetProxyRefresh]::SendMessageTimeoutW([IntPtr]0xFFFF, 0x001A, [UIntPtr]::Zero, 'Software\Microsoft\Windows\CurrentVersion\Internet Settings', 2, 5000, [ref]$result) | Out-Null
Start-Sleep -Milliseconds 150
[WinInetProxyRefresh]::InternetSetOptionW([IntPtr]::Zero, 39, [IntPtr]::Zero, 0) | Out-Null
[WinInetProxyRefresh]::InternetSetOptionW([IntPtr]::Zero, 37, [IntPtr]::Zero, 0) | Out-Null
)PS");
}

// The bypass list comes before the server here, while setPerConnectionProxy() and
// winInetApplyScript() take the server first. Both are QString, so swapped arguments would compile
// without a warning.
QCoro::Task<void> SystemProxySwitch::setWinInetProxy(bool enable, QString bypass, QString server)
{
    QString nativeFailure;
    try {
        winInet().setPerConnectionProxy(enable, server, bypass);
        co_return;
    } catch (const std::exception& e) {
        nativeFailure = errorText(e);
    }
    Log::info(kTag, "wininet FFI apply failed, falling back to PowerShell (expected on non-x64 or if wininet.dll is missing): " +
                        nativeFailure);
    // A failure of this fallback is thrown. The callers catch it and make do with a refresh, since
    // the registry is already written.
    co_await runProxyCommand("powershell", (QStringList() << "-NoProfile" << "-Command" << winInetApplyScript(enable, server, bypass)),
                             enable ? "Apply Windows manual proxy via WinInet" : "Disable Windows manual proxy via WinInet");
}

QCoro::Task<void> SystemProxySwitch::refreshInternetSettings()
{
    QString nativeFailure;
    try {
        winInet().notifySettingsChanged();
        co_return;
    } catch (const std::exception& e) {
        nativeFailure = errorText(e);
    }
    Log::info(kTag, "wininet FFI refresh failed, falling back to PowerShell: " + nativeFailure);
    QString scriptFailure;
    // A failed command is logged and not thrown. This function also runs on failure paths, such as
    // before the rethrow in applyManualProxy(), where a new exception would hide the first one.
    try {
        co_await runProxyCommand("powershell", (QStringList() << "-NoProfile" << "-Command" << winInetRefreshScript()), "Refresh Windows Internet Settings");
    } catch (const ProcessError& e) {
        scriptFailure = e.toString();
    }
    if (!scriptFailure.isEmpty())
        Log::info(kTag, "WinInet refresh failed, registry write still applied: " + scriptFailure +
                            ". On Windows 7 SP1 without .NET Framework 3.5 SP1 this is expected — already-running apps "
                            "will pick up the new proxy state on next launch.");
}

QCoro::Task<void> SystemProxySwitch::restoreMacSocksProxies(Json services)
{
    if (!services.is_array())
        co_return;
    QHash<QString, QString> environment;
    environment.insert("LC_ALL", "C");
    // A coroutine lambda reaches its captures through the closure object, not through its own
    // frame, so the closure must outlive its tasks. Here each task is awaited at once, while the
    // closure is still in scope.
    const auto networksetup = [this, environment](QStringList arguments) -> QCoro::Task<void> {
        // The results are not looked at: a service that no longer exists must not stop the others.
        const CommandResult result = co_await runner().runWithEnvironment("networksetup", arguments, environment, kCommandLimit);
        if (result.timedOut)
            Log::info(kTag, "networksetup timeout after 10s: " + arguments.join(' '));
    };
    for (const Json& record : services) {
        if (!record.is_object())
            continue;
        const QString service = json::stringAt(record, "service").value_or(QString()).trimmed();
        if (service.isEmpty())
            continue;
        const QString server = json::stringAt(record, "server").value_or(QString()).trimmed();
        // The port may be a number or text. Missing or unparsable text leaves 0, which skips the
        // server command below.
        long long port = 0;
        if (const auto it = record.find("port"); it != record.end()) {
            if (it->is_number())
                port = it->get<long long>();
            else if (it->is_string())
                port = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong();
        }
        const auto enabled = record.find("enabled");
        // Only the JSON value true means on; a missing member, the number 1 or the text "true"
        // means off.
        const bool on = enabled != record.end() && enabled->is_boolean() && enabled->get<bool>();
        // Setting a server with networksetup also switches the proxy on, so the state command has
        // to come second. A record with a server, port 1080 and enabled false gets its server back
        // and is then turned off; one without a server only gets its state.
        if (!server.isEmpty() && port > 0)
            co_await networksetup((QStringList() << "-setsocksfirewallproxy" << service << server << QString::number(port)));
        co_await networksetup((QStringList() << "-setsocksfirewallproxystate" << service << (on ? "on" : "off")));
    }
}
