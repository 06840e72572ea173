#include "subscription/ShareLinks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "subscription/LinkUri.h"
#include "subscription/OptionReaders.h"
#include "subscription/VesprinLink.h"

namespace shareLinks {

namespace {

constexpr const char* kTag = "ShareLinks";

// Sextet of a base64 character, -1 for anything else. Both alphabets are accepted; callers that want
// only one translate first.
constexpr std::array<signed char, 256> kSextets = [] {
    std::array<signed char, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[size_t(c)] = static_cast<signed char>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c)
        table[size_t(c)] = static_cast<signed char>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c)
        table[size_t(c)] = static_cast<signed char>(c - '0' + 52);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}();

int sextet(unsigned char c)
{
    return kSextets[c];
}

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Padded base64: a multiple of four characters, "=" only as the last one or two.
std::optional<std::string> decodeBase64Padded(std::string_view text, const char** error)
{
    if (text.size() % 4 != 0) {
        *error = "Invalid length, must be multiple of four";
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    // Every quad but the last holds four alphabet characters: decoded without the padding rules
    // until one does not, from where the careful loop below takes over (and names the fault).
    if (text.size() > 4) {
        out.resize(text.size() / 4 * 3);
        char* w = out.data();
        for (; i < text.size() - 4; i += 4) {
            const int a = kSextets[in[i]], b = kSextets[in[i + 1]], c = kSextets[in[i + 2]], d = kSextets[in[i + 3]];
            if ((a | b | c | d) < 0)
                break;
            const unsigned bits = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
            *w++ = static_cast<char>((bits >> 16) & 0xff);
            *w++ = static_cast<char>((bits >> 8) & 0xff);
            *w++ = static_cast<char>(bits & 0xff);
        }
        out.resize(size_t(w - out.data()));
    }
    for (; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + j]);
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[j] = sextet(c)) < 0) {
                *error = c == '=' ? "Invalid padding" : "Invalid character";
                return std::nullopt;
            }
        }
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xff));
        if (pad < 2)
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
        if (pad < 1)
            out.push_back(static_cast<char>(bits & 0xff));
    }
    return out;
}

std::string padded(std::string_view text)
{
    std::string s(text);
    while (s.size() % 4 != 0)
        s.push_back('=');
    return s;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The lines one parse drops. The first few are logged one by one (their length and why, never their text,
// which carries credentials); the rest are only counted and told in one line at the end, so a hostile list
// of a hundred thousand bad lines writes a handful of log lines, not a hundred thousand.
class DroppedLines {
public:
    static constexpr int kLoggedOneByOne = 3;

    DroppedLines() = default;
    DroppedLines(const DroppedLines&) = delete;
    DroppedLines& operator=(const DroppedLines&) = delete;
    ~DroppedLines()
    {
        if (m_count > kLoggedOneByOne)
            Log::info(kTag, QStringLiteral("%1 more nodes dropped, not logged one by one").arg(m_count - kLoggedOneByOne));
        if (m_refused > kLoggedOneByOne)
            Log::console("ServerNode", QStringLiteral("fromLinkVesprin: %1 more links refused, not printed one by one")
                                           .arg(m_refused - kLoggedOneByOne));
    }

    // `describe` builds the line only for those that are logged.
    template <typename Describe>
    void drop(Describe&& describe)
    {
        if (m_count++ < kLoggedOneByOne)
            Log::info(kTag, describe());
    }

    // A vesprin link refused: its reader tells why on the console, as it does for a link read alone.
    void refused(const QString& why)
    {
        if (m_refused++ < kLoggedOneByOne)
            Log::console("ServerNode", QStringLiteral("fromLinkVesprin: ") + why);
    }

    // Raised for each line that is a link of a scheme this client does not read; may be null.
    qsizetype* unknownScheme = nullptr;

private:
    qsizetype m_count = 0;
    qsizetype m_refused = 0;
};

std::optional<ServerNode> readLine(std::string_view line, DroppedLines& dropped)
{
    switch (line[0]) {
    case 'v':
        if (startsWith(line, "vmess://"))
            return ServerNode::fromLinkVmess(line);
        if (startsWith(line, "vless://"))
            return ServerNode::fromLinkVless(line);
        if (startsWith(line, "vesprin://")) {
            QString why;
            auto node = readVesprinLink(line, &why);
            if (!node && !why.isEmpty())
                dropped.refused(why);
            return node;
        }
        break;
    case 't':
        if (startsWith(line, "trojan://"))
            return ServerNode::fromLinkTrojan(line);
        if (startsWith(line, "tuic://"))
            return ServerNode::fromLinkTuic(line);
        break;
    case 's':
        if (startsWith(line, "ss://"))
            return ServerNode::fromLinkShadowsocks(line);
        break;
    case 'h':
        if (startsWith(line, "hysteria2://") || startsWith(line, "hy2://"))
            return ServerNode::fromLinkHysteria2(line);
        break;
    case 'w':
        if (startsWith(line, "wireguard://") || startsWith(line, "wg://"))
            return ServerNode::fromLinkWireguard(line);
        break;
    case 'a':
        if (startsWith(line, "anytls://"))
            return ServerNode::fromLinkAnytls(line);
        break;
    case 'l':
        if (startsWith(line, "lurmond://"))
            return ServerNode::fromLinkLurmond(line);
        break;
    default:
        break;
    }
    return std::nullopt;
}

bool isLinkLine(std::string_view line)
{
    for (std::string_view scheme : shareLinkSchemes)
        if (startsWith(line, scheme))
            return true;
    return false;
}

// A line of the form "scheme://…" (RFC 3986 scheme characters), whatever the scheme: a link of a protocol
// this client may not know, as opposed to a comment or a stray word.
bool looksLikeLink(std::string_view line)
{
    const size_t sep = line.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep > 32)
        return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(line[0]))
        return false;
    for (char c : line.substr(0, sep))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

QList<ServerNode> readLines(std::string_view text, qsizetype* skipped, DroppedLines& dropped)
{
    QList<ServerNode> nodes;
    // One node a line at most: growing a list of ten thousand nodes step by step moves every node
    // several times over. Bounded, so that a text of empty lines asks for no room it will never fill.
    constexpr qsizetype kMaxReservedNodes = 200'000;
    nodes.reserve(std::min(qsizetype(std::count(text.begin(), text.end(), '\n')) + 1, kMaxReservedNodes));
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = findEither(text, '\r', '\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = opt::trimmed(text.substr(pos, end - pos));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
            ++end;
        pos = end + 1;
        if (line.empty())
            continue;
        try {
            if (auto node = readLine(line, dropped)) {
                opt::squeeze(node->options.edit());
                nodes.append(std::move(*node));
            }
            else if (isLinkLine(line)) {
                if (skipped)
                    ++*skipped;  // a link of a known scheme that does not read; other lines are no entries
            } else if (dropped.unknownScheme && looksLikeLink(line)) {
                ++*dropped.unknownScheme;
            }
        } catch (const std::exception& e) {
            // Only the vmess reader throws; the line is dropped and the others kept. The line itself carries
            // credentials: only its length reaches the log.
            dropped.drop([&] { return QStringLiteral("node dropped (%1 bytes): %2").arg(line.size()).arg(errorText(e)); });
            if (skipped)
                ++*skipped;
        }
    }
    return nodes;
}

// The decoded lines that are valid UTF-8; each other line is dropped (and told, see DroppedLines), so one
// broken node does not cost the rest of the subscription.
std::string validLinesOnly(std::string_view text, qsizetype* skipped, DroppedLines& dropped)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    int lineNumber = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        ++lineNumber;
        pos = end + 1;
        if (isValidUtf8(line)) {
            out.append(line);
            out.push_back('\n');
        } else {
            dropped.drop([&] {
                return QStringLiteral("node on line %1 dropped (%2 bytes): not UTF-8 text").arg(lineNumber).arg(line.size());
            });
            if (skipped)
                ++*skipped;
        }
    }
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Subscription text is mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t j = 1; j < len; ++j) {
            if ((s[i + j] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + j] & 0x3f);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

std::string decodeBase64Url(std::string_view text)
{
    std::string s = padded(text);
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    const char* error = nullptr;
    auto bytes = decodeBase64Padded(s, &error);
    if (!bytes)
        throw FormatError(QString::fromLatin1(error));
    if (!isValidUtf8(*bytes))
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence"));
    return std::move(*bytes);
}

std::string nameFromFragment(std::string_view fragment, std::string_view defaultName)
{
    if (fragment.empty())
        return std::string(defaultName);
    if (fragment.find('%') == std::string_view::npos)
        return std::string(fragment);
    if (auto decoded = LinkUri::percentDecoded(fragment, false))
        return std::move(*decoded);
    return std::string(fragment);
}

std::optional<std::string> commaJoinedText(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    std::string out;
    if (value.is_array()) {
        for (const auto& item : value) {
            const auto text = opt::textOf(item);
            if (!text)
                continue;
            const std::string_view t = opt::trimmed(*text);
            if (t.empty())
                continue;
            if (!out.empty())
                out.push_back(',');
            out.append(t);
        }
    } else {
        out = std::string(opt::trimmed(*opt::textOf(value)));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

bool depthWithin(const Json& value, int limit)
{
    if (!value.is_structured())
        return true;
    if (limit <= 0)
        return false;
    for (const auto& item : value)
        if (!depthWithin(item, limit - 1))
            return false;
    return true;
}

std::optional<Json> tryDecodeJson(const Json& value)
{
    const auto text = opt::textOf(value);
    if (!text || opt::trimmed(*text).empty())
        return std::nullopt;
    auto parsed = json::parse(std::string_view(*text));
    if (!parsed || !depthWithin(*parsed, kMaxJsonDepth))
        return std::nullopt;
    return parsed;
}

std::optional<std::vector<std::string>> parseRuntimePathList(const Json& value)
{
    const auto text = opt::textOf(value);
    if (!text || opt::trimmed(*text).empty())
        return std::nullopt;
    std::vector<std::string> out;
    if (auto decoded = tryDecodeJson(value); decoded && decoded->is_array()) {
        for (const auto& item : *decoded) {
            const auto t = opt::textOf(item);
            const std::string_view part = t ? opt::trimmed(*t) : std::string_view("null");
            if (!part.empty())
                out.emplace_back(part);
        }
    } else {
        out = opt::splitCommaTrimmed(*text);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

QList<ServerNode> parseShareLinks(std::string_view text, qsizetype* skipped, qsizetype* unknownScheme)
{
    if (text.empty())
        return {};
    DroppedLines dropped;
    dropped.unknownScheme = unknownScheme;
    // Every node text must be valid UTF-8 (JSON texts and hashes depend on it); junk bytes become
    // replacement characters rather than failing the whole subscription.
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
        text = repaired;
    }
    if (text.find("://") == std::string_view::npos) {
        // Wrapped base64 may be broken into lines: the runs between white space, joined.
        const std::string_view body = opt::trimmed(text);
        std::string compact;
        compact.reserve(body.size() + 3);
        for (size_t at = 0; at < body.size();) {
            size_t end = at;
            while (end < body.size() && !isAsciiSpace(body[end]))
                ++end;
            compact.append(body.data() + at, end - at);
            while (end < body.size() && isAsciiSpace(body[end]))
                ++end;
            at = end;
        }
        while (compact.size() % 4 != 0)
            compact.push_back('=');
        const char* error = nullptr;
        auto decoded = decodeBase64Padded(compact, &error);
        if (decoded && (decoded->find("://") != std::string::npos || decoded->find('\n') != std::string::npos))
            return isValidUtf8(*decoded) ? readLines(*decoded, skipped, dropped)
                                         : readLines(validLinesOnly(*decoded, skipped, dropped), skipped, dropped);
    }
    return readLines(text, skipped, dropped);
}

bool isShareLinkContent(std::string_view text)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (auto scheme : shareLinkSchemes) {
        if (text.size() >= scheme.size()
            && std::equal(scheme.begin(), scheme.end(), text.begin(), [&](char s, char t) { return s == lower(t); }))
            return true;
    }
    return false;
}

}  // namespace shareLinks
