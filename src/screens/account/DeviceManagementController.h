#pragma once

#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/account/AccountScreensServices.h"
#include "screens/account/DeviceListModel.h"

// Owns the device page's state: the list, the limit and the online count, the load (only the newest of
// overlapping loads applies) and the removal of another device. Failures show as the explained,
// localised text, never a backend address or a fixed text in one language.
class DeviceManagementController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(DeviceListModel* devices READ devices CONSTANT)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY changed)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(int maxDevices READ maxDevices NOTIFY changed)
    Q_PROPERTY(bool unlimited READ unlimited NOTIFY changed)
    Q_PROPERTY(QString limitText READ limitText NOTIFY changed)
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(bool showsBar READ showsBar NOTIFY changed)
    Q_PROPERTY(double barFraction READ barFraction NOTIFY changed)
    Q_PROPERTY(bool removing READ removing NOTIFY changed)

public:
    explicit DeviceManagementController(QObject* parent = nullptr);
    explicit DeviceManagementController(AccountScreensServices services, QObject* parent = nullptr);

    // "now", "5m", "3h", "2d", else the local month/day ("3/7").
    static QString formatLastActive(qint64 lastActive, const QDateTime& now);

    bool loading() const { return m_loading; }
    QString errorText() const { return m_error.value_or(QString()); }
    DeviceListModel* devices() { return &m_model; }
    int deviceCount() const { return int(m_model.devices().size()); }
    int onlineCount() const;
    int maxDevices() const { return m_maxDevices; }
    bool unlimited() const { return m_unlimited; }
    QString limitText() const;
    QString countText() const;
    bool showsBar() const { return !m_unlimited && m_maxDevices > 0; }
    double barFraction() const;
    bool removing() const { return m_removing; }

    Q_INVOKABLE void load();
    QCoro::Task<void> loadTask();
    // After the user confirmed: removes the device, says how it went, reloads after a success.
    Q_INVOKABLE void remove(const QString& deviceId, const QString& deviceName);
    QCoro::Task<void> removeTask(QString deviceId, QString deviceName);

signals:
    void changed();

private:
    AccountScreensServices m_services;
    DeviceListModel m_model;
    quint64 m_generation = 0;
    bool m_loading = true;
    std::optional<QString> m_error;
    int m_maxDevices = 0;
    bool m_unlimited = false;
    bool m_removing = false;
};
