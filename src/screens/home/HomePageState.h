#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "screens/home/HomeNodeModel.h"
#include "screens/home/HomeState.h"
#include "shell/window/RootShellNewState.h"

// The home tab's state, read from the shell it is handed: connection flags and labels, traffic texts, the
// node model, the account alerts, the sheet geometry of the branding's layout and the search field. The
// field's text and the list's filter are one state: the field starts with the shell's query, and what
// is typed reaches the shell (and the filter) once typing pauses for 300 ms.
class HomePageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(RootShellNewState* shell READ shell WRITE setShell NOTIFY shellChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
    Q_PROPERTY(bool connecting READ isConnecting NOTIFY changed)
    Q_PROPERTY(bool disconnecting READ isDisconnecting NOTIFY changed)
    Q_PROPERTY(QString stateKey READ stateKey NOTIFY changed)
    Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY changed)
    // Why the last connect or disconnect failed (the connection control's status line); empty otherwise.
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    // What a connect is waiting for before it can act (the connection control's status line); empty otherwise.
    Q_PROPERTY(QString waitText READ waitText NOTIFY changed)
    Q_PROPERTY(QString selectedNodeName READ selectedNodeName NOTIFY changed)
    Q_PROPERTY(QString uploadRateText READ uploadRateText NOTIFY trafficChanged)
    Q_PROPERTY(QString downloadRateText READ downloadRateText NOTIFY trafficChanged)
    Q_PROPERTY(QString uptimeText READ uptimeText NOTIFY trafficChanged)
    Q_PROPERTY(int nodeCount READ nodeCount NOTIFY changed)
    Q_PROPERTY(bool loadingNodes READ isLoadingNodes NOTIFY changed)
    // No node, because the subscription could not be read at all.
    Q_PROPERTY(bool subscriptionUnreadable READ isSubscriptionUnreadable NOTIFY changed)
    // Why the node list is empty after a failed load; empty otherwise.
    Q_PROPERTY(QString nodeListEmptyReason READ nodeListEmptyReason NOTIFY changed)
    Q_PROPERTY(bool testingLatency READ isTestingLatency NOTIFY changed)
    Q_PROPERTY(bool globalMode READ isGlobalMode NOTIFY changed)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QVariantList alerts READ alerts NOTIFY changed)
    Q_PROPERTY(double collapsedSize READ collapsedSize NOTIFY changed)
    Q_PROPERTY(double openSize READ openSize CONSTANT)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY changed)
    Q_PROPERTY(HomeNodeModel* nodes READ nodes CONSTANT)

public:
    static constexpr std::chrono::milliseconds kSearchDebounce{300};

    explicit HomePageState(QObject* parent = nullptr);
    ~HomePageState() override;

    RootShellNewState* shell() const { return m_shell; }
    void setShell(RootShellNewState* shell);

    HomeConnectionView connectionView() const;
    bool isConnected() const { return connectionView().isConnected; }
    bool isConnecting() const { return connectionView().isConnecting; }
    bool isDisconnecting() const { return connectionView().isDisconnecting; }
    QString stateKey() const { return connectionView().key(); }
    // The connect button's name for screen readers.
    QString connectLabel() const;
    QString failureText() const;
    QString waitText() const;
    QString selectedNodeName() const;
    QString uploadRateText() const;
    QString downloadRateText() const;
    QString uptimeText() const;
    int nodeCount() const;
    bool isLoadingNodes() const;
    bool isSubscriptionUnreadable() const;
    QString nodeListEmptyReason() const;
    bool isTestingLatency() const;
    bool isGlobalMode() const;
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QList<HomeAlert> alertList() const;
    QVariantList alerts() const;
    double collapsedSize() const;
    double openSize() const { return HomeRules::kOpenSheetSize; }
    QColor accentColor() const;
    HomeNodeModel* nodes() { return &m_model; }

    Q_INVOKABLE void toggleConnection();
    Q_INVOKABLE void selectNode(const QString& outboundTag);
    Q_INVOKABLE void toggleFavorite(const QString& nodeName);
    Q_INVOKABLE void setGlobalMode(bool global);
    Q_INVOKABLE void refreshNodes();
    Q_INVOKABLE void testLatency();
    Q_INVOKABLE void smartConnect();
    Q_INVOKABLE void openHistory();
    Q_INVOKABLE double buttonScale(double windowWidth) const { return HomeRules::connectButtonScale(windowWidth); }
    Q_INVOKABLE double sheetProgress(double extent) const { return HomeRules::sheetProgress(extent, collapsedSize()); }
    Q_INVOKABLE double tapTarget(double size) const { return HomeRules::tapTarget(size, collapsedSize()); }
    Q_INVOKABLE double dragEndTarget(double size) const { return HomeRules::dragEndTarget(size, collapsedSize()); }
    Q_INVOKABLE double dragTo(double size, double deltaY, double windowHeight) const
    {
        return HomeRules::dragTo(size, deltaY, windowHeight, collapsedSize());
    }
    // Sends a pending search at once (tests, and a page that closes keeps no timer running).
    void flushSearch();
    bool searchPending() const { return m_searchDebounce.isActive(); }
    // A new list of at least this many nodes has its rows made on a worker; until they are there the
    // list shows the rows it had.
    static constexpr qsizetype kRowsOnWorkerNodes = 2000;
    // Tests: whether rows for a new list are being made.
    bool isPreparingRows() const { return m_preparingFor != nullptr; }

signals:
    void shellChanged();
    void changed();
    void trafficChanged();
    void searchTextChanged();

private:
    void resync();
    HomeNodeModel::Input currentInput() const;
    void prepareRows(const HomeNodeModel::Input& in);

    QPointer<RootShellNewState> m_shell;
    HomeActions m_actions;
    HomeNodeModel m_model;
    QString m_searchText;
    QTimer m_searchDebounce;
    QList<QMetaObject::Connection> m_links;
    const void* m_preparingFor = nullptr;  // the list whose rows are being made
    quint64 m_preparation = 0;             // raised by every preparation started or given up
};
