/*
 * Loads the invite record and builds the invite link from it, showing a cached record at once and
 * asking the service only when that record is missing or stale. Each load takes a new generation
 * number, and its reply counts only while the controller exists, the page is open and no later
 * load has begun. Regenerating a code clears the cached invite and then runs the same load, so a
 * new code reaches the page by the same path as any other.
 */
#include "screens/store/InviteController.h"

#include <QPointer>

#include "foundation/ApiMemoryCache.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "screens/account/AccountErrorText.h"
#include "shell/l10n/AppLocalizations.h"

namespace {

// The failure's own text form, for the debug log.
QString failureText(std::exception_ptr error)
{
    // An exception_ptr can be read only by rethrowing it. It must not be null, which both callers
    // test first.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        return text.isEmpty() ? QStringLiteral("unknown error") : text;
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

InviteController::InviteController(QObject* parent) : InviteController(InviteServices::current(), parent) {}

InviteController::InviteController(InviteServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

void InviteController::open()
{
    m_open = true;
    reload();
}

// Cancels nothing: a load still waiting sees the flag when its reply arrives and drops the result.
void InviteController::close() { m_open = false; }

void InviteController::reload() { DetachedTasks::start(load(), "InvitePageNew"); }

void InviteController::regenerate()
{
    if (m_generating)
        return;
    DetachedTasks::start(regenerateInviteCode(), "InvitePageNew");
}

// Leaves changed() to the caller, which emits it once its loading and error fields are set too.
void InviteController::apply(const InviteInfo& info)
{
    m_info = info;
    const std::optional<QString> domain = m_services.inviteDomain ? m_services.inviteDomain() : std::nullopt;
    QString why;
    m_inviteUrl = buildInviteUrl(domain.value_or(QString()), info.code, &why);
    if (!why.isEmpty())
        Log::info("InvitePageNew", QStringLiteral("No invite link: ") + why);
}

QCoro::Task<void> InviteController::load()
{
    // The controller may be destroyed while the coroutine waits, so this pointer is tested after
    // the wait before any member is touched.
    QPointer<InviteController> self(this);
    const quint64 generation = ++m_generation;
    ApiMemoryCache& cache = m_services.cache();
    // Taken before the request, so the later cache write carries the session as it was when the
    // load began.
    const ApiMemoryCache::Ticket session = cache.ticket();
    const std::optional<Json> cached = cache.inviteInfo();
    if (cached) {
        apply(InviteInfo::fromRecord(*cached));
        m_loading = false;
        m_error.clear();
        emit changed();
        // A fresh record ends the load here; a stale one stays on screen, without the loading
        // state, while the request runs.
        if (!cache.isInviteInfoStale())
            co_return;
    } else {
        m_loading = true;
        m_error.clear();
        emit changed();
    }

    std::exception_ptr failure;
    InviteInfo fetched;
    try {
        const Json reply = co_await m_services.fetchInviteInfo();
        fetched = InviteInfo::fromReply(reply);
    } catch (...) {
        // Held until the check below, so a failure of an abandoned load is neither logged nor
        // shown.
        failure = std::current_exception();
    }
    // A load overtaken by a newer one leaves m_loading alone, since the newer one now owns it.
    if (!self || !m_open || generation != m_generation)
        co_return;
    if (failure) {
        Log::both("InvitePageNew", QStringLiteral("Load error: ") + failureText(failure));
        // With a cached record on screen, a failed refresh is only logged and the old data stays.
        if (!cached)
            m_error = AccountErrorText::explain(failure);
    } else {
        cache.cacheInviteInfo(session, fetched.toRecord());
        apply(fetched);
        m_error.clear();
    }
    m_loading = false;
    emit changed();
}

QCoro::Task<void> InviteController::regenerateInviteCode()
{
    if (m_generating)
        co_return;
    QPointer<InviteController> self(this);
    m_generating = true;
    emit changed();
    QString code;
    std::exception_ptr failure;
    try {
        code = co_await m_services.generateInviteCode();
    } catch (...) {
        failure = std::current_exception();
    }
    // m_open is not tested here: even with the page closed, the cached invite must be cleared
    // after a success and m_generating reset.
    if (!self)
        co_return;
    const AppLocalizations texts = AppLocalizations::of();
    // An empty code counts as a failure too, but has no exception to explain, so its toast carries
    // only the general text.
    if (failure || code.isEmpty()) {
        m_generating = false;
        emit changed();
        if (m_open) {
            if (failure)
                Log::both("InvitePageNew", QStringLiteral("Generate error: ") + failureText(failure));
            const QString text = failure ? texts.generationFailed() + QStringLiteral(": ") + AccountErrorText::explain(failure)
                                         : texts.generationFailed();
            m_services.toast(InviteServices::Error, text);
        }
        co_return;
    }
    // Must come before load(), which could otherwise find the old record still fresh and return
    // without fetching the new code.
    m_services.cache().clearInvite();
    co_await load();
    if (!self)
        co_return;
    // Reset only after the reload, so further requests are ignored until the load has ended.
    m_generating = false;
    emit changed();
    if (m_open)
        m_services.toast(InviteServices::Success, texts.inviteCodeGenerated());
}

void InviteController::copyCode()
{
    if (m_info.code.isEmpty())
        return;
    m_services.copyToClipboard(m_info.code);
    m_services.toast(InviteServices::Success, AppLocalizations::of().copiedToClipboard());
}

void InviteController::copyLink()
{
    if (m_inviteUrl.isEmpty())
        return;
    m_services.copyToClipboard(m_inviteUrl);
    m_services.toast(InviteServices::Success, AppLocalizations::of().copiedToClipboard());
}

void InviteController::share()
{
    // Without a link the code is copied instead; if that is empty as well, nothing happens.
    if (!m_inviteUrl.isEmpty())
        emit showLinkDialog();
    else
        copyCode();
}
