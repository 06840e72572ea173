/*
 * Stands between the screens and the controllers: getters read settings, provider configuration
 * and runtime info afresh, and actions go on to navigation, connection, node list, account data or
 * a hook. A settings change is written through storeSetting in a detached coroutine; a failed
 * write shows a toast and emits changed, so the screens read the stored value again. Selecting a
 * node, by tap or by smart connect, runs through trySelectNode. The constructor links the node
 * list with the connection, and the three controllers may be null.
 */
#include "shell/window/RootShellNew.h"

#include <QCoreApplication>
#include <QPointer>

#include "backend/provider/AirportService.h"
#include "backend/query/PanelApi.h"
#include "foundation/AppRuntimeInfo.h"
#include "foundation/DetachedTask.h"
#include "foundation/Enums.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/SettingsService.h"
#include "shell/kit/Theme.h"
#include "shell/kit/ToastCenter.h"
#include "shell/l10n/AppLocalizations.h"
#include "subscription/CompactOutbound.h"
#include "shell/window/ConnectionController.h"
#include "shell/window/NodeListController.h"
#include "shell/window/AccountDataController.h"

namespace {
// Every save a screen makes goes through here: the write comes first, and only a stored value reaches what the
// screen shows and what the engine uses. A setting that could not be stored says so, as the settings pages do;
// the control is drawn again from the stored value. Answers whether it was stored.
QCoro::Task<bool> storeSetting(QPointer<RootShellNew> shell, QCoro::Task<void> write)
{
    bool failed = false;
    try {
        // The write may suspend, and the shell can be destroyed meanwhile; that is why it is held
        // by QPointer and tested again below. Only exceptions derived from std::exception are
        // turned into a false answer.
        co_await std::move(write);
    } catch (const std::exception& e) {
        Log::info("RootShellNew", "settings write failed: " + errorText(e));
        failed = true;
    }
    if (failed && shell) {
        ToastCenter::instance().showError(qtTrId("settingsSaveFailed"));
        emit shell->changed();
    }
    co_return !failed;
}

// Drops the answer for callers that cannot wait. Both parameters are taken by value, so they live
// on in the coroutine after the calling slot has returned.
QCoro::Task<void> storeDetached(QPointer<RootShellNew> shell, QCoro::Task<void> write)
{
    co_await storeSetting(shell, std::move(write));
}
}  // namespace

// The links take their opener from m_hooks, since the hooks parameter has been moved from by then;
// m_hooks must therefore be declared before m_links, as members are initialised in order of
// declaration.
RootShellNew::RootShellNew(ConnectionController* connection, NodeListController* nodeList,
                           AccountDataController* account, Hooks hooks, QObject* parent)
    : QObject(parent), m_connection(connection), m_nodeList(nodeList), m_account(account), m_hooks(std::move(hooks)),
      m_links(m_hooks.platformOpener)
{
    // Filled in once here, so themeTileText and toggleTheme can call the hook without testing it.
    if (!m_hooks.shownLight)
        m_hooks.shownLight = [] { return Theme::instance().light(); };
    if (m_hooks.breadcrumb)
        m_navigation.setBreadcrumb(m_hooks.breadcrumb);
    m_navigation.setAccountReload([this] { reloadAccountData(); });
    // Four sources feed one signal: a listener of changed reads the getters again without knowing
    // which source moved.
    connect(&SettingsService::instance(), &SettingsService::changed, this, &RootShellNew::changed);
    connect(&AirportService::instance(), &AirportService::configChanged, this, &RootShellNew::changed);
    connect(&AppRuntimeInfo::instance(), &AppRuntimeInfo::changed, this, &RootShellNew::changed);
    connect(&Theme::instance(), &Theme::changed, this, &RootShellNew::changed);
    if (m_nodeList) {
        // Smart connect picks a node; choosing it is the same step a tile takes.
        QPointer<RootShellNew> self(this);
        // The callback may outlive the shell, so it holds a QPointer; with the shell gone it
        // answers Busy and selects nothing.
        m_nodeList->setSelect([self](const ServerNode& node) {
            return self ? self->trySelectNode(outboundTagForNode(node)) : NodeListController::SelectOutcome::Busy;
        });
    }
    if (m_connection && m_nodeList) {
        // A connect without a selection fetched the list itself; the node sheet shows what it connected from.
        connect(m_connection, &ConnectionController::nodesFetched, this,
                [this](const QList<ServerNode>& nodes) { m_nodeList->adoptNodes(nodes, m_connection->selectedNode()); });
        // The node the list settles on (first load, silent refresh) is the one the next connect uses, but
        // only while nothing runs: a running session keeps the node it was made with.
        connect(m_nodeList, &NodeListController::changed, this, [this] {
            // No pick leaves the connection's node alone, and an equal tag skips the set, so
            // repeated changed signals of the list do not set the same node again.
            const std::optional<ServerNode>& picked = m_nodeList->selectedNode();
            if (!picked || m_connection->isBusy() || m_connection->status() == ShellStatus::connected)
                return;
            const std::optional<ServerNode>& current = m_connection->selectedNode();
            // Compared by outbound tag: subscriptions often carry several nodes of one name.
            if (!current || packedOutboundTagForNode(*current) != packedOutboundTagForNode(*picked))
                m_connection->setSelectedNode(picked);
        });
    }
}

RootShellNew::~RootShellNew() = default;

int RootShellNew::routeMode() const
{
    return SettingsService::instance().isGlobalRouteMode() ? int(RouteMode::global) : int(RouteMode::rule);
}

QStringList RootShellNew::favoriteKeys() const
{
    // A QSet has no dependable order; sorting gives the same list for the same favourites on each
    // call.
    const QSet<QString> keys = SettingsService::instance().favoriteNodes();
    QStringList out(keys.begin(), keys.end());
    out.sort();
    return out;
}

QString RootShellNew::lastUsedNodeName() const
{
    return SettingsService::instance().lastUsedNode().value_or(QString());
}

QString RootShellNew::brandName() const
{
    const auto& config = AirportService::instance().current();
    return config ? config->branding.appName : QStringLiteral("Vabrix");
}

QString RootShellNew::brandingUrl(int which) const
{
    const auto& config = AirportService::instance().current();
    if (!config)
        return {};
    // 0 is help, 1 is terms, and any other number gives privacy. Trimming makes an address of
    // spaces empty, so the matching has-getter answers false for it.
    const std::optional<QString>& url = which == 0 ? config->branding.helpUrl
        : which == 1                               ? config->branding.termsUrl
                                                   : config->branding.privacyUrl;
    return url ? url->trimmed() : QString();
}

bool RootShellNew::hasHelpUrl() const { return !brandingUrl(0).isEmpty(); }
bool RootShellNew::hasTermsUrl() const { return !brandingUrl(1).isEmpty(); }
bool RootShellNew::hasPrivacyUrl() const { return !brandingUrl(2).isEmpty(); }

bool RootShellNew::canChangePassword() const
{
    return PanelApi::instance().hasCapability(QStringLiteral("change_pwd"));
}

QString RootShellNew::languageCode() const
{
    return SettingsService::instance().language().value_or(QStringLiteral("auto"));
}

QString RootShellNew::themeName() const
{
    switch (SettingsService::instance().theme()) {
    case AppThemeMode::light:
        return QStringLiteral("light");
    case AppThemeMode::dark:
        return QStringLiteral("dark");
    default:
        return QStringLiteral("system");
    }
}

bool RootShellNew::notificationsEnabled() const
{
    return SettingsService::instance().notifications().value_or(true);
}

QString RootShellNew::themeTileText() const
{
    const AppLocalizations texts = AppLocalizations::of();
    // Names the brightness on screen, not the setting: with the setting on system and a dark
    // screen, the tile shows the darkMode text.
    return texts.text("theme") + QStringLiteral(": ") + texts.text(m_hooks.shownLight() ? "lightMode" : "darkMode");
}

QString RootShellNew::versionText() const
{
    const RuntimeInfo& info = AppRuntimeInfo::instance().current();
    return QStringLiteral("Version ") + info.appVersion + QStringLiteral("  Build ") + info.buildNumber;
}

QString RootShellNew::coreVersionText() const
{
    const std::optional<QString>& core = AppRuntimeInfo::instance().current().coreVersion;
    return QStringLiteral("Core ") + (core && !core->isEmpty() ? *core : QStringLiteral("--"));
}

int RootShellNew::listenerCount() const
{
    // receivers counts the connections to a signal of this object, and the other parts add their
    // own counts; a null controller adds nothing.
    int count = receivers(SIGNAL(changed())) + receivers(SIGNAL(changePasswordRequested())) + m_navigation.listenerCount();
    if (m_connection)
        count += m_connection->listenerCount();
    if (m_nodeList)
        count += m_nodeList->listenerCount();
    if (m_account)
        count += m_account->listenerCount();
    return count;
}

void RootShellNew::onTabChanged(int index) { m_navigation.onTabChanged(index); }
void RootShellNew::openTools() { m_navigation.openSubPage(ShellNavigation::SubPage::tools); }
void RootShellNew::openSettings() { m_navigation.openSubPage(ShellNavigation::SubPage::accountSettings); }
void RootShellNew::openOrderHistory() { m_navigation.openSubPage(ShellNavigation::SubPage::orderHistory); }
void RootShellNew::openDeviceManagement() { m_navigation.openSubPage(ShellNavigation::SubPage::deviceManagement); }
void RootShellNew::openPlanStore() { m_navigation.openSubPage(ShellNavigation::SubPage::planStore); }
void RootShellNew::openConnectionHistory() { m_navigation.openSubPage(ShellNavigation::SubPage::connectionHistory); }
// Tabs are addressed by position: 3 and 4 here, 0 in onCheckoutSuccess. A change in the tab order
// has to be carried into these numbers.
void RootShellNew::openAnnouncementsTab() { m_navigation.onTabChanged(3); }
void RootShellNew::openProfileTab() { m_navigation.onTabChanged(4); }
void RootShellNew::closeSidePage() { m_navigation.closeSidePage(); }

void RootShellNew::openCheckout(const QVariant& plan)
{
    // Set before the page opens, so anything that reacts to the navigation already finds the new
    // plan.
    m_checkoutPlan = plan;
    m_navigation.openSubPage(ShellNavigation::SubPage::checkout);
    emit changed();
}

void RootShellNew::onCheckoutSuccess()
{
    reloadAccountData();
    m_navigation.onTabChanged(0);
    m_navigation.closeSidePage();
}

void RootShellNew::toggleConnection()
{
    if (m_connection)
        m_connection->toggle();
}

void RootShellNew::selectNode(const QString& outboundTag) { trySelectNode(outboundTag); }

NodeListController::SelectOutcome RootShellNew::trySelectNode(const QString& outboundTag)
{
    using Outcome = NodeListController::SelectOutcome;
    if (!m_nodeList || !m_nodeList->nodes())
        return Outcome::NotListed;
    // While a connect, switch or disconnect runs the switch would refuse; committing the selection (and the
    // last-used node) anyway would show a node that does not carry the connection.
    if (m_connection && m_connection->isBusy())
        return Outcome::Busy;
    const std::optional<PackedTag> wanted = PackedTag::ifHeld(outboundTag);
    if (!wanted)
        return Outcome::NotListed;
    // The first node with the wanted tag decides; the loop ends there in success as in refusal.
    for (const ServerNode& node : *m_nodeList->nodes()) {
        if (packedOutboundTagForNode(node) != *wanted)
            continue;
        // A node that cannot work is never offered as if it could: the tap says why, nothing is selected.
        if (node.problem != NodeProblem::none) {
            const QString why = m_nodeList->labels().unusable(node);
            Log::info("RootShellNew", QStringLiteral("Unusable node not selected: ") + node.name + QStringLiteral(" (")
                                          + why + QStringLiteral(")"));
            ToastCenter::instance().showError(why);
            return Outcome::Unusable;
        }
        m_nodeList->setSelectedNode(node);
        // The save is detached and the connect does not wait for it: if the write fails, a toast
        // says so, but the selection stands and the connect goes on.
        startDetached(storeDetached(QPointer<RootShellNew>(this), SettingsService::instance().setLastUsedNode(node.name)));
        if (m_connection)
            startDetached(m_connection->connectNode(node));
        emit changed();
        return Outcome::Selected;
    }
    return Outcome::NotListed;
}

void RootShellNew::changeRouteMode(int mode)
{
    // A number that is not global counts as rule, so no third value gets through.
    const RouteMode route = mode == int(RouteMode::global) ? RouteMode::global : RouteMode::rule;
    // The connection's mode is the one compared when there is a connection; the stored setting
    // stands in only without it.
    const int current = m_connection ? int(m_connection->routeMode()) : routeMode();
    if (int(route) == current)
        return;
    startDetached(storeRouteMode(route));
}

QCoro::Task<void> RootShellNew::storeRouteMode(RouteMode route)
{
    // Stored first: the next connect must not run in a mode that the switch and a restart would not show.
    QPointer<RootShellNew> self(this);
    QCoro::Task<void> write = SettingsService::instance().setRouteMode(valueName(route));
    const bool stored = co_await storeSetting(self, std::move(write));
    // The coroutine can outlive the shell, so members are touched only after this test. A failed
    // write leaves the connection in its old mode.
    if (!self || !stored)
        co_return;
    if (m_connection)
        m_connection->setRouteMode(route);
    emit changed();
    // A running session is rebuilt in the new mode; otherwise the next connect uses it.
    if (m_connection && m_connection->status() == ShellStatus::connected && !m_connection->isBusy()
        && m_connection->selectedNode())
        startDetached(m_connection->connectNode(*m_connection->selectedNode()));
}

void RootShellNew::setNodeSearchQuery(const QString& query)
{
    if (query == m_searchQuery)
        return;
    m_searchQuery = query;
    emit changed();
}

void RootShellNew::refreshNodes()
{
    if (m_nodeList)
        startDetached(m_nodeList->refreshNodes());
}

void RootShellNew::runLatencyTest()
{
    if (m_nodeList)
        startDetached(m_nodeList->runLatencyTest());
}

void RootShellNew::smartConnect()
{
    // The chosen node comes back through the callback set in the constructor, so the busy and
    // unusable checks of trySelectNode apply to it as well.
    if (m_nodeList)
        startDetached(m_nodeList->smartConnect());
}

void RootShellNew::onToggleFavorite(const QString& key)
{
    startDetached(storeDetached(QPointer<RootShellNew>(this), SettingsService::instance().toggleFavoriteNode(key)));
    // Sent without waiting for the write. Should that fail, storeSetting emits once more and the
    // screen falls back to the stored favourites.
    emit changed();
}

void RootShellNew::setTheme(const QString& name)
{
    startDetached(storeDetached(QPointer<RootShellNew>(this), SettingsService::instance().setThemeByName(name)));
}
namespace {
// A coroutine of its own, because success needs a toast too. The code is copied, since a reference
// to the slot's argument could dangle once the write suspends.
QCoro::Task<void> storeLanguage(QPointer<RootShellNew> shell, QString code)
{
    QCoro::Task<void> write = SettingsService::instance().setLanguage(code);
    const bool stored = co_await storeSetting(shell, std::move(write));
    // A failure has already been reported by storeSetting, so only success is left to announce.
    // The message shows the code as given, not a language name.
    if (stored && shell)
        ToastCenter::instance().showSuccess(AppLocalizations::fill(AppLocalizations::of().text("languageSetTo"), {code}));
}
}  // namespace

void RootShellNew::setLanguage(const QString& code) { startDetached(storeLanguage(QPointer<RootShellNew>(this), code)); }
void RootShellNew::setNotifications(bool value)
{
    startDetached(storeDetached(QPointer<RootShellNew>(this), SettingsService::instance().setNotifications(value)));
}

void RootShellNew::toggleTheme()
{
    // The brightness on screen decides, so "follow the system" becomes the opposite of what it shows.
    const bool light = m_hooks.shownLight();
    // What is stored is a fixed light or dark: from system on a dark screen it becomes light, and
    // the system is no longer followed.
    startDetached(storeDetached(QPointer<RootShellNew>(this),
                                SettingsService::instance().setTheme(light ? AppThemeMode::dark : AppThemeMode::light)));
}

void RootShellNew::toggleMaximize()
{
    // The hook replaces the signal here; with a hook set, maximizeToggleRequested is not emitted.
    if (m_hooks.toggleMaximize)
        m_hooks.toggleMaximize();
    else
        emit maximizeToggleRequested();
}

void RootShellNew::openChangePassword()
{
    // Asked again at the tap, so a screen that still shows the entry cannot open the dialog
    // without the capability.
    if (!canChangePassword()) {
        Log::info("RootShellNew", QStringLiteral("The panel offers no password change"));
        return;
    }
    if (m_hooks.openChangePassword)
        m_hooks.openChangePassword();
    // Emitted whether or not the hook ran, unlike the signal in toggleMaximize.
    emit changePasswordRequested();
}

void RootShellNew::onPasswordDialogDone(bool changed)
{
    if (changed)
        ToastCenter::instance().showSuccess(AppLocalizations::of().text("passwordChangedSuccessfully"));
}

void RootShellNew::checkForUpdate()
{
    if (m_hooks.checkForUpdate)
        m_hooks.checkForUpdate();
}

void RootShellNew::openHelp()
{
    // The log does not end the call; the empty address is dropped by openExternalUrl, so nothing
    // opens.
    if (!hasHelpUrl())
        Log::info("RootShellNew", QStringLiteral("help_url not configured by middleware"));
    openExternalUrl(brandingUrl(0));
}

void RootShellNew::openTerms()
{
    if (!hasTermsUrl())
        Log::info("RootShellNew", QStringLiteral("terms_url not configured by middleware"));
    openExternalUrl(brandingUrl(1));
}

void RootShellNew::openPrivacy()
{
    if (!hasPrivacyUrl())
        Log::info("RootShellNew", QStringLiteral("privacy_url not configured by middleware"));
    openExternalUrl(brandingUrl(2));
}

void RootShellNew::openExternalUrl(const QString& url)
{
    if (url.isEmpty())
        return;
    // A set hook takes the place of m_links entirely, so it has to open the address itself.
    if (m_hooks.openExternalUrl)
        m_hooks.openExternalUrl(url);
    else
        m_links.openExternalUrl(url);
}

void RootShellNew::openDownloadUrl(const QString& url)
{
    if (url.isEmpty())
        return;
    if (m_hooks.openDownloadUrl)
        m_hooks.openDownloadUrl(url);
    else
        m_links.openDownloadUrl(url);
}

void RootShellNew::logout()
{
    // Without a hook nothing happens: the shell ends no session and clears no data itself.
    if (m_hooks.logout)
        m_hooks.logout();
}

void RootShellNew::reloadAccountData()
{
    // Started detached, so onCheckoutSuccess and the navigation callback do not wait for the data.
    if (m_account)
        startDetached(m_account->loadAllUserData());
}
