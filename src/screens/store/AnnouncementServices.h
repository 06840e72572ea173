#pragma once

#include <functional>

#include <QString>

#include <QCoroTask>

#include "shell/window/NoticeService.h"

class ApiMemoryCache;

// What the announcements page needs of the rest of the client, as one seam: the defaults reach the
// process-wide services, a test or the picture renderer replaces any of them.
struct AnnouncementServices {
    std::function<QCoro::Task<NoticeFetch>()> fetchNotices;
    std::function<ApiMemoryCache&()> cache;
    // A provider link leaving the client, through the shell's URL filter; true when it was opened.
    std::function<bool(const QString& url)> openUrl;

    static AnnouncementServices defaults();
    static AnnouncementServices& current();
    static void setCurrent(AnnouncementServices services);
};
