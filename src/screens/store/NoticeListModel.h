/*
 * Declares a flat, read-only list model for QML whose content is replaced through setNotices,
 * which tells views only about the rows that differ.
 */
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

#include "shell/window/Notice.h"

// The notices the announcements page shows, in reply order. Rows that stay are changed in place.
class NoticeListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by AnnouncementController")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    // Starts above Qt::UserRole to stay clear of Qt's built-in roles.
    enum Role { TitleRole = Qt::UserRole + 1, ContentRole, DateTextRole, RecentRole };

    explicit NoticeListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // The default argument lets the `count` property use this as its getter.
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Notice>& notices() const { return m_notices; }
    void setNotices(const QList<Notice>& notices);

signals:
    // Emitted only when the number of rows changed, not when texts did.
    void countChanged();

private:
    QList<Notice> m_notices;
};
