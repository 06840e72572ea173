#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/store/InviteInfo.h"
#include "screens/store/InviteServices.h"

// The invite tab: the invite figures, the code with its link and QR content, and a new code on request.
// The figures come from the cache's invite slot (ten minutes) or "invite.info"; a figure the backend does
// not send is not shown. A failed load keeps cached figures on screen and shows the error only when
// there is nothing to fall back on. Only the newest load is applied; one code generation runs at a time.
class InviteController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(int inviteCount READ inviteCount NOTIFY changed)
    Q_PROPERTY(bool hasCommissionRate READ hasCommissionRate NOTIFY changed)
    Q_PROPERTY(int commissionRate READ commissionRate NOTIFY changed)     // rounded percent
    Q_PROPERTY(QString paybackText READ paybackText NOTIFY changed)       // "¥640"
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY changed)
    Q_PROPERTY(QString pendingText READ pendingText NOTIFY changed)       // "¥150", "" when not sent
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString inviteUrl READ inviteUrl NOTIFY changed)           // also the QR content
    Q_PROPERTY(bool generating READ generating NOTIFY changed)

public:
    explicit InviteController(QObject* parent = nullptr);
    explicit InviteController(InviteServices services, QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    QString error() const { return m_error; }
    int inviteCount() const { return int(m_info.inviteCount); }
    bool hasCommissionRate() const { return m_info.commissionRate.has_value(); }
    int commissionRate() const { return m_info.commissionRate ? int(qRound64(*m_info.commissionRate)) : 0; }
    QString paybackText() const { return formatInviteMoney(m_info.paybackSum); }
    bool hasPending() const { return m_info.pendingCommission.has_value(); }
    QString pendingText() const { return m_info.pendingCommission ? formatInviteMoney(*m_info.pendingCommission) : QString(); }
    QString code() const { return m_info.code; }
    QString inviteUrl() const { return m_inviteUrl; }
    bool generating() const { return m_generating; }
    bool isOpen() const { return m_open; }

    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    // Pull-to-refresh and retry: the cached figures while young, else a fetch.
    Q_INVOKABLE void reload();
    // A new code from the backend; ignored while one is being made.
    Q_INVOKABLE void regenerate();
    Q_INVOKABLE void copyCode();
    Q_INVOKABLE void copyLink();
    // With a link: asks the page to show the link dialog; with only a code: copies the code.
    Q_INVOKABLE void share();

    QCoro::Task<void> load();
    QCoro::Task<void> regenerateInviteCode();

signals:
    void changed();
    void showLinkDialog();

private:
    void apply(const InviteInfo& info);

    InviteServices m_services;
    InviteInfo m_info;
    QString m_inviteUrl;
    QString m_error;
    bool m_open = false;
    bool m_loading = true;
    bool m_generating = false;
    quint64 m_generation = 0;
};
