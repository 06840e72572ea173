#include "shell/window/NoticeService.h"

#include "backend/query/PanelApi.h"

NoticeService& NoticeService::instance()
{
    static NoticeService service;
    return service;
}

QCoro::Task<QList<Notice>> NoticeService::fetchNotices()
{
    QList<Notice> out;
    try {
        QList<Json> items;
        if (m_source) {
            items = co_await m_source();
        } else {
            items = co_await PanelApi::instance().fetchNoticeItems();
        }
        for (const Json& item : items)
            out.append(Notice::fromJson(item));
    } catch (...) {
        out.clear();
    }
    co_return out;
}
