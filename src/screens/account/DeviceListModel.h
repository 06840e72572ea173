#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QtQml/qqmlregistration.h>

#include "backend/account/DeviceRecords.h"

// The account's devices in the order the backend sent them, with the texts one card shows.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the device page's controller")
public:
    enum Role {
        DeviceIdRole = Qt::UserRole + 1,
        NameRole,
        TypeRole,
        IconRole,
        OnlineRole,
        CurrentRole,
        VersionRole,
        LastActiveRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setDevices(QList<DeviceEntry> devices, QDateTime now);
    const QList<DeviceEntry>& devices() const { return m_devices; }

    // The icon name of a platform ("windows", "macos", "linux", "android", "ios"; any letter case).
    static QString platformIcon(const QString& deviceType);

private:
    QList<DeviceEntry> m_devices;
    QDateTime m_now;
};
