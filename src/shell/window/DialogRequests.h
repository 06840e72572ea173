#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "foundation/UpdateInfo.h"

// The dialogs that services ask the window for and wait on: the administrator-required question of TUN
// mode and the update offer. A request is announced by a signal that the main window answers by showing
// its dialog and reporting back by the request's id. With no window listening a question is answered
// "no" at once and an update offer completes at once, so a flow never hangs on a dialog nobody shows;
// requests still open when this object goes away complete the same way.
class DialogRequests : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the shell")
    Q_PROPERTY(int pendingCount READ pendingCount NOTIFY pendingChanged)

public:
    explicit DialogRequests(QObject* parent = nullptr);
    ~DialogRequests() override;

    // True only when the user chose the confirm button.
    QCoro::Task<bool> confirmAdminRestart(QString title, QString message, QString confirm, QString cancel);
    // Completes when the dialog closes. `skip` runs when the user puts a skippable update off.
    QCoro::Task<void> showUpdateDialog(UpdateInfo info, std::function<void()> skip);

    // The automatic check after start: a forced update always shows, another only outside the skip window.
    QCoro::Task<void> offerAutomaticUpdate(std::optional<UpdateInfo> answer, bool skipExpired,
                                           std::function<void()> markSkipped);
    // The profile page's check: a failed check says so, no update says "up to date", else the dialog.
    QCoro::Task<void> offerManualUpdate(std::optional<UpdateInfo> answer, std::function<void()> markSkipped);

    // The dialog's own reading of an update (forceUpdate, latestVersion, releaseNotes, downloadUrls).
    static QVariantMap updateMap(const UpdateInfo& info);

    int pendingCount() const { return int(m_pending.size()); }

    // From the window.
    Q_INVOKABLE void answerAdminRestart(int id, bool confirmed);
    Q_INVOKABLE void skipUpdate(int id);
    Q_INVOKABLE void closeUpdate(int id);

signals:
    void adminRestartRequested(int id, const QString& title, const QString& message, const QString& confirm,
                               const QString& cancel);
    void updateRequested(int id, const QVariantMap& info);
    void pendingChanged();

private:
    struct Pending;
    std::shared_ptr<Pending> open(int& id);
    void finish(int id, bool result);

    int m_nextId = 1;
    std::map<int, std::shared_ptr<Pending>> m_pending;
};
