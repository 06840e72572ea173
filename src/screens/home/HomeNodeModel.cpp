#include "screens/home/HomeNodeModel.h"

#include <algorithm>

#include "foundation/Worker.h"
#include "screens/home/HomeState.h"
#include "shell/kit/DisplayName.h"
#include "subscription/CompactOutbound.h"

HomeNodeModel::HomeNodeModel(QObject* parent) : QAbstractListModel(parent) {}

int HomeNodeModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QHash<int, QByteArray> HomeNodeModel::roleNames() const
{
    return {{TagRole, "tag"},
            {NameRole, "name"},
            {ProtocolRole, "protocol"},
            {HasLatencyRole, "hasLatency"},
            {LatencyRole, "latency"},
            {LatencyColorRole, "latencyColor"},
            {SignalBarsRole, "signalBars"},
            {ReachableRole, "reachable"},
            {FavoriteRole, "favorite"},
            {SelectedRole, "selected"},
            {ActiveRole, "active"},
            {RateTextRole, "rateText"},
            {ShownNameRole, "shownName"},
            {WholeNameRole, "wholeName"}};
}

QVariant HomeNodeModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return r.name;
    case TagRole:
        return r.tag;
    case ProtocolRole:
        return r.protocol;
    case HasLatencyRole:
        return r.latency.has_value();
    case LatencyRole:
        return r.latency.value_or(0);
    case LatencyColorRole:
        return r.latency ? Latency::latencyColor(*r.latency, m_success) : m_success;
    case SignalBarsRole:
        return r.latency ? Latency::signalBars(*r.latency) : 0;
    case ReachableRole:
        return !r.latency || *r.latency >= 0;
    case FavoriteRole:
        return r.favorite;
    case SelectedRole:
        return r.selected;
    case ActiveRole:
        return r.selected && m_connected;
    case RateTextRole:
        return rateText(r.rate);
    case ShownNameRole:
        return DisplayName::forTile(r.name);
    case WholeNameRole:
        return DisplayName::isCut(r.name) ? DisplayName::neutralised(r.name) : QString();
    default:
        return {};
    }
}

QString HomeNodeModel::rateText(const std::optional<TagRate>& rate)
{
    if (!rate || (rate->up == 0 && rate->down == 0))
        return {};
    return QStringLiteral("↑") + HomeFormat::speedBps(rate->up) + QStringLiteral("  ↓") + HomeFormat::speedBps(rate->down);
}

HomeNodeModel::Identity HomeNodeModel::identityOf(const ServerNode& n)
{
    return Identity{n.name, n.address, n.protocol, n.credential.value_or(QString()), n.port};
}

bool HomeNodeModel::sameIdentity(const ServerNode& n, const Identity& id)
{
    // Field by field, with nothing copied: a list of a hundred thousand nodes is compared at every resync.
    return n.port == id.port && n.name == id.name && n.address == id.address && n.protocol == id.protocol
        && (n.credential ? QStringView(*n.credential) : QStringView()) == QStringView(id.credential);
}

QString HomeNodeModel::tagAt(int row) const { return row >= 0 && row < m_rows.size() ? m_rows.at(row).tag : QString(); }

void HomeNodeModel::emitChanged(const QList<int>& rows, const QList<int>& roles)
{
    // Runs of neighbouring rows go out as one range.
    int i = 0;
    while (i < rows.size()) {
        int j = i;
        while (j + 1 < rows.size() && rows.at(j + 1) == rows.at(j) + 1)
            ++j;
        emit dataChanged(index(rows.at(i)), index(rows.at(j)), roles);
        i = j + 1;
    }
}

void HomeNodeModel::sync(const Input& in)
{
    static const QList<ServerNode> none;
    const QList<ServerNode>& nodes = in.nodes ? *in.nodes : none;

    // The same nodes in the same order keep their tags; a new list computes them once.
    bool sameSource = nodes.size() == m_sourceIds.size();
    for (int i = 0; sameSource && i < nodes.size(); ++i)
        sameSource = sameIdentity(nodes.at(i), m_sourceIds.at(i));
    if (!sameSource) {
        // What a large list leaves behind is freed on a worker.
        releaseInWorker(std::exchange(m_sourceIds, {}));
        releaseInWorker(std::exchange(m_sourceTags, {}));
        m_sourceIds.reserve(nodes.size());
        m_sourceTags.reserve(nodes.size());
        for (const ServerNode& n : nodes) {
            m_sourceIds.append(identityOf(n));
            m_sourceTags.append(outboundTagForNode(n));
        }
    }

    const bool orderInputsSame =
        sameSource && in.query == m_query && in.lastUsedName == m_lastUsed && in.favorites == m_favorites;
    QList<int> order;
    bool sameOrder = orderInputsSame;
    if (!orderInputsSame) {
        order = HomeRules::sortAndFilter(nodes, in.query, in.lastUsedName, in.favorites);
        sameOrder = sameSource && order.size() == m_rows.size();
        for (int i = 0; sameOrder && i < order.size(); ++i)
            sameOrder = order.at(i) == m_rows.at(i).source;
    }
    m_query = in.query;
    m_lastUsed = in.lastUsedName;
    m_favorites = in.favorites;

    auto fill = [&](Row& r) {
        const ServerNode& n = nodes.at(r.source);
        r.latency = Latency::scaleLatency(n.latencyMs, in.latencyMultiplier);
        r.favorite = !in.favorites.isEmpty() && in.favorites.contains(n.name);
        r.selected = in.selectedTag && r.tag == *in.selectedTag;
    };

    if (!sameOrder) {
        beginResetModel();
        m_connected = in.connected;
        const int before = int(m_rows.size());
        releaseInWorker(std::exchange(m_rows, {}));
        m_rows.reserve(order.size());
        for (int src : order) {
            Row r;
            r.source = src;
            r.tag = m_sourceTags.at(src);
            r.name = nodes.at(src).name;
            r.protocol = nodes.at(src).protocol;
            fill(r);
            r.rate = rateOf(r);
            m_rows.append(std::move(r));
        }
        m_rowOfSource = QList<int>(nodes.size(), -1);
        for (int i = 0; i < m_rows.size(); ++i)
            m_rowOfSource[m_rows.at(i).source] = i;
        m_selectedTag = in.selectedTag;
        ++m_resets;
        endResetModel();
        if (before != m_rows.size())
            emit countChanged();
        return;
    }

    const bool connectedChanged = in.connected != m_connected;
    m_connected = in.connected;
    m_selectedTag = in.selectedTag;
    QList<int> latencyRows, markRows, rateRows;
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& r = m_rows[i];
        const std::optional<int> oldLatency = r.latency;
        const bool oldFavorite = r.favorite;
        const bool oldSelected = r.selected;
        const std::optional<TagRate> oldRate = r.rate;
        fill(r);
        r.rate = rateOf(r);
        if (oldLatency != r.latency)
            latencyRows.append(i);
        if (oldFavorite != r.favorite || oldSelected != r.selected || (connectedChanged && r.selected))
            markRows.append(i);
        if (oldRate != r.rate && rateText(oldRate) != rateText(r.rate))
            rateRows.append(i);
    }
    emitChanged(latencyRows, {HasLatencyRole, LatencyRole, LatencyColorRole, SignalBarsRole, ReachableRole});
    emitChanged(markRows, {FavoriteRole, SelectedRole, ActiveRole});
    emitChanged(rateRows, {RateTextRole});
}

bool HomeNodeModel::holdsSource(const QList<ServerNode>& nodes) const
{
    if (nodes.size() != m_sourceIds.size())
        return false;
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (!sameIdentity(nodes.at(i), m_sourceIds.at(i)))
            return false;
    return true;
}

HomeNodeModel::Prepared HomeNodeModel::prepare(QList<ServerNode> nodes, Input inputs, std::map<QString, TagRate> rates)
{
    Prepared p;
    inputs.nodes = nullptr;
    p.ids.reserve(nodes.size());
    p.tags.reserve(nodes.size());
    for (const ServerNode& n : std::as_const(nodes)) {
        p.ids.append(identityOf(n));
        const std::optional<QString>& memo = n.outboundTagMemo.get();
        p.tags.append(memo ? *memo : outboundTagForEntry(compactOutboundForNode(n)));
    }
    const QList<int> order = HomeRules::sortAndFilter(nodes, inputs.query, inputs.lastUsedName, inputs.favorites);
    p.rows.reserve(order.size());
    for (int src : order) {
        Row r;
        r.source = src;
        r.tag = p.tags.at(src);
        r.name = nodes.at(src).name;
        r.protocol = nodes.at(src).protocol;
        r.favorite = !inputs.favorites.isEmpty() && inputs.favorites.contains(r.name);
        r.selected = inputs.selectedTag && r.tag == *inputs.selectedTag;
        r.rate = rateFor(r, inputs.connected, rates);
        p.rows.append(std::move(r));
    }
    p.rowOfSource = QList<int>(nodes.size(), -1);
    for (int i = 0; i < p.rows.size(); ++i)
        p.rowOfSource[p.rows.at(i).source] = i;
    p.nodes = std::move(nodes);
    p.inputs = std::move(inputs);
    p.rates = std::move(rates);
    return p;
}

bool HomeNodeModel::adopt(Prepared p, const Input& in)
{
    if (!in.nodes || p.nodes.constData() != in.nodes->constData() || p.nodes.size() != in.nodes->size())
        return false;
    const QList<ServerNode>& nodes = *in.nodes;
    beginResetModel();
    const int before = int(m_rows.size());
    for (Row& r : p.rows)
        r.latency = Latency::scaleLatency(nodes.at(r.source).latencyMs, p.inputs.latencyMultiplier);
    releaseInWorker(std::exchange(m_sourceIds, std::move(p.ids)));
    releaseInWorker(std::exchange(m_sourceTags, std::move(p.tags)));
    releaseInWorker(std::exchange(m_rows, std::move(p.rows)));
    m_rowOfSource = std::move(p.rowOfSource);
    m_query = p.inputs.query;
    m_lastUsed = p.inputs.lastUsedName;
    m_favorites = p.inputs.favorites;
    m_selectedTag = p.inputs.selectedTag;
    m_connected = p.inputs.connected;
    ++m_resets;
    endResetModel();
    if (before != m_rows.size())
        emit countChanged();
    const bool unchanged = in.query == p.inputs.query && in.lastUsedName == p.inputs.lastUsedName
        && in.favorites == p.inputs.favorites && in.selectedTag == p.inputs.selectedTag && in.connected == p.inputs.connected
        && in.latencyMultiplier == p.inputs.latencyMultiplier && m_rates == p.rates;
    releaseInWorker(std::move(p.nodes));  // the list's own holder keeps it
    if (!unchanged)
        sync(in);
    return true;
}

void HomeNodeModel::applyLatencies(const QList<ServerNode>& nodes, const QList<qsizetype>& sources, double latencyMultiplier)
{
    if (nodes.size() != m_rowOfSource.size())
        return;
    QList<int> rows;
    rows.reserve(sources.size());
    for (qsizetype src : sources) {
        if (src < 0 || src >= m_rowOfSource.size())
            continue;
        const int row = m_rowOfSource.at(src);
        if (row < 0)
            continue;
        const std::optional<int> latency = Latency::scaleLatency(nodes.at(src).latencyMs, latencyMultiplier);
        if (latency == m_rows.at(row).latency)
            continue;
        m_rows[row].latency = latency;
        rows.append(row);
    }
    std::sort(rows.begin(), rows.end());
    emitChanged(rows, {HasLatencyRole, LatencyRole, LatencyColorRole, SignalBarsRole, ReachableRole});
}

void HomeNodeModel::setRates(const std::map<QString, TagRate>& rates)
{
    m_rates = rates;
    QList<int> changed;
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& r = m_rows[i];
        const std::optional<TagRate> now = rateOf(r);
        if (now != r.rate) {
            const bool textChanged = rateText(now) != rateText(r.rate);
            r.rate = now;
            if (textChanged)
                changed.append(i);
        }
    }
    emitChanged(changed, {RateTextRole});
}

std::optional<TagRate> HomeNodeModel::rateOf(const Row& row) const { return rateFor(row, m_connected, m_rates); }

std::optional<TagRate> HomeNodeModel::rateFor(const Row& row, bool connected, const std::map<QString, TagRate>& rates)
{
    std::optional<TagRate> rate;
    if (rates.empty())
        return rate;
    if (const auto own = rates.find(row.tag); own != rates.end())
        rate = own->second;
    if (connected && row.selected)
        if (const auto session = rates.find(QStringLiteral("p0")); session != rates.end()) {
            TagRate sum = rate.value_or(TagRate{});
            sum.up += session->second.up;
            sum.down += session->second.down;
            rate = sum;
        }
    return rate;
}

void HomeNodeModel::setSuccessColor(const QColor& color)
{
    if (color == m_success)
        return;
    m_success = color;
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {LatencyColorRole});
}
