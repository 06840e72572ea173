/*
 * Checks how subscription text becomes a list of server nodes: YAML scalars, the mapping of each
 * protocol's entry, anchors and aliases, limits on nesting and expansion, refused characters, and
 * the choice between YAML and share links. Most cases build a small document as text, run it
 * through the parser and compare names, counts or the JSON dump of the options. The dumps are
 * compared as text, so the order of the keys is part of what is tested. The last tests add the
 * filter for nodes that carry account information instead of a server.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "common/AliasBomb.h"
#include "subscription/ServerNode.h"
#include "subscription/SubscriptionContent.h"

using namespace subscriptionContent;

namespace {

QList<ServerNode> yaml(const std::string& text)
{
    return parseClashProxies(text);
}

// Wraps one entry in a complete document. A wrong node count is recorded but does not stop the
// test; an empty node is returned so that the caller's checks can go on and report their own
// failures.
ServerNode single(const std::string& entry)
{
    const auto nodes = yaml("proxies:\n  - " + entry + "\n");
    EXPECT_EQ(nodes.size(), 1) << entry;
    return nodes.isEmpty() ? ServerNode() : nodes.first();
}

TEST(ClashYaml, ScalarsAreTypedByTheCoreSchemaAndQuotedScalarsStayText)
{
    // One entry holds all the scalar forms, so a form that broke the document would fail the whole
    // test. The unquoted ones are typed and the quoted ones stay text: b is a number, a is not,
    // although both read 443.
    const auto node = single(
        "{name: n, type: socks5, server: s, port: 1080, a: \"443\", b: 443, c: 443.0, d: true, e: 'true', f: ~,"
        " g: null, h: 0x1F, i: 0o17, j: .inf, k: -.INF, l: .nan, m: 1e3, n2: +12, o: 012, p: [1, \"2\"],"
        " q: {x: 1, 2: y}, r: yes, s2: 1_000, t: \"\", u: 2026-01-01, v: 0b101, w: True, x: -0.5, y: .5,"
        " z: 'null', z2: !!str 12, z3: 1.}");
    const Json& o = node.options;
    EXPECT_EQ(node.protocol, "socks5");
    EXPECT_EQ(o["a"], Json("443"));
    EXPECT_TRUE(o["b"].is_number_integer());
    EXPECT_EQ(o["b"].get<long long>(), 443);
    // A written fraction keeps the value a float even when it is whole, so 443.0 must not shrink
    // to 443 in the dump.
    EXPECT_TRUE(o["c"].is_number_float());
    EXPECT_EQ(o["c"].dump(), "443.0");
    EXPECT_EQ(o["d"], Json(true));
    EXPECT_EQ(o["e"], Json("true"));
    // contains() comes first because reading a missing key of a constant JSON object with [] is
    // undefined, and a null value must be told apart from an absent one.
    EXPECT_TRUE(o.contains("f") && o["f"].is_null());
    EXPECT_TRUE(o.contains("g") && o["g"].is_null());
    // 0x1F is 16 + 15 = 31, and 0o17 on the next line is 8 + 7 = 15.
    EXPECT_EQ(o["h"], Json(31));
    EXPECT_EQ(o["i"], Json(15));
    EXPECT_TRUE(std::isinf(o["j"].get<double>()) && o["j"].get<double>() > 0);
    EXPECT_TRUE(std::isinf(o["k"].get<double>()) && o["k"].get<double>() < 0);
    EXPECT_TRUE(std::isnan(o["l"].get<double>()));
    // An exponent alone makes a float, even without a decimal point.
    EXPECT_TRUE(o["m"].is_number_float());
    EXPECT_EQ(o["m"].get<double>(), 1000.0);
    EXPECT_EQ(o["n2"], Json(12));
    // A leading zero does not mean octal here: 012 is twelve, not ten.
    EXPECT_EQ(o["o"], Json(12));
    EXPECT_EQ(o["p"].dump(), R"([1,"2"])");
    // Keys of nested maps become their text.
    EXPECT_EQ(o["q"].dump(), R"({"x":1,"2":"y"})");
    // "yes", 1_000, a date and 0b101 have a type of their own in older YAML rules but not in the
    // core schema, so they stay text.
    for (const char* key : {"r", "s2", "u", "v"})
        EXPECT_TRUE(o[key].is_string()) << key;
    // Quoted empty text is text; only an unquoted empty value or one of the null words would be
    // null.
    EXPECT_EQ(o["t"], Json(""));
    EXPECT_EQ(o["w"], Json(true));
    EXPECT_EQ(o["x"], Json(-0.5));
    EXPECT_EQ(o["y"], Json(0.5));
    EXPECT_EQ(o["z"], Json("null"));
    // The explicit tag beats the look of the value, so 12 stays text.
    EXPECT_EQ(o["z2"], Json("12"));
    EXPECT_EQ(o["z3"], Json(1.0));
}

TEST(ClashYaml, CommonFields)
{
    // A missing name becomes "Unknown", and a quoted port is still read as a number.
    EXPECT_EQ(single("{type: http, server: s, port: '443'}").name, "Unknown");
    EXPECT_EQ(single("{type: http, server: s, port: '443'}").port, 443);
    // A float is not taken as a port even when it is whole. It gives 0, the same as a missing
    // port.
    EXPECT_EQ(single("{name: a, type: http, server: s, port: 443.0}").port, 0);
    EXPECT_EQ(single("{name: a, type: http, server: s}").port, 0);
    // A numeric name is turned into its text, and the entry is kept although it has no type.
    EXPECT_EQ(single("{name: 7, server: 1.2.3.4, port: 1}").name, "7");
    EXPECT_EQ(single("{name: 7, server: 1.2.3.4, port: 1}").protocol, "");
}

// An unset optional means the reader left the field alone, which is different from empty text: the
// vesprin case expects an empty credential, while the Socks5 case expects none at all. The options
// member is the exact dump, including the order of the keys.
struct EntryCase {
    const char* entry;
    const char* protocol;
    std::optional<QString> credential;
    std::optional<QString> network;
    std::optional<QString> security;
    std::optional<QString> alterId;
    const char* options;
};

class ClashEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ClashEntries, MapsTheEntry)
{
    const auto& c = GetParam();
    // A broken entry comes back as an empty node, so each comparison below fails on its own and
    // shows which fields differ.
    const auto node = single(c.entry);
    EXPECT_EQ(node.protocol, c.protocol);
    EXPECT_EQ(node.credential, c.credential);
    EXPECT_EQ(node.network, c.network);
    EXPECT_EQ(node.security, c.security);
    EXPECT_EQ(node.alterId, c.alterId);
    EXPECT_EQ(node.options.dump(), c.options);
}

// In an expected dump the entry's own keys come first, in the order they were written, and the
// derived ones follow. In the first case "tls" changes from true to "tls" and "alpn" from a list
// to "h2,http/1.1", both in their old places, and then host, path and fp are added at the end. An
// existing key may also lose its value, as the text '1,2,3' for "reserved" does. The last case
// shows that the type is compared with case: "Socks5" is passed on unchanged and gets no protocol
// fields.
INSTANTIATE_TEST_SUITE_P(
    Entries, ClashEntries,
    ::testing::Values(
        // ws-opts without a network: vmess infers "ws"; "sni" wins over "servername".
        EntryCase{"{name: v, type: vmess, server: v.example, port: 443, uuid: U, servername: sn1, sni: sn2, tls: true,"
                  " ws-opts: {path: /ws, headers: {Host: h.example}}, client-fingerprint: chrome, alpn: [h2, http/1.1]}",
                  "vmess", "U", "ws", "auto", "0",
                  R"({"name":"v","type":"vmess","server":"v.example","port":443,"uuid":"U","servername":"sn1",)"
                  R"("sni":"sn2","tls":"tls","ws-opts":{"path":"/ws","headers":{"Host":"h.example"}},)"
                  R"("client-fingerprint":"chrome","alpn":"h2,http/1.1","host":"h.example","path":"/ws","fp":"chrome"})"},
        EntryCase{"{name: g, type: vmess, server: s, port: 1, alterId: 64, cipher: aes-128-gcm, grpc-opts: "
                  "{grpc-service-name: svc, multiMode: 'true'}}",
                  "vmess", std::nullopt, "grpc", "aes-128-gcm", "64",
                  R"({"name":"g","type":"vmess","server":"s","port":1,"alterId":64,"cipher":"aes-128-gcm",)"
                  R"("grpc-opts":{"grpc-service-name":"svc","multiMode":"true"},"serviceName":"svc","multiMode":true})"},
        EntryCase{"{name: x, type: vmess, server: s, port: 1, xhttpOpts: {path: /x, mode: auto, host: [a, b]}}", "vmess",
                  std::nullopt, "xhttp", "auto", "0",
                  R"({"name":"x","type":"vmess","server":"s","port":1,"xhttpOpts":{"path":"/x","mode":"auto",)"
                  R"("host":["a","b"]},"host":"a,b","path":"/x","mode":"auto"})"},
        // trojan: ws-opts give no network inference; sni falls back to the address.
        EntryCase{"{name: t, type: trojan, server: t.example, port: 443, password: pw, ws-opts: {path: /t},"
                  " skip-cert-verify: true, allowInsecure: 'true'}",
                  "trojan", "pw", "tcp", std::nullopt, std::nullopt,
                  R"({"name":"t","type":"trojan","server":"t.example","port":443,"password":"pw",)"
                  R"("ws-opts":{"path":"/t"},"skip-cert-verify":true,"allowInsecure":"true","sni":"t.example","path":"/t"})"},
        EntryCase{"{name: r, type: vless, server: r.example, port: 443, uuid: U, flow: xtls-rprx-vision,"
                  " reality-opts: {public-key: PK, short-id: ab}, servername: s.example, network: tcp, headerType: none}",
                  "vless", "U", "tcp", std::nullopt, std::nullopt,
                  R"({"name":"r","type":"vless","server":"r.example","port":443,"uuid":"U","flow":"xtls-rprx-vision",)"
                  R"("reality-opts":{"public-key":"PK","short-id":"ab"},"servername":"s.example","network":"tcp",)"
                  R"("headerType":"none","security":"reality","sni":"s.example","pbk":"PK","sid":"ab"})"},
        // "ss" keeps exactly its own keys.
        EntryCase{"{name: s, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw}", "shadowsocks",
                  "pw", std::nullopt, "aes-128-gcm", std::nullopt,
                  R"({"name":"s","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw"})"},
        EntryCase{"{name: s, type: shadowsocks2022, server: s, port: 1, method: 2022-blake3-aes-128-gcm, password: k}",
                  "shadowsocks", "k", std::nullopt, "2022-blake3-aes-128-gcm", std::nullopt,
                  R"({"name":"s","type":"shadowsocks2022","server":"s","port":1,"method":"2022-blake3-aes-128-gcm",)"
                  R"("password":"k"})"},
        // hysteria2 without "sni" and "peer": the key is written with no value.
        EntryCase{"{name: h, type: hysteria2, server: h, port: 1, password: pw}", "hysteria2", "pw", "udp", std::nullopt,
                  std::nullopt, R"({"name":"h","type":"hysteria2","server":"h","port":1,"password":"pw","sni":null})"},
        EntryCase{"{name: w, type: wireguard, server: w.example, port: 51820, private-key: K, reserved: '1,2,3',"
                  " allowed-ips: ['0.0.0.0/0', '::/0']}",
                  "wireguard", "K", std::nullopt, std::nullopt, std::nullopt,
                  R"({"name":"w","type":"wireguard","server":"w.example","port":51820,"private-key":"K","reserved":null,)"
                  R"("allowed-ips":["0.0.0.0/0","::/0"],"privateKey":"K","secretKey":"K","publicKey":"",)"
                  R"("endpoint":"w.example:51820","address":"10.0.0.1/32","mtu":1420,"allowedIPs":"0.0.0.0/0,::/0"})"},
        EntryCase{"{name: u, type: tuic, server: u.example, port: 443, uuid: U, token: T, alpn: [h3]}", "tuic", "U",
                  std::nullopt, std::nullopt, std::nullopt,
                  R"({"name":"u","type":"tuic","server":"u.example","port":443,"uuid":"U","token":"T","alpn":"h3",)"
                  R"("password":"T","congestion_control":"cubic","udp_relay_mode":"native","sni":"u.example"})"},
        // cn-reachable keeps its text: no flag conversion here.
        EntryCase{"{name: l, type: lurmond, server: l.example, port: 443, password: pw, cn-reachable: yes,"
                  " tid: T1, cover_traffic: low}",
                  "lurmond", "pw", "tcp", std::nullopt, std::nullopt,
                  R"({"name":"l","type":"lurmond","server":"l.example","port":443,"password":"pw","cn-reachable":"yes",)"
                  R"("tid":"T1","cover_traffic":"low","coverTraffic":"low","templateId":"T1","security":"tls",)"
                  R"("sni":"l.example","cnReachable":"yes"})"},
        EntryCase{"{name: a, type: anytls, server: a.example, port: 443, password: pw, alpn: 5}", "anytls", "pw", "tcp",
                  std::nullopt, std::nullopt,
                  R"({"name":"a","type":"anytls","server":"a.example","port":443,"password":"pw","alpn":5,)"
                  R"("sni":"a.example"})"},
        EntryCase{"{name: p, type: vesprin, server: p, port: 1, tls: {publicKey: k}}", "vesprin", "", "tcp",
                  std::nullopt, std::nullopt,
                  R"({"name":"p","type":"vesprin","server":"p","port":1,"tls":{"publicKey":"k"}})"},
        EntryCase{"{name: k, type: Socks5, server: k, port: 1}", "Socks5", std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, R"({"name":"k","type":"Socks5","server":"k","port":1})"}));

// An entry may be a text that itself holds a JSON object. Other JSON values, broken JSON, plain
// scalars, lists and maps with a key that is not text are dropped one by one, so of the eight
// entries only the first and the last remain.
TEST(ClashYaml, JsonTextEntriesAndBrokenEntries)
{
    const auto nodes = yaml(
        "proxies:\n"
        "  - '{\"name\":\"J\",\"type\":\"trojan\",\"server\":\"j.example\",\"port\":443,\"password\":\"p\"}'\n"
        "  - '[1, 2]'\n"
        "  - 'null'\n"
        "  - '{bad json'\n"
        "  - {1: x, name: intkey, type: http}\n"
        "  - 42\n"
        "  - [nested, list]\n"
        "  - {name: last, type: http, server: s, port: 1}\n");
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0].name, "J");
    // The sni was not in the JSON text. It is filled in from the address, which shows that such an
    // entry goes through the same trojan mapping as a YAML one.
    EXPECT_EQ(nodes[0].options["sni"], Json("j.example"));
    EXPECT_EQ(nodes[1].name, "last");
}

TEST(ClashYaml, DocumentsWithoutProxiesOrBrokenYamlGiveNothing)
{
    // These cover an empty text, an empty list, a missing key, a value that is text or a map
    // instead of a list, a root that is a list, and text cut off in the middle. None of them may
    // throw or return a partial result.
    for (const char* text : {"", "proxies: []\n", "rules: [a]\n", "proxies: text\n", "- a\n- b\n", "proxies: [\n  - {name: ",
                             "\t\x01\x02: ][", "proxies: {a: 1}\n"})
        EXPECT_TRUE(yaml(text).isEmpty()) << text;
    // Deep nesting and alias expansion end in a clean empty result.
    EXPECT_TRUE(yaml("proxies: " + std::string(100000, '[')).isEmpty());
    // Each level lists the one below it ten times. a0 holds 10 values, a1 stands for 100, and a8
    // for 10^9, from a text of only a few hundred bytes. Expanding it in full would exhaust
    // memory, so the parser has to give up early.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        // The first item gets no comma in front; all ten refer to the level just below.
        for (int k = 0; k < 10; ++k)
            bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    bomb += "proxies:\n  - {name: n, type: http, server: s, port: 1, bomb: *a8}\n";
    EXPECT_TRUE(yaml(bomb).isEmpty());
}

TEST(ClashYaml, ADocumentNestedPastItsLimitIsRefusedWhole)
{
    // The root map is one level: a value of it may nest kDocumentDepth - 1 more.
    for (const size_t levels : {kDocumentDepth - 1, kDocumentDepth}) {
        // The proxy entry is good and the nesting sits under another key. With kDocumentDepth - 1
        // lists below the root the limit is reached exactly and the node is returned; with one
        // more the whole document is refused, including the entry that was already read.
        const std::string text = "proxies: [{name: A, type: http, server: s, port: 1}]\nrules: "
            + std::string(levels, '[') + std::string(levels, ']') + "\n";
        EXPECT_EQ(yaml(text).size(), levels < kDocumentDepth ? 1 : 0) << levels;
    }
}

TEST(ClashYaml, AControlCharacterCostsOnlyItselfNotTheDocument)
{
    // The parser refuses these characters anywhere in a document; each is read as U+FFFD instead.
    for (const std::string control : {std::string(1, '\0'), std::string("\x01"), std::string("\x7f"),
                                      std::string("\xc2\x80"), std::string("\xef\xbf\xbf")}) {
        const auto nodes = yaml("proxies:\n  - {name: \"a" + control + "b\", type: http, server: s, port: 1}\n"
                                "  - {name: plain, type: http, server: s, port: 2}\n");
        // Shown in hex on failure, because the characters themselves would not be readable in the
        // output.
        ASSERT_EQ(nodes.size(), 2) << QByteArray::fromStdString(control).toHex().constData();
        // The literal is split in two because "b" is a hex digit and would otherwise be read as
        // part of the escape before it.
        EXPECT_EQ(nodes[0].name, QString::fromUtf8("a\xef\xbf\xbd" "b"));
        EXPECT_EQ(nodes[1].name, "plain");
    }
}

TEST(ClashYaml, AnchorsAliasesAndWhereTheDocumentEnds)
{
    // Closes an entry with the fields that do not matter to the case, so the texts below open a
    // map with its name and append this.
    const std::string entry = ", type: http, server: s, port: 1}";
    // The skipped count covers entries refused one by one; a syntax error anywhere drops the whole
    // document and leaves the count at 0, even if a refused entry came before it. An entry given
    // as "*d" is the map of defaults itself, which has no name and so becomes "Unknown". Where the
    // list is reached through an alias, its item "*all" names the list again and is dropped
    // without being counted.
    const struct {
        const char* what;
        std::string text;
        QStringList names;
        qsizetype skipped;
        const char* key = nullptr;  // an option of the first node, and its JSON
        const char* value = nullptr;
    } cases[] = {
        {"anchors outside the list reach into entries, whole or in part",
         "defaults: &d {type: http, server: d.example, port: 8080}\nnames: [&n1 Alpha, &n2 Beta]\nproxies:\n"
         "  - {name: *n1, type: http, server: s, port: 1, extra: *d}\n  - *d\n  - {name: *n2" + entry + "\n",
         {"Alpha", "Unknown", "Beta"}, 0, "extra", R"({"type":"http","server":"d.example","port":8080})"},
        {"an anchor inside a refused entry still serves a later one",
         "proxies:\n  - {1: refused, name: x, opts: &o {path: /p}}\n  - {name: kept, opts: *o" + entry + "\n",
         {"kept"}, 1, "opts", R"({"path":"/p"})"},
        {"an alias that unfolds past the entry's budget costs only that entry",
         aliasBomb(5) + "proxies:\n  - {name: Before" + entry + "\n  - {name: Bomb, b: *a4" + entry + "\n  - {name: After"
             + entry + "\n",
         {"Before", "After"}, 1},
        {"an alias into the value it belongs to never ends: that entry is refused",
         "proxies:\n  - &e {name: Loop, self: *e" + entry + "\n  - {name: Ok" + entry + "\n", {"Ok"}, 1},
        {"an alias into the list being read", "proxies: &p\n  - {name: A" + entry + "\n  - {name: B, all: *p" + entry + "\n",
         {"A"}, 1},
        {"the list itself through an alias", "all: &all [{name: A" + entry + ", *all]\nproxies: *all\n", {"A"}, 0},
        {"the first key whose text is proxies names the list, quoted or not",
         "'proxies': [{name: Quoted" + entry + "]\nproxies: [{name: Plain" + entry + "]\n", {"Quoted"}, 0},
        {"a key that is an alias of the text proxies", "k: &k proxies\n*k : [{name: K" + entry + "]\n", {"K"}, 0},
        {"an anchor named twice: an alias takes the later one",
         "a: &x first\nb: &x second\nproxies: [{name: *x" + entry + "]\n", {"second"}, 0},
        {"a null key is the text null inside an option, but refuses the entry's own map",
         "proxies:\n  - {name: N, sub: {~: a}" + entry + "\n  - {~: x, name: refused" + entry + "\n", {"N"}, 1, "sub",
         R"({"null":"a"})"},
        {"a syntax error after good entries gives nothing and counts nothing",
         "proxies:\n  - {1: bad}\n  - {name: A" + entry + "\nrules: [a, b\n", {}, 0},
        {"an alias to no anchor is a syntax error", "proxies:\n  - {name: A" + entry + "\n  - *missing\n", {}, 0},
    };
    for (const auto& c : cases) {
        // Reset for each case, so that a count left from the case before cannot hide a wrong
        // result.
        qsizetype skipped = 0;
        const auto nodes = parseClashProxies(c.text, &skipped);
        QStringList names;
        for (const auto& node : nodes)
            names << node.name;
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(skipped, c.skipped) << c.what;
        // Only some cases name an option to look at. value() with a default gives a null for a
        // missing key, so a lost option shows up as a failed comparison.
        if (c.key && !nodes.isEmpty())
            EXPECT_EQ(nodes.first().options.value(c.key, Json()).dump(), c.value) << c.what;
    }
}

// The order of the options is part of the result, so a later write to an existing key has to
// change the value without moving the key. The cases cover keys repeated in the text, keys merged
// in with "<<", and keys the reader writes itself.
TEST(ClashYaml, RepeatedKeysMergedMapsAndWritesKeepTheirPlaces)
{
    // In the merge case the entry's own port 1 beats the merged 2, and udp is true because the
    // first merged map wins over the second. The merged keys follow the own ones even though "<<"
    // is written first. In the hysteria2 case the password 123 becomes text in its old place, and
    // only the missing sni is added at the end.
    const struct {
        const char* what;
        const char* entry;
        const char* options;
    } cases[] = {
        {"a repeated key of the entry takes the later value in the first place",
         "{name: a, type: http, server: s, port: 1, name: b}", R"({"name":"b","type":"http","server":"s","port":1})"},
        {"a repeated key of a nested map too", "{name: n, type: http, server: s, port: 1, o: {x: 1, y: 2, x: 3}}",
         R"({"name":"n","type":"http","server":"s","port":1,"o":{"x":3,"y":2}})"},
        {"merged members after the entry's own, which win, and the first merged map before the second",
         "{<<: [{port: 2, udp: true}, {udp: false, tfo: true}], name: n, type: http, server: s, port: 1}",
         R"({"name":"n","type":"http","server":"s","port":1,"udp":true,"tfo":true})"},
        {"a key the reader writes with the entry's own text stays where the entry has it",
         "{name: t, type: trojan, sni: t.example, server: t.example, port: 1, password: p}",
         R"({"name":"t","type":"trojan","sni":"t.example","server":"t.example","port":1,"password":"p"})"},
        {"a bare number the reader writes as its text stays where the entry has it",
         "{name: h, type: hysteria2, password: 123, server: h, port: 1}",
         R"({"name":"h","type":"hysteria2","password":"123","server":"h","port":1,"sni":null})"},
        {"a key written twice keeps the place of its first writing",
         "{name: l, type: lurmond, server: l.example, port: 443, password: pw, tid: T1}",
         R"({"name":"l","type":"lurmond","server":"l.example","port":443,"password":"pw","tid":"T1","templateId":"T1",)"
         R"("security":"tls","sni":"l.example"})"},
    };
    for (const auto& c : cases) {
        const ServerNode node = single(c.entry);
        EXPECT_EQ(node.options.dump(), c.options) << c.what;
    }
    // The name member has to agree with the options and take the later value as well.
    EXPECT_EQ(single("{name: a, type: http, server: s, port: 1, name: b}").name, "b");
}

TEST(ClashYaml, RefusedCharactersAreReplacedWhereverTheyStand)
{
    // Each at every offset from the start of a name, so that it falls at each place of the eight-byte steps the
    // text is checked in; a line break inside a quoted name folds to a space.
    const std::pair<std::string, std::string> characters[] = {
        {"\x01", "\xef\xbf\xbd"},
        {"\x1f\x7f", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xef\xbf\xbe", "\xef\xbf\xbd"},
        {"\xc2\x9f", "\xef\xbf\xbd"},
        {"\xc2\x85", " "},  // NEL, a line break to the parser
        {"\t", "\t"},
        {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& [written, read] : characters) {
        // Ten offsets are more than the eight positions of one step, so whatever the length of the
        // text before the name, every alignment occurs at least once.
        for (size_t offset = 0; offset < 10; ++offset) {
            const std::string pad(offset, 'x');
            // The same characters stand once more in the comment that ends the document, so the
            // very end of the text is checked too, where fewer than eight bytes may be left.
            const auto nodes = yaml("proxies:\n  - {name: \"" + pad + written + "y\", type: http, server: s, port: 1}\n"
                                    "  - {name: plain, type: http, server: s, port: 2}\n# " + written);
            const std::string where = QByteArray::fromStdString(written).toHex().toStdString() + " at "
                + std::to_string(offset);
            // Fatal on a mismatch because nodes[0] is read next. The second entry is there to show
            // that the damage does not spread.
            ASSERT_EQ(nodes.size(), 2) << where;
            EXPECT_EQ(nodes[0].name, QString::fromStdString(pad + read + "y")) << where;
        }
    }
}

TEST(ClashYaml, AnAliasReadsItsValueAsWrittenHoweverManyEntriesLieBetween)
{
    // Well over 200 characters, and compared in full below, so a value that was cut short,
    // overwritten or released before the last entry used it would be noticed.
    const std::string value = "/a-path-longer-than-any-short-text-" + std::string(200, 'p');
    const std::string entry = ", type: http, server: s, port: 1}\n";
    // Builds filler entries that have a path of their own, so that a mix-up with the anchored path
    // would show.
    const auto between = [&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += "  - {name: M" + std::to_string(i) + ", path: /m" + std::to_string(i) + entry;
        return out;
    };
    // The anchor is placed before the list, in an entry that is kept, and in one that is refused
    // because of its numeric key. The value has to outlive the refused entry as well.
    const struct {
        const char* what;
        std::string head;  // up to the entries between
        qsizetype skipped;
    } places[] = {
        {"an anchor before the list", "o: &o {path: " + value + "}\nproxies:\n  - {name: F" + entry, 0},
        {"an anchor in an earlier entry", "proxies:\n  - {name: F, opts: &o {path: " + value + "}" + entry, 0},
        {"an anchor in a refused entry", "proxies:\n  - {1: refused, name: F, opts: &o {path: " + value + "}}\n", 1},
    };
    for (const auto& place : places) {
        // With 0 the alias comes right after the head, and with 50 many other entries have been
        // read in between.
        for (const int count : {0, 1, 50}) {
            qsizetype skipped = 0;
            const auto nodes =
                parseClashProxies(place.head + between(count) + "  - {name: Last, opts: *o" + entry, &skipped);
            // Fatal, because last() must not be called on an empty list.
            ASSERT_FALSE(nodes.isEmpty()) << place.what << ", " << count;
            EXPECT_EQ(nodes.last().name, "Last") << place.what << ", " << count;
            EXPECT_EQ(nodes.last().options["opts"].dump(), R"({"path":")" + value + R"("})") << place.what << ", " << count;
            // The head adds one node F unless it was refused, and the final entry adds one more.
            // For 50 fillers that makes 52 nodes, or 51 when F is skipped.
            EXPECT_EQ(nodes.size(), count + (place.skipped ? 1 : 2)) << place.what << ", " << count;
            EXPECT_EQ(skipped, place.skipped) << place.what << ", " << count;
        }
    }
}

// Latin words are matched without regard to case and need only a word start before them, not a
// word end, so "ResetDate" counts. A hyphen opens a new word, as in "x-reset", but a letter in
// front does not, as in "Preset". The Chinese words are found in the middle of a name too, since
// that script has no gaps between words.
TEST(InfoNodes, LatinWordsCountOnlyAtTheStartOfAWord)
{
    // "Preset reset" needs the search to go on after its first hit fails the word test, because
    // the second one is valid.
    const std::pair<const char*, bool> cases[] = {
        {"Expire 2026-01-01", true},
        {"Traffic: 10 GB", true},
        {"ResetDate", true},
        {"REsET in 3 days", true},
        {"x-reset", true},
        {"官网 example.com", true},
        {"Website: x.example", true},
        {"剩余流量：10 GB", true},
        {"套餐到期：2026-01-01", true},
        {"距离下次重置剩余：5 天", true},
        {"到期至 2026", true},
        {"防止失联，请收藏", true},
        {"Preset 01", false},
        {"HK Preset", false},
        {"Untraffic", false},
        {"Preset reset", true},
        {"香港 01", false},
        {"Ünreset", false},
        {"", false},
    };
    for (const auto& [name, info] : cases) {
        // Just the name is set, so the decision cannot rest on the address, the port or the
        // protocol.
        ServerNode node;
        node.name = QString::fromUtf8(name);
        EXPECT_EQ(isInfoNode(node), info) << name;
    }
}

// Keeps the order of the nodes, so the comparisons below also check that filtering does not
// rearrange them.
QStringList namesOf(const QList<ServerNode>& nodes)
{
    QStringList names;
    for (const auto& n : nodes)
        names << n.name;
    return names;
}

TEST(SubscriptionDispatch, ChoosesBetweenYamlAndShareLinks)
{
    // Three valid entries, of which the first is an information node and has to disappear. "HK
    // Preset" stays because its "reset" does not start a word.
    const std::string proxies = "proxies:\n"
                                "  - {name: 'Expire 2026-01-01', type: ss, server: a, port: 1}\n"
                                "  - {name: HK Preset, type: socks5, server: b, port: 2}\n"
                                "  - {name: US, type: http, server: c, port: 3}\n";
    // The two readings are tried in turn: YAML first where the text looks like it, then share
    // links if YAML found no proxies. A list with nothing but information nodes counts as found,
    // so it ends empty without a second try. The filter applies to share links as well, after
    // decoding: "Traffic%3A%2010GB" becomes "Traffic: 10GB" and is dropped. The last case is 20
    // MiB of a single letter, which has to give an empty result.
    const struct {
        std::string text;
        QStringList names;
    } cases[] = {
        {"", {}},
        {"  \n ", {}},
        {proxies, {"HK Preset", "US"}},
        // Only info nodes: empty, share links not tried.
        {"proxies:\n  - {name: 'Traffic: 1 GB', type: ss, server: a, port: 1}\n", {}},
        // A comment line first: YAML gives nothing, the share links are read and the comment skipped.
        {"# my nodes\ntrojan://p@a.example:1#A\n", {"A"}},
        // "port:" inside a link sends the text to YAML first.
        {"trojan://p@a.example:1?x=port:1#A\ntrojan://p@b.example:1#B", {"A", "B"}},
        // An empty "proxies" gives the share-link reading of the same text (the YAML line matches no prefix).
        {"proxies: []\ntrojan://p@a.example:1#A\n", {"A"}},
        {"trojan://p@a.example:1#Traffic%3A%2010GB\ntrojan://p@b.example:1#Preset", {"Preset"}},
        {std::string(20 * 1024 * 1024, 'A'), {}},
    };
    // A failure message shows just the first 60 characters, as one of the texts is 20 MiB long.
    for (const auto& c : cases)
        EXPECT_EQ(namesOf(parseSubscriptionContent(std::string_view(c.text))), c.names) << c.text.substr(0, 60);
    EXPECT_EQ(namesOf(parseSubscriptionContent(std::string_view(proxies))), (QStringList{"HK Preset", "US"}));
}

}  // namespace
