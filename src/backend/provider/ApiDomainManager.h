#pragma once

#include <memory>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include "backend/provider/ApiDomainNode.h"
#include "backend/provider/ProviderBuildSettings.h"

class RhttpClient;
class SecureStorage;

using ApiDomainNodePtr = std::shared_ptr<ApiDomainNode>;

// Owns the provider's API domains (the configuration's "api_domains"): their probe results, the one chosen
// ("sticky") domain, their stored state ("api_domain_nodes", "api_domain_sticky") and the 10-minute probe
// timer. No operation throws: failures are logged and leave the state as far as it got.
class ApiDomainManager : public QObject {
    Q_OBJECT
public:
    ApiDomainManager();  // the store's and the HTTP client's singletons
    ApiDomainManager(SecureStorage* storage, RhttpClient* http);  // tests; null = the singleton
    ~ApiDomainManager() override;

    static ApiDomainManager& instance();

    static constexpr int kProbeTimeoutMs = 8'000;
    static constexpr int kProbeIntervalMs = 10 * 60 * 1000;

    QCoro::Task<void> initialize(QStringList domains);
    QCoro::Task<void> updateDomains(QStringList domains);
    void addDomain(const QString& domain);

    QList<ApiDomainNodePtr> nodes() const { return m_nodes; }
    ApiDomainNodePtr stickyNode() const { return m_sticky; }
    qint64 changeCounter() const { return m_changeCounter; }

    QCoro::Task<void> probeAll();
    QCoro::Task<void> probe(ApiDomainNodePtr node);
    void chooseSticky();
    QCoro::Task<void> loadState();
    QCoro::Task<void> restoreSticky();
    QCoro::Task<void> saveState();

    static QString normalizeDomain(const QString& domain);
    void setProbeTimeoutMs(int ms) { m_probeTimeoutMs = ms; }
    bool hasPeriodicTimer() const { return !m_periodicTimer.isNull(); }

Q_SIGNALS:
    void changeCounterChanged(qint64 value);

private:
    SecureStorage& storage();
    RhttpClient& http();
    void retainOnly(const QStringList& domains);
    void startPeriodicProbe();

    SecureStorage* m_storage = nullptr;
    RhttpClient* m_http = nullptr;
    QList<ApiDomainNodePtr> m_nodes;
    ApiDomainNodePtr m_sticky;
    QPointer<QTimer> m_periodicTimer;
    qint64 m_changeCounter = 0;
    int m_probeTimeoutMs = kProbeTimeoutMs;
};
