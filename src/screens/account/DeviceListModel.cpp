/*
 * Turns a stored snapshot of device entries into the rows and texts of a QML list. setDevices
 * replaces the snapshot together with its reference time and announces each change to the attached
 * views; data then derives every text on demand from an entry and that stored time. The "last
 * active" texts therefore stay fixed between two setDevices calls, however long the page is open.
 */
#include "screens/account/DeviceListModel.h"

#include "screens/account/DeviceManagementController.h"

// The list is flat: a valid parent is itself a row, and rows have no children.
int DeviceListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_devices.size()); }

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_devices.size())
        return {};
    const DeviceEntry& d = m_devices.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return d.deviceName;
    case DeviceIdRole: return d.deviceId;
    case TypeRole: return d.deviceType;
    case IconRole: return platformIcon(d.deviceType);
    case OnlineRole: return d.isOnline;
    case CurrentRole: return d.isCurrent;
    // A missing or empty version gives an empty text, never a lone "v"; "1.2" gives "v1.2".
    case VersionRole: return d.clientVersion && !d.clientVersion->isEmpty() ? QLatin1Char('v') + *d.clientVersion : QString();
    case LastActiveRole:
        return qtTrId("lastActivity").arg(DeviceManagementController::formatLastActive(d.lastActive, m_now));
    default: return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{DeviceIdRole, "deviceId"}, {NameRole, "deviceName"},  {TypeRole, "deviceType"},
            {IconRole, "platformIcon"}, {OnlineRole, "online"},    {CurrentRole, "current"},
            {VersionRole, "versionText"}, {LastActiveRole, "lastActiveText"}};
}

void DeviceListModel::setDevices(QList<DeviceEntry> devices, QDateTime now)
{
    m_now = std::move(now);
    // Going from 5 rows to 3, common is 3 and rows 3 to 4 are removed; going from 3 to 5, rows 0
    // to 2 are overwritten and 3 to 4 inserted.
    const int common = int(std::min(m_devices.size(), devices.size()));
    // Rows change in place; only the tail is inserted or removed.
    if (devices.size() < m_devices.size()) {
        beginRemoveRows({}, common, int(m_devices.size()) - 1);
        m_devices.resize(common);
        endRemoveRows();
    }
    for (int i = 0; i < common; ++i)
        m_devices[i] = devices[i];
    // No roles are named, so views reread all of them: an unchanged entry can still read
    // differently against the new m_now.
    if (common > 0)
        emit dataChanged(index(0), index(common - 1));
    if (devices.size() > common) {
        beginInsertRows({}, common, int(devices.size()) - 1);
        for (int i = common; i < devices.size(); ++i)
            m_devices.append(devices[i]);
        endInsertRows();
    }
}

QString DeviceListModel::platformIcon(const QString& deviceType)
{
    const QString t = deviceType.toLower();
    if (t == QLatin1String("windows"))
        return QStringLiteral("desktop_windows");
    if (t == QLatin1String("macos"))
        return QStringLiteral("laptop_mac");
    if (t == QLatin1String("linux"))
        return QStringLiteral("computer");
    if (t == QLatin1String("android"))
        return QStringLiteral("phone_android");
    if (t == QLatin1String("ios"))
        return QStringLiteral("phone_iphone");
    return QStringLiteral("devices");
}
