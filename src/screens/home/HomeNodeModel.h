#pragma once

#include <map>
#include <optional>

#include <QAbstractListModel>
#include <QColor>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "engine/CoredTrafficRate.h"
#include "subscription/ServerNode.h"

// The node list of the home sheet: the shell's nodes filtered by the search query and ordered last-used,
// favourites, rest. Rows are identified by outbound tag, so duplicate names stay apart. A new latency,
// selection, favourite mark or per-node rate changes the affected rows in place; only a different node
// list, query or order resets the model. Holds of each node its name (shared with the node, not copied), its
// protocol's place among the list's protocols and its packed tag, and per row what changes in place, not the
// nodes themselves.
class HomeNodeModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home controller")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        TagRole = Qt::UserRole + 1,
        NameRole,
        ProtocolRole,
        HasLatencyRole,   // a measurement (or a failure) is there
        LatencyRole,      // display value in ms; negative = failed
        LatencyColorRole,
        SignalBarsRole,
        ReachableRole,
        FavoriteRole,
        SelectedRole,     // the selected node, matched by outbound tag
        ActiveRole,       // selected and connected
        RateTextRole,     // "↑… ↓…" of the node's live traffic, "" when there is none
        ShownNameRole,    // the name as a tile shows it (bidirectional controls out, cut to a tile's length)
        WholeNameRole,    // the whole name, bidirectional controls out, when the tile's is cut; "" otherwise
        UnusableRole,     // the node cannot be connected (ServerNode::problem): the tile says so
    };
    Q_ENUM(Role)

    struct Input {
        const QList<ServerNode>* nodes = nullptr;
        QString query;
        QString lastUsedName;
        QSet<QString> favorites;
        std::optional<QString> selectedTag;
        bool connected = false;
        double latencyMultiplier = 1.0;
    };

    // A row holds what can change in place and the node it shows; its name, protocol and tag are read from
    // the node's identity and tag when a delegate asks (a list of a hundred thousand rows is held and made
    // without a copy of them), and a live rate is kept only for the few rows that have one.
    struct Row {
        int source = 0;
        std::optional<int> latency;  // scaled for display
        bool favorite = false;
        bool selected = false;
    };
    // What the rows show of the list's nodes beside their tags, by node: the name, and the protocol as its
    // place among the list's few protocol texts (a text of its own would take 24 bytes of every node). With
    // the tag (a hash of everything a connection to the node uses) it tells whether a list still holds the
    // nodes the rows were made from.
    class Identities {
    public:
        void reserve(qsizetype n);
        void append(const ServerNode& node);
        qsizetype size() const { return m_names.size(); }
        const QString& nameAt(qsizetype i) const { return m_names.at(i); }
        const QString& protocolAt(qsizetype i) const { return m_protocols.at(m_protocolOf.at(i)); }
        bool unusableAt(qsizetype i) const { return m_unusable.contains(int(i)); }
        // The same name and protocol as node i.
        bool sameAt(qsizetype i, const ServerNode& node) const
        {
            return node.name == m_names.at(i) && node.protocol == protocolAt(i);
        }

    private:
        QList<QString> m_names;
        QList<int> m_protocolOf;  // into m_protocols
        QList<QString> m_protocols;
        QHash<QString, int> m_protocolIndex;
        QSet<int> m_unusable;  // the few nodes marked unusable, by place
    };
    // What a sync for a new list works out before it touches the model: each node's identity and tag, the
    // order and the rows, from copies of its inputs. Made on a worker for a large list, since it costs a
    // tenth of a second for a hundred thousand nodes. It reads of each node only what never changes once
    // the node is made (a latency is written on the interface thread while a test runs): the rows' latencies
    // are filled in when it is taken. Nor does it read a node's remembered tag, which the interface thread
    // writes whenever it asks a node for its tag: the tags known are handed in (`knownTags`, read where they
    // are written, one per node, empty where none is known yet), and a node without one gets it worked out
    // here, without remembering it in the node.
    struct Prepared {
        QList<ServerNode> nodes;  // the list it was made from; what it is matched against
        Input inputs;             // as given, `nodes` aside
        std::map<QString, TagRate> rates;
        Identities ids;
        QList<PackedTag> tags;
        QList<Row> rows;
        QHash<int, TagRate> rowRates;
        QList<int> rowOfSource;
    };
    static Prepared prepare(QList<ServerNode> nodes, QList<PackedTag> knownTags, Input inputs, std::map<QString, TagRate> rates);
    // The tags the nodes remember, for prepare; read on the thread that writes them.
    static QList<PackedTag> knownTags(const QList<ServerNode>& nodes);
    // Whether sync would keep the rows' sources (the same nodes in the same order as the rows were made from).
    bool holdsSource(const QList<ServerNode>& nodes) const;
    // Takes a preparation made from in.nodes, then applies what changed since it was made as sync does; false
    // (nothing changed) when it was made from another list.
    bool adopt(Prepared prepared, const Input& in);
    const std::map<QString, TagRate>& rates() const { return m_rates; }

    explicit HomeNodeModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void sync(const Input& input);
    // New latencies of these nodes (indexes into the list the rows were made from) while nothing else changed:
    // their rows change in place. A list of another length than the rows were made from is left to the next sync.
    void applyLatencies(const QList<ServerNode>& nodes, const QList<qsizetype>& sources, double latencyMultiplier);
    void setRates(const std::map<QString, TagRate>& rates);
    void setSuccessColor(const QColor& color);

    QString tagAt(int row) const;
    int resets() const { return m_resets; }

    // "↑<up>  ↓<down>" in bytes per second; "" for no rates or both exactly 0.
    static QString rateText(const std::optional<TagRate>& rate);

signals:
    void countChanged();

private:
    // Whether the node is the one the rows' source i was made from: the same name, protocol and tag. With
    // `knownTagsOnly`, a node that remembers no tag counts as another one (working out the tags of a large
    // list would hold the interface thread; the worker that prepares its rows does it).
    bool sameSourceAt(const ServerNode& node, qsizetype i, bool knownTagsOnly) const;
    // The row's live rate: its own tag's, and for the node that carries the connection also the
    // configuration's node tag "p0", under which a fresh connect runs it (only an in-place switch runs
    // a node under its own tag).
    std::optional<TagRate> rateOf(const Row& row) const;
    // The rates by packed tag, as the rows look them up.
    using PackedRates = QHash<PackedTag, TagRate>;
    static PackedRates packed(const std::map<QString, TagRate>& rates);
    static std::optional<TagRate> rateFor(const PackedTag& tag, bool selected, bool connected, const PackedRates& rates);
    std::optional<TagRate> rateAt(int row) const;
    // Keeps a row's live rate (none: forgets it); whether its text changed.
    bool keepRate(int row, const std::optional<TagRate>& rate);
    const PackedTag& tagOf(const Row& row) const { return m_sourceTags.at(row.source); }
    void emitChanged(const QList<int>& rows, const QList<int>& roles);

    QList<Row> m_rows;
    QHash<int, TagRate> m_rowRates;  // by row, the rows with a live rate
    QList<int> m_rowOfSource;  // the row of each node, -1 for one the query leaves out
    Identities m_sourceIds;
    QList<PackedTag> m_sourceTags;
    QString m_query;
    QString m_lastUsed;
    QSet<QString> m_favorites;
    std::optional<QString> m_selectedTag;
    bool m_connected = false;
    std::map<QString, TagRate> m_rates;
    PackedRates m_packedRates;
    QColor m_success = QColor::fromRgba(0xFF10B981);
    int m_resets = 0;
};
