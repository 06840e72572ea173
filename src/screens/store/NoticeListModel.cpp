/*
 * Serves a flat list of notices to QML and updates it by position. setNotices first cuts surplus
 * rows, then rewrites the rows that differ, then appends the new ones, so unchanged rows cause no
 * signal and the view need not be reset.
 */
#include "screens/store/NoticeListModel.h"

int NoticeListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_notices.size()); }

QVariant NoticeListModel::data(const QModelIndex& index, int role) const
{
    // Rejects an index that is stale or out of range before at() is reached.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Notice& n = m_notices.at(index.row());
    switch (role) {
    case TitleRole:
        return n.title;
    case ContentRole:
        return n.content;
    case DateTextRole:
        return formatDateYmd(n.createdAt);
    case RecentRole:
        return isRecentNotice(n.createdAt);
    default:
        return {};
    }
}

QHash<int, QByteArray> NoticeListModel::roleNames() const
{
    return {{TitleRole, "title"}, {ContentRole, "content"}, {DateTextRole, "dateText"}, {RecentRole, "recent"}};
}

void NoticeListModel::setNotices(const QList<Notice>& notices)
{
    const int oldCount = int(m_notices.size());
    const int newCount = int(notices.size());
    const int common = qMin(oldCount, newCount);
    // From 5 notices to 3, rows 3 to 4 go and rows 0 to 2 are compared; from 3 to 5, rows 3 to 4
    // are inserted. The list may change size only between the begin and end calls.
    if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        m_notices.remove(newCount, oldCount - newCount);
        endRemoveRows();
    }
    for (int i = 0; i < common; ++i) {
        if (m_notices[i] == notices[i])
            continue;
        m_notices[i] = notices[i];
        emit dataChanged(index(i), index(i));
    }
    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        for (int i = oldCount; i < newCount; ++i)
            m_notices.append(notices[i]);
        endInsertRows();
    }
    if (newCount != oldCount)
        emit countChanged();
}
