#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "HomeFixture.h"
#include "screens/home/HomeNodeModel.h"
#include "subscription/CompactOutbound.h"

using hometest::node;

namespace {

class NodeModelTest : public ::testing::Test {
protected:
    NodeModelTest() : tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal) {}

    HomeNodeModel::Input input()
    {
        HomeNodeModel::Input in;
        in.nodes = &nodes;
        return in;
    }
    QStringList names() const
    {
        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i)
            out << model.data(model.index(i), HomeNodeModel::NameRole).toString();
        return out;
    }
    QVariant at(int row, int role) const { return model.data(model.index(row), role); }

    QList<ServerNode> nodes{node("Tokyo", "10.0.0.1"), node("Osaka", "10.0.0.2"), node("Tokyo", "10.0.0.3"),
                            node("Paris", "10.0.0.4", 443, "trojan")};
    HomeNodeModel model;
    QAbstractItemModelTester tester;
};

}  // namespace

TEST_F(NodeModelTest, LatencyResultsChangeRowsInPlace)
{
    model.sync(input());
    ASSERT_EQ(model.rowCount(), 4);
    const int resets = model.resets();
    EXPECT_FALSE(at(1, HomeNodeModel::HasLatencyRole).toBool());
    EXPECT_TRUE(at(1, HomeNodeModel::ReachableRole).toBool());

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    nodes[1].latencyMs = 150;
    nodes[3].latencyMs = -1;
    model.sync(input());
    EXPECT_EQ(model.resets(), resets);
    ASSERT_EQ(changed.size(), 2);  // rows 1 and 3, not the whole list
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 3);
    EXPECT_EQ(at(1, HomeNodeModel::LatencyRole).toInt(), 150);
    EXPECT_EQ(at(1, HomeNodeModel::SignalBarsRole).toInt(), 3);
    EXPECT_EQ(at(1, HomeNodeModel::LatencyColorRole).value<QColor>().rgba(), 0xFF22C55Eu);
    EXPECT_FALSE(at(3, HomeNodeModel::ReachableRole).toBool());
    EXPECT_EQ(at(3, HomeNodeModel::SignalBarsRole).toInt(), 0);

    // The provider's multiplier scales what is shown.
    HomeNodeModel::Input scaled = input();
    scaled.latencyMultiplier = 2.0;
    model.sync(scaled);
    EXPECT_EQ(at(1, HomeNodeModel::LatencyRole).toInt(), 300);
    EXPECT_EQ(model.resets(), resets);
}

TEST_F(NodeModelTest, SelectionFollowsTheOutboundTagNotTheName)
{
    HomeNodeModel::Input in = input();
    in.selectedTag = outboundTagForNode(nodes[2]);  // the second "Tokyo"
    in.connected = true;
    model.sync(in);
    EXPECT_FALSE(at(0, HomeNodeModel::SelectedRole).toBool());
    EXPECT_TRUE(at(2, HomeNodeModel::SelectedRole).toBool());
    EXPECT_TRUE(at(2, HomeNodeModel::ActiveRole).toBool());
    EXPECT_NE(at(0, HomeNodeModel::TagRole), at(2, HomeNodeModel::TagRole));

    // The check mark only while connected.
    in.connected = false;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.sync(in);
    EXPECT_TRUE(at(2, HomeNodeModel::SelectedRole).toBool());
    EXPECT_FALSE(at(2, HomeNodeModel::ActiveRole).toBool());
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 2);
}

TEST_F(NodeModelTest, PerNodeRatesUpdateOnlyTheirRows)
{
    model.sync(input());
    const int resets = model.resets();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setRates({{outboundTagForNode(nodes[3]), TagRate{0, 2048}}, {"elsewhere", TagRate{5, 5}}});
    EXPECT_EQ(at(3, HomeNodeModel::RateTextRole).toString(), "↑0 B/s  ↓2 KB/s");
    EXPECT_EQ(at(0, HomeNodeModel::RateTextRole).toString(), "");
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 3);

    // Both exactly 0 shows nothing.
    model.setRates({{outboundTagForNode(nodes[3]), TagRate{0, 0}}});
    EXPECT_EQ(at(3, HomeNodeModel::RateTextRole).toString(), "");
    EXPECT_EQ(model.resets(), resets);
}

// A fresh connect runs the node under the configuration's fixed tag "p0": the node that carries the
// connection shows that traffic (with its own tag's after an in-place switch); no other row does, and
// it stops once the session ends.
TEST_F(NodeModelTest, TheConnectedNodeShowsTheSessionOutboundsRates)
{
    HomeNodeModel::Input in = input();
    in.selectedTag = outboundTagForNode(nodes[2]);
    in.connected = true;
    model.sync(in);
    model.setRates({{"p0", TagRate{1024, 4096}}, {"d0", TagRate{7, 7}}});
    EXPECT_EQ(at(2, HomeNodeModel::RateTextRole).toString(), "↑1 KB/s  ↓4 KB/s");
    EXPECT_EQ(at(0, HomeNodeModel::RateTextRole).toString(), "");
    EXPECT_EQ(at(3, HomeNodeModel::RateTextRole).toString(), "");

    model.setRates({{"p0", TagRate{1024, 0}}, {outboundTagForNode(nodes[2]), TagRate{1024, 2048}}});
    EXPECT_EQ(at(2, HomeNodeModel::RateTextRole).toString(), "↑2 KB/s  ↓2 KB/s");

    // Disconnected: the session's traffic belongs to no row, and the change reaches the row in place.
    model.setRates({{"p0", TagRate{1024, 4096}}});
    const int resets = model.resets();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    in.connected = false;
    model.sync(in);
    EXPECT_EQ(at(2, HomeNodeModel::RateTextRole).toString(), "");
    EXPECT_EQ(model.resets(), resets);
    bool rateRowChanged = false;
    for (const auto& c : changed)
        rateRowChanged = rateRowChanged || (c[0].toModelIndex().row() == 2 && c[2].value<QList<int>>().contains(HomeNodeModel::RateTextRole));
    EXPECT_TRUE(rateRowChanged);
}

TEST_F(NodeModelTest, QueryAndOrderRebuildTheList)
{
    HomeNodeModel::Input in = input();
    in.query = " tok ";
    model.sync(in);
    EXPECT_EQ(names(), (QStringList{"Tokyo", "Tokyo"}));
    in.query = "TROJAN";
    model.sync(in);
    EXPECT_EQ(names(), (QStringList{"Paris"}));

    in.query.clear();
    in.lastUsedName = "Paris";
    in.favorites = {"Osaka"};
    model.sync(in);
    EXPECT_EQ(names(), (QStringList{"Paris", "Osaka", "Tokyo", "Tokyo"}));
    EXPECT_TRUE(at(1, HomeNodeModel::FavoriteRole).toBool());

    // A favourite mark that leaves the order as it is changes its row in place.
    const int resets = model.resets();
    in.favorites = {"Osaka", "Paris"};
    model.sync(in);
    EXPECT_EQ(model.resets(), resets);
    EXPECT_TRUE(at(0, HomeNodeModel::FavoriteRole).toBool());

    // A new node list resets.
    nodes.append(node("Rome", "10.0.0.9"));
    model.sync(in);
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_GT(model.resets(), resets);

    // No list at all is an empty one.
    model.sync(HomeNodeModel::Input{});
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(NodeModelTest, ATileShowsANameSafelyAndCutWhileTheNodeKeepsItsOwn)
{
    const QString reversed = QString::fromUtf8("\u202Egnp.exe\u202C Node");
    const QString huge = QString(10'240, QChar(u'N'));
    nodes = {node(reversed, "10.0.0.1"), node(huge, "10.0.0.2"), node("Paris", "10.0.0.3")};
    model.sync(input());
    ASSERT_EQ(model.rowCount(), 3);
    // The name the node is known by (favourites, selection) is the stored one.
    EXPECT_EQ(at(0, HomeNodeModel::NameRole).toString(), reversed);
    EXPECT_EQ(at(1, HomeNodeModel::NameRole).toString(), huge);
    // The tile's: no control that turns the text around, and no longer than a tile holds.
    EXPECT_EQ(at(0, HomeNodeModel::ShownNameRole).toString(), "gnp.exe Node");
    EXPECT_EQ(at(1, HomeNodeModel::ShownNameRole).toString().size(), 64);
    EXPECT_EQ(at(2, HomeNodeModel::ShownNameRole).toString(), "Paris");
    // The whole name waits in the tool tip of a tile whose name was cut, and only there.
    EXPECT_EQ(at(1, HomeNodeModel::WholeNameRole).toString(), huge);
    EXPECT_TRUE(at(0, HomeNodeModel::WholeNameRole).toString().isEmpty());
    EXPECT_TRUE(at(2, HomeNodeModel::WholeNameRole).toString().isEmpty());
}

// A live rate belongs to a node, not to a place in the list: filtered or reordered, the rows show the
// rate of the node each now holds.
TEST_F(NodeModelTest, ARateFollowsItsNodeWhenTheListIsFilteredOrReordered)
{
    HomeNodeModel::Input in = input();
    model.sync(in);
    model.setRates({{outboundTagForNode(nodes[3]), TagRate{0, 2048}}});
    ASSERT_EQ(at(3, HomeNodeModel::RateTextRole).toString(), "↑0 B/s  ↓2 KB/s");

    in.query = "paris";
    model.sync(in);
    ASSERT_EQ(names(), (QStringList{"Paris"}));
    EXPECT_EQ(at(0, HomeNodeModel::RateTextRole).toString(), "↑0 B/s  ↓2 KB/s");

    in.query.clear();
    in.lastUsedName = "Osaka";
    in.favorites = {"Paris"};
    model.sync(in);
    ASSERT_EQ(names(), (QStringList{"Osaka", "Paris", "Tokyo", "Tokyo"}));
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_EQ(at(row, HomeNodeModel::RateTextRole).toString(), row == 1 ? "↑0 B/s  ↓2 KB/s" : "") << row;
    EXPECT_EQ(at(1, HomeNodeModel::TagRole).toString(), outboundTagForNode(nodes[3]));

    // Its rate gone, the row says so in place.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setRates({});
    EXPECT_EQ(at(1, HomeNodeModel::RateTextRole).toString(), "");
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
}

// The rows of a large list are made on a worker while the interface thread may ask the same shared nodes
// for their tags, which remembers them in the nodes. The worker reads no remembered tag: it takes the tags
// it is handed (read on the interface thread) and works out the others from the nodes' content.
TEST_F(NodeModelTest, RowsMadeAwayFromTheInterfaceThreadTakeTheHandedTagsAndReadNoRememberedOne)
{
    const QString contentTag = outboundTagForEntry(compactOutboundForNode(nodes[0]));
    const QString secondTag = outboundTagForNode(nodes[1]);
    const PackedTag second = PackedTag::of(secondTag);
    EXPECT_EQ(HomeNodeModel::knownTags(nodes), (QList<PackedTag>{PackedTag(), second, PackedTag(), PackedTag()}));
    // What the interface thread remembers after the tags were handed over is not read.
    nodes[0].outboundTagMemo.set(QStringLiteral("p_written_meanwhile"));
    HomeNodeModel::Prepared prepared =
        HomeNodeModel::prepare(nodes, {PackedTag(), second, PackedTag(), PackedTag()}, HomeNodeModel::Input{}, {});
    ASSERT_EQ(prepared.tags.size(), nodes.size());
    EXPECT_EQ(prepared.tags[0].text(), contentTag);
    EXPECT_EQ(prepared.tags[1].text(), secondTag);
    // (Read through the const list from here: the preparation shares it, and a write would copy it.)
    const QList<ServerNode>& shared = nodes;
    shared[0].outboundTagMemo.clear();
    for (int i = 0; i < shared.size(); ++i)
        EXPECT_EQ(prepared.tags[i].text(), outboundTagForNode(shared[i])) << i;

    ASSERT_TRUE(model.adopt(std::move(prepared), input()));
    EXPECT_EQ(names(), (QStringList{"Tokyo", "Osaka", "Tokyo", "Paris"}));
    for (int row = 0; row < model.rowCount(); ++row) {
        EXPECT_EQ(at(row, HomeNodeModel::TagRole).toString(), outboundTagForNode(shared[row])) << row;
        EXPECT_EQ(at(row, HomeNodeModel::ProtocolRole).toString(), shared[row].protocol) << row;
    }
}

TEST_F(NodeModelTest, EachRowShowsItsOwnNodesProtocolAndAnotherProtocolMakesAnotherNode)
{
    nodes = {node("A", "10.0.1.1", 443, "vmess"), node("B", "10.0.1.2", 443, "trojan"), node("C", "10.0.1.3", 443, "vmess"),
             node("D", "10.0.1.4", 443, "x-own-word"), node("E", "10.0.1.5", 443, "trojan")};
    const QStringList given{"vmess", "trojan", "vmess", "x-own-word", "trojan"};
    auto protocols = [this] {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row)
            out << at(row, HomeNodeModel::ProtocolRole).toString();
        return out;
    };
    for (const bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "rows prepared away from the interface thread" : "rows made here");
        model.sync(HomeNodeModel::Input{});
        ASSERT_EQ(model.rowCount(), 0);
        if (onWorker)
            ASSERT_TRUE(model.adopt(HomeNodeModel::prepare(nodes, HomeNodeModel::knownTags(nodes), HomeNodeModel::Input{}, {}),
                                    input()));
        else
            model.sync(input());
        EXPECT_EQ(names(), (QStringList{"A", "B", "C", "D", "E"}));
        EXPECT_EQ(protocols(), given);

        // The same name and tag under another protocol is another node: the rows are made again.
        const PackedTag kept = packedOutboundTagForNode(std::as_const(nodes).at(2));
        QList<ServerNode> next = nodes;
        next[2].protocol = QStringLiteral("trojan");
        next[2].outboundTagMemo.set(kept);
        HomeNodeModel::Input in;
        in.nodes = &next;
        const int resets = model.resets();
        model.sync(in);
        EXPECT_EQ(model.resets(), resets + 1);
        EXPECT_EQ(protocols(), (QStringList{"vmess", "trojan", "trojan", "x-own-word", "trojan"}));
    }
}
