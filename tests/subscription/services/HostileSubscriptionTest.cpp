#include <gtest/gtest.h>

#include <QStringList>

#include "common/AliasBomb.h"
#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "subscription/CompactOutbound.h"
#include "subscription/SubscriptionService.h"

// Hostile subscriptions through the service's own reader (the parse job on a worker): whatever one entry
// holds, it costs only itself, the entries around it are kept and the skipped ones are counted in the log.

namespace {

using NodeList = QList<ServerNode>;

std::string trojanEntries(int count, const char* prefix)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "  - {name: " + std::string(prefix) + std::to_string(i)
            + ", type: trojan, server: 127.0.0.1, port: 443, password: pw" + std::to_string(i) + "}\n";
    return out;
}

// Comment lines up to about `chars` characters: what pads a document without adding an entry.
std::string padding(size_t chars)
{
    const std::string line = "# " + std::string(98, 'p') + "\n";
    std::string out;
    out.reserve(chars + line.size());
    while (out.size() < chars)
        out += line;
    return out;
}

// An entry that reads, but whose outbound entry cannot be built (TLS material that does not decode): it is kept,
// marked unusable, and counted.
const std::string kUnbuildable =
    "  - {name: Unbuildable, type: vesprin, server: 127.0.0.1, port: 443, tls: {publicKey: '!!'}}\n";

struct Case {
    const char* what;
    std::string text;
    qsizetype kept;
    qsizetype skipped;
    QStringList names;  // names that must be among the nodes kept, unchanged
};

QString skippedLine(qsizetype n) { return QStringLiteral("[Sub] %1 entries of the subscription left out or unusable").arg(n); }

int loggedCount(const QString& fragment)
{
    int n = 0;
    for (const QString& line : Log::captured())
        n += line.contains(fragment);
    return n;
}

TEST(HostileSubscription, EachBadEntryCostsOnlyItselfAndIsCounted)
{
    const QString reversed = QString::fromUtf8("\u202Egnp.exe\u202C Node");
    const QString isolated = QString::fromUtf8("\u2067Left\u2069 \u200F\u061C\u200E");
    const QString longName = QString(10'240, QChar(u'N'));
    const std::string bomb8 = aliasBomb(8);
    // 111,111 scalars: more than any entry may unfold to, but less than a budget that grew with the padding.
    const std::string bomb5 = aliasBomb(5);
    const std::vector<Case> cases = {
        {"an unbuildable entry just under 2 MiB (parsed again on the event loop when the job failed)",
         "proxies:\n" + trojanEntries(1000, "A") + kUnbuildable + trojanEntries(1000, "B") + padding(1'800'000), 2001, 1,
         {"A0", "A999", "B0", "B999", "Unbuildable"}},
        {"an unbuildable entry in 20 MiB (no nodes at all when the job failed)",
         "proxies:\n" + trojanEntries(1000, "A") + kUnbuildable + trojanEntries(1000, "B") + padding(20'000'000),
         2001, 1, {"A0", "B999", "Unbuildable"}},
        {"an alias bomb padded to raise a budget that grew with the text",
         bomb5 + "proxies:\n" + trojanEntries(1, "Before") + "  - {name: Bomb, type: http, server: s, port: 1, b: *a4}\n"
             + trojanEntries(1, "After") + padding(2'500'000),
         2, 1, {"Before0", "After0"}},
        {"an alias bomb between two good entries",
         bomb8 + "proxies:\n" + trojanEntries(1, "Before") + "  - {name: Bomb, type: http, server: s, port: 1, b: *a7}\n"
             + trojanEntries(1, "After"),
         2, 1, {"Before0", "After0"}},
        {"bidirectional controls in names",
         "proxies:\n  - {name: \"" + reversed.toStdString() + "\", type: trojan, server: 127.0.0.1, port: 1, password: p}\n"
             + "  - {name: \"" + isolated.toStdString() + "\", type: trojan, server: 127.0.0.1, port: 2, password: p}\n",
         2, 0, {reversed, isolated}},
        {"a 10 kB name beside an unbuildable entry",
         "proxies:\n  - {name: " + longName.toStdString() + ", type: trojan, server: 127.0.0.1, port: 1, password: p}\n"
             + kUnbuildable + trojanEntries(1, "Good"),
         3, 1, {longName, "Good0", "Unbuildable"}},
        {"share links with lines that do not read",
         "trojan://pw@127.0.0.1:443#One\nvmess://!!notbase64\ntrojan://pw@[::1:443#Bad\nnot a link\n"
         "trojan://pw@127.0.0.1:444#Two\n", 2,
         2, {"One", "Two"}},
    };

    SubscriptionService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log::clearCaptured();
        Log::setCapture(true);
        const NodeList nodes = runTask(service.parseNodes(QByteArray::fromStdString(c.text)));
        Log::setCapture(false);
        EXPECT_EQ(nodes.size(), c.kept);
        QStringList names;
        for (const ServerNode& node : nodes) {
            names.append(node.name);
            // Every node kept has been judged, and has its tag on the node, before it reaches the event loop.
            EXPECT_TRUE(node.outboundTagMemo.get().has_value()) << node.name.left(40).toStdString();
            EXPECT_EQ(node.problem == NodeProblem::cannotBuild, node.name == "Unbuildable") << node.name.left(40).toStdString();
        }
        for (const QString& name : c.names)
            EXPECT_TRUE(names.contains(name)) << name.left(40).toStdString();
        EXPECT_FALSE(names.contains("Bad"));
        EXPECT_FALSE(names.contains("Bomb"));
        EXPECT_EQ(loggedCount(c.skipped ? skippedLine(c.skipped) : QStringLiteral("left out or unusable")), c.skipped ? 1 : 0);
        EXPECT_EQ(loggedCount("falling back to main thread"), 0);
        Log::clearCaptured();
    }
}

}  // namespace
