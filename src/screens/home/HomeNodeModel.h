#pragma once

#include <map>
#include <optional>

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "engine/CoredTrafficRate.h"
#include "subscription/ServerNode.h"

// The node list of the home sheet: the shell's nodes filtered by the search query and ordered last-used,
// favourites, rest. Rows are identified by outbound tag, so duplicate names stay apart. A new latency,
// selection, favourite mark or per-node rate changes the affected rows in place; only a different node
// list, query or order resets the model. Holds per row what the tile shows, not the nodes themselves.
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

    struct Row {
        int source = 0;
        QString tag;
        QString name;
        QString protocol;
        std::optional<int> latency;  // scaled for display
        bool favorite = false;
        bool selected = false;
        std::optional<TagRate> rate;
    };
    struct Identity {
        QString name, address, protocol, credential;
        int port = 0;
        bool operator==(const Identity&) const = default;
    };
    // What a sync for a new list works out before it touches the model: each node's identity and tag, the
    // order and the rows, from copies of its inputs. Made on a worker for a large list, since it costs a
    // tenth of a second for a hundred thousand nodes. It reads of each node only what never changes once
    // the node is made (a latency is written on the interface thread while a test runs): the rows' latencies
    // are filled in when it is taken. A node whose tag is not worked out yet gets it worked out here without
    // remembering it in the node, which the interface thread may read meanwhile.
    struct Prepared {
        QList<ServerNode> nodes;  // the list it was made from; what it is matched against
        Input inputs;             // as given, `nodes` aside
        std::map<QString, TagRate> rates;
        QList<Identity> ids;
        QList<QString> tags;
        QList<Row> rows;
        QList<int> rowOfSource;
    };
    static Prepared prepare(QList<ServerNode> nodes, Input inputs, std::map<QString, TagRate> rates);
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
    static Identity identityOf(const ServerNode& node);
    static bool sameIdentity(const ServerNode& node, const Identity& identity);
    // The row's live rate: its own tag's, and for the node that carries the connection also the
    // configuration's node tag "p0", under which a fresh connect runs it (only an in-place switch runs
    // a node under its own tag).
    std::optional<TagRate> rateOf(const Row& row) const;
    static std::optional<TagRate> rateFor(const Row& row, bool connected, const std::map<QString, TagRate>& rates);
    void emitChanged(const QList<int>& rows, const QList<int>& roles);

    QList<Row> m_rows;
    QList<int> m_rowOfSource;  // the row of each node, -1 for one the query leaves out
    QList<Identity> m_sourceIds;
    QList<QString> m_sourceTags;
    QString m_query;
    QString m_lastUsed;
    QSet<QString> m_favorites;
    std::optional<QString> m_selectedTag;
    bool m_connected = false;
    std::map<QString, TagRate> m_rates;
    QColor m_success = QColor::fromRgba(0xFF10B981);
    int m_resets = 0;
};
