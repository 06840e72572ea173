#pragma once

#include <exception>
#include <memory>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/store/StoreCommerceServices.h"
#include "shell/window/Plan.h"

// The plan store's state: the plans the panel sells, as cards. A plan the client cannot read is left out
// (and logged) rather than costing the user the whole list.
class PlanStoreController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
    Q_PROPERTY(int skippedCount READ skippedCount NOTIFY changed)

public:
    explicit PlanStoreController(QObject* parent = nullptr);
    PlanStoreController(StoreCommerceServices services, QObject* parent);

    bool loading() const { return m_loading; }
    QString error() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }
    QVariantList plans() const { return m_cards; }
    int skippedCount() const { return m_skipped; }
    const QList<Plan>& planRecords() const { return m_plans; }

    // One card's fields: planId, name, feature ("" = the default description), trafficText ("" = none),
    // price (the trimmed amount), unitKey (the catalogue key of "/period"), highlighted, plan (the
    // item as the checkout takes it).
    static QVariantMap card(const Plan& plan, const Json& item, int index);

    Q_INVOKABLE void load();
    QCoro::Task<void> loadTask();

signals:
    void changed();

private:
    std::shared_ptr<const StoreCommerceServices> m_services;
    bool m_loading = true;
    std::optional<QString> m_error;
    QList<Plan> m_plans;
    QVariantList m_cards;
    int m_skipped = 0;
    quint64 m_generation = 0;
};
