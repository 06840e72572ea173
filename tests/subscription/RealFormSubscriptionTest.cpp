// Subscriptions in the forms providers and their panels publish, through the readers, the judging of each
// node and the outbound builder, as the node list receives them.
#include <gtest/gtest.h>

#include "subscription/CompactOutbound.h"
#include "subscription/ServerNode.h"
#include "subscription/SubscriptionContent.h"

using namespace subscriptionContent;

namespace {

// Standard Base64 with its padding, as QByteArray writes it by default. The ss links below encode
// the "method:password" part with it, and the vmess links their whole JSON body.
std::string realFormBase64(const std::string& text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// One row holds a subscription with a single node and what must be read from it. The first text
// names the row in failure messages.
struct RealForm {
    const char* what;
    std::string text;  // the whole subscription
    const char* name;
    const char* address;
    int port;
    const char* protocol;
    // A value of none means the node is usable. With another value the node is still listed, with
    // its name, address, port and protocol intact, but it is left out of the usable count.
    NodeProblem problem;
    // JSON pointers into the node's options, and into its compact entry, with the value a careful reader expects
    // there (compact JSON; "absent" for a key that must not be written).
    std::vector<std::pair<const char*, const char*>> options;
    // Only the listed pointers are compared, so other keys of the entry may change without failing
    // the row, and an empty list leaves the entry unchecked.
    std::vector<std::pair<const char*, const char*>> entry;
};

// Returns the value as JSON text, which keeps its type visible: the number 443 comes back as 443,
// but the text 443 comes back with quotes around it. For the same reason a missing key, returned
// as the bare word absent, cannot be confused with a string value of that word, which would be
// quoted.
std::string valueAtPointer(const Json& doc, const char* pointer)
{
    // A pointer such as /s/sv/0/p steps through objects by key and through arrays by index.
    // Presence is tested before reading because at() throws on a path that does not exist.
    const Json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p).dump() : std::string("absent");
}

// YAML needs an anchor defined before it is used, so the rows put this text in front of their
// proxies. Both maps set a port, 80 in v and 8443 in t, which lets the rows show which one wins.
// With <<: [*t, *v] and an own uuid of u-2, the port is 8443 from the first map, the type is vless
// from the second, and u-2 replaces the u-1 of v.
const std::string kRealFormTemplates = "x-templates:\n  vless-ws: &v {type: vless, port: 80, uuid: u-1, network: ws,"
                                   " ws-opts: {path: /v}}\n  tls-on: &t {tls: true, port: 8443, servername: t.example}\n";

// Each text takes the whole path: readNodes turns it into a node with a problem mark, and
// compactOutboundForNode turns that node into an entry. Checking the options as well as the entry
// shows which of the two steps lost or changed a value.
TEST(RealFormSubscriptions, EachNodeIsTheOneACarefulReaderExpects)
{
    // In the Osaka row the blanks around the password, host, port, query values and name all go,
    // and the host T.example becomes t.example. Short schemes give the full protocol name: ss is
    // shadowsocks, hy2 is hysteria2 and wg is wireguard. A range such as 8443-8445 gives 8443. A
    // plus sign in a WireGuard key has to stay a plus sign; form-style decoding would turn it into
    // a blank and spoil the key.
    const RealForm cases[] = {
        // Share links.
        {"a blank before the name fragment is no part of the port",
         "ss://" + realFormBase64("aes-256-gcm:pw") + "@h.example:443 #Tokyo 01", "Tokyo 01", "h.example", 443, "shadowsocks",
         NodeProblem::none, {}, {{"/s/sv/0/p", "443"}, {"/s/sv/0/pw", R"("pw")"}}},
        {"blanks around every part of a link", "trojan:// pw@T.example :443 ?sni= s.example & type=ws # Osaka ",
         "Osaka", "t.example", 443, "trojan", NodeProblem::none, {{"/sni", R"("s.example")"}},
         {{"/ss/n", R"("ws")"}, {"/ss/ts/sn", R"("s.example")"}}},
        {"a vmess body ends where its name fragment begins",
         "vmess://" + realFormBase64(R"({"v":"2","add":"v.example","port":"443","id":"id-1","net":"tcp"})") + "#Seoul",
         "Seoul", "v.example", 443, "vmess", NodeProblem::none, {}, {{"/s/vn/0/us/0/i", R"("id-1")"}}},
        {"an empty vmess name in the body leaves the name to the fragment",
         "vmess://" + realFormBase64(R"({"ps":"","add":"v.example","port":2,"id":"i"})") + "#Taipei%20%E5%8F%B0", "Taipei 台",
         "v.example", 2, "vmess", NodeProblem::none, {}, {}},
        {"a vmess name in the body wins over the fragment",
         "vmess://" + realFormBase64(R"({"ps":"Inner","add":"v.example","port":1,"id":"i"})") + " #Outer", "Inner", "v.example", 1,
         "vmess", NodeProblem::none, {}, {}},
        {"trojan without a port takes the trojan URL's 443", "trojan://pw@t.example?sni=t.example#T", "T",
         "t.example", 443, "trojan", NodeProblem::none, {{"/port", "443"}}, {{"/s/sv/0/p", "443"}}},
        {"a port range keeps its first port", "hy2://pw@h.example:8443-8445/?sni=s.example#Range", "Range",
         "h.example", 8443, "hysteria2", NodeProblem::none, {}, {{"/s/p", "8443"}, {"/ss/hy/au", R"("pw")"}}},
        {"WireGuard keys and addresses as written",
         "wg://@wg.example:51820?privateKey=aB+c/d9=&publickey=Pk+Q/r=&address=10.0.0.2/32,fd00::2/128#WG", "WG",
         "wg.example", 51820, "wireguard", NodeProblem::none, {},
         {{"/s/sk", R"("aB+c/d9=")"}, {"/s/pr/0/pk", R"("Pk+Q/r=")"}, {"/s/a", R"(["10.0.0.2/32","fd00::2/128"])"}}},
        {"tuic's congestion_controller as written", "tuic://u:p@t.example:443?congestion_controller=bbr#Tu", "Tu",
         "t.example", 443, "tuic", NodeProblem::none, {}, {{"/s/sv/0/cc", R"("bbr")"}}},
        // Clash YAML.
        {"the ws Host header whatever the case of its name",
         "proxies:\n  - {name: W, type: vmess, server: w.example, port: 443, uuid: u, network: ws,"
         " ws-opts: {path: /ws, headers: {HOST: cdn.example}}}\n",
         "W", "w.example", 443, "vmess", NodeProblem::none, {}, {{"/ss/ws/hd/h", R"("cdn.example")"}}},
        {"the older ws-path and ws-headers",
         "proxies:\n  - {name: Old, type: vmess, server: o.example, port: 443, uuid: u, ws-path: /old,"
         " ws-headers: {host: cdn.example}}\n",
         "Old", "o.example", 443, "vmess", NodeProblem::none, {},
         {{"/ss/n", R"("ws")"}, {"/ss/ws/pa", R"("/old")"}, {"/ss/ws/hd/h", R"("cdn.example")"}}},
        {"an unquoted numeric password is its text",
         "proxies:\n  - {name: H, type: hysteria2, server: h.example, port: 443, password: 123456789}\n", "H",
         "h.example", 443, "hysteria2", NodeProblem::none, {{"/password", R"("123456789")"}},
         {{"/ss/hy/au", R"("123456789")"}}},
        {"an unquoted numeric uuid is its text",
         "proxies:\n  - {name: N, type: vless, server: n.example, port: 443, uuid: 1234567}\n", "N", "n.example", 443,
         "vless", NodeProblem::none, {}, {{"/s/vn/0/us/0/i", R"("1234567")"}}},
        {"a merge key brings the shared options",
         kRealFormTemplates + "proxies:\n  - {<<: *v, name: a, server: m.example}\n", "a", "m.example", 80, "vless",
         NodeProblem::none, {{"/<<", "absent"}}, {{"/ss/n", R"("ws")"}, {"/ss/ws/pa", R"("/v")"}}},
        {"a list of merged maps: explicit keys win, then the first map",
         kRealFormTemplates + "proxies:\n  - {<<: [*t, *v], name: b, server: m.example, uuid: u-2}\n", "b", "m.example",
         8443, "vless", NodeProblem::none, {{"/uuid", R"("u-2")"}, {"/servername", R"("t.example")"}},
         {{"/s/vn/0/us/0/i", R"("u-2")"}, {"/ss/sc", R"("tls")"}}},
        {"a merge key in block style",
         kRealFormTemplates + "proxies:\n  - name: c\n    server: m.example\n    <<: *v\n    port: 81\n", "c", "m.example",
         81, "vless", NodeProblem::none, {}, {{"/s/vn/0/p", "81"}}},
        {"the WireGuard interface's IPv6 address",
         "proxies:\n  - {name: G, type: wireguard, server: g.example, port: 51820, private-key: k, public-key: p,"
         " ip: 10.0.0.2, ipv6: 'fd00::2'}\n",
         "G", "g.example", 51820, "wireguard", NodeProblem::none, {}, {{"/s/a", R"(["10.0.0.2","fd00::2"])"}}},
        {"a port range with no port of its own",
         "proxies:\n  - {name: P, type: hysteria2, server: p.example, ports: 8443-8445, password: pw}\n", "P",
         "p.example", 8443, "hysteria2", NodeProblem::none, {}, {{"/s/p", "8443"}}},
        // Kept as the entries have them: allow-insecure stays unwritten for vmess and vless TLS, and such a
        // node is a normal one (it works wherever its certificate verifies).
        {"vmess TLS allow-insecure stays unwritten",
         "proxies:\n  - {name: VI, type: vmess, server: v.example, port: 443, uuid: u, tls: true,"
         " skip-cert-verify: true, servername: v.example}\n",
         "VI", "v.example", 443, "vmess", NodeProblem::none, {}, {{"/ss/sc", R"("tls")"}, {"/ss/ts/ais", "absent"}}},
        {"vless TLS allow-insecure stays unwritten", "vless://u@l.example:443?security=tls&sni=l.example&allowInsecure=1#LI",
         "LI", "l.example", 443, "vless", NodeProblem::none, {{"/allowInsecure", "true"}},
         {{"/ss/sc", R"("tls")"}, {"/ss/ts/ais", "absent"}}},
        // Nodes that cannot work: shown, marked, without an entry.
        {"hysteria2 obfuscation has no room in the entry",
         "hysteria2://pw@o.example:443?obfs=salamander&obfs-password=x#Ob", "Ob", "o.example", 443, "hysteria2",
         NodeProblem::optionNotCarried, {}, {{"", "{}"}}},
        {"a shadowsocks plugin has no room in the entry",
         "proxies:\n  - {name: Pl, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p,"
         " plugin: obfs, plugin-opts: {mode: tls}}\n",
         "Pl", "s.example", 8388, "shadowsocks", NodeProblem::optionNotCarried, {}, {{"", "{}"}}},
        {"a plugin on a shadowsocks link",
         "ss://" + realFormBase64("aes-128-gcm:p") + "@s.example:8388/?plugin=v2ray-plugin%3Bmode%3Dwebsocket#SP", "SP",
         "s.example", 8388, "shadowsocks", NodeProblem::optionNotCarried,
         {{"/plugin", R"("v2ray-plugin;mode=websocket")"}}, {{"", "{}"}}},
        {"hysteria v1 has no builder",
         "proxies:\n  - {name: H1, type: hysteria, server: h.example, port: 443, auth-str: a}\n", "H1", "h.example",
         443, "hysteria", NodeProblem::unknownProtocol, {}, {{"", "{}"}}},
        {"ssr has no builder",
         "proxies:\n  - {name: R, type: ssr, server: r.example, port: 443, cipher: aes-256-cfb, password: p,"
         " protocol: origin, obfs: plain}\n",
         "R", "r.example", 443, "ssr", NodeProblem::unknownProtocol, {}, {{"", "{}"}}},
        {"socks5 has no builder", "proxies:\n  - {name: S5, type: socks5, server: s.example, port: 1080}\n", "S5",
         "s.example", 1080, "socks5", NodeProblem::unknownProtocol, {}, {{"", "{}"}}},
        {"an entry whose TLS material cannot be built",
         "proxies:\n  - {name: V, type: vesprin, server: v.example, port: 443, tls: {publicKey: '!!'}}\n", "V",
         "v.example", 443, "vesprin", NodeProblem::cannotBuild, {}, {{"", "{}"}}},
    };
    for (const RealForm& c : cases) {
        SCOPED_TRACE(c.what);
        const ContentReading reading = readNodes(c.text);
        // The line below takes the first node, which an empty list does not have. A failure here
        // ends the whole test, so the rows after it are not run.
        ASSERT_EQ(reading.nodes.size(), 1);
        const ServerNode& node = reading.nodes.first();
        // Names may hold text outside ASCII: the fragment Taipei%20%E5%8F%B0 must be
        // percent-decoded to bytes and those bytes read as UTF-8.
        EXPECT_EQ(node.name, QString::fromUtf8(c.name));
        EXPECT_EQ(node.address, QString::fromUtf8(c.address));
        EXPECT_EQ(node.port, c.port);
        EXPECT_EQ(node.protocol, QString::fromUtf8(c.protocol));
        // The casts make a failure print plain numbers.
        EXPECT_EQ(int(node.problem), int(c.problem));
        // An unquoted 123456789 in YAML has to appear here as a quoted JSON string; stored as a
        // number it would print without quotes and fail. The merge key itself must be gone from
        // the options once its map has been merged in.
        for (const auto& [pointer, value] : c.options)
            EXPECT_EQ(valueAtPointer(node.options, pointer), value) << "option " << pointer;
        // The builder receives the node alone, so whatever the entry needs must already have been
        // kept by the reader.
        const Json entry = compactOutboundForNode(node);
        // The two allow-insecure rows expect the TLS setting to be written and the "ais" key to be
        // absent, so this loop also guards against a key being added. For the vless link the
        // option is still kept in the node as true; it is dropped only on the way into the entry.
        for (const auto& [pointer, value] : c.entry)
            EXPECT_EQ(valueAtPointer(entry, pointer), value) << "entry " << pointer << " of " << entry.dump();
        // Each text holds one node, so the usable count is 1 or 0 depending on its problem alone.
        EXPECT_EQ(reading.usable(), c.problem == NodeProblem::none ? 1 : 0);
        // Every node has a tag of its own, an unusable one included (the list finds nodes by tag).
        EXPECT_TRUE(outboundTagForNode(node).startsWith("p_"));
    }
}

// The two nodes share protocol and port and neither has a usable entry, so a tag drawn from the
// entry alone would be the same for both. Name and address are what differ here, and the tags must
// reflect that.
TEST(RealFormSubscriptions, UnusableNodesKeepTagsOfTheirOwnThroughCopies)
{
    const std::string text = "proxies:\n  - {name: A, type: ssr, server: a.example, port: 1}\n"
                             "  - {name: B, type: ssr, server: b.example, port: 1}\n";
    const ContentReading reading = readNodes(text);
    ASSERT_EQ(reading.nodes.size(), 2);
    // Asking for the tag before the copy is made gives the original its memo, so the empty memo
    // checked on the copy shows that copying leaves it behind.
    const QString a = outboundTagForNode(reading.nodes.at(0));
    EXPECT_NE(a, outboundTagForNode(reading.nodes.at(1)));
    const ServerNode copy = reading.nodes.at(0);  // a copy forgets its memo and works the tag out again
    // This must come before the next call, which works out the tag for the copy.
    EXPECT_FALSE(copy.outboundTagMemo.get());
    // Equal contents give an equal tag, so a list can still find a node after it has been copied.
    EXPECT_EQ(outboundTagForNode(copy), a);
}

// The sums account for what was in the text. Of the six lines in the link list two are usable, one
// is unreadable and two have an unknown scheme; the comment line is counted nowhere.
TEST(RealFormSubscriptions, TheOutcomeCountsWhatWasLeftOutAndWhy)
{
    const struct {
        const char* what;
        std::string text;
        // In the Clash document A is usable, O carries an option the entry has no room for, S has
        // an unknown protocol, V cannot be built and the entry {1: bad} is unreadable, so each of
        // those counts is 1. An unsupported type in a Clash document counts as an unknown
        // protocol, whereas an unsupported link counts as an unknown scheme.
        ReadingOutcome expected;
    } cases[] = {
        {"a link list with a broken line and a link of an unknown scheme",
         "trojan://p@a.example:443#A\nvmess://!!!\nssr://whatever\nsocks://x@y:1\n# a comment\nvless://u@b.example:443#B\n",
         {2, 1, 2, 0, 0, 0, false}},
        {"a Clash document mixing good, unbuildable, unknown and broken entries",
         "proxies:\n  - {name: A, type: trojan, server: a.example, port: 443, password: p}\n"
         "  - {name: O, type: hysteria2, server: o.example, port: 443, password: p, obfs: salamander}\n"
         "  - {name: S, type: socks5, server: s.example, port: 1080}\n"
         "  - {name: V, type: vesprin, server: v.example, port: 443, tls: {publicKey: '!!'}}\n"
         "  - {1: bad}\n",
         {1, 1, 0, 1, 1, 1, false}},
        {"an empty proxies list is read and holds nothing", "proxies: []\n", {0, 0, 0, 0, 0, 0, false}},
        {"a document that does not parse", "proxies:\n  - {name: A, type: trojan, server: a\nrules: [\n",
         {0, 0, 0, 0, 0, 0, true}},
        {"a page that is no subscription", "<html><body>Service unavailable</body></html>\n",
         {0, 0, 0, 0, 0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadingOutcome o = readNodes(c.text).outcome();
        EXPECT_EQ(o.usable, c.expected.usable);
        EXPECT_EQ(o.unreadable, c.expected.unreadable);
        EXPECT_EQ(o.unknownScheme, c.expected.unknownScheme);
        EXPECT_EQ(o.unknownProtocol, c.expected.unknownProtocol);
        EXPECT_EQ(o.unbuildable, c.expected.unbuildable);
        EXPECT_EQ(o.optionNotCarried, c.expected.optionNotCarried);
        // This flag is all that separates an empty proxies list from a text that could not be
        // read: the other counts are 0 in both cases, but only the second is a failure to report.
        EXPECT_EQ(o.documentUnreadable, c.expected.documentUnreadable);
    }
}

// An anchor that refers to itself, or a long chain of anchors, used by an entry: the entry is refused at the
// depth limit (the walk would otherwise recurse until the stack ends), the others are read.
TEST(RealFormSubscriptions, SelfReferringAndChainedAnchorsFailOnlyTheirEntry)
{
    // Placed after the refused entry in each text, so it is read only if the parser carries on
    // past the failure.
    const std::string good = "  - {name: Ok, type: trojan, server: o.example, port: 443, password: p}\n";
    std::string chain;
    // Builds a0 as the list [x], a1 as [*a0], a2 as [*a1] and so on, each line using the anchor
    // defined just before it. Following a4999 therefore opens 5000 lists inside one another. No
    // anchor here refers to itself, so detecting cycles would not stop this walk; a limit on depth
    // does.
    for (int i = 0; i < 5000; ++i)
        chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + (i == 0 ? " [x]\n" : " [*a" + std::to_string(i - 1) + "]\n");
    // The three rows reach the limit in different ways: through a list element, through a merge
    // key and through plain length. The anchors stand outside the proxies list, and just one entry
    // uses them.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a list that holds itself", "a3: &a3 [*a3, x]\nproxies:\n  - {name: Loop, type: trojan, server: l.example, "
                                     "port: 1, password: p, list: *a3}\n" + good},
        {"a map merged into itself", "m: &m {k: v, <<: *m}\nproxies:\n  - {name: Loop, type: trojan, server: l.example, "
                                     "port: 1, password: p, <<: *m}\n" + good},
        {"five thousand anchors in a chain", chain + "proxies:\n  - {name: Deep, type: trojan, server: d.example, "
                                                     "port: 1, password: p, deep: *a4999}\n" + good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so the count for one text cannot carry over into the next.
        qsizetype skipped = 0;
        const QList<ServerNode> nodes = parseClashProxies(c.text, &skipped);
        // Stops before first() is called on an empty list, which would happen if one bad entry
        // made the parser give up on the document.
        ASSERT_EQ(nodes.size(), 1);
        EXPECT_EQ(nodes.first().name, "Ok");
        // However deep the walk went before it was refused, the entry counts as one skipped entry.
        EXPECT_EQ(skipped, 1);
    }
}

}  // namespace
