#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "foundation/Enums.h"
#include "shell/window/DialogRequests.h"
#include "shell/window/ExternalLinks.h"
#include "shell/window/NodeListController.h"
#include "shell/window/ShellNavigation.h"

class AccountDataController;
class ConnectionMixin;

// The signed-in window's state and the one object every page is handed (QML property `shell`): the
// navigation, the connection control, the node list and the account figures, plus the callbacks the
// pages call back into. The application builds it with the real services when a session starts and
// drops it on sign-out; tests and the picture renderer build it with fakes.
class RootShellNewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(ShellNavigation* navigation READ navigation CONSTANT)
    Q_PROPERTY(ConnectionMixin* connection READ connection CONSTANT)
    Q_PROPERTY(NodeListController* nodeList READ nodeList CONSTANT)
    Q_PROPERTY(AccountDataController* account READ account CONSTANT)
    Q_PROPERTY(int routeMode READ routeMode NOTIFY changed)          // RouteMode
    Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY changed)
    Q_PROPERTY(QStringList favoriteKeys READ favoriteKeys NOTIFY changed)
    Q_PROPERTY(QString lastUsedNodeName READ lastUsedNodeName NOTIFY changed)
    Q_PROPERTY(QString brandName READ brandName NOTIFY changed)
    Q_PROPERTY(bool hasHelpUrl READ hasHelpUrl NOTIFY changed)
    Q_PROPERTY(bool hasTermsUrl READ hasTermsUrl NOTIFY changed)
    Q_PROPERTY(bool hasPrivacyUrl READ hasPrivacyUrl NOTIFY changed)
    Q_PROPERTY(bool canChangePassword READ canChangePassword NOTIFY changed)
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY changed)   // "auto" when none is stored
    Q_PROPERTY(QString themeModeName READ themeModeName NOTIFY changed)         // "light", "dark" or "system"
    Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY changed)
    Q_PROPERTY(QVariant checkoutPlan READ checkoutPlan NOTIFY changed)  // the plan's JSON as a map, or null
    Q_PROPERTY(DialogRequests* dialogs READ dialogs CONSTANT)
    // The sidebar's theme tile: theme word, ": ", the name of the brightness shown.
    Q_PROPERTY(QString themeTileText READ themeTileText NOTIFY changed)
    // The sidebar's version footer: "Version x  Build y" and "Core z" ("Core --" while unknown).
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    Q_PROPERTY(QString coreVersionText READ coreVersionText NOTIFY changed)

public:
    // What the shell reaches outside itself; every member may be empty (the action is then a no-op).
    struct Hooks {
        std::function<void()> logout;
        std::function<void()> checkForUpdate;
        std::function<void()> openChangePassword;
        std::function<void()> toggleMaximize;
        std::function<void(const QString& url)> openExternalUrl;  // through the shell's URL filter
        std::function<void(const QString& message)> breadcrumb;   // category "navigation"
        // Download links of the update dialog; when empty they go through the shell's own filter.
        std::function<void(const QString& url)> openDownloadUrl;
        // The platform's URL opener behind the shell's own filter (default: the desktop's opener).
        ExternalLinks::Opener platformOpener;
        // Whether the window shows the light brightness now (default: the theme in force).
        std::function<bool()> shownLight;
    };

    // The controllers are owned by the caller and must outlive the shell; any of them may be null.
    RootShellNewState(ConnectionMixin* connection, NodeListController* nodeList, AccountDataController* account,
                 Hooks hooks, QObject* parent = nullptr);
    ~RootShellNewState() override;

    ShellNavigation* navigation() { return &m_navigation; }
    ConnectionMixin* connection() const { return m_connection; }
    NodeListController* nodeList() const { return m_nodeList; }
    AccountDataController* account() const { return m_account; }

    int routeMode() const;
    QString searchQuery() const { return m_searchQuery; }
    QStringList favoriteKeys() const;
    QString lastUsedNodeName() const;
    QString brandName() const;
    bool hasHelpUrl() const;
    bool hasTermsUrl() const;
    bool hasPrivacyUrl() const;
    bool canChangePassword() const;
    QString languageCode() const;
    QString themeModeName() const;
    bool notificationsEnabled() const;
    QVariant checkoutPlan() const { return m_checkoutPlan; }
    DialogRequests* dialogs() { return &m_dialogs; }
    QString themeTileText() const;
    QString versionText() const;
    QString coreVersionText() const;

    // How many connections still listen to the shell's state objects (the shell, its navigation, the
    // connection, the node list, the account figures): pages must leave none behind when they close.
    int listenerCount() const;

    // Navigation.
    Q_INVOKABLE void onTabChanged(int index);
    Q_INVOKABLE void openTools();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openOrderHistory();
    Q_INVOKABLE void openDeviceManagement();
    Q_INVOKABLE void openPlanStore();
    Q_INVOKABLE void openConnectionHistory();
    Q_INVOKABLE void openAnnouncementsTab();
    Q_INVOKABLE void openProfileTab();
    Q_INVOKABLE void closeSidePage();
    // plan: the plan's JSON record as a map (what the plan list returned for it).
    Q_INVOKABLE void openCheckout(const QVariant& plan);
    Q_INVOKABLE void onCheckoutSuccess();

    // Home actions. Nodes are named by their outbound tag, which is unique where names are not.
    Q_INVOKABLE void toggleConnection();
    Q_INVOKABLE void selectNode(const QString& outboundTag);
    // The selection as smart connect makes it: what became of it, so that the toast says what happened.
    NodeListController::SelectOutcome trySelectNode(const QString& outboundTag);
    Q_INVOKABLE void changeRouteMode(int mode);
    Q_INVOKABLE void setNodeSearchQuery(const QString& query);
    Q_INVOKABLE void refreshNodes();
    Q_INVOKABLE void runLatencyTest();
    Q_INVOKABLE void smartConnect();
    Q_INVOKABLE void onToggleFavorite(const QString& key);

    // Settings and account.
    Q_INVOKABLE void setTheme(const QString& name);
    Q_INVOKABLE void setLanguage(const QString& code);
    Q_INVOKABLE void setNotifications(bool value);
    Q_INVOKABLE void toggleTheme();
    Q_INVOKABLE void toggleMaximize();
    Q_INVOKABLE void openChangePassword();
    Q_INVOKABLE void checkForUpdate();
    Q_INVOKABLE void openHelpUrl();
    Q_INVOKABLE void openTermsUrl();
    Q_INVOKABLE void openPrivacyUrl();
    Q_INVOKABLE void openExternalUrl(const QString& url);
    Q_INVOKABLE void logout();
    Q_INVOKABLE void reloadAccountData();
    // The update dialog's download buttons: only web links reach the platform's opener.
    Q_INVOKABLE void openDownloadUrl(const QString& url);
    // The change-password dialog closed; a changed password is confirmed by a toast.
    Q_INVOKABLE void onPasswordDialogDone(bool changed);

signals:
    void changed();
    // The window answers by showing the change-password dialog (only when the panel offers it).
    void changePasswordRequested();
    // Without a maximise hook the window that shows the shell toggles itself.
    void maximizeToggleRequested();

private:
    QString brandingUrl(int which) const;
    QCoro::Task<void> storeRouteMode(RouteMode route);

    ShellNavigation m_navigation;
    ConnectionMixin* m_connection;
    NodeListController* m_nodeList;
    AccountDataController* m_account;
    Hooks m_hooks;
    QString m_searchQuery;
    QVariant m_checkoutPlan;
    DialogRequests m_dialogs;
    ExternalLinks m_links;
};
