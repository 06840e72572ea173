// Parses a generated 10,000-node subscription in its three forms (share links, the same list
// base64-wrapped, Clash YAML), builds every node's outbound entry and tag, and prints nodes per second
// and the YAML reader's time relative to two yardsticks over the same text: yaml-cpp's YAML::Load (a whole
// tree) and libyaml's bare event scan (the parser the reader runs on, its events only: the floor). One
// thread throughout. The YAML comparison is paired: each round runs the three back to back, in an order that
// turns round by round, and the ratios are taken within the round. Before all that, in a process of its own,
// the resident peak of reading a 20 MB YAML subscription as the client does, against the document's size;
// and the heap a node of the local panel's large subscription keeps, and what a copy of the list adds.
//   subscription_bench [--links-only | --profile-yaml]   (the latter: only the YAML reader, for a profiler)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QCoreApplication>

#include <yaml-cpp/yaml.h>
#include <yaml.h>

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

std::string clashYaml(int count = kNodes)
{
    std::string out = "port: 7890\nmode: rule\nproxies:\n";
    for (int i = 0; i < count; ++i) {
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

// libyaml's own scan of the text: every event parsed and freed, nothing kept. Answers the event count.
size_t scanEvents(const std::string& text)
{
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    size_t events = 0;
    for (bool end = false; !end;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event))
            break;
        end = event.type == YAML_STREAM_END_EVENT;
        ++events;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return events;
}

// This process's resident set and its high-water mark (VmRSS, VmHWM) in KiB; resetPeak starts the mark again
// from the resident set.
qint64 statusKiB(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Bytes the heap hands out now (small blocks and mapped ones).
size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The share links the local panel serves for a large subscription, as many of them.
std::string panelLinks(int count)
{
    std::string out;
    char line[256];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line,
                      "vless://%08x-5b1d-4c3e-9a2f-1d6b8e0c4a71@127.0.0.1:%d?encryption=none&security=tls&sni=n%05d.test"
                      "&type=ws#Node%%20%06d\n",
                      i, 20000 + i % 40000, i % 100000, i);
        out += line;
    }
    return out;
}

bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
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
    // The resident peak of a 20 MB YAML reading is taken first, in a child of its own: a process whose heap
    // already holds what earlier rounds freed would serve the reading from it, and show no peak at all.
    std::fflush(stdout);
    if (const pid_t child = fork(); child == 0) {
        std::string large;
        for (int count = kNodes; large.size() < 20'000'000; count = int(double(count) * 2.0e7 / double(large.size())) + 1)
            large = clashYaml(count);
        malloc_trim(0);
        const qint64 before = statusKiB("VmRSS:");
        const bool reset = resetPeak();
        const subscriptionContent::ContentReading reading = subscriptionContent::readNodes(std::string_view(large));
        const qint64 peak = statusKiB("VmHWM:");
        const qint64 held = statusKiB("VmRSS:");
        const double size = double(large.size()) / 1024.0;
        if (!reset || before < 0 || peak < 0)
            std::printf("  20 MB YAML: the resident peak cannot be read here\n");
        else
            std::printf("  20 MB YAML (%zu bytes, %lld nodes): peak %.1f MiB over the document (%.1fx it; goal <= 10x %s),"
                        " %.1f MiB held with the nodes (%.1fx)\n",
                        large.size(), (long long)reading.nodes.size(), double(peak - before) / 1024.0,
                        double(peak - before) / size, double(peak - before) / size <= 10 ? "met" : "MISSED",
                        double(held - before) / 1024.0, double(held - before) / size);
        std::fflush(stdout);
        _exit(0);
    } else if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--profile-yaml") {
        // Only the YAML reader, over and over, for a profiler to look at.
        const std::string yaml = clashYaml();
        size_t nodes = 0;
        for (int r = 0; r < 40; ++r)
            nodes += size_t(subscriptionContent::parseSubscriptionContent(std::string_view(yaml)).size());
        std::printf("%zu nodes\n", nodes);
        return 0;
    }
    {
        // What the client keeps of each node of the local panel's large subscription (the heap's growth over
        // the reading), and what one more copy of the list costs (a copy writes its own latencies).
        const std::string text = panelLinks(kNodes);
        const size_t start = heapInUse();
        subscriptionContent::ContentReading reading = subscriptionContent::readNodes(std::string_view(text));
        const size_t read = heapInUse();
        const QList<ServerNode> copy(reading.nodes.cbegin(), reading.nodes.cend());
        const size_t copied = heapInUse();
        std::printf("  the panel's %d links (%zu bytes): %.0f heap bytes a node kept, %.0f more a node for a copy of the list\n",
                    int(reading.nodes.size()), text.size(), double(read - start) / double(reading.nodes.size()),
                    double(copied - read) / double(copy.size()));
    }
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
    const auto scanLibyaml = [&] { sink += scanEvents(yaml); };
    const auto parseOurs = [&] { sink += size_t(subscriptionContent::parseSubscriptionContent(std::string_view(yaml)).size()); };
    // Warm-up of all three, not counted.
    loadYamlCpp();
    scanLibyaml();
    parseOurs();
    struct Subject {
        const char* name;
        std::function<void()> run;
        std::vector<double> ms, cpuMs;
    } subjects[] = {{"yaml-cpp YAML::Load", loadYamlCpp, {}, {}},
                    {"libyaml event scan", scanLibyaml, {}, {}},
                    {"our YAML parse", parseOurs, {}, {}}};
    constexpr int kLoad = 0, kScan = 1, kOurs = 2;
    std::vector<double> toLoad, toScan, cpuToLoad, cpuToScan;
    for (int r = 0; r < kYamlRounds; ++r) {
        double wall[3] = {}, cpu[3] = {};
        for (int k = 0; k < 3; ++k) {
            // Each subject first, second and last in turn.
            const int i = (k + r) % 3;
            // Each from a heap that holds nothing of the one before: the free chunks a whole tree leaves behind
            // would otherwise be sorted by whatever allocates next (a scan after YAML::Load took three times
            // as long as its median).
            malloc_trim(0);
            const double cpu0 = threadCpuSeconds();
            wall[i] = secondsOf(subjects[i].run);
            cpu[i] = threadCpuSeconds() - cpu0;
        }
        for (int i = 0; i < 3; ++i) {
            subjects[i].ms.push_back(wall[i] * 1e3);
            subjects[i].cpuMs.push_back(cpu[i] * 1e3);
        }
        toLoad.push_back(wall[kOurs] / wall[kLoad]);
        toScan.push_back(wall[kOurs] / wall[kScan]);
        cpuToLoad.push_back(cpu[kOurs] / cpu[kLoad]);
        cpuToScan.push_back(cpu[kOurs] / cpu[kScan]);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (const Subject& subject : subjects)
        std::printf("  %-22s median %8.2f ms (best %.2f, processor time median %.2f ms)\n", subject.name,
                    median(subject.ms), *std::min_element(subject.ms.begin(), subject.ms.end()), median(subject.cpuMs));
    const auto ratioLine = [&](const char* against, const std::vector<double>& wall, const std::vector<double>& cpu,
                               double goal) {
        const double m = median(wall);
        std::printf("  ours / %-19s min %.2fx median %.2fx max %.2fx (processor time median %.2fx) goal <= %.2fx %s\n",
                    against, *std::min_element(wall.begin(), wall.end()), m, *std::max_element(wall.begin(), wall.end()),
                    median(cpu), goal, m <= goal ? "met" : "MISSED");
    };
    std::printf("  paired ratios over %d rounds:\n", kYamlRounds);
    ratioLine("YAML::Load", toLoad, cpuToLoad, 0.5);
    ratioLine("libyaml event scan", toScan, cpuToScan, 1.5);

    std::printf("  (sink %zu)\n", sink);
    return 0;
}
