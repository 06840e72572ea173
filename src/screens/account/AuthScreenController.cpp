/*
 * Runs the sign-in screen as a set of detached coroutines that call the injected services and
 * write their outcome into member state, which the view rereads on the single `changed` signal. An
 * action first checks the flags that rule out overlap, sets its own flag before it suspends, and
 * after the wait checks a QPointer, because the screen may be gone by then. The password,
 * registration and QR paths end in the same one-time hand-over, which emits `authenticated`; the
 * screen then stays locked until handOverEnded reports whether the view switched. QR replies can
 * also outlive the panel or session they belong to, so they are matched by creation number and
 * session id before they may change anything.
 */
#include "screens/account/AuthScreenController.h"

#include <random>

#include <QCoroTimer>
#include <QVariantMap>

#include "foundation/DetachedTask.h"
#include "foundation/Log.h"
#include "screens/account/MiddlewareErrorExplainer.h"
#include "screens/account/RecaptchaService.h"
#include "shell/l10n/AppLocalizations.h"

namespace {
// Turns an empty field into an absent value, so the register and reset calls can tell "not given"
// from a text.
std::optional<QString> nonEmpty(const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); }
}  // namespace

AuthScreenController::AuthScreenController(QObject* parent)
    : AuthScreenController(AuthScreenServices::current(), parent)
{
}

// The services must be in place before the body runs, since both the feature watch and the loading
// of the remembered account use them.
AuthScreenController::AuthScreenController(AuthScreenServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    if (m_services.watchFeatures)
        m_services.watchFeatures(this, [this] { followFeatures(); });
    startDetached(loadRememberedCredentials());
}

// The re-emit comes first because the registration, invite, code and reCAPTCHA properties are
// computed from features() on each read and have no stored copy to compare.
void AuthScreenController::followFeatures()
{
    emit changed();
    // The provider took registration away while its form is shown: back to sign-in once this frame is
    // drawn, so nothing sends "auth.register" from a tab that no longer exists.
    if (m_mode == Register && !features().enableRegister)
        QTimer::singleShot(0, this, [this] {
            // Checked again because a frame passes before this runs: the user may have left the
            // tab or the feature may be back. With `this` as the timer's context the call is
            // dropped if the screen is destroyed first.
            if (m_mode == Register && !features().enableRegister)
                switchMode(Login);
        });
}

// The timers go with their unique_ptr members; a coroutine still suspended finds its QPointer null
// when it resumes and returns without touching the object.
AuthScreenController::~AuthScreenController() = default;

QVariantList AuthScreenController::particles()
{
    // Particle i draws its four values from a generator seeded with i, so the sky is the same every time.
    static const QVariantList list = [] {
        QVariantList out;
        for (int i = 0; i < kParticleCount; ++i) {
            std::mt19937 gen(static_cast<std::mt19937::result_type>(i));
            // Divides a 32-bit draw by 2^32, giving a value from 0 up to but not including 1. The
            // draws are sequential, so reordering the four lines below would change the picture.
            // With a draw of 0.5 each, x is 0.5, baseY 0.75, period 4.0 and phase 2.5.
            const auto r = [&gen] { return double(gen()) / 4294967296.0; };
            const double x = r();
            const double baseY = 0.5 + 0.5 * r();
            const double period = 3.0 + 2.0 * r();
            const double phase = 5.0 * r();
            QVariantMap m;
            m.insert("x", x);
            m.insert("baseY", baseY);
            m.insert("period", period);
            m.insert("phase", phase);
            out.append(m);
        }
        return out;
    }();
    return list;
}

// Asked afresh on each call, so the answer can change between two reads; a flow that needs one
// consistent view keeps a copy, as submitTask does. Without a features service the defaults of
// Features apply.
AuthScreenServices::Features AuthScreenController::features() const
{
    return m_services.features ? m_services.features() : AuthScreenServices::Features{};
}

// With no hasCapability service each capability counts as present, so the fields that depend on
// one are shown.
bool AuthScreenController::capability(const char* key) const
{
    return !m_services.hasCapability || m_services.hasCapability(QString::fromLatin1(key));
}

bool AuthScreenController::showsEmailCodeField() const
{
    return (m_mode == Register && features().emailVerify) || (m_mode == Reset && capability("send_verify"));
}

// Sending wins over the countdown, and the countdown over the plain label: 42 seconds left reads
// "42s", and 0 brings the send label back. sendCodeEnabled follows the same two conditions.
QString AuthScreenController::sendCodeLabel() const
{
    if (m_sendingCode)
        return qtTrId("sending");
    if (m_resendCountdown < 1)
        return qtTrId("sendCode");
    return QString::number(m_resendCountdown) + QLatin1Char('s');
}

// Besides the heading, this text names the scene when submitTask has a failure explained.
QString AuthScreenController::modeTitle() const
{
    switch (m_mode) {
    case Register: return qtTrId("register");
    case Reset: return qtTrId("resetPassword");
    default: return qtTrId("login");
    }
}

QString AuthScreenController::brandTitle() const
{
    return m_services.brandTitle ? m_services.brandTitle() : QStringLiteral("Vabrix");
}

// The setters emit only on a real change, so a text field bound both ways does not answer its own
// update with another one.
#define VABRIX_SETTER(fn, member) \
    void AuthScreenController::fn(const QString& v) { if (member != v) { member = v; emit changed(); } }
VABRIX_SETTER(setEmail, m_email)
VABRIX_SETTER(setPassword, m_password)
VABRIX_SETTER(setInviteCode, m_inviteCode)
VABRIX_SETTER(setEmailCode, m_emailCode)
VABRIX_SETTER(setNewPassword, m_newPassword)
#undef VABRIX_SETTER

void AuthScreenController::setPasswordVisible(bool v)
{
    if (v != m_passwordVisible) {
        m_passwordVisible = v;
        emit changed();
    }
}

void AuthScreenController::setRememberMe(bool v)
{
    if (v != m_rememberMe) {
        m_rememberMe = v;
        emit changed();
    }
}

// Replaces both parts together: a caller that passes no details clears those of an earlier error,
// so old details never stand beside a new text.
void AuthScreenController::setStatus(std::optional<QString> text, std::optional<QString> details)
{
    m_statusText = std::move(text);
    m_statusDetails = std::move(details);
    emit changed();
}

// The timer lives in the coroutine's frame and touches no member, so the wait may outlast the
// controller; the caller has to check its QPointer afterwards.
QCoro::Task<void> AuthScreenController::pause(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Refuses registration while it is disabled, and ignores the current mode or a number outside
// Login to Reset. The typed inputs are kept across a switch, while the status line and the QR
// panel are cleared.
void AuthScreenController::switchMode(int mode)
{
    if (mode == Register && !features().enableRegister)
        return;
    if (mode == m_mode || mode < Login || mode > Reset)
        return;
    m_mode = mode;
    m_statusText.reset();
    m_statusDetails.reset();
    m_qrVisible = false;
    m_qrLoading = false;
    m_qrCompleting = false;
    // Leaving sign-in ends the QR login for good. A session creation still in flight is not
    // cancelled here; startDesktopQrLoginTask sees the changed mode or the hidden panel and drops
    // its result.
    if (mode != Login) {
        stopQrPolling();
        m_qrSession.reset();
        m_qrStatusText.reset();
    }
    emit changed();
}

// Has a side effect: the details go straight into m_statusDetails and only the summary is
// returned. Callers therefore assign m_statusText themselves and emit `changed`, as a setStatus
// with the summary alone would wipe the details again.
QString AuthScreenController::explainedSummary(std::exception_ptr error, const QString& scene, bool prefix)
{
    const MiddlewareErrorReport report = MiddlewareErrorExplainer::explain(error, scene, prefix);
    m_statusDetails = report.details;
    return report.summary;
}

void AuthScreenController::submit() { startDetached(submitTask()); }

QCoro::Task<void> AuthScreenController::submitTask()
{
    // One sign-in at a time: a tap or Return while one runs, is being handed over or while a QR login is
    // being completed sends nothing.
    if (m_busy || m_handedOver || m_qrCompleting)
        co_return;
    QPointer<AuthScreenController> self(this);
    // The trimmed email and password are written back, so the fields show what is sent. The local
    // copies keep the request unchanged if the user types while it runs.
    m_email = m_email.trimmed();
    m_password = m_password.trimmed();
    const QString email = m_email, password = m_password;
    const QString emailCode = m_emailCode.trimmed();
    const QString newPassword = m_newPassword.trimmed();
    const QString inviteCode = m_inviteCode.trimmed();
    const AuthScreenServices::Features f = features();
    if (m_mode == Register && !f.enableRegister) {
        // The change notice has not arrived yet; the configuration in force decides.
        switchMode(Login);
        co_return;
    }
    // The mode is fixed for the whole run, as the user can switch tabs during the awaits below and
    // the branches must follow the form that was submitted.
    const int mode = m_mode;
    emit changed();

    // These checks come before m_busy is set, so their early returns leave the form usable.
    if (mode == Register && f.emailVerify && emailCode.isEmpty()) {
        setStatus(qtTrId("enterEmailVerificationCode"));
        co_return;
    }
    if (mode == Register && f.recaptchaEnable && f.recaptchaSiteKey.trimmed().isEmpty()) {
        setStatus(qtTrId("recaptchaNotConfigured"));
        co_return;
    }
    // Set before the first await, so a second submit is turned away by the guard at the top.
    m_busy = true;
    setStatus(std::nullopt);

    std::exception_ptr failure;
    bool handOver = false;
    try {
        if (mode == Login) {
            co_await m_services.login(email, password);
            if (!self)
                co_return;
            // Built after the sign-in succeeded, so rejected credentials are not stored. The tick
            // box is read at this moment, while the email and password are those that were sent.
            // The call is made with the box unticked too, which lets the store learn of that
            // choice.
            const AuthScreenServices::Remembered remembered{m_rememberMe, email, password};
            co_await m_services.saveRemembered(remembered);
            handOver = true;
        } else if (mode == Register) {
            std::optional<QString> token;
            if (f.recaptchaEnable)
                RecaptchaService::getToken(f.recaptchaSiteKey);  // never answers a token on the desktop
            // The code is passed only if the configuration asks for one; text left in a hidden
            // field is not sent.
            const std::optional<QString> code = f.emailVerify ? std::optional<QString>(emailCode) : std::nullopt;
            const std::optional<QString> invite = nonEmpty(inviteCode);
            co_await m_services.registerAccount(email, password, code, invite, token);
            handOver = true;
        } else {
            const std::optional<QString> code = nonEmpty(emailCode);
            const std::optional<QString> pass = nonEmpty(newPassword);
            co_await m_services.forgetPassword(email, code, pass);
            if (self) {
                // The switch has to come first because it clears the status line, which would take
                // the success message with it. A reset creates no session, so handOver stays false
                // and the form is released below.
                switchMode(Login);
                setStatus(qtTrId("passwordResetDone"));
            }
        }
    } catch (...) {
        // Kept for later because a handler cannot co_await, and because the QPointer check must
        // come before the error is written to a member.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const QString summary = explainedSummary(failure, modeTitle(), false);
        m_statusText = summary;
    }
    // Reached after a failure and after a finished password reset. On the hand-over path m_busy
    // stays true and is released by handOverEnded.
    if (!handOver) {
        m_busy = false;
        emit changed();
        co_return;
    }
    // The session exists now: the button and Enter stay dead through the hand-over pause and until the gate
    // has switched the view (its answer, handOverEnded, ends the wait), or a tap in it would sign in a second
    // time.
    emit changed();
    co_await pause(kHandOverPauseMs);
    if (!self)
        co_return;
    handOverOnce();
}

// Ignored unless a hand-over is pending, so a stray or repeated answer cannot unlock a form whose
// request is still running. A refusal clears the flags of both sign-in paths, since either one may
// have led here.
void AuthScreenController::handOverEnded(bool shown)
{
    if (!m_handedOver || shown)
        return;  // shown: this screen is gone with the view switch, busy to the end
    // The gate turned the hand-over down: the screen is still shown and takes input again.
    m_handedOver = false;
    m_busy = false;
    m_qrCompleting = false;
    emit changed();
}

void AuthScreenController::handOverOnce()
{
    if (m_handedOver)
        return;
    // Set before the signal: a directly connected receiver may call handOverEnded(false) while the
    // emit is still running, and that call is ignored unless the flag is already up.
    m_handedOver = true;
    emit authenticated();
}

void AuthScreenController::sendEmailCode() { startDetached(sendEmailCodeTask()); }

// Refuses to start while a code is being sent or the countdown runs, so at most one request and
// one resend timer exist.
QCoro::Task<void> AuthScreenController::sendEmailCodeTask()
{
    if (m_sendingCode || m_resendCountdown >= 1)
        co_return;
    QPointer<AuthScreenController> self(this);
    m_email = m_email.trimmed();
    if (m_email.isEmpty()) {
        setStatus(qtTrId("enterEmailFirst"));
        co_return;
    }
    m_sendingCode = true;
    setStatus(std::nullopt);
    const QString email = m_email;
    std::exception_ptr failure;
    try {
        co_await m_services.sendVerifyCode(email);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A failed send starts no countdown, so the user can try again at once.
    if (failure) {
        m_sendingCode = false;
        m_statusText = explainedSummary(failure, qtTrId("sendVerificationCode"), true);
        emit changed();
        co_return;
    }
    m_resendTimer = std::make_unique<QTimer>();
    m_resendTimer->setInterval(1000);
    connect(m_resendTimer.get(), &QTimer::timeout, this, &AuthScreenController::resendTick);
    // Counts whole ticks: it starts at 60, stands at 1 after 59 ticks, and the 60th sets it to 0
    // and drops the timer, which enables the button again.
    m_resendCountdown = kResendSeconds;
    m_resendTimer->start();
    m_sendingCode = false;
    setStatus(qtTrId("verificationCodeSent"));
}

void AuthScreenController::resendTick()
{
    if (m_resendCountdown > 1) {
        --m_resendCountdown;
    } else {
        m_resendTimer.reset();
        m_resendCountdown = 0;
    }
    emit changed();
}

// Works on the trimmed details, so blank ones neither touch the clipboard nor signal a copy.
void AuthScreenController::copyErrorDetails()
{
    const QString details = statusDetails().trimmed();
    if (details.isEmpty())
        return;
    if (m_services.copyToClipboard)
        m_services.copyToClipboard(details);
    emit detailsCopied();
}

// Fills the form only if the stored account was saved with rememberMe. An empty stored email or
// password leaves the field as it is.
QCoro::Task<void> AuthScreenController::loadRememberedCredentials()
{
    if (!m_services.loadRemembered)
        co_return;
    QPointer<AuthScreenController> self(this);
    const AuthScreenServices::Remembered r = co_await m_services.loadRemembered();
    if (!self || !r.rememberMe)
        co_return;
    m_rememberMe = true;
    if (!r.email.isEmpty())
        m_email = r.email;
    if (!r.password.isEmpty())
        m_password = r.password;
    emit changed();
}

// --- desktop QR login -------------------------------------------------------------------------------

void AuthScreenController::openQrPanel()
{
    // Must precede the start below, which returns at once while the panel is hidden.
    m_qrVisible = true;
    m_qrStatusText.reset();
    emit changed();
    startDesktopQrLogin();
}

void AuthScreenController::closeQrPanel()
{
    stopQrPolling();
    // Makes a creation still in flight stale. Together with clearing m_qrLoading below, this lets
    // the panel be reopened at once without waiting for the old answer.
    ++m_qrCreation;
    m_qrVisible = false;
    m_qrSession.reset();
    m_qrStatusText.reset();
    m_qrLoading = false;
    m_qrCompleting = false;
    emit changed();
}

// Clears the in-flight mark along with the timer, as a reply still on its way would otherwise hold
// back the polls of the next session.
void AuthScreenController::stopQrPolling()
{
    m_qrPollTimer.reset();
    m_qrPollInFlight = false;
}

void AuthScreenController::startDesktopQrLogin() { startDetached(startDesktopQrLoginTask()); }

QCoro::Task<void> AuthScreenController::startDesktopQrLoginTask()
{
    if (m_mode != Login || !m_qrVisible || m_qrLoading)
        co_return;
    QPointer<AuthScreenController> self(this);
    stopQrPolling();
    // A panel closed and opened again while this creation ran starts its own; this one's answer is then stale.
    const quint64 creation = ++m_qrCreation;
    m_qrLoading = true;
    m_qrStatusText.reset();
    emit changed();
    // A missing service or a blank id falls back to a fixed identifier, so the session request
    // never carries an empty one.
    QString airport = m_services.airportId ? m_services.airportId().trimmed() : QString();
    if (airport.isEmpty())
        airport = QStringLiteral("AIRPORT_7B3D90A4E615");

    std::optional<DesktopQrLoginSession> session;
    std::exception_ptr failure;
    try {
        if (m_services.createQrSession)
            session = co_await m_services.createQrSession(airport);
        else
            session = co_await m_services.qrClient()->createSession(airport);
    } catch (...) {
        failure = std::current_exception();
    }
    // Returns without clearing m_qrLoading, because by now that flag may belong to a newer
    // creation.
    if (!self || creation != m_qrCreation)
        co_return;
    if (failure) {
        m_qrSession.reset();
        m_qrLoading = false;
        m_qrStatusText = qrErrorText(failure, qtTrId("couldNotGenerateQrCode"));
        emit changed();
        co_return;
    }
    if (m_mode != Login || !m_qrVisible) {
        m_qrLoading = false;  // closed meanwhile: the new session is dropped
        emit changed();
        co_return;
    }
    m_qrSession = session;
    m_qrLoading = false;
    m_qrStatusText.reset();
    m_qrPollTimer = std::make_unique<QTimer>();
    m_qrPollTimer->setInterval(kQrPollMs);
    // The timer's lambda holds its own copy of the session, so each tick knows which session it
    // asks about even after m_qrSession has been replaced.
    const DesktopQrLoginSession polled = *session;
    connect(m_qrPollTimer.get(), &QTimer::timeout, this, [this, polled] { startDetached(onQrPollTick(polled)); });
    m_qrPollTimer->start();
    emit changed();
}

QCoro::Task<void> AuthScreenController::onQrPollTick(DesktopQrLoginSession session)
{
    // A tick that comes while the previous reply is outstanding is skipped, not queued: a reply
    // that takes 5 s costs the ticks at 2 s and 4 s after its request, and polls never overlap.
    if (m_qrPollInFlight || m_qrCompleting || m_mode != Login || !m_qrVisible || !m_qrSession
        || m_qrSession->sid != session.sid)
        co_return;
    QPointer<AuthScreenController> self(this);
    m_qrPollInFlight = true;
    std::optional<DesktopQrLoginStatus> status;
    std::exception_ptr failure;
    try {
        if (m_services.pollQrStatus)
            status = co_await m_services.pollQrStatus(session);
        else
            status = co_await m_services.qrClient()->pollStatus(session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A reply for a session that a refresh replaced is dropped, and leaves the new session's poll alone.
    if (!m_qrSession || m_qrSession->sid != session.sid || !m_qrVisible)
        co_return;
    m_qrPollInFlight = false;
    // One failed poll ends the polling. The session and its code stay on the panel with the error
    // text, and refreshQr starts a new session.
    if (failure) {
        stopQrPolling();
        m_qrStatusText = qrErrorText(failure, qtTrId("couldNotCheckLoginStatus"));
        emit changed();
        co_return;
    }
    // A status is present here, since the failure case has returned. Only pending leaves the timer
    // running; the other kinds are final and stop it first.
    switch (status->kind) {
    case DesktopQrLoginStatus::Kind::pending:
        break;
    case DesktopQrLoginStatus::Kind::confirmed:
        stopQrPolling();
        co_await completeDesktopQrLogin(session, *status);
        break;
    case DesktopQrLoginStatus::Kind::expired:
        stopQrPolling();
        m_qrStatusText = qtTrId("qrCodeExpired");
        emit changed();
        break;
    case DesktopQrLoginStatus::Kind::notFound:
        stopQrPolling();
        m_qrStatusText = qtTrId("loginSessionNotFound");
        emit changed();
        break;
    }
}

QCoro::Task<void> AuthScreenController::completeDesktopQrLogin(DesktopQrLoginSession, DesktopQrLoginStatus status)
{
    if (status.sessionToken.isEmpty()) {
        m_qrStatusText = qtTrId("responseMissingSession");
        emit changed();
        co_return;
    }
    QPointer<AuthScreenController> self(this);
    // A sign-in by password being handed over has the session already: this one must not replace it.
    if (m_busy || m_handedOver)
        co_return;
    // Blocks a password submit and further polls while the session is adopted. It is set only
    // after the busy check above, so each sign-in path keeps the other out.
    m_qrCompleting = true;
    m_qrStatusText.reset();
    emit changed();
    std::exception_ptr failure;
    try {
        co_await m_services.adoptQrSession(status.sessionToken, status.userInfo);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        m_qrStatusText = qrErrorText(failure, qtTrId("qrLoginFailed"));
        // Released only on failure, which makes password sign-in possible again; after a success
        // handOverEnded does it.
        m_qrCompleting = false;
        emit changed();
        co_return;
    }
    // Completing until the gate has switched the view, as a password sign-in is busy until then.
    handOverOnce();
}

// Rethrows the stored exception to sort it by type. A QR client error is mapped by its reason;
// anything else goes through the general explainer below.
QString AuthScreenController::qrErrorText(std::exception_ptr error, const QString& failure)
{
    using Reason = DesktopQrLoginException::Reason;
    const AppLocalizations t = AppLocalizations::of();
    try {
        std::rethrow_exception(error);
    } catch (const DesktopQrLoginException& e) {
        // The reason picks the sentence; the client's words go to the log, the service's own only inside a sentence.
        Log::info("AuthScreenController", QStringLiteral("QR sign-in failed: ") + e.toString());
        switch (e.reason()) {
        case Reason::notConfigured: return t.qrLoginNotConfigured();
        case Reason::noIdentity: return t.qrLoginNoIdentity();
        case Reason::unreadableReply:
        case Reason::invalidSession: return t.qrLoginReplyUnreadable();
        // A refusal without a detail shows the step's own sentence, as there is nothing to insert
        // into the longer one.
        case Reason::refused: return e.detail().isEmpty() ? failure : t.qrLoginRefused(e.detail());
        case Reason::networkUnavailable: return t.qrLoginNetworkUnavailable();
        case Reason::serviceUnavailable: return t.qrLoginServiceUnavailable();
        case Reason::networkDown:
        case Reason::requestFailed: return failure;
        }
        return failure;
    } catch (...) {
    }
    // Reached only for exceptions that are not from the QR client. The call also fills
    // m_statusDetails, so these errors have details to copy, and a blank summary falls back to the
    // step's sentence.
    const QString summary = explainedSummary(error, qtTrId("desktopQrLogin"), false);
    if (!summary.trimmed().isEmpty())
        return t.qrStepFailedBecause(failure, summary);
    return failure;
}
