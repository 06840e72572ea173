#pragma once

#include <memory>

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/store/StoreCommerceServices.h"
#include "shell/window/RootShellNewState.h"

// The subscription tab: the shell's account figures (plan, expiry, traffic) with the real state of the
// subscription, and the first two plans on sale as chips that lead to buying them. The plan list is the
// only request of its own.
class SubscriptionPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(RootShellNewState* shell READ shell WRITE setShell NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString state READ state NOTIFY changed)  // "active", "expired" or "none"
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString usedText READ usedText NOTIFY changed)
    Q_PROPERTY(QString remainingText READ remainingText NOTIFY changed)
    Q_PROPERTY(double usageFraction READ usageFraction NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)

public:
    explicit SubscriptionPageController(QObject* parent = nullptr);
    SubscriptionPageController(StoreCommerceServices services, QObject* parent);

    RootShellNewState* shell() const { return m_shell; }
    void setShell(RootShellNewState* shell);
    bool loading() const { return m_loading; }
    QString error() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }
    QString state() const;
    QString planName() const;
    QString expiryText() const;
    double totalGb() const;
    double usedGb() const;
    QString totalText() const;
    QString usedText() const;
    QString remainingText() const;
    double usageFraction() const;
    QString percentText() const;
    // Cards of the plan store (PlanStoreController::card) for the first two plans.
    QVariantList chips() const { return m_chips; }

    // The instant the expiry is compared with, in milliseconds since the epoch (tests fix it).
    void setNow(qint64 nowMs) { m_nowMs = nowMs; }

    Q_INVOKABLE void load();
    QCoro::Task<void> loadTask();

signals:
    void changed();

private:
    bool hasData() const;

    std::shared_ptr<const StoreCommerceServices> m_services;
    QPointer<RootShellNewState> m_shell;
    QMetaObject::Connection m_accountConnection;
    bool m_loading = false;
    std::optional<QString> m_error;
    QVariantList m_chips;
    bool m_plansLoaded = false;
    bool m_running = false;
    std::optional<qint64> m_nowMs;
};
