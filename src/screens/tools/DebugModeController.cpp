/*
 * Unlocks, runs and ends a debug session and shows its logs. Title and subtitle taps open the code
 * dialog, submitDebugCode() has the backend check the code, and enableDebugMode() turns on backend
 * logging before it starts the local session. The SecureLogger holds the token and the session;
 * its signals update m_debugEnabled, the shown text and the polling between open() and close().
 * The coroutines that wait for the backend can outlive this object, so they hold a copy of m_alive
 * and test it before they touch members again.
 */
#include "screens/tools/DebugModeController.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include <QCoroTimer>

#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SecureLogger.h"
#include "screens/tools/ToolsServices.h"
#include "screens/tools/ToolsSystemSeams.h"
#include "screens/tools/ToolsText.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

QString pick(const char* zh, const char* en) { return ToolsText::pick(QString::fromUtf8(zh), QString::fromUtf8(en)); }

// One text in both languages; `name` is the key text() looks up.
struct Pair {
    const char* name;
    const char* zh;
    const char* en;
};

// The page's built-in pairs that the views show as they stand.
const Pair kTexts[] = {
    {"debugOn", "调试中", "Debug On"},
    {"statusTitle", "调试模式已开启", "Debug mode enabled"},
    {"disable", "关闭调试", "Disable"},
    {"verifyTitle", "验证调试权限", "Verify debug access"},
    {"verifyBody", "请输入当前 2FA 验证码以开启调试面板。", "Enter the current 2FA code to unlock the debug panel."},
    {"codeHint", "6 位验证码", "6-digit code"},
    {"cancel", "取消", "Cancel"},
    {"verify", "验证", "Verify"},
    {"logTitle", "客户端日志（加密）", "Client Logs (Encrypted)"},
    {"refreshLogs", "刷新日志", "Refresh Logs"},
    {"noLocalFile", "当前没有本地日志文件,下面优先显示远端 tail 内容", "No local log file yet. The viewer shows remote tail output first."},
    {"currentFile", "当前文件：", "Current file: "},
    {"clear", "清空", "Clear"},
    {"crashTitle", "崩溃捕获测试(仅 QA)", "Crash capture tests (QA only)"},
    {"crashBody",
     "触发 libozmcore 的 panic/SIGSEGV/SIGFPE 并验证上报链路。生产构建不会导出这三个 FFI,本区块不会显示。",
     "Drives libozmcore through a panic / SIGSEGV / SIGFPE so we can verify the crash file lands in the crash dir, "
     "survives a relaunch, and reaches the server. Production builds don't export these three FFI symbols, so this "
     "panel is invisible there."},
    {"crashConfirmBody",
     "这会立刻终止本应用,下次启动会把 crash dump 上传到后端。请先确认没有未保存的操作。",
     "This will immediately kill the app. The crash dump will be uploaded on next launch. Make sure you have no "
     "unsaved work before confirming."},
};

// The timer lives in the coroutine frame, so it survives the wait. Even a zero timeout passes
// through the event loop before the caller goes on.
QCoro::Task<void> pause(std::chrono::milliseconds d)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(Timing::scaled(d));
    co_await timer;
}

QString timeText(const QDateTime& t)
{
    const QDateTime local = t.toLocalTime();
    return local.toString("yyyy-MM-dd HH:mm:ss.zzz");
}

}  // namespace

DebugModeController::DebugModeController(QObject* parent) : DebugModeController(ToolsServices::current().debug(), parent) {}

DebugModeController::DebugModeController(Seams seams, QObject* parent) : QObject(parent), m_seams(std::move(seams))
{
    // Parts left null get their default here, so later code uses these three pointers without a
    // check. A null logger stays null and is resolved by logger() on each use.
    if (!m_seams.backend)
        m_seams.backend = std::make_shared<PanelDebugBackend>();
    if (!m_seams.crash)
        m_seams.crash = std::make_shared<CoreCrashTriggers>();
    if (!m_seams.clipboard)
        m_seams.clipboard = std::make_shared<SystemClipboard>();
    m_logPollTimer.setInterval(Timing::scaled(kPollInterval));
    // A tick during a running load is skipped, so slow answers do not pile up requests.
    connect(&m_logPollTimer, &QTimer::timeout, this, [this] {
        if (m_shown && !m_logsLoading)
            refreshLogs();
    });
}

// The flag is cleared before the teardown. A suspended coroutine shares ownership of it and can
// still read it after this object is gone.
DebugModeController::~DebugModeController()
{
    *m_alive = false;
    close();
}

SecureLogger& DebugModeController::logger() const { return m_seams.logger ? *m_seams.logger : SecureLogger::instance(); }

void DebugModeController::open()
{
    // A second open() without a close() would connect the logger's signals twice.
    if (m_shown)
        return;
    m_shown = true;
    SecureLogger& log = logger();
    // The session belongs to the logger, not to the page, so one started earlier is picked up
    // again here.
    m_debugEnabled = log.isSessionOpen() && log.debugToken() && !log.debugToken()->isEmpty();
    // Shared text left by an earlier load is shown at once; the status text stands in when there
    // is none.
    m_logText = !log.logText().isEmpty() ? log.logText() : debugLogStatusText();
    m_connections << connect(&log, &SecureLogger::enabledStates, this, &DebugModeController::onDebugStateChanged);
    m_connections << connect(&log, &SecureLogger::logTextChanged, this, &DebugModeController::onSharedLogTextChanged);
    emit changed();
    if (m_debugEnabled)
        startRemoteTailPolling();
}

// Ends the polling and the listening only. The logger's session runs on, and a later open() finds
// it again.
void DebugModeController::close()
{
    m_logPollTimer.stop();
    for (const auto& c : m_connections)
        disconnect(c);
    m_connections.clear();
    m_shown = false;
}

void DebugModeController::setLogText(const QString& text)
{
    m_logText = text;
    emit changed();
}

QString DebugModeController::text(const QString& name) const
{
    for (const Pair& p : kTexts)
        if (name == QLatin1String(p.name))
            return pick(p.zh, p.en);
    // An unknown name comes back unchanged, so a missing entry shows its key instead of an empty
    // label.
    return name;
}

QString DebugModeController::logFilePath() const { return logger().logFilePath().value_or(QString()); }

// ---- Gesture and code check -----------------------------------------------------------------------

void DebugModeController::onTitleTap()
{
    if (m_debugEnabled)
        return;
    if (m_titleTaps < 5) {
        ++m_titleTaps;
        // The fifth tap moves the count straight to 6. Later taps then fail the `< 5` test, so the
        // hint appears once, while the subtitle's `>= 5` condition stays met.
        if (m_titleTaps == 5) {
            m_subtitleTaps = 0;
            m_titleTaps = 6;
            emit toast("info", pick("继续点击副标题 3 次以验证调试权限", "Tap the subtitle 3 times to verify debug access."));
        }
    }
}

void DebugModeController::onSubtitleTap()
{
    // Subtitle taps do not count until the title step is done.
    if (m_debugEnabled || m_titleTaps < 5)
        return;
    const int n = ++m_subtitleTaps;
    // The third tap opens the dialog and resets both counters, so opening it again takes the whole
    // gesture. Before that the hint counts down: after the first tap 3 - 1 = 2 are left.
    if (n >= 3) {
        m_titleTaps = 0;
        m_subtitleTaps = 0;
        openDebugVerify();
        return;
    }
    const int r = 3 - n;
    emit toast("info", ToolsText::pick(QString::fromUtf8("还需点击副标题 ") + QString::number(r) + QString::fromUtf8(" 次"),
                                       QString::number(r) + " more tap(s)"));
}

void DebugModeController::openDebugVerify()
{
    m_verifyOpen = true;
    m_verifyBusy = false;
    m_verifyError.clear();
    emit changed();
}

// The request itself is not aborted; submitDebugCode() discards an answer that arrives while the
// dialog is closed.
void DebugModeController::cancelVerify()
{
    m_verifyOpen = false;
    m_verifyBusy = false;
    emit changed();
}

void DebugModeController::submit(const QString& code)
{
    if (m_verifyBusy)
        return;
    // The lambda captures nothing and takes its values as parameters, because parameters are
    // copied into the coroutine frame while captures would vanish with the temporary lambda at the
    // first suspension.
    [](DebugModeController* self, QString c) -> QCoro::Task<void> {
        try {
            co_await self->submitDebugCode(c);
        } catch (const std::exception& e) {
            Log::console("ToolsPage", QStringLiteral("debug code check failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }(this, code);
}

// A grant must be marked valid, carry a well-formed token and have a lifetime above zero. The
// presence checks come before the dereferences, so a partial grant is refused without reading an
// empty optional.
bool DebugModeController::isUsable(const DebugAccessGrant& grant)
{
    return grant.valid && grant.debugToken && SecureLogger::isValidToken(*grant.debugToken) && grant.expiresIn
           && grant.expiresIn->count() > 0;
}

std::optional<QDateTime> DebugModeController::tokenExpiry(const QString& token)
{
    bool ok = false;
    // The text before the first dot is read as epoch seconds: "1700000000.abc" gives 2023-11-14
    // 22:13:20 UTC, while "abc.1" is no number and gives none.
    const qint64 seconds = token.section('.', 0, 0).toLongLong(&ok);
    if (!ok || seconds <= 0)
        return std::nullopt;
    // Throwing differs from returning none: enableDebugMode() skips its expiry check for none, but
    // an out-of-range value stops it.
    if (seconds > 253'402'300'799LL)  // past year 9999
        throw std::range_error("debug token expiry out of range");
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
}

// Turns a failure into text for the dialog, a toast or the viewer. The more specific types are
// tested first, and a message that ends up empty falls through to the general sentence at the end.
QString DebugModeController::describeDebugError(const std::exception& error)
{
    if (dynamic_cast<const InvalidArgumentError*>(&error))
        return pick("请输入 6 位验证码", "Enter the 6-digit code.");
    if (const auto* http = dynamic_cast<const EncryptedHttpException*>(&error)) {
        QString text = http->message().trimmed();
        // "Invalid parameters: bad code" becomes "bad code". The prefixes are tried in this order,
        // so a message that starts with both in turn loses both.
        for (const char* prefix : {"Invalid parameters: ", "EncryptedHttpException: "}) {
            if (text.startsWith(QLatin1String(prefix)))
                text = text.mid(int(strlen(prefix))).trimmed();
        }
        if (!text.isEmpty())
            return text;
    } else {
        const auto* app = dynamic_cast<const AppError*>(&error);
        QString text = app ? app->toString() : QString::fromUtf8(error.what());
        text = text.remove("Exception: ").trimmed();
        if (!text.isEmpty())
            return text;
    }
    return pick("2FA 验证失败", "2FA verification failed.");
}

QCoro::Task<void> DebugModeController::submitDebugCode(QString code)
{
    const QString trimmed = code.trimmed();
    // Spaces around the code do not count, so " 123456 " passes with size 6. Only the length is
    // checked here; a wrong length costs no request.
    if (trimmed.size() != 6) {
        m_verifyError = pick("请输入 6 位验证码", "Enter the 6-digit code.");
        emit changed();
        co_return;
    }
    // Taken before the first wait, because reading them through `this` afterwards would fail if
    // the controller had gone.
    auto alive = m_alive;
    auto backend = m_seams.backend;
    m_verifyBusy = true;
    m_verifyError.clear();
    emit changed();
    std::optional<DebugAccessGrant> usable;
    try {
        const DebugAccessGrant grant = co_await backend->verifyDebugCode(trimmed);
        // The controller has gone or the dialog was cancelled meanwhile, so even a good grant is
        // dropped. The flag must be tested first, since m_verifyOpen is a member.
        if (!*alive || !m_verifyOpen)
            co_return;
        if (!isUsable(grant)) {
            m_verifyBusy = false;
            m_verifyError = pick("验证码错误或已过期", "The code is invalid or expired.");
            // The count of remaining tries is added only when the backend sent one.
            if (grant.remainingTries)
                m_verifyError += ToolsText::pick(QString::fromUtf8("(剩余 %1 次)").arg(*grant.remainingTries),
                                                 QStringLiteral(" (%1 tries left)").arg(*grant.remainingTries));
            emit changed();
            co_return;
        }
        // Carries the grant out of the try block: from here on failures appear as toasts, not in
        // the dialog that is about to close.
        usable = grant;
    } catch (const std::exception& e) {
        if (*alive && m_verifyOpen) {
            m_verifyBusy = false;
            m_verifyError = describeDebugError(e);
            emit changed();
        }
        co_return;
    }
    m_verifyOpen = false;
    m_verifyBusy = false;
    emit changed();
    // The dialog goes first; the enable runs on the next turn of the event loop.
    co_await pause(std::chrono::milliseconds(0));
    // Also needs the page to be open, so leaving it in this gap means debug mode is not turned on.
    if (!live(alive))
        co_return;
    try {
        co_await enableDebugMode(*usable);
        if (live(alive))
            emit toast("success", pick("调试模式已开启", "Debug mode enabled."));
    } catch (const std::exception& e) {
        if (live(alive))
            emit toast("error", describeDebugError(e));
    }
}

// Turns on the backend's logging first, then the local session. Failures reach the caller as
// exceptions, and a local start that fails is undone on the backend before its exception goes out.
QCoro::Task<void> DebugModeController::enableDebugMode(DebugAccessGrant grant)
{
    if (!grant.debugToken || grant.debugToken->isEmpty() || !grant.expiresIn)
        throw StateError("missing debug token grant");
    const QString token = *grant.debugToken;
    const std::optional<QDateTime> expiry = tokenExpiry(token);
    // Catches a token that ran out between the grant and this step. A token without readable
    // leading seconds has no expiry to compare and passes.
    if (expiry && *expiry < QDateTime::currentDateTimeUtc())
        throw StateError("debug token expired before enable (clock skew or delayed dialog)");
    auto alive = m_alive;
    auto backend = m_seams.backend;
    SecureLogger& log = logger();
    // The handler only records that a retry is due, because C++ does not allow co_await inside a
    // catch block.
    bool retry = false;
    try {
        co_await backend->debugLog(token, "enable");
    } catch (const EncryptedHttpException& e) {
        // Only a rejected token is worth a second attempt; other refusals go straight to the
        // caller.
        if (e.code() != kTokenRejected)
            throw;
        retry = true;
    }
    if (retry) {
        // One retry after a short pause. A second refusal is not caught here and ends the
        // enabling.
        co_await pause(kEnableRetryPause);
        co_await backend->debugLog(token, "enable");
    }
    // Kept for later, since the backend call that undoes the enable has to be awaited outside the
    // handler.
    std::exception_ptr startFailure;
    try {
        log.startSession(token, std::chrono::duration_cast<std::chrono::milliseconds>(*grant.expiresIn));
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        // The backend is logging already: without a local session nobody would ever turn it off.
        try {
            co_await backend->debugLog(token, "disable");
        } catch (const std::exception& e) {
            Log::console("ToolsPage", QStringLiteral("disable after a failed enable failed: %1").arg(QString::fromUtf8(e.what())));
        }
        // The start failure is what the user sees; a failure of the undo step was only logged.
        std::rethrow_exception(startFailure);
    }
    // Starts polling only if m_debugEnabled is already set, which is the work of open() and
    // onDebugStateChanged().
    if (*alive)
        startRemoteTailPolling();
}

void DebugModeController::disable()
{
    [](DebugModeController* self) -> QCoro::Task<void> { co_await self->disableDebugMode(); }(this);
}

QCoro::Task<void> DebugModeController::disableDebugMode()
{
    m_logPollTimer.stop();
    auto alive = m_alive;
    auto backend = m_seams.backend;
    SecureLogger& log = logger();
    // Read before the session is stopped, because the backend's disable call needs the token.
    const std::optional<QString> token = log.debugToken();
    if (token && !token->isEmpty()) {
        // A backend failure is swallowed so that the local session still ends below.
        try {
            co_await backend->debugLog(*token, "disable");
        } catch (const std::exception&) {
        }
    }
    log.stopSession(true);
    // Only the object's life matters here, not whether the page is open: the gesture starts from
    // zero either way.
    if (*alive) {
        m_titleTaps = 0;
        m_subtitleTaps = 0;
    }
}

// ---- Session state and the log viewer ------------------------------------------------------------

void DebugModeController::onDebugStateChanged(bool enabled)
{
    if (!m_shown)
        return;
    m_debugEnabled = enabled;
    m_logsLoading = false;
    // Replaces the old session's log text until the next load brings content.
    m_logText = debugLogStatusText();
    emit changed();
    if (enabled)
        startRemoteTailPolling();
    else
        m_logPollTimer.stop();
}

void DebugModeController::onSharedLogTextChanged()
{
    const QString shared = logger().logText();
    // Empty shared text does not wipe the status text, and text already on screen causes no
    // further redraw.
    if (m_shown && !shared.isEmpty() && shared != m_logText)
        setLogText(shared);
}

// Restarts the polling from a clean timer: the first load runs at once, later ones follow at the
// poll interval. Without debug mode or a token the timer stays stopped.
void DebugModeController::startRemoteTailPolling()
{
    m_logPollTimer.stop();
    if (!m_debugEnabled)
        return;
    const std::optional<QString> token = logger().debugToken();
    if (token && !token->isEmpty()) {
        refreshLogs();
        m_logPollTimer.start();
    }
}

QString DebugModeController::debugLogStatusText() const
{
    SecureLogger& log = logger();
    // The session and its token must both be present; otherwise the text explains how to unlock
    // instead of listing details.
    if (!log.isSessionOpen() || !log.debugToken())
        return pick("调试日志当前处于锁定状态。完成隐藏手势和 2FA 验证后,才会开始记录。",
                    "Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed.");
    const std::optional<QDateTime> expiry = log.expiry();
    return "Log file: " + log.logFilePath().value_or("(pending)") + "\nMode: app logs + runtime core bridge"
           + "\nEncrypted: AES-GCM per record\nExpires: " + (expiry ? timeText(*expiry) : pick("未知", "unknown"));
}

QString DebugModeController::statusCardText() const
{
    // The session lasts as long as the backend granted, which is what the card states.
    const std::optional<QDateTime> expiry = logger().expiry();
    if (!expiry)
        return pick("日志从当前时刻开始加密记录。到期或手动关闭后,会立即丢弃会话密钥并停止写入。",
                    "Encrypted logging stays active only for the current authorized debug session. On timeout or manual "
                    "disable, the in-memory session key is destroyed immediately and logging stops.");
    // Rounds up to whole minutes: 90 s left gives (90 + 59) / 60 = 2, and 60 s gives 119 / 60 = 1.
    // The lower bound keeps a time that has just passed from showing zero or less.
    const qint64 minutes = std::max<qint64>(1, (QDateTime::currentDateTime().secsTo(*expiry) + 59) / 60);
    const QString until = expiry->toLocalTime().toString("HH:mm:ss");
    return ToolsText::pick(
        QString::fromUtf8("日志从当前时刻开始加密记录,保留至 %1(约 %2 分钟)。到期或手动关闭后,会立即丢弃会话密钥并停止写入。")
            .arg(until)
            .arg(minutes),
        QStringLiteral("Encrypted logging stays active for the current authorized debug session, until %1 (about %2 min). "
                       "On timeout or manual disable, the in-memory session key is destroyed immediately and logging stops.")
            .arg(until)
            .arg(minutes));
}

void DebugModeController::refreshLogs()
{
    if (m_logsLoading)
        return;
    // Starts the load without waiting for it. Exceptions that loadLogs() lets through end up on
    // the console, and the viewer keeps its text.
    [](DebugModeController* self) -> QCoro::Task<void> {
        try {
            co_await self->loadLogs();
        } catch (const std::exception& e) {
            Log::console("ToolsPage", QStringLiteral("log load failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }(this);
}

// Builds the viewer's text from the local log and the backend's tail, so that either one can be
// shown when the other is missing.
QCoro::Task<void> DebugModeController::loadLogs()
{
    // Tested again because loadLogs() is public and can be called without refreshLogs().
    if (m_logsLoading)
        co_return;
    auto alive = m_alive;
    auto backend = m_seams.backend;
    SecureLogger& log = logger();
    m_logsLoading = true;
    emit changed();
    // Its destructor clears the loading flag on each way out, early return or exception alike; a
    // flag left set would block all later loads. It holds its own `alive` because the frame may
    // end after the controller has gone, and it emits only while the page is open.
    struct Done {
        DebugModeController* c;
        std::shared_ptr<bool> alive;
        ~Done()
        {
            if (*alive && c->m_shown) {
                c->m_logsLoading = false;
                emit c->changed();
            } else if (*alive) {
                c->m_logsLoading = false;
            }
        }
    } done{this, alive};

    const QString path = log.logFilePath().value_or(QString());
    const std::optional<QString> token = log.debugToken();
    // No token means no request: the viewer shows the status text instead.
    if (!token || token->isEmpty()) {
        setLogText(debugLogStatusText());
        co_return;
    }
    QStringList sections;
    // The local log is read before the request, so it is at hand even when the backend fails.
    const QString local = path.isEmpty() ? QString() : log.readLocalLog();
    if (!local.trimmed().isEmpty())
        sections << "== App logs ==\n" + local;
    try {
        const Json reply = co_await backend->debugLog(*token, "tail");
        QString remote;
        if (const auto logs = reply.find("logs"); logs != reply.end() && logs->is_array()) {
            QStringList items;
            // Entries that are not strings are shown as their JSON text, since reading them as
            // strings would throw.
            for (const Json& item : *logs)
                items << (item.is_string() ? QString::fromStdString(item.get<std::string>()) : QString::fromStdString(item.dump()));
            remote = items.join("\n").trimmed();
        }
        if (!remote.isEmpty()) {
            sections << "== Remote tail ==\n" + remote;
        } else if (sections.isEmpty()) {
            const auto message = reply.find("message");
            if (message != reply.end() && !message->is_null())
                sections << (message->is_string() ? QString::fromStdString(message->get<std::string>())
                                                  : QString::fromStdString(message->dump()));
            else
                sections << "(no log content yet)";
        }
    } catch (const EncryptedHttpException& e) {
        // A rejected token ends the local session as well. This comes before the page check, so it
        // happens even if the page was closed during the request.
        if (e.code() == kTokenRejected) {
            log.stopSession(true);
            if (!live(alive))
                co_return;
            setLogText(describeDebugError(e));
            co_return;
        }
        // With no local log the error becomes the whole text; otherwise it is added as a section
        // below, and the local log stays readable.
        if (sections.isEmpty()) {
            if (live(alive))
                setLogText(describeDebugError(e));
            co_return;
        }
        sections << "== Remote tail error ==\n" + describeDebugError(e);
    }
    QString merged = sections.join("\n\n").trimmed();
    if (!path.isEmpty())
        merged = "Log file: " + path + "\n\n" + merged;
    // The logger gets the text even when the page has closed, so the next open() can show it at
    // once.
    log.setLogText(merged);
    if (live(alive))
        setLogText(merged);
}

void DebugModeController::clearLogs()
{
    const std::optional<QString> path = logger().logFilePath();
    // Without a file path there is nothing to empty, so the viewer returns to the status text.
    if (!path) {
        setLogText(debugLogStatusText());
        return;
    }
    QFile file(*path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.flush();
    setLogText("Log file: " + *path + "\n\n(cleared)");
}

// False tells the caller that the text was blank and the clipboard was left alone.
bool DebugModeController::copyLog()
{
    const QString text = m_logText.trimmed();
    if (text.isEmpty())
        return false;
    m_seams.clipboard->setText(text);
    return true;
}

// ---- Crash triggers -------------------------------------------------------------------------------

bool DebugModeController::crashTestsShown() { return m_debugEnabled && m_seams.crash->available(); }

QString DebugModeController::crashName(int kind) const
{
    switch (CrashKind(kind)) {
    case CrashKind::panic: return "Rust panic";
    case CrashKind::segfault: return "SIGSEGV";
    case CrashKind::divzero: return "SIGFPE";
    }
    // Reached for a number outside the three kinds, because the cast itself does not reject it.
    return {};
}

QString DebugModeController::crashButtonLabel(int kind) const
{
    switch (CrashKind(kind)) {
    case CrashKind::panic: return pick("触发 Rust Panic", "Trigger Rust panic");
    case CrashKind::segfault: return pick("触发 SIGSEGV", "Trigger SIGSEGV");
    case CrashKind::divzero: return pick("触发 SIGFPE (divzero)", "Trigger SIGFPE (divzero)");
    }
    return {};
}

QString DebugModeController::crashConfirmTitle(int kind) const
{
    return ToolsText::pick(QString::fromUtf8("确认触发 ") + crashName(kind) + "?", "Trigger " + crashName(kind) + " now?");
}

QString DebugModeController::crashConfirmButton(int kind) const
{
    // The Chinese label names the trigger, while the English one is the same for all kinds.
    return ToolsText::pick(QString::fromUtf8("触发 ") + crashName(kind), "Crash now");
}

void DebugModeController::confirmCrash(int kind, bool confirmed)
{
    // The range is tested before the cast below, and availability again here, because this can be
    // called from QML whether or not the crash card is shown.
    if (!confirmed || kind < 0 || kind > 2 || !m_seams.crash->available())
        return;
    // Written before the trigger, since the process does not live to write it afterwards.
    logger().log("[Tools] Debug crash trigger confirmed: " + crashName(kind) + QString::fromUtf8(" — invoking now"));
    m_seams.crash->trigger(CrashKind(kind));
}
