#pragma once

#include <functional>

#include <QList>

#include <QCoroTask>

#include "foundation/Json.h"
#include "shell/window/Notice.h"

// Fetches the provider's notices. Stateless; the one shared instance is used by the shell's preload and
// the announcements page. The backend call is a seam so the shell can be tested without a panel.
class NoticeService {
public:
    using ItemSource = std::function<QCoro::Task<QList<Json>>()>;

    // source empty: the process-wide panel's "notice.list".
    explicit NoticeService(ItemSource source = {}) : m_source(std::move(source)) {}
    static NoticeService& instance();

    // The notices in reply order; an empty list on any failure (transport, malformed item).
    QCoro::Task<QList<Notice>> fetchNotices();

private:
    ItemSource m_source;
};
