/*
 * Turns the shell's state into the values the home page's QML reads, and passes the user's actions
 * back to the shell as callbacks. Change signals from the shell, its connection and its node list
 * lead to resync, which snapshots the inputs and either syncs the node model at once or has a
 * worker prepare its rows. Most getters keep nothing and read the shell on each call, falling back
 * to an empty or default value when there is none. Typed search text is kept here and reaches the
 * shell through a debounce timer. Shell links, pending search and row preparation are the state
 * kept between calls.
 */
#include "screens/home/HomePageState.h"

#include "foundation/Clock.h"
#include "foundation/DetachedTask.h"
#include "foundation/Worker.h"
#include "screens/home/HomeServices.h"
#include "shell/kit/DisplayName.h"
#include "shell/kit/Theme.h"
#include "shell/kit/ColorMath.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/ConnectionMixin.h"
#include "shell/window/NodeListController.h"
#include "shell/window/AccountDataController.h"
#include "subscription/CompactOutbound.h"

HomePageState::HomePageState(QObject* parent) : QObject(parent), m_actions(HomeActions::of(nullptr))
{
    m_searchDebounce.setSingleShot(true);
    m_searchDebounce.setInterval(Timing::scaled(kSearchDebounce));
    connect(&m_searchDebounce, &QTimer::timeout, this, [this] {
        if (m_actions.onSearchChanged)
            m_actions.onSearchChanged(m_searchText);
    });
    m_model.setSuccessColor(Theme::instance().successForeground());
    connect(&Theme::instance(), &Theme::changed, this,
            [this] { m_model.setSuccessColor(Theme::instance().successForeground()); });
    HomeServices& services = HomeServices::current();
    // The callback asks for the current services on each call instead of keeping the reference
    // taken here, so it reads whatever rate source is set at that moment.
    if (services.watchRates)
        services.watchRates(this, [this] {
            if (HomeServices::current().tagRates)
                m_model.setRates(HomeServices::current().tagRates());
        });
    // Takes over the rates that are already there, since the watcher above only reports later
    // changes.
    if (services.tagRates)
        m_model.setRates(services.tagRates());
}

HomePageState::~HomePageState() { m_searchDebounce.stop(); }

// Moves the page to another shell, or to none with null. The old links go first, then the actions
// and links of the new shell are set, and resync runs once everything reads from the new one.
void HomePageState::setShell(RootShellNewState* shell)
{
    if (shell == m_shell)
        return;
    // Without this the former shell and its controllers would keep triggering resync on a page
    // that no longer shows them.
    for (const auto& link : m_links)
        disconnect(link);
    m_links.clear();
    m_shell = shell;
    m_actions = HomeActions::of(shell);
    if (shell) {
        m_links << connect(shell, &RootShellNewState::changed, this, &HomePageState::resync);
        if (ConnectionMixin* c = shell->connection()) {
            m_links << connect(c, &ConnectionMixin::changed, this, &HomePageState::resync);
            m_links << connect(c, &ConnectionMixin::trafficChanged, this, &HomePageState::trafficChanged);
        }
        if (NodeListController* n = shell->nodeList()) {
            m_links << connect(n, &NodeListController::changed, this, &HomePageState::resync);
            // A running latency test: only the measured rows change.
            m_links << connect(n, &NodeListController::latenciesChanged, this, [this](const QList<qsizetype>& rows) {
                const HomeNodeView view = HomeNodeView::of(*m_shell);
                if (!view.nodes)
                    return;
                const auto& multiplier = HomeServices::current().latencyMultiplier;
                m_model.applyLatencies(*view.nodes, rows, Latency::sanitizeLatencyMultiplier(multiplier ? multiplier() : 1.0));
            });
        }
        // Account data is no input of the node model, so its changes only make QML read the
        // properties again, the alerts among them.
        if (AccountDataController* a = shell->account())
            m_links << connect(a, &AccountDataController::changed, this, &HomePageState::changed);
        // The field shows the query that filters the list.
        if (m_searchText != shell->searchQuery()) {
            // Set directly and not through setSearchText, which would start the debounce and send
            // the shell its own query back.
            m_searchText = shell->searchQuery();
            emit searchTextChanged();
        }
    }
    resync();
    emit shellChanged();
    emit trafficChanged();
}

// Snapshot of what the model depends on. The nodes are a borrowed pointer to the shell's list,
// null without a shell, so the result is for immediate use; prepareRows takes its own shared copy
// before going to a worker.
HomeNodeModel::Input HomePageState::currentInput() const
{
    HomeNodeModel::Input in;
    if (m_shell) {
        const HomeNodeView view = HomeNodeView::of(*m_shell);
        in.nodes = view.nodes;
        in.query = view.searchQuery;
        in.lastUsedName = view.lastUsedNodeName;
        in.favorites = view.favoriteNodes;
        if (view.selectedNode)
            in.selectedTag = outboundTagForNode(*view.selectedNode);
        in.connected = isConnected();
    }
    const auto& multiplier = HomeServices::current().latencyMultiplier;
    in.latencyMultiplier = Latency::sanitizeLatencyMultiplier(multiplier ? multiplier() : 1.0);
    return in;
}

// Chooses how the model catches up. With 1999 nodes it always syncs here; with 2000 it goes to a
// worker only if the rows were made from other nodes, so a new query or selection on a known list
// is still applied at once. On the worker path changed is emitted now, and again when the rows are
// adopted.
void HomePageState::resync()
{
    const HomeNodeModel::Input in = currentInput();
    if (in.nodes && in.nodes->size() >= kRowsOnWorkerNodes && !m_model.holdsSource(*in.nodes)) {
        prepareRows(in);
    } else {
        if (m_preparingFor) {
            // The list that was being prepared is gone (or is small now): its rows are not wanted.
            m_preparingFor = nullptr;
            // Makes the running job's number stale: if it started as 4 and the counter is now 5,
            // its result is dropped on return.
            ++m_preparation;
        }
        m_model.sync(in);
    }
    emit changed();
}

void HomePageState::prepareRows(const HomeNodeModel::Input& in)
{
    // The list is recognised by its data address. The job shares that storage, so another list
    // cannot take the address while the job holds it. Inputs that change meanwhile are not lost,
    // because adopt is given a fresh currentInput.
    if (m_preparingFor == in.nodes->constData())
        return;  // on its way
    m_preparingFor = in.nodes->constData();
    const quint64 preparation = ++m_preparation;
    // Shares the list (nothing is copied here); the worker only reads what of its nodes never changes. The
    // tags the nodes remember are read here, where they are written (asking a node for its tag remembers it
    // in the node, even through a shared list): the worker takes them as a list of its own.
    QList<ServerNode> nodes = *in.nodes;
    QList<PackedTag> tags = HomeNodeModel::knownTags(nodes);
    HomeNodeModel::Input inputs = in;
    // The borrowed pointer must not outlive this call; the worker gets the nodes through the
    // shared copy.
    inputs.nodes = nullptr;
    std::map<QString, TagRate> rates = m_model.rates();
    QPointer<HomePageState> self(this);
    auto job = [nodes = std::move(nodes), tags = std::move(tags), inputs = std::move(inputs), rates = std::move(rates)]() {
        return HomeNodeModel::prepare(nodes, tags, inputs, rates);
    };
    // Captures nothing and takes its values as parameters: those are kept in the coroutine's
    // frame, while captures would die with this lambda when prepareRows returns, before the worker
    // is done.
    auto apply = [](QPointer<HomePageState> self, quint64 preparation, auto job) -> QCoro::Task<void> {
        HomeNodeModel::Prepared prepared = co_await runInWorker(std::move(job));
        // The page may have been destroyed during the wait, so self is tested before its counter
        // is read. An outdated result is handed to releaseInWorker, as freeing rows for a large
        // list takes time too.
        if (!self || self->m_preparation != preparation) {
            releaseInWorker(std::move(prepared));
            co_return;
        }
        // Cleared before adopting, so that the resync below finds no preparation under way and
        // isPreparingRows is already false when changed is emitted.
        self->m_preparingFor = nullptr;
        // Made from a list that has been replaced meanwhile: the current one is prepared in its turn.
        if (!self->m_model.adopt(std::move(prepared), self->currentInput())) {
            // Emits changed itself, hence the return without another emit.
            self->resync();
            co_return;
        }
        emit self->changed();
    };
    startDetached(apply(self, preparation, std::move(job)));
}

HomeConnectionView HomePageState::connectionView() const
{
    const ConnectionMixin* c = m_shell ? m_shell->connection() : nullptr;
    return c ? HomeConnectionView::of(c->status(), c->isBusy()) : HomeConnectionView{};
}

// Connected takes precedence over connecting; a view with neither flag set reads "Connect VPN".
QString HomePageState::connectLabel() const
{
    const HomeConnectionView v = connectionView();
    if (v.isConnected)
        return QStringLiteral("Disconnect VPN");
    return v.isConnecting ? QStringLiteral("Connecting") : QStringLiteral("Connect VPN");
}

QString HomePageState::failureText() const
{
    const ConnectionMixin* c = m_shell ? m_shell->connection() : nullptr;
    return c && c->isFailed() ? c->statusText() : QString();
}

QString HomePageState::waitText() const
{
    const ConnectionMixin* c = m_shell ? m_shell->connection() : nullptr;
    return c && c->isWaitingForProxyRecovery() ? c->statusText() : QString();
}

QString HomePageState::selectedNodeName() const
{
    if (!m_shell)
        return {};
    const HomeNodeView view = HomeNodeView::of(*m_shell);
    return view.selectedNode ? DisplayName::forTile(view.selectedNode->name) : QString();
}

QString HomePageState::uploadRateText() const
{
    const ConnectionMixin* c = m_shell ? m_shell->connection() : nullptr;
    return HomeFormat::formatSpeedMBps(c ? c->uploadRate() : 0.0);
}

QString HomePageState::downloadRateText() const
{
    const ConnectionMixin* c = m_shell ? m_shell->connection() : nullptr;
    return HomeFormat::formatSpeedMBps(c ? c->downloadRate() : 0.0);
}

QString HomePageState::uptimeText() const
{
    const ConnectionMixin* c = m_shell ? m_shell->connection() : nullptr;
    return HomeFormat::formatUptime(c ? c->uptimeSeconds() : 0);
}

// Asks the node list and not m_model, whose rows leave out the nodes that the search query filters
// away.
int HomePageState::nodeCount() const
{
    const NodeListController* n = m_shell ? m_shell->nodeList() : nullptr;
    return n ? n->count() : 0;
}

bool HomePageState::isLoadingNodes() const
{
    const NodeListController* n = m_shell ? m_shell->nodeList() : nullptr;
    return n && n->isLoadingNodes();
}

// An unreadable subscription counts only while the list is empty; if nodes are still listed, the
// failed reading is not reported here.
bool HomePageState::isSubscriptionUnreadable() const
{
    const NodeListController* n = m_shell ? m_shell->nodeList() : nullptr;
    return n && n->count() == 0 && n->lastReadingUnreadable();
}

QString HomePageState::nodeListEmptyReason() const
{
    const NodeListController* n = m_shell ? m_shell->nodeList() : nullptr;
    return n && n->count() == 0 ? n->emptyReason() : QString();
}

bool HomePageState::isTestingLatency() const
{
    const NodeListController* n = m_shell ? m_shell->nodeList() : nullptr;
    return n && n->isTestingLatency();
}

bool HomePageState::isGlobalMode() const { return m_shell && m_shell->routeMode() == int(RouteMode::global); }

// The field's own text changes at once, the list's filter later. Each edit restarts the timer:
// with a 300 ms interval, keys at 0 and 200 ms send one query at 500 ms. Setting the same text
// again returns early and does not prolong the wait.
void HomePageState::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    m_searchDebounce.start();
    emit searchTextChanged();
}

// Does nothing when no search is pending, so an unchanged query is not sent twice. The timer is
// stopped first, or it would send the same text again.
void HomePageState::flushSearch()
{
    if (!m_searchDebounce.isActive())
        return;
    m_searchDebounce.stop();
    if (m_actions.onSearchChanged)
        m_actions.onSearchChanged(m_searchText);
}

// The time comes from the services' clock when one is set, otherwise from the system, so expiry
// can be computed against a chosen moment.
QList<HomeAlert> HomePageState::alertList() const
{
    if (!m_shell)
        return {};
    const AppLocalizations texts = AppLocalizations::of();
    const auto& now = HomeServices::current().now;
    return HomeRules::buildAccountAlerts(HomeAccountSummary::of(*m_shell), now ? now() : QDateTime::currentDateTime(),
                                    texts.text("remainingTraffic"), texts.text("daysWord"), texts.text("untilExpiry"));
}

// The alerts as maps that QML can read; a kind other than Traffic gets the schedule icon.
QVariantList HomePageState::alerts() const
{
    QVariantList out;
    for (const HomeAlert& a : alertList())
        out.append(QVariantMap{{QStringLiteral("text"), a.text},
                               {QStringLiteral("critical"), a.critical},
                               {QStringLiteral("icon"), a.kind == HomeAlert::Traffic ? QStringLiteral("data_usage")
                                                                                     : QStringLiteral("schedule")}});
    return out;
}

double HomePageState::collapsedSize() const
{
    const auto& layout = HomeServices::current().homeLayout;
    return HomeRules::collapsedSheetSize(layout ? layout() : QStringLiteral("default"));
}

// A missing or unparsable accent falls back to 0xFF10B981, where the leading FF is the alpha:
// opaque, with red 16, green 185 and blue 129.
QColor HomePageState::accentColor() const
{
    const auto& accent = HomeServices::current().accentColor;
    const std::optional<quint32> parsed = ColorMath::parseHexColor(accent ? accent() : std::nullopt);
    return QColor::fromRgba(parsed.value_or(0xFF10B981));
}

// Only forwards the request, as do the methods below; an unset callback makes the call do nothing.
// The page's flags follow when the shell or its connection signals a change.
void HomePageState::toggleConnection()
{
    if (m_actions.onToggleConnection)
        m_actions.onToggleConnection();
}

void HomePageState::selectNode(const QString& outboundTag)
{
    if (m_actions.onSelectNode)
        m_actions.onSelectNode(outboundTag);
}

// Takes the node's name, while selectNode takes its outbound tag, so the two arguments are not
// interchangeable.
void HomePageState::toggleFavorite(const QString& nodeName)
{
    if (m_actions.onToggleFavorite)
        m_actions.onToggleFavorite(nodeName);
}

void HomePageState::setGlobalMode(bool global)
{
    if (m_actions.onRouteModeChanged)
        m_actions.onRouteModeChanged(global ? RouteMode::global : RouteMode::rule);
}

void HomePageState::refreshNodes()
{
    if (m_actions.onRefreshNodes)
        m_actions.onRefreshNodes();
}

void HomePageState::testLatency()
{
    if (m_actions.onTestLatency)
        m_actions.onTestLatency();
}

void HomePageState::smartConnect()
{
    if (m_actions.onSmartConnect)
        m_actions.onSmartConnect();
}

void HomePageState::openHistory()
{
    if (m_actions.onOpenHistory)
        m_actions.onOpenHistory();
}
