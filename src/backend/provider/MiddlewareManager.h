#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include "backend/provider/MiddlewareNode.h"
#include "foundation/AwaitLatch.h"
#include "foundation/Json.h"

class RhttpClient;
class SecureStorage;

using MiddlewareNodePtr = std::shared_ptr<MiddlewareNode>;

// Owns the list of known middleware nodes (base URLs serving the backend paths), their health, the selected
// fastest node, the stored copy of the list ("middleware_nodes") and the two periodic timers (health sweep,
// address refresh). The query transport and the key exchange build their candidate lists from here and
// report each attempt back.
class MiddlewareManager : public QObject {
    Q_OBJECT
public:
    MiddlewareManager();  // the store's and the HTTP client's singletons
    // Tests: explicit collaborators (not owned). Null = the singleton.
    MiddlewareManager(SecureStorage* storage, RhttpClient* http);
    ~MiddlewareManager() override;

    static MiddlewareManager& instance();

    static constexpr int kHealthTimeoutMs = 2'000;
    static constexpr int kHealthSweepIntervalMs = 5 * 60 * 1000;
    static constexpr int kAddressRefreshIntervalMs = 60 * 60 * 1000;
    static constexpr int kEarlySelectHealthy = 2;

    // Once per process: waits for the store, loads the stored list, adds the primary built-in URL and
    // schedules the first health sweep (and then the timers) after the caller has continued.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_isInitialized; }

    QList<MiddlewareNodePtr> nodes() const { return m_nodes; }
    MiddlewareNodePtr selectedNode() const { return m_selected; }
    // The selected node's URL, else the primary built-in base URL.
    QString currentUrl() const;
    QStringList healthyNodeUrls() const;    // list order
    QStringList unhealthyNodeUrls() const;  // list order
    // Every address a request may try, in the order it tries them and each once (trimmed, blanks left out):
    // `first` as given, then the healthy nodes, the unhealthy ones and the built-in addresses.
    QStringList candidateUrls(const QStringList& first) const;
    qint64 changeCounter() const { return m_changeCounter; }

    // Appends a node for the normalised URL unless it is known. Trusted sources only (built-in, tests);
    // addresses learned from the backend go through fetchAddresses, which takes https ones only.
    void addNode(const QString& url);
    void markNodeSuccess(const QString& url);
    void markNodeFailure(const QString& url);
    void selectFastest();

    // Health sweep with early selection (returns once two nodes answered healthy, or all finished); saves.
    QCoro::Task<void> checkAll();
    QCoro::Task<void> checkNode(MiddlewareNodePtr node);
    // Asks the backend ("mw.addresses") for more nodes; only https addresses are taken. Never throws.
    QCoro::Task<void> fetchAddresses();

    QCoro::Task<void> loadNodes();
    QCoro::Task<void> saveNodes();

    static QString normalizeUrl(const QString& url);
    // An address the backend handed over may become a candidate only when it is an https URL with a host.
    static bool isAcceptableBackendAddress(const QString& normalizedUrl);

    // The "mw.addresses" call (PanelApi::middlewareAddresses by default): parameters in, reply data out.
    using AddressSource = std::function<QCoro::Task<Json>(Json params)>;
    void setAddressSource(AddressSource source) { m_addressSource = std::move(source); }
    void setHealthTimeoutMs(int ms) { m_healthTimeoutMs = ms; }

    // Tests: completes once every health check started so far has finished and the list was saved.
    QCoro::Task<void> settle();
    int checksInFlight() const { return m_inFlight; }

Q_SIGNALS:
    void changeCounterChanged(qint64 value);

private:
    SecureStorage& storage();
    RhttpClient& http();
    MiddlewareNodePtr find(const QString& url) const;
    void appendNode(const QString& normalizedUrl, bool counted);
    QCoro::Task<void> deferredNetworkStart();
    void startTimers();
    void notifyIfSettled();

    SecureStorage* m_storage = nullptr;
    RhttpClient* m_http = nullptr;
    QList<MiddlewareNodePtr> m_nodes;
    MiddlewareNodePtr m_selected;
    QPointer<QTimer> m_healthTimer;
    QPointer<QTimer> m_addressTimer;
    bool m_isInitialized = false;
    bool m_initializing = false;
    qint64 m_changeCounter = 0;
    AddressSource m_addressSource;
    int m_healthTimeoutMs = kHealthTimeoutMs;
    int m_inFlight = 0;
    bool m_startPending = false;
    AwaitLatch m_initDone;
    QList<std::shared_ptr<AwaitLatch>> m_settleWaiters;
};
