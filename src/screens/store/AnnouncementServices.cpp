/*
 * Connects the announcements page to the notice service, the memory cache and the external link
 * opener, and keeps the replaceable set that new controllers copy.
 */
#include "screens/store/AnnouncementServices.h"

#include "foundation/ApiMemoryCache.h"
#include "shell/window/ExternalLinks.h"

namespace {
AnnouncementServices& slot()
{
    static AnnouncementServices s = AnnouncementServices::defaults();
    return s;
}
}  // namespace

AnnouncementServices AnnouncementServices::defaults()
{
    AnnouncementServices s;
    s.fetchNotices = []() -> QCoro::Task<NoticeFetch> { co_return co_await NoticeService::instance().fetch(); };
    s.cache = []() -> ApiMemoryCache& { return ApiMemoryCache::instance(); };
    s.openUrl = [](const QString& url) {
        // Created by the first link opened and shared by the later ones.
        static const ExternalLinks links;
        return links.openExternalUrl(url);
    };
    return s;
}

AnnouncementServices& AnnouncementServices::current() { return slot(); }
// A controller built earlier keeps the set it copied.
void AnnouncementServices::setCurrent(AnnouncementServices services) { slot() = std::move(services); }
