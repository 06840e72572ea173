/*
 * Prepares the process for work that needs administrator rights and the Wintun driver.
 * ensureWintun() checks elevation, then the service registration, and runs the bundled installer
 * if the service is not found. restartElevated() starts an elevated copy with the same arguments
 * and, once that copy is spawned, ends the session and requests exit. System functions are looked
 * up by name on first use and kept in members; the instance lock is given up before the copy
 * starts and claimed again if the start does not succeed.
 */
#include "engine/WindowsTunPreflight.h"

#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "engine/CommandRunner.h"
#include "foundation/InstanceLock.h"
#include "engine/ProcessExit.h"
#include "engine/RustCore.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {

constexpr const char* kTag = "WindowsTunPreflight";

void log(const QString& message) { Log::info(kTag, message); }

// A zero-terminated UTF-16 copy that lives until the call returned (and is released also when it throws).
std::unique_ptr<char16_t[]> wide(const QString& text)
{
    auto buffer = std::make_unique<char16_t[]>(std::size_t(text.size()) + 1);
    std::copy(text.utf16(), text.utf16() + text.size(), buffer.get());
    buffer[std::size_t(text.size())] = 0;
    return buffer;
}

template <typename Fn>
Fn bindFunction(const char* library, const char* function)
{
    // The resolver's reason becomes the exception text, which the two probes log. The cast is
    // unchecked, so Fn must match the function's real signature.
    QString error;
    void* fn = WindowsApi::resolve(QString::fromLatin1(library), function, &error);
    if (!fn)
        throw std::runtime_error(error.toStdString());
    return reinterpret_cast<Fn>(fn);
}

bool isWhiteSpace(QChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == '\f'; }

}  // namespace

WindowsTunPreflight& WindowsTunPreflight::instance() { return ServiceSlot<WindowsTunPreflight>::get(); }

QString WindowsTunPreflight::executablePath() const
{
    if (!m_executablePath.isEmpty())
        return m_executablePath;
    // Symbolic links are resolved, so the installer is looked for beside the real executable.
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

QStringList WindowsTunPreflight::arguments() const
{
    if (m_arguments)
        return *m_arguments;
    QStringList all = QCoreApplication::arguments();
    // The first entry is the program itself; passing it on would hand the elevated copy an extra
    // argument.
    if (!all.isEmpty())
        all.removeFirst();
    return all;
}

void WindowsTunPreflight::bindShell32()
{
    if (m_isUserAnAdmin && m_shellExecute)
        return;
    auto isAdmin = bindFunction<IsUserAnAdminFn>("shell32", "IsUserAnAdmin");
    auto shellExecute = bindFunction<ShellExecuteWFn>("shell32", "ShellExecuteW");
    // Stored only after both lookups succeeded, so a throw leaves no half-bound pair.
    m_isUserAnAdmin = isAdmin;
    m_shellExecute = shellExecute;
}

void WindowsTunPreflight::bindServiceProbe()
{
    if (m_openScManager && m_openService && m_closeServiceHandle && m_getLastError)
        return;
    auto openManager = bindFunction<OpenSCManagerWFn>("advapi32", "OpenSCManagerW");
    auto openService = bindFunction<OpenServiceWFn>("advapi32", "OpenServiceW");
    auto close = bindFunction<CloseServiceHandleFn>("advapi32", "CloseServiceHandle");
    auto lastError = bindFunction<GetLastErrorFn>("kernel32", "GetLastError");
    m_openScManager = openManager;
    m_openService = openService;
    m_closeServiceHandle = close;
    m_getLastError = lastError;
}

bool WindowsTunPreflight::isElevated()
{
    try {
        bindShell32();
        return m_isUserAnAdmin() != 0;
    } catch (const std::exception& e) {
        // A failed lookup counts as not elevated, so ensureWintun() then throws its administrator
        // exception.
        log("Administrator test unavailable: " + errorText(e));
        return false;
    }
}

bool WindowsTunPreflight::isWintunRegistered()
{
    try {
        bindServiceProbe();
    } catch (const std::exception& e) {
        log("Service manager unavailable: " + errorText(e));
        return false;
    }
    void* manager = m_openScManager(nullptr, nullptr, kScManagerConnect);
    if (!manager)
        return false;
    const auto name = wide(QString::fromLatin1(kServiceName));
    void* service = m_openService(manager, name.get(), kServiceQueryStatus);
    // Any failure to open the service counts as not registered, and ensureWintun() then runs the
    // installer. The manager handle is closed on both paths.
    const bool registered = service != nullptr;
    if (service)
        m_closeServiceHandle(service);
    else
        (void)m_getLastError();
    m_closeServiceHandle(manager);
    return registered;
}

QCoro::Task<int> WindowsTunPreflight::runPreInstaller()
{
    const QString folder = QFileInfo(executablePath()).absolutePath();
    const QString path = QDir::toNativeSeparators(folder + "/" + kInstallerFileName);
    // -1 means no installer file beside the executable, and -2 one that did not start or was still
    // running at the limit. ensureWintun() treats both like a non-zero exit code.
    if (!QFileInfo(path).isFile())
        co_return -1;
    // Started directly (no shell), so nothing in the path is interpreted. One that is still at work at the
    // limit is left to finish: stopped half-way, it could leave the driver half installed.
    const QStringList noArguments;
    const CommandResult r = co_await CommandRunner::instance().runLeavingRunning(path, noArguments, kInstallerLimit);
    if (!r.started || r.timedOut)
        co_return -2;
    co_return r.exitCode;
}

QCoro::Task<void> WindowsTunPreflight::ensureWintun()
{
    if (!isElevated())
        throw WindowsTunRequiresAdminException::instance();
    if (isWintunRegistered())
        co_return;
    log(QStringLiteral("Wintun driver service not registered in SCM; invoking bundled pre-installer"));
    // A non-zero result or a standard exception is only logged, so the caller can carry on and the
    // runtime install path gets its turn.
    try {
        const int result = co_await runPreInstaller();
        if (result == 0)
            log(QStringLiteral("Wintun pre-installer succeeded (exit=0)"));
        else
            log(QStringLiteral("Wintun pre-installer returned non-zero exit=%1; falling through to legacy runtime install path")
                    .arg(result));
    } catch (const std::exception& e) {
        log("Wintun pre-installer threw " + errorText(e) + "; falling through to legacy runtime install path");
    }
}

QString WindowsTunPreflight::quoteArgument(const QString& argument)
{
    if (argument.isEmpty())
        return QStringLiteral("\"\"");
    bool needsQuotes = false;
    for (QChar c : argument) {
        if (isWhiteSpace(c) || c == '"' || c == '\\') {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes)
        return argument;
    QString out = QStringLiteral("\"");
    const qsizetype n = argument.size();
    for (qsizetype i = 0; i < n;) {
        qsizetype backslashes = 0;
        while (i < n && argument[i] == '\\') {
            ++backslashes;
            ++i;
        }
        // The closing quote follows this run, so the run is doubled; a single trailing backslash
        // would otherwise escape that quote.
        if (i == n) {
            out += QString(backslashes * 2, '\\');
            break;
        }
        // The run is doubled and one more backslash escapes the quote itself: one backslash before
        // a quote comes out as three, then the quote.
        if (argument[i] == '"') {
            out += QString(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out += QString(backslashes, '\\');
            out += argument[i];
        }
        ++i;
    }
    out += '"';
    return out;
}

ShellExecuteRunAsResult WindowsTunPreflight::shellExecuteRunAs(const QString& parameters, const QString& file)
{
    bindShell32();
    const auto verb = wide(QStringLiteral("runas"));
    const auto fileText = wide(file);
    const auto parameterText = wide(parameters);
    const auto directory = wide(QString());
    const std::intptr_t result = m_shellExecute(nullptr, verb.get(), fileText.get(), parameterText.get(), directory.get(),
                                                kShowNormal);
    // ShellExecuteW reports success as a value above 32. So 42 is spawned, 5 (access denied, as
    // when the prompt is declined) is cancelled, and 2 is failed.
    if (result > 32)
        return ShellExecuteRunAsResult::spawned;
    if (result == 5)
        return ShellExecuteRunAsResult::cancelled;
    return ShellExecuteRunAsResult::failed;
}

QCoro::Task<ShellExecuteRunAsResult> WindowsTunPreflight::restartElevated()
{
    const QString file = executablePath();
    QStringList quoted;
    for (const QString& a : arguments())
        quoted << quoteArgument(a);
    const QString parameters = quoted.join(' ');
    log("Triggering UAC self-restart: " + file + " (args=" + (parameters.isEmpty() ? QStringLiteral("<none>") : parameters)
        + ")");

    // The elevated copy must not find this one listening and hand itself over to it.
    InstanceLock* lock = InstanceLock::current();
    if (lock)
        lock->release();
    ShellExecuteRunAsResult result = ShellExecuteRunAsResult::failed;
    try {
        result = shellExecuteRunAs(parameters, file);
    } catch (...) {
        // The exception goes on to the caller and this process stays alive, so it needs its claim
        // back first.
        if (lock && !lock->reacquire())
            log(QStringLiteral("Could not take the single-instance claim back after the failed restart"));
        throw;
    }
    if (result != ShellExecuteRunAsResult::spawned) {
        // A declined or failed start also leaves this process running, so the claim is taken back
        // before the result is returned.
        if (lock && !lock->reacquire())
            log(QStringLiteral("Could not take the single-instance claim back after the declined restart"));
        co_return result;
    }

    log(QStringLiteral("Elevated instance spawned; exiting current process"));
    // A session left behind would keep the system proxy pointing at ports nobody serves after the exit.
    try {
        // An installed teardown replaces the default one. The default disconnects also when the
        // library is ready but no session is reported.
        if (m_teardown) {
            co_await m_teardown();
        } else {
            RustCore& core = RustCore::instance();
            if (core.connected() || core.libraryReady())
                co_await core.disconnect();
        }
    } catch (const std::exception& e) {
        log("Teardown before the elevated restart failed: " + errorText(e));
    }
    // Reached also after a teardown that threw a standard exception, because the elevated copy is
    // already running. Awaiting the teardown first keeps the exit from cutting it short.
    ProcessExit::request(0, std::chrono::milliseconds(0));
    co_return result;
}
