#pragma once

#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "foundation/Json.h"
#include "shell/window/Plan.h"

// The subscription record as the shell's figures need it.
struct AccountSubscription {
    qint64 planId = 0;
    qint64 expiresAt = 0;  // epoch seconds; below 1 = no expiry
    qint64 uploadBytes = 0;
    qint64 downloadBytes = 0;
    qint64 totalBytes = 0;
    std::optional<QString> planName;

    // Whether the plan still runs at that instant: no expiry (0), or an expiry after it to the millisecond.
    // Every screen that says "active" or "expired" asks this, so they never disagree.
    static bool activeAt(qint64 expiresAt, qint64 nowMs) { return expiresAt == 0 || expiresAt * 1000 > nowMs; }
};

struct AccountUser {
    QString email;
    qint64 balanceCents = 0;
};

// The three backend reads behind the account figures; the application wires the panel in.
class AccountDataSource {
public:
    virtual ~AccountDataSource() = default;
    virtual QCoro::Task<AccountSubscription> fetchSubscription() = 0;
    virtual QCoro::Task<AccountUser> fetchUser() = 0;
    // Normalised plan items.
    virtual QCoro::Task<QList<Json>> fetchPlanItems() = 0;
};

// The account figures of the home, subscription and profile tabs, in two groups that load independently:
// the subscription group (plan name, expiry, traffic) and the user group (e-mail, balance). When loads
// overlap only the newest one of a group is applied, so a slow stale answer never replaces fresh figures.
// A failed load keeps the old figures and is reported through loadError. Until the first subscription
// record arrives there are no figures (hasSubscription false), not made-up ones.
class AccountDataController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the shell")
    Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    Q_PROPERTY(double totalGb READ totalGb NOTIFY changed)
    Q_PROPERTY(double usedGb READ usedGb NOTIFY changed)
    Q_PROPERTY(double remainingGb READ remainingGb NOTIFY changed)
    Q_PROPERTY(double balance READ balance NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)

public:
    explicit AccountDataController(AccountDataSource& source, QObject* parent = nullptr);

    bool hasSubscription() const { return m_hasSubscription; }
    QString planName() const { return m_planName; }
    QString expiryText() const { return m_expiryText; }
    qint64 expiresAt() const { return m_expiresAt; }
    double totalGb() const { return m_totalGb; }
    double usedGb() const { return m_usedGb; }
    double remainingGb() const { return m_remainingGb; }
    bool hasUser() const { return m_hasUser; }
    double balance() const { return m_balance; }
    QString email() const { return m_email; }
    QString loadError() const { return m_loadError; }
    const QList<Plan>& plans() const { return m_plans; }

    // Both groups; completes when both have settled, never fails.
    QCoro::Task<void> loadAllUserData();
    QCoro::Task<void> loadSubscriptionGroup();
    QCoro::Task<void> loadUserGroup();

    // Plan.fromJson, else the reduced parse (whose failure passes on).
    static Plan parsePlanWithFallback(const Json& item);

    // Connections listening to this object's changes (page lifecycle checks).
    int listenerCount() const { return receivers(SIGNAL(changed())); }

signals:
    void changed();

private:
    void applySubscription(const AccountSubscription& sub, QList<Plan> plans);
    void refreshError();

    AccountDataSource& m_source;
    quint64 m_subscriptionGeneration = 0;
    quint64 m_userGeneration = 0;
    bool m_hasSubscription = false;
    QString m_planName;
    QString m_expiryText;
    qint64 m_expiresAt = 0;
    double m_totalGb = 0.0;
    double m_usedGb = 0.0;
    double m_remainingGb = 0.0;
    QList<Plan> m_plans;
    bool m_hasUser = false;
    double m_balance = 0.0;
    QString m_email;
    QString m_loadError;
    QString m_subscriptionError;
    QString m_userError;
};
