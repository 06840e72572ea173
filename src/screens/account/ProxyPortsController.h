#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include "screens/account/AccountScreensServices.h"

// Owns the local proxy ports dialog: the two fields (digits only, at most five), their error texts, the
// save and reset flows. A failed save or reset keeps the dialog open and shows why under the SOCKS field.
class ProxyPortsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString socksText READ socksText WRITE setSocksText NOTIFY changed)
    Q_PROPERTY(QString httpText READ httpText WRITE setHttpText NOTIFY changed)
    Q_PROPERTY(QString socksError READ socksError NOTIFY changed)
    Q_PROPERTY(QString httpError READ httpError NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit ProxyPortsController(QObject* parent = nullptr);
    explicit ProxyPortsController(AccountScreensServices services, QObject* parent = nullptr);

    static constexpr int kMaxDigits = 5;

    // Trimmed decimal text in 1024..65535, else none.
    static std::optional<int> parsePort(const QString& text);

    QString socksText() const { return m_socks; }
    QString httpText() const { return m_http; }
    void setSocksText(const QString& text);
    void setHttpText(const QString& text);
    QString socksError() const;
    QString httpError() const;
    bool canSave() const;
    bool busy() const { return m_busy; }

    // Fills the fields with the effective ports and clears the last error.
    Q_INVOKABLE void open();
    Q_INVOKABLE void save();
    Q_INVOKABLE void reset();
    QCoro::Task<void> saveTask();
    QCoro::Task<void> resetTask();

signals:
    void changed();
    void finished();  // stored; the dialog closes

private:
    bool same() const;
    static QString digitsOnly(const QString& text);
    QCoro::Task<void> run(bool resetting);

    AccountScreensServices m_services;
    QString m_socks;
    QString m_http;
    std::optional<QString> m_saveError;
    bool m_busy = false;
};
