/*
 * Fills the announcement list from the memory cache first and from the backend when the cache is
 * not fresh. open() and reload() start load() detached, and m_busy keeps a second one from
 * starting. After the request, load() goes on only if the object still exists, the page is open
 * and the cache still holds the session's ticket.
 */
#include "screens/store/AnnouncementController.h"

#include <QPointer>

#include "foundation/ApiMemoryCache.h"
#include "foundation/DetachedTasks.h"
#include "foundation/Log.h"
#include "screens/store/RichContent.h"

AnnouncementController::AnnouncementController(QObject* parent)
    : AnnouncementController(AnnouncementServices::current(), parent)
{
}

AnnouncementController::AnnouncementController(AnnouncementServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

void AnnouncementController::open()
{
    m_open = true;
    reload();
}

// Does not cancel a running request: its answer is dropped on arrival, unless the page has been
// opened again by then.
void AnnouncementController::close() { m_open = false; }

void AnnouncementController::reload()
{
    if (m_busy)
        return;
    DetachedTasks::start(load(), "AnnouncementPage");
}

bool AnnouncementController::openLink(const QString& target)
{
    if (!isOpenableContentLink(target)) {
        if (!target.trimmed().isEmpty())
            Log::console("AnnouncementPage", QStringLiteral("Blocked a notice link that is not https: ") + target);
        return false;
    }
    return m_services.openUrl && m_services.openUrl(target.trimmed());
}

QCoro::Task<void> AnnouncementController::load()
{
    // Checked here too because load() is public and can be called without reload().
    if (m_busy)
        co_return;
    QPointer<AnnouncementController> self(this);
    ApiMemoryCache& cache = m_services.cache();
    m_busy = true;
    if (const auto cached = cache.notices<QList<Notice>>(); cached && !cached->isEmpty()) {
        m_model.setNotices(*cached);
        m_loading = false;
        // A fresh list ends the load without a request; a stale one stays visible while the
        // request runs.
        if (cache.freshNotices<QList<Notice>>()) {
            m_busy = false;
            m_loadError.clear();
            emit changed();
            co_return;
        }
    }
    if (m_model.rowCount() == 0)
        m_loading = true;
    emit changed();

    // Taken before the request: the answer of a session that ended meanwhile is neither shown nor kept.
    const ApiMemoryCache::Ticket session = cache.ticket();
    const NoticeFetch result = co_await m_services.fetchNotices();
    // The order matters: self is tested first because reading m_open on a destroyed controller
    // would be invalid.
    if (!self || !m_open || !cache.holds(session)) {
        if (self) {
            m_busy = false;
            m_loading = false;
            emit changed();
        }
        co_return;
    }
    if (result.ok()) {
        // A successful but empty answer clears the list; a failed one leaves the rows alone.
        m_model.setNotices(result.notices);
        cache.cacheNotices(session, result.notices);
        m_loadError.clear();
    } else {
        Log::console("AnnouncementPage", QStringLiteral("Load error: ") + result.error);
        m_loadError = result.error;
    }
    m_busy = false;
    m_loading = false;
    emit changed();
}
