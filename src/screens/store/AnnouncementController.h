#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/store/AnnouncementServices.h"
#include "screens/store/NoticeListModel.h"

// The announcements tab: shows the cached notices at once, asks the backend when the cached list is
// missing, empty or older than an hour, and keeps what it shows when a fetch fails (the failure is
// reported in loadError instead of passing for "no announcements"). One load runs at a time.
class AnnouncementController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)          // the spinner: a load with nothing to show yet
    Q_PROPERTY(bool busy READ busy NOTIFY changed)                // a load is running
    Q_PROPERTY(NoticeListModel* notices READ notices CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)   // the last load's failure, "" after a success

public:
    explicit AnnouncementController(QObject* parent = nullptr);
    explicit AnnouncementController(AnnouncementServices services, QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    NoticeListModel* notices() { return &m_model; }
    int count() const { return m_model.rowCount(); }
    QString loadError() const { return m_loadError; }
    bool isOpen() const { return m_open; }

    // The page was shown / closed. Opening starts a load.
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    // Pull-to-refresh, the reload and retry buttons; ignored while a load runs.
    Q_INVOKABLE void reload();
    // A link tapped in a notice: only https links to public hosts leave the client.
    Q_INVOKABLE bool openLink(const QString& target);

    QCoro::Task<void> load();

signals:
    void changed();

private:
    AnnouncementServices m_services;
    NoticeListModel m_model;
    bool m_open = false;
    bool m_loading = true;
    bool m_busy = false;
    QString m_loadError;
};
