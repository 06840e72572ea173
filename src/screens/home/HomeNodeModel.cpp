/*
 * Presents the nodes as a flat, sorted and filtered list whose rows hold a source index into
 * identities and tags stored apart. A synchronisation compares the new input with what is held and
 * either resets the model or updates rows in place, signalling only the roles that changed. For a
 * large list the work can be done ahead by prepare() and taken over by adopt(), which then
 * synchronises with whatever changed meanwhile. Latencies and rates also have narrower update
 * paths that leave the order alone. Rates are stored by row number, so they are rebuilt whenever
 * the rows are.
 */
#include "screens/home/HomeNodeModel.h"

#include <algorithm>

#include "foundation/Worker.h"
#include "screens/home/HomeState.h"
#include "shell/kit/DisplayName.h"
#include "subscription/CompactOutbound.h"

HomeNodeModel::HomeNodeModel(QObject* parent) : QAbstractListModel(parent) {}

// The list is flat: a valid parent is itself a row, and rows have no children.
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
            {WholeNameRole, "wholeName"},
            {UnusableRole, "unusable"}};
}

QVariant HomeNodeModel::data(const QModelIndex& index, int role) const
{
    // Guards the at() calls below, which need a row inside the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& r = m_rows.at(index.row());
    const QString& name = m_sourceIds.nameAt(r.source);
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return name;
    case TagRole:
        return tagOf(r).text();
    case ProtocolRole:
        return m_sourceIds.protocolAt(r.source);
    case HasLatencyRole:
        return r.latency.has_value();
    case LatencyRole:
        return r.latency.value_or(0);
    case LatencyColorRole:
        // A row without a measurement gets the success colour and 0 for its latency;
        // HasLatencyRole tells that apart from a real value.
        return r.latency ? Latency::latencyColor(*r.latency, m_success) : m_success;
    case SignalBarsRole:
        return r.latency ? Latency::latencySignalBars(*r.latency) : 0;
    case ReachableRole:
        // Only a negative latency means unreachable; a node not measured yet counts as reachable.
        return !r.latency || *r.latency >= 0;
    case FavoriteRole:
        return r.favorite;
    case SelectedRole:
        return r.selected;
    case ActiveRole:
        return r.selected && m_connected;
    case RateTextRole:
        return rateText(rateAt(index.row()));
    case ShownNameRole:
        return DisplayName::forTile(name);
    case WholeNameRole:
        // Empty unless the tile shortened the name, so the view can tell whether there is more to
        // show.
        return DisplayName::isCut(name) ? DisplayName::neutralised(name) : QString();
    case UnusableRole:
        return m_sourceIds.unusableAt(r.source);
    default:
        return {};
    }
}

QString HomeNodeModel::rateText(const std::optional<TagRate>& rate)
{
    // A zero rate reads the same as no rate, which keepRate() relies on to avoid needless signals.
    if (!rate || (rate->up == 0 && rate->down == 0))
        return {};
    return QStringLiteral("↑") + HomeFormat::formatSpeedBps(rate->up) + QStringLiteral("  ↓") + HomeFormat::formatSpeedBps(rate->down);
}

void HomeNodeModel::Identities::reserve(qsizetype n)
{
    m_names.reserve(n);
    m_protocolOf.reserve(n);
}

void HomeNodeModel::Identities::append(const ServerNode& node)
{
    // Must come before the name is appended: until then the size of the list is this node's index.
    if (node.problem != NodeProblem::none)
        m_unusable.insert(int(m_names.size()));
    m_names.append(node.name);
    // Each distinct protocol text is stored once and nodes refer to it by number: protocols a, b,
    // a give the texts [a, b] and the references [0, 1, 0].
    auto it = m_protocolIndex.constFind(node.protocol);
    if (it == m_protocolIndex.constEnd()) {
        it = m_protocolIndex.insert(node.protocol, int(m_protocols.size()));
        m_protocols.append(node.protocol);
    }
    m_protocolOf.append(*it);
}

bool HomeNodeModel::sameSourceAt(const ServerNode& n, qsizetype i, bool knownTagsOnly) const
{
    // Field by field, with nothing copied: a list of a hundred thousand nodes is compared at every resync.
    if (!m_sourceIds.sameAt(i, n))
        return false;
    // A remembered tag decides without being worked out again. When none is remembered,
    // knownTagsOnly makes the answer false instead of paying for the computation.
    if (const PackedTag& memo = n.outboundTagMemo.packed(); !memo.isEmpty())
        return memo == m_sourceTags.at(i);
    return !knownTagsOnly && packedOutboundTagForNode(n) == m_sourceTags.at(i);
}

QString HomeNodeModel::tagAt(int row) const { return row >= 0 && row < m_rows.size() ? tagOf(m_rows.at(row)).text() : QString(); }

// The rows must be in ascending order, or neighbours are not joined: [1, 2, 3, 7] goes out as 1 to
// 3 and 7. An empty list sends nothing.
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

// Takes one of two paths: a model reset when the nodes or the resulting order differ, otherwise an
// update of the existing rows, which spares the view a rebuild.
void HomeNodeModel::sync(const Input& in)
{
    static const QList<ServerNode> none;
    const QList<ServerNode>& nodes = in.nodes ? *in.nodes : none;

    // The same nodes in the same order keep their tags; a new list computes them once.
    bool sameSource = nodes.size() == m_sourceIds.size();
    for (int i = 0; sameSource && i < nodes.size(); ++i)
        sameSource = sameSourceAt(nodes.at(i), i, false);
    // A new list's identities and tags: the rows read them, so they replace the old ones within the reset.
    Identities ids;
    QList<PackedTag> tags;
    if (!sameSource) {
        ids.reserve(nodes.size());
        tags.reserve(nodes.size());
        for (const ServerNode& n : nodes) {
            ids.append(n);
            tags.append(packedOutboundTagForNode(n));
        }
    }

    // Sorting is skipped when the nodes, query, last used name and favourites are all unchanged.
    const bool orderInputsSame =
        sameSource && in.query == m_query && in.lastUsedName == m_lastUsed && in.favorites == m_favorites;
    QList<int> order;
    bool sameOrder = orderInputsSame;
    if (!orderInputsSame) {
        order = HomeRules::sortAndFilterNodes(nodes, in.query, in.lastUsedName, in.favorites);
        // Different inputs can still give the same rows, for example a longer query that matches
        // the same nodes; comparing the source indices avoids a reset then.
        sameOrder = sameSource && order.size() == m_rows.size();
        for (int i = 0; sameOrder && i < order.size(); ++i)
            sameOrder = order.at(i) == m_rows.at(i).source;
    }
    // Stored only now, because the comparison above needs the previous values.
    m_query = in.query;
    m_lastUsed = in.lastUsedName;
    m_favorites = in.favorites;
    // Stays empty when nothing is selected; the checks for emptiness below keep a row with an
    // empty tag from matching it.
    const PackedTag selected = in.selectedTag ? PackedTag::of(*in.selectedTag) : PackedTag();

    // Sets what can change without moving a row. It compares the row's tag, so on a reset it may
    // run only after the new tags are in place.
    auto fill = [&](Row& r) {
        const ServerNode& n = nodes.at(r.source);
        r.latency = Latency::scaleLatency(n.latencyMs, in.latencyMultiplier);
        r.favorite = !in.favorites.isEmpty() && in.favorites.contains(n.name);
        r.selected = !selected.isEmpty() && tagOf(r) == selected;
    };

    if (!sameOrder) {
        beginResetModel();
        // Set before the rows are built, since rateOf() reads it to decide on the session's
        // traffic.
        m_connected = in.connected;
        const int before = int(m_rows.size());
        // What a large list leaves behind is freed on a worker.
        releaseInWorker(std::exchange(m_rows, {}));
        if (!sameSource) {
            releaseInWorker(std::exchange(m_sourceIds, std::move(ids)));
            releaseInWorker(std::exchange(m_sourceTags, std::move(tags)));
        }
        m_rowRates.clear();
        m_rows.reserve(order.size());
        for (int src : order) {
            Row r;
            r.source = src;
            // Comes before the rate, which depends on whether the row is selected. The row's
            // number is the size before it is appended.
            fill(r);
            if (const std::optional<TagRate> rate = rateOf(r))
                m_rowRates.insert(int(m_rows.size()), *rate);
            m_rows.append(r);
        }
        // Maps a source index back to its row, with -1 for a node that was filtered out: the order
        // [2, 0] of three nodes gives [1, -1, 0].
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

    // Taken before the old state is overwritten. The active role combines selection and
    // connection, so the selected row must be signalled when only the connection changes.
    const bool connectedChanged = in.connected != m_connected;
    m_connected = in.connected;
    m_selectedTag = in.selectedTag;
    QList<int> latencyRows, markRows, rateRows;
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& r = m_rows[i];
        const std::optional<int> oldLatency = r.latency;
        const bool oldFavorite = r.favorite;
        const bool oldSelected = r.selected;
        fill(r);
        if (oldLatency != r.latency)
            latencyRows.append(i);
        if (oldFavorite != r.favorite || oldSelected != r.selected || (connectedChanged && r.selected))
            markRows.append(i);
        // The call also stores the rate, so it has to run for each row, whatever else changed on
        // it.
        if (keepRate(i, rateOf(r)))
            rateRows.append(i);
    }
    emitChanged(latencyRows, {HasLatencyRole, LatencyRole, LatencyColorRole, SignalBarsRole, ReachableRole});
    emitChanged(markRows, {FavoriteRole, SelectedRole, ActiveRole});
    emitChanged(rateRows, {RateTextRole});
}

// Never works out a tag, so false can also mean that a node's tag is not remembered yet.
bool HomeNodeModel::holdsSource(const QList<ServerNode>& nodes) const
{
    if (nodes.size() != m_sourceIds.size())
        return false;
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (!sameSourceAt(nodes.at(i), i, true))
            return false;
    return true;
}

// Keeps one entry per node, empty where no tag is remembered, so that the indices match those of
// the list.
QList<PackedTag> HomeNodeModel::knownTags(const QList<ServerNode>& nodes)
{
    QList<PackedTag> tags;
    tags.reserve(nodes.size());
    for (const ServerNode& n : nodes)
        tags.append(n.outboundTagMemo.packed());
    return tags;
}

// Builds a complete set of rows from its arguments without reading or changing the model's fields.
// Latencies are left out; adopt() fills them in.
HomeNodeModel::Prepared HomeNodeModel::prepare(QList<ServerNode> nodes, QList<PackedTag> knownTags, Input inputs,
                                               std::map<QString, TagRate> rates)
{
    Prepared p;
    // The pointer leads to the caller's list, which need not outlive this work; the list passed by
    // value is used instead.
    inputs.nodes = nullptr;
    p.ids.reserve(nodes.size());
    for (const ServerNode& n : std::as_const(nodes))
        p.ids.append(n);
    // The known tags are taken as they are; the others are worked out from the node's content.
    p.tags = knownTags.size() == nodes.size() ? std::move(knownTags) : QList<PackedTag>(nodes.size());
    // An empty entry marks a tag still to be worked out; if the known tags did not match the list
    // in number, all are empty.
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (p.tags.at(i).isEmpty())
            p.tags[i] = outboundTagWithoutMemo(nodes.at(i));
    const PackedTag selected = inputs.selectedTag ? PackedTag::of(*inputs.selectedTag) : PackedTag();
    // Must follow the tags: packed() drops rates whose tag is not held at that moment, so the new
    // nodes' tags have to exist first.
    const PackedRates packedRates = packed(rates);
    const QList<int> order = HomeRules::sortAndFilterNodes(nodes, inputs.query, inputs.lastUsedName, inputs.favorites);
    p.rows.reserve(order.size());
    for (int src : order) {
        Row r;
        r.source = src;
        const PackedTag& tag = p.tags.at(src);
        r.favorite = !inputs.favorites.isEmpty() && inputs.favorites.contains(nodes.at(src).name);
        r.selected = !selected.isEmpty() && tag == selected;
        if (const std::optional<TagRate> rate = rateFor(tag, r.selected, inputs.connected, packedRates))
            p.rowRates.insert(int(p.rows.size()), *rate);
        p.rows.append(r);
    }
    p.rowOfSource = QList<int>(nodes.size(), -1);
    for (int i = 0; i < p.rows.size(); ++i)
        p.rowOfSource[p.rows.at(i).source] = i;
    p.nodes = std::move(nodes);
    p.inputs = std::move(inputs);
    p.rates = std::move(rates);
    return p;
}

// Accepts the rows only for the very list they were prepared from. Copies of a QList share one
// buffer until one is modified, so an equal address and size identify it; the copy held in the
// prepared data keeps that address from being reused.
bool HomeNodeModel::adopt(Prepared p, const Input& in)
{
    if (!in.nodes || p.nodes.constData() != in.nodes->constData() || p.nodes.size() != in.nodes->size())
        return false;
    const QList<ServerNode>& nodes = *in.nodes;
    beginResetModel();
    const int before = int(m_rows.size());
    for (Row& r : p.rows)
        r.latency = Latency::scaleLatency(nodes.at(r.source).latencyMs, p.inputs.latencyMultiplier);
    // The nodes remember the tags worked out for them (here, where a node's remembered tag is written):
    // whether a later list is still this one is then told without working a tag out again.
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (!nodes.at(i).outboundTagMemo.get())
            nodes.at(i).outboundTagMemo.set(p.tags.at(i));
    releaseInWorker(std::exchange(m_sourceIds, std::move(p.ids)));
    releaseInWorker(std::exchange(m_sourceTags, std::move(p.tags)));
    releaseInWorker(std::exchange(m_rows, std::move(p.rows)));
    m_rowRates = std::move(p.rowRates);
    m_rowOfSource = std::move(p.rowOfSource);
    // The model records the inputs the rows were built with, not the current ones, so that the
    // sync() below can see what differs.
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
    // If, say, the selection moved during the preparation, the prepared rows are still used and
    // this call corrects their marks in place.
    if (!unchanged)
        sync(in);
    return true;
}

// For new measurements of the list already shown: the sources are indices into that list. Only the
// size is checked, so the caller must pass the same nodes in the same order.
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
        // The node is filtered out at present, so there is no row to update.
        if (row < 0)
            continue;
        const std::optional<int> latency = Latency::scaleLatency(nodes.at(src).latencyMs, latencyMultiplier);
        if (latency == m_rows.at(row).latency)
            continue;
        m_rows[row].latency = latency;
        rows.append(row);
    }
    // Sources may come in any order while emitChanged() needs ascending rows: 5, 3, 4 then goes
    // out as one range.
    std::sort(rows.begin(), rows.end());
    emitChanged(rows, {HasLatencyRole, LatencyRole, LatencyColorRole, SignalBarsRole, ReachableRole});
}

void HomeNodeModel::setRates(const std::map<QString, TagRate>& rates)
{
    // The plain map is kept for the comparison in adopt(), the packed one for looking up a row's
    // tag.
    m_rates = rates;
    m_packedRates = packed(m_rates);
    // No rates before and none now: no row has one to change.
    if (m_rates.empty() && m_rowRates.isEmpty())
        return;
    QList<int> changed;
    for (int i = 0; i < m_rows.size(); ++i)
        if (keepRate(i, rateOf(m_rows.at(i))))
            changed.append(i);
    emitChanged(changed, {RateTextRole});
}

std::optional<TagRate> HomeNodeModel::rateAt(int row) const
{
    const auto it = m_rowRates.constFind(row);
    return it == m_rowRates.constEnd() ? std::nullopt : std::optional<TagRate>(*it);
}

// Stores the rate and tells whether the shown text changed, which is not the same: a zero rate
// replacing none is stored, yet both read as empty and no signal is needed.
bool HomeNodeModel::keepRate(int row, const std::optional<TagRate>& rate)
{
    const std::optional<TagRate> old = rateAt(row);
    if (old == rate)
        return false;
    if (rate)
        m_rowRates.insert(row, *rate);
    else
        m_rowRates.remove(row);
    return rateText(old) != rateText(rate);
}

std::optional<TagRate> HomeNodeModel::rateOf(const Row& row) const
{
    return rateFor(tagOf(row), row.selected, m_connected, m_packedRates);
}

namespace {

// The outbound that carries the connected session's own traffic; its rate is added to the selected node's.
const PackedTag& sessionOutbound()
{
    // Kept for the life of the process, so this tag remains held even when no node carries it.
    static const PackedTag session = PackedTag::of(QStringLiteral("p0"));
    return session;
}

}  // namespace

HomeNodeModel::PackedRates HomeNodeModel::packed(const std::map<QString, TagRate>& rates)
{
    sessionOutbound();  // held before the report is read, so that its rate is kept
    PackedRates out;
    out.reserve(qsizetype(rates.size()));
    for (const auto& [tag, rate] : rates)
        if (const auto held = PackedTag::ifHeld(tag))  // a name no node carries has no row to show it
            out.insert(*held, rate);
    return out;
}

// With 10 up and 20 down of its own and 5 and 7 for the session, the selected node shows 15 and 27
// while connected. Without a rate of its own it shows the session's alone; an unselected or
// unconnected row shows just its own.
std::optional<TagRate> HomeNodeModel::rateFor(const PackedTag& tag, bool selected, bool connected, const PackedRates& rates)
{
    std::optional<TagRate> rate;
    if (rates.isEmpty())
        return rate;
    if (const auto own = rates.constFind(tag); own != rates.constEnd())
        rate = *own;
    if (connected && selected) {
        if (const auto it = rates.constFind(sessionOutbound()); it != rates.constEnd()) {
            TagRate sum = rate.value_or(TagRate{});
            sum.up += it->up;
            sum.down += it->down;
            rate = sum;
        }
    }
    return rate;
}

void HomeNodeModel::setSuccessColor(const QColor& color)
{
    if (color == m_success)
        return;
    m_success = color;
    // The colour feeds into the latency colour of the rows, so the whole range is signalled; an
    // empty list has no valid range to name.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {LatencyColorRole});
}
