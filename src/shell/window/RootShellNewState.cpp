/*
 * Gives the screens one object to read from and to send their actions to. Reads go straight to the
 * settings, the provider configuration and the runtime info, and changes in those come back as the
 * single signal changed. Writes of settings run as detached coroutines that end in storeSetting,
 * which reports a failure and has the screens redraw. Node choices meet in trySelectNode, which
 * updates the list, saves the name and starts the connect. Connection, node list and account data
 * may each be null, and the actions that need them then do nothing.
 */
#include "shell/window/RootShellNewState.h"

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
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/AccountDataController.h"

namespace {
// Every save a screen makes goes through here: the write comes first, and only a stored value reaches what the
// screen shows and what the engine uses. A setting that could not be stored says so, as the settings pages do;
// the control is drawn again from the stored value. Answers whether it was stored.
QCoro::Task<bool> storeSetting(QPointer<RootShellNewState> shell, QCoro::Task<void> write)
{
    bool failed = false;
    try {
        // Execution can resume here after the shell has been destroyed, hence the QPointer and the
        // test of it below. An exception not derived from std::exception passes on to the awaiting
        // coroutine.
        co_await std::move(write);
    } catch (const std::exception& e) {
        Log::info("RootShellNewState", "settings write failed: " + errorText(e));
        failed = true;
    }
    if (failed && shell) {
        ToastCenter::instance().showErrorToast(qtTrId("settingsSaveFailed"));
        // The getters read the stored settings, so this signal alone puts a control back to the
        // value that is really kept.
        emit shell->changed();
    }
    co_return !failed;
}

// Turns the answering task into one without a result, for slots that start a save and return.
// Taking the parameters by value keeps them alive for as long as the coroutine runs.
QCoro::Task<void> storeDetached(QPointer<RootShellNewState> shell, QCoro::Task<void> write)
{
    co_await storeSetting(shell, std::move(write));
}
}  // namespace

// Members are initialised in order of declaration, so m_hooks has to be declared ahead of m_links,
// which reads the opener from it. The hooks parameter itself is no longer usable at that point,
// having been moved from.
RootShellNewState::RootShellNewState(ConnectionMixin* connection, NodeListController* nodeList,
                           AccountDataController* account, Hooks hooks, QObject* parent)
    : QObject(parent), m_connection(connection), m_nodeList(nodeList), m_account(account), m_hooks(std::move(hooks)),
      m_links(m_hooks.platformOpener)
{
    // A caller may leave this hook out; the default asks the theme, and the later uses need no
    // test of their own.
    if (!m_hooks.shownLight)
        m_hooks.shownLight = [] { return Theme::instance().isLightTheme(); };
    if (m_hooks.breadcrumb)
        m_navigation.setBreadcrumb(m_hooks.breadcrumb);
    m_navigation.setAccountReload([this] { reloadAccountData(); });
    connect(&SettingsService::instance(), &SettingsService::changed, this, &RootShellNewState::changed);
    connect(&AirportService::instance(), &AirportService::configChanges, this, &RootShellNewState::changed);
    connect(&AppRuntimeInfo::instance(), &AppRuntimeInfo::changed, this, &RootShellNewState::changed);
    connect(&Theme::instance(), &Theme::changed, this, &RootShellNewState::changed);
    if (m_nodeList) {
        // Smart connect picks a node; choosing it is the same step a tile takes.
        QPointer<RootShellNewState> self(this);
        // The node is turned into its tag and looked up again, so a node that has left the list
        // meanwhile gives NotListed. Once the shell is gone the answer is Busy.
        m_nodeList->setSelect([self](const ServerNode& node) {
            return self ? self->trySelectNode(outboundTagForNode(node)) : NodeListController::SelectOutcome::Busy;
        });
    }
    if (m_connection && m_nodeList) {
        // A connect without a selection fetched the list itself; the node sheet shows what it connected from.
        connect(m_connection, &ConnectionMixin::nodesFetched, this,
                [this](const QList<ServerNode>& nodes) { m_nodeList->adoptNodes(nodes, m_connection->selectedNode()); });
        // The node the list settles on (first load, silent refresh) is the one the next connect uses, but
        // only while nothing runs: a running session keeps the node it was made with.
        connect(m_nodeList, &NodeListController::changed, this, [this] {
            // While a session runs or is changing, the list may settle on another node without
            // touching the connection. When idle, the pick is passed on only if its tag differs
            // from the current one.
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

RootShellNewState::~RootShellNewState() = default;

int RootShellNewState::routeMode() const
{
    return SettingsService::instance().isGlobalRouteMode() ? int(RouteMode::global) : int(RouteMode::rule);
}

QStringList RootShellNewState::favoriteKeys() const
{
    const QSet<QString> keys = SettingsService::instance().favoriteNodes();
    QStringList out(keys.begin(), keys.end());
    // The set's iteration order can differ between runs; without the sort, equal favourites could
    // come back as different lists.
    out.sort();
    return out;
}

QString RootShellNewState::lastUsedNodeName() const
{
    return SettingsService::instance().lastUsedNode().value_or(QString());
}

QString RootShellNewState::brandName() const
{
    const auto& config = AirportService::instance().current();
    // The built-in name serves until a provider configuration is present.
    return config ? config->branding.appName : QStringLiteral("Vabrix");
}

QString RootShellNewState::brandingUrl(int which) const
{
    const auto& config = AirportService::instance().current();
    if (!config)
        return {};
    // Any number besides 0 and 1 falls through to privacy. An address such as "  " is trimmed to
    // nothing and so counts as not configured.
    const std::optional<QString>& url = which == 0 ? config->branding.helpUrl
        : which == 1                               ? config->branding.termsUrl
                                                   : config->branding.privacyUrl;
    return url ? url->trimmed() : QString();
}

bool RootShellNewState::hasHelpUrl() const { return !brandingUrl(0).isEmpty(); }
bool RootShellNewState::hasTermsUrl() const { return !brandingUrl(1).isEmpty(); }
bool RootShellNewState::hasPrivacyUrl() const { return !brandingUrl(2).isEmpty(); }

bool RootShellNewState::canChangePassword() const
{
    return PanelApi::instance().hasCapability(QStringLiteral("change_pwd"));
}

QString RootShellNewState::languageCode() const
{
    return SettingsService::instance().language().value_or(QStringLiteral("auto"));
}

QString RootShellNewState::themeModeName() const
{
    switch (SettingsService::instance().themeMode()) {
    case AppThemeMode::light:
        return QStringLiteral("light");
    case AppThemeMode::dark:
        return QStringLiteral("dark");
    default:
        return QStringLiteral("system");
    }
}

bool RootShellNewState::notificationsEnabled() const
{
    // Without a stored choice, notifications count as on.
    return SettingsService::instance().notifications().value_or(true);
}

QString RootShellNewState::themeTileText() const
{
    const AppLocalizations texts = AppLocalizations::of();
    // Uses the brightness shown, so under the system setting the tile still says light or dark,
    // matching what toggleTheme is about to reverse.
    return texts.text("theme") + QStringLiteral(": ") + texts.text(m_hooks.shownLight() ? "lightMode" : "darkMode");
}

QString RootShellNewState::versionText() const
{
    const RuntimeInfo& info = AppRuntimeInfo::instance().current();
    return QStringLiteral("Version ") + info.appVersion + QStringLiteral("  Build ") + info.buildNumber;
}

QString RootShellNewState::coreVersionText() const
{
    const std::optional<QString>& core = AppRuntimeInfo::instance().current().coreVersion;
    // Absent and empty versions both give "Core --", so the line never ends after the word.
    return QStringLiteral("Core ") + (core && !core->isEmpty() ? *core : QStringLiteral("--"));
}

int RootShellNewState::listenerCount() const
{
    // Adds the connections to two signals of this object to the counts of navigation and of the
    // controllers that exist. maximizeToggleRequested is not part of the sum.
    int count = receivers(SIGNAL(changed())) + receivers(SIGNAL(changePasswordRequested())) + m_navigation.listenerCount();
    if (m_connection)
        count += m_connection->listenerCount();
    if (m_nodeList)
        count += m_nodeList->listenerCount();
    if (m_account)
        count += m_account->listenerCount();
    return count;
}

void RootShellNewState::onTabChanged(int index) { m_navigation.onTabChanged(index); }
void RootShellNewState::openTools() { m_navigation.openSubPage(ShellNavigation::SubPage::tools); }
void RootShellNewState::openSettings() { m_navigation.openSubPage(ShellNavigation::SubPage::accountSettings); }
void RootShellNewState::openOrderHistory() { m_navigation.openSubPage(ShellNavigation::SubPage::orderHistory); }
void RootShellNewState::openDeviceManagement() { m_navigation.openSubPage(ShellNavigation::SubPage::deviceManagement); }
void RootShellNewState::openPlanStore() { m_navigation.openSubPage(ShellNavigation::SubPage::planStore); }
void RootShellNewState::openConnectionHistory() { m_navigation.openSubPage(ShellNavigation::SubPage::connectionHistory); }
// The numbers are tab positions and must follow the tab bar: 3 and 4 here, and 0 after a
// successful checkout.
void RootShellNewState::openAnnouncementsTab() { m_navigation.onTabChanged(3); }
void RootShellNewState::openProfileTab() { m_navigation.onTabChanged(4); }
void RootShellNewState::closeSidePage() { m_navigation.closeSidePage(); }

void RootShellNewState::openCheckout(const QVariant& plan)
{
    // The plan has to be in place before the navigation runs, or a page built at once would read
    // the previous one.
    m_checkoutPlan = plan;
    m_navigation.openSubPage(ShellNavigation::SubPage::checkout);
    emit changed();
}

void RootShellNewState::onCheckoutSuccess()
{
    // Only started here: the tab changes and the side page closes without waiting for the new
    // account data.
    reloadAccountData();
    m_navigation.onTabChanged(0);
    m_navigation.closeSidePage();
}

void RootShellNewState::toggleConnection()
{
    if (m_connection)
        m_connection->toggle();
}

void RootShellNewState::selectNode(const QString& outboundTag) { trySelectNode(outboundTag); }

NodeListController::SelectOutcome RootShellNewState::trySelectNode(const QString& outboundTag)
{
    using Outcome = NodeListController::SelectOutcome;
    // A list that has not been loaded gives the same answer as a tag nobody carries.
    if (!m_nodeList || !m_nodeList->nodes())
        return Outcome::NotListed;
    // While a connect, switch or disconnect runs the switch would refuse; committing the selection (and the
    // last-used node) anyway would show a node that does not carry the connection.
    if (m_connection && m_connection->isBusy())
        return Outcome::Busy;
    // Packed once before the loop, then compared with the packed tag of one node after another; no
    // packed form means no match is possible.
    const std::optional<PackedTag> wanted = PackedTag::ifHeld(outboundTag);
    if (!wanted)
        return Outcome::NotListed;
    for (const ServerNode& node : *m_nodeList->nodes()) {
        if (packedOutboundTagForNode(node) != *wanted)
            continue;
        // A node that cannot work is never offered as if it could: the tap says why, nothing is selected.
        if (node.problem != NodeProblem::none) {
            // One text serves both the log and the toast, so the two give the same reason.
            const QString why = m_nodeList->labels().unusable(node);
            Log::info("RootShellNewState", QStringLiteral("Unusable node not selected: ") + node.name + QStringLiteral(" (")
                                          + why + QStringLiteral(")"));
            ToastCenter::instance().showErrorToast(why);
            return Outcome::Unusable;
        }
        m_nodeList->setSelectedNode(node);
        // Only the name is saved, though the match was made by tag. A failed save is reported but
        // does not undo the selection or stop the connect below.
        startDetached(storeDetached(QPointer<RootShellNewState>(this), SettingsService::instance().setLastUsedNode(node.name)));
        if (m_connection)
            startDetached(m_connection->connectNode(node));
        emit changed();
        return Outcome::Selected;
    }
    return Outcome::NotListed;
}

void RootShellNewState::changeRouteMode(int mode)
{
    const RouteMode route = mode == int(RouteMode::global) ? RouteMode::global : RouteMode::rule;
    // With a connection present its own mode decides whether there is anything to do; otherwise
    // the stored one does.
    const int current = m_connection ? int(m_connection->routeMode()) : routeMode();
    if (int(route) == current)
        return;
    startDetached(storeRouteMode(route));
}

QCoro::Task<void> RootShellNewState::storeRouteMode(RouteMode route)
{
    // Stored first: the next connect must not run in a mode that the switch and a restart would not show.
    QPointer<RootShellNewState> self(this);
    QCoro::Task<void> write = SettingsService::instance().setRouteMode(valueName(route));
    const bool stored = co_await storeSetting(self, std::move(write));
    // Nothing of this object may be used between the wait and this test, as the shell may be gone.
    // On a failed write the connection keeps its mode and no session is rebuilt.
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

void RootShellNewState::setNodeSearchQuery(const QString& query)
{
    // Typing that leaves the text as it was causes no signal, and so no needless redraw.
    if (query == m_searchQuery)
        return;
    m_searchQuery = query;
    emit changed();
}

void RootShellNewState::refreshNodes()
{
    if (m_nodeList)
        startDetached(m_nodeList->refreshNodes());
}

void RootShellNewState::runLatencyTest()
{
    if (m_nodeList)
        startDetached(m_nodeList->runLatencyTest());
}

void RootShellNewState::smartConnect()
{
    // The result arrives through the select callback given in the constructor; a connection that
    // is busy by then makes trySelectNode refuse it.
    if (m_nodeList)
        startDetached(m_nodeList->smartConnect());
}

void RootShellNewState::onToggleFavorite(const QString& key)
{
    startDetached(storeDetached(QPointer<RootShellNewState>(this), SettingsService::instance().toggleFavoriteNode(key)));
    // Comes before the outcome of the write is known; after a failure storeSetting emits again,
    // and favoriteKeys then shows what is stored.
    emit changed();
}

void RootShellNewState::setTheme(const QString& name)
{
    startDetached(storeDetached(QPointer<RootShellNewState>(this), SettingsService::instance().setThemeByName(name)));
}
namespace {
// Takes the code by value because it is needed again after the wait, when the caller's string may
// no longer exist.
QCoro::Task<void> storeLanguage(QPointer<RootShellNewState> shell, QString code)
{
    QCoro::Task<void> write = SettingsService::instance().setLanguage(code);
    const bool stored = co_await storeSetting(shell, std::move(write));
    // Only a stored language is announced, since storeSetting has already shown the error
    // otherwise. The raw code is what fills the placeholder.
    if (stored && shell)
        ToastCenter::instance().showSuccessToast(AppLocalizations::fill(AppLocalizations::of().text("languageSetTo"), {code}));
}
}  // namespace

void RootShellNewState::setLanguage(const QString& code) { startDetached(storeLanguage(QPointer<RootShellNewState>(this), code)); }
void RootShellNewState::setNotifications(bool value)
{
    startDetached(storeDetached(QPointer<RootShellNewState>(this), SettingsService::instance().setNotifications(value)));
}

void RootShellNewState::toggleTheme()
{
    // The brightness on screen decides, so "follow the system" becomes the opposite of what it shows.
    const bool light = m_hooks.shownLight();
    // The result is a fixed mode: under system with a light screen, dark is stored, and later
    // changes of the system no longer count.
    startDetached(storeDetached(QPointer<RootShellNewState>(this),
                                SettingsService::instance().setTheme(light ? AppThemeMode::dark : AppThemeMode::light)));
}

void RootShellNewState::toggleMaximize()
{
    // Either the hook or the signal, not both, so the window is not toggled twice by one tap.
    if (m_hooks.toggleMaximize)
        m_hooks.toggleMaximize();
    else
        emit maximizeToggleRequested();
}

void RootShellNewState::openChangePassword()
{
    // The capability is checked at the moment of the call, whatever the screen was showing;
    // without it neither the hook nor the signal is reached.
    if (!canChangePassword()) {
        Log::info("RootShellNewState", QStringLiteral("The panel offers no password change"));
        return;
    }
    if (m_hooks.openChangePassword)
        m_hooks.openChangePassword();
    // Goes out after the hook as well, so a listener is told even where a hook opens the dialog.
    emit changePasswordRequested();
}

void RootShellNewState::onPasswordDialogDone(bool changed)
{
    if (changed)
        ToastCenter::instance().showSuccessToast(AppLocalizations::of().text("passwordChangedSuccessfully"));
}

void RootShellNewState::checkForUpdate()
{
    if (m_hooks.checkForUpdate)
        m_hooks.checkForUpdate();
}

void RootShellNewState::openHelpUrl()
{
    // A missing address is only logged here; openExternalUrl then ignores the empty string.
    if (!hasHelpUrl())
        Log::info("RootShellNewState", QStringLiteral("help_url not configured by middleware"));
    openExternalUrl(brandingUrl(0));
}

void RootShellNewState::openTermsUrl()
{
    if (!hasTermsUrl())
        Log::info("RootShellNewState", QStringLiteral("terms_url not configured by middleware"));
    openExternalUrl(brandingUrl(1));
}

void RootShellNewState::openPrivacyUrl()
{
    if (!hasPrivacyUrl())
        Log::info("RootShellNewState", QStringLiteral("privacy_url not configured by middleware"));
    openExternalUrl(brandingUrl(2));
}

void RootShellNewState::openExternalUrl(const QString& url)
{
    if (url.isEmpty())
        return;
    // The hook has priority, and m_links is used only where none was given.
    if (m_hooks.openExternalUrl)
        m_hooks.openExternalUrl(url);
    else
        m_links.openExternalUrl(url);
}

void RootShellNewState::openDownloadUrl(const QString& url)
{
    if (url.isEmpty())
        return;
    // Downloads have their own hook, so replacing the opener for pages leaves them on m_links.
    if (m_hooks.openDownloadUrl)
        m_hooks.openDownloadUrl(url);
    else
        m_links.openDownloadUrl(url);
}

void RootShellNewState::logout()
{
    // Ending the session is left to the hook; without one this call has no effect.
    if (m_hooks.logout)
        m_hooks.logout();
}

void RootShellNewState::reloadAccountData()
{
    // Not awaited: the caller goes on at once, and the getters of this class do not depend on the
    // result.
    if (m_account)
        startDetached(m_account->loadAllUserData());
}
