/*
 * Awaits the raw notice items from the injected source or the panel and parses them one by one
 * into a NoticeFetch. Failures travel in the result's error text, which preload checks before it
 * writes to the cache. The service and the cache must outlive the awaits, since both are used
 * after resuming.
 */
#include "shell/window/NoticeService.h"

#include "backend/query/PanelApi.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"

NoticeService& NoticeService::instance()
{
    static NoticeService service;
    return service;
}

QCoro::Task<NoticeFetch> NoticeService::fetch()
{
    NoticeFetch out;
    QList<Json> items;
    try {
        if (m_source) {
            items = co_await m_source();
        } else {
            items = co_await PanelApi::instance().fetchNoticeItems();
        }
    } catch (const std::exception& e) {
        out.error = errorText(e);
        // ok() tests only for an empty error, so a failure without text needs this one to count as
        // a failure.
        if (out.error.isEmpty())
            out.error = QStringLiteral("notice.list failed");
        co_return out;
    } catch (...) {
        out.error = QStringLiteral("notice.list failed");
        co_return out;
    }
    for (const Json& item : items) {
        // The try sits inside the loop so that one bad item costs only itself.
        try {
            out.notices.append(Notice::fromJson(item));
        } catch (const std::exception& e) {
            ++out.skipped;
            Log::console("NoticeService", QStringLiteral("Skipped a malformed notice: ") + errorText(e));
        }
    }
    co_return out;
}

QCoro::Task<QList<Notice>> NoticeService::fetchNotices()
{
    const NoticeFetch result = co_await fetch();
    co_return result.notices;
}

QCoro::Task<NoticeFetch> NoticeService::preload(ApiMemoryCache& cache)
{
    // Taken before the request: an answer that comes after a sign-out lands nowhere.
    const ApiMemoryCache::Ticket session = cache.ticket();
    NoticeFetch result = co_await fetch();
    if (result.ok())
        cache.cacheNotices(session, result.notices);
    else
        Log::console("RootShellNewState", QStringLiteral("Preload notices failed: ") + result.error);
    co_return result;
}
