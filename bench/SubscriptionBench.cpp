// Parses a generated 10,000-node subscription in its three forms (share links, the same list
// base64-wrapped, Clash YAML), builds every node's outbound entry and tag, and prints nodes per second
// and the YAML reader's time relative to yaml-cpp's own load of the same text. One thread throughout. The
// YAML comparison is paired: each round loads the text with yaml-cpp and parses it with ours back to back,
// in an order that turns round by round, and the ratio is taken within the round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>

#include <yaml-cpp/yaml.h>

#include "subscription/CompactOutbound.h"
#include "subscription/SubscriptionContent.h"

namespace {

constexpr int kNodes = 10'000;
constexpr int kRounds = 7;
constexpr int kYamlRounds = 15;

std::string b64(const std::string& s)
{
    return QByteArray::fromStdString(s).toBase64().toStdString();
}

std::string host(int i) { return "node" + std::to_string(i) + ".bench.example"; }

std::string uuid(int i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-1111-2222-3333-%012x", i, i * 7919);
    return buf;
}

// Six protocols in turn, each with the options a real provider sends.
std::string shareLinks(int count = kNodes)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::string h = host(i), id = uuid(i), port = std::to_string(10000 + i % 50000);
        switch (i % 6) {
        case 0:
            out += "vless://" + id + "@" + h + ":" + port +
                   "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
                   "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp#HK%20" +
                   std::to_string(i);
            break;
        case 1: {
            const std::string json = R"({"v":"2","ps":"JP )" + std::to_string(i) + R"(","add":")" + h +
                                     R"(","port":")" + port + R"(","id":")" + id +
                                     R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":")" + h +
                                     R"(","path":"/ray","tls":"tls","sni":")" + h + R"("})";
            out += "vmess://" + b64(json);
            break;
        }
        case 2:
            out += "trojan://pass" + std::to_string(i) + "@" + h + ":" + port + "?sni=" + h +
                   "&type=grpc&serviceName=svc&allowInsecure=0#US%20" + std::to_string(i);
            break;
        case 3:
            out += "ss://" + b64("aes-256-gcm:secret" + std::to_string(i)) + "@" + h + ":" + port + "#SG%20" +
                   std::to_string(i);
            break;
        case 4:
            out += "hysteria2://auth" + std::to_string(i) + "@" + h + ":" + port + "?sni=" + h +
                   "&insecure=1&obfs=salamander&obfs-password=x#TW%20" + std::to_string(i);
            break;
        default:
            out += "tuic://" + id + ":pw" + std::to_string(i) + "@" + h + ":" + port +
                   "?congestion_control=bbr&alpn=h3&sni=" + h + "&udp_relay_mode=native#KR%20" + std::to_string(i);
            break;
        }
        out += "\n";
    }
    return out;
}

std::string clashYaml()
{
    std::string out = "port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < kNodes; ++i) {
        const std::string h = host(i), id = uuid(i), port = std::to_string(10000 + i % 50000);
        const std::string n = std::to_string(i);
        switch (i % 6) {
        case 0:
            out += "  - {name: \"HK " + n + "\", type: vless, server: " + h + ", port: " + port + ", uuid: " + id +
                   ", network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, servername: www.example.com,"
                   " reality-opts: {public-key: SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc, short-id: 6ba85179e30d4fc2},"
                   " client-fingerprint: chrome}\n";
            break;
        case 1:
            out += "  - name: JP " + n + "\n    type: vmess\n    server: " + h + "\n    port: " + port +
                   "\n    uuid: " + id + "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n"
                   "    ws-opts:\n      path: /ray\n      headers:\n        Host: " + h + "\n";
            break;
        case 2:
            out += "  - {name: \"US " + n + "\", type: trojan, server: " + h + ", port: " + port + ", password: pass" +
                   n + ", sni: " + h + ", network: grpc, grpc-opts: {grpc-service-name: svc}}\n";
            break;
        case 3:
            out += "  - {name: \"SG " + n + "\", type: ss, server: " + h + ", port: " + port +
                   ", cipher: aes-256-gcm, password: \"secret" + n + "\", udp: true}\n";
            break;
        case 4:
            out += "  - {name: \"TW " + n + "\", type: hysteria2, server: " + h + ", port: " + port + ", password: auth" +
                   n + ", sni: " + h + ", skip-cert-verify: true, obfs: salamander, obfs-password: x}\n";
            break;
        default:
            out += "  - {name: \"KR " + n + "\", type: tuic, server: " + h + ", port: " + port + ", uuid: " + id +
                   ", password: pw" + n + ", alpn: [h3], congestion-controller: bbr, udp-relay-mode: native, sni: " + h +
                   "}\n";
            break;
        }
    }
    out += "rules:\n  - MATCH,DIRECT\n";
    return out;
}

double secondsOf(const std::function<void()>& run)
{
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count();
}

// The time this thread spent running: on a core shared with other work, the wall time of a round also holds
// whatever ran in between, the processor time only the round's own work.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double bestSeconds(const std::function<void()>& run)
{
    double best = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

// Parses and builds every entry and tag; answers the node count (checked against kNodes).
int endToEnd(const std::string& text, size_t& sink)
{
    const QList<ServerNode> nodes = subscriptionContent::parseSubscriptionContent(std::string_view(text));
    for (const ServerNode& node : nodes) {
        const OutboundWithTag built = compactOutboundWithTag(node);
        sink += built.entry.size() + size_t(built.tag.size());
    }
    return int(nodes.size());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string links = shareLinks();
    const std::string wrapped = b64(links);
    const std::string yaml = clashYaml();
    size_t sink = 0;

    std::printf("subscription benchmark: %d nodes, best of %d rounds, one thread\n", kNodes, kRounds);
    std::printf("  inputs: links %zu bytes, base64 %zu bytes, yaml %zu bytes\n", links.size(), wrapped.size(),
                yaml.size());

    struct Form {
        const char* name;
        const std::string* text;
    } forms[] = {{"share links", &links}, {"base64 share links", &wrapped}, {"clash yaml", &yaml}};
    const bool linksOnly = argc > 1 && std::string(argv[1]) == "--links-only";
    for (const Form& f : forms) {
        if (linksOnly && f.text == &yaml)
            continue;
        int count = 0;
        const double parseOnly = bestSeconds([&] {
            count = int(subscriptionContent::parseSubscriptionContent(std::string_view(*f.text)).size());
        });
        const double full = bestSeconds([&] { count = endToEnd(*f.text, sink); });
        std::printf("  %-20s %6d nodes  parse %8.2f ms (%9.0f nodes/s)  parse+entries+tags %8.2f ms (%9.0f nodes/s)\n",
                    f.name, count, parseOnly * 1e3, count / parseOnly, full * 1e3, count / full);
        if (count != kNodes)
            std::printf("  !! %s gave %d nodes, expected %d\n", f.name, count, kNodes);
    }

    {
        // Where the end-to-end time of the share links goes: entries alone, tags alone (fresh copies, so
        // no memo helps).
        const QList<ServerNode> nodes = subscriptionContent::parseSubscriptionContent(std::string_view(links));
        const double entries = bestSeconds([&] {
            for (const ServerNode& node : nodes)
                sink += compactOutboundForNode(node).size();
        });
        // Each round gets its own node objects, so no memo from an earlier round helps.
        std::vector<std::vector<ServerNode>> rounds(kRounds, std::vector<ServerNode>(nodes.begin(), nodes.end()));
        int round = 0;
        const double tags = bestSeconds([&] {
            for (const ServerNode& node : rounds[size_t(round)])
                sink += size_t(outboundTagForNode(node).size());
            ++round;
        });
        std::printf("  of which: entries %8.2f ms, tags %8.2f ms for %lld nodes\n", entries * 1e3, tags * 1e3,
                    (long long)nodes.size());
    }
    {
        // How the tags' cost grows with the list: each size's nodes fresh (no memo), the time per node.
        std::printf("  tags by list size (fresh nodes, best of 3):");
        double first = 0;
        for (const int count : {1'000, 10'000, 100'000}) {
            const QList<ServerNode> parsed = subscriptionContent::parseSubscriptionContent(std::string_view(shareLinks(count)));
            double best = 1e9;
            for (int r = 0; r < 3; ++r) {
                const std::vector<ServerNode> fresh(parsed.begin(), parsed.end());
                best = std::min(best, secondsOf([&] {
                    for (const ServerNode& node : fresh)
                        sink += size_t(outboundTagForNode(node).size());
                }));
            }
            const double perNodeUs = best * 1e6 / double(count);
            if (first == 0)
                first = perNodeUs;
            std::printf("  %d: %.1f ms (%.2f us a node, x%.2f)", count, best * 1e3, perNodeUs, perNodeUs / first);
        }
        std::printf("\n");
    }
    if (argc > 1 && std::string(argv[1]) == "--links-only")
        return 0;

    const auto loadYamlCpp = [&] {
        const YAML::Node root = YAML::Load(yaml);
        sink += root["proxies"].size();
    };
    const auto parseOurs = [&] { sink += size_t(subscriptionContent::parseSubscriptionContent(std::string_view(yaml)).size()); };
    loadYamlCpp();  // warm-up of both, not counted
    parseOurs();
    std::vector<double> yamlCppMs, oursMs, ratios, cpuRatios;
    for (int r = 0; r < kYamlRounds; ++r) {
        double a = 0, b = 0, cpuA = 0, cpuB = 0;
        const auto timed = [](const auto& run, double& wall, double& cpu) {
            const double cpu0 = threadCpuSeconds();
            wall = secondsOf(run);
            cpu = threadCpuSeconds() - cpu0;
        };
        if (r % 2 == 0) {
            timed(loadYamlCpp, a, cpuA);
            timed(parseOurs, b, cpuB);
        } else {
            timed(parseOurs, b, cpuB);
            timed(loadYamlCpp, a, cpuA);
        }
        yamlCppMs.push_back(a * 1e3);
        oursMs.push_back(b * 1e3);
        ratios.push_back(b / a);
        cpuRatios.push_back(cpuB / cpuA);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("  yaml-cpp YAML::Load   median %8.2f ms (best %.2f); our YAML parse median %8.2f ms (best %.2f)\n",
                median(yamlCppMs), *std::min_element(yamlCppMs.begin(), yamlCppMs.end()), median(oursMs),
                *std::min_element(oursMs.begin(), oursMs.end()));
    const double ratioMedian = median(ratios);
    std::printf("  paired ratio over %d rounds: min %.2fx median %.2fx max %.2fx (goal <= 1.20x) %s\n", kYamlRounds,
                *std::min_element(ratios.begin(), ratios.end()), ratioMedian, *std::max_element(ratios.begin(), ratios.end()),
                ratioMedian <= 1.2 ? "met" : "MISSED");
    std::printf("  the same rounds in processor time of this thread: min %.2fx median %.2fx max %.2fx\n",
                *std::min_element(cpuRatios.begin(), cpuRatios.end()), median(cpuRatios),
                *std::max_element(cpuRatios.begin(), cpuRatios.end()));
    std::printf("  (sink %zu)\n", sink);
    return 0;
}
