#pragma once

#include <functional>

#include <QList>
#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"
#include "shell/window/Notice.h"

class ApiMemoryCache;

// What one fetch of the notices brought: the readable notices in reply order, how many items were
// skipped as malformed, and the failure's text when the fetch itself failed (the list is then empty
// and says nothing about the provider's notices).
struct NoticeFetch {
    QList<Notice> notices;
    int skipped = 0;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Fetches the provider's notices. Stateless; the one shared instance is used by the shell's preload and
// the announcements page. The backend call is a seam so the shell can be tested without a panel.
class NoticeService {
public:
    using ItemSource = std::function<QCoro::Task<QList<Json>>()>;

    // source empty: the process-wide panel's "notice.list".
    explicit NoticeService(ItemSource source = {}) : m_source(std::move(source)) {}
    static NoticeService& instance();

    // Never throws. A malformed item is skipped (and logged), the others are kept; a failed request or
    // reply is reported in `error`.
    QCoro::Task<NoticeFetch> fetch();
    // The notices in reply order; an empty list when the fetch failed.
    QCoro::Task<QList<Notice>> fetchNotices();
    // The start-up preload: stores a successful fetch in the cache's announcements slot and leaves the
    // slot alone on a failure, so a failure never stands in for "no announcements".
    QCoro::Task<NoticeFetch> preload(ApiMemoryCache& cache);

private:
    ItemSource m_source;
};
