#include "subscription/SubscriptionContent.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <stdexcept>
#include <streambuf>

#include <yaml-cpp/yaml.h>

#include "subscription/CompactOutbound.h"
#include "subscription/OptionReaders.h"
#include "subscription/ShareLinks.h"

namespace subscriptionContent {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool allOf(std::string_view s, bool (*pred)(char))
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!pred(c))
            return false;
    return true;
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Json integerFromDigits(std::string_view digits, int base, bool negative, std::string_view whole)
{
    unsigned long long magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (!negative)
            return magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                ? Json(static_cast<long long>(magnitude))
                : Json(magnitude);
        if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return Json(-static_cast<long long>(magnitude));
        if (magnitude == static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1)
            return Json(std::numeric_limits<long long>::min());
    }
    // Too large for 64 bits: keep the magnitude as a real, as the schema's integer has no bound.
    double d = 0;
    for (char c : digits)
        d = d * base + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    (void)whole;
    return Json(negative ? -d : d);
}

bool looksLikeFloat(std::string_view s)
{
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t intDigits = 0;
    while (i < s.size() && isDigit(s[i]))
        ++i, ++intDigits;
    size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i]))
            ++i, ++fracDigits;
        if (intDigits == 0 && fracDigits == 0)
            return false;
    } else if (intDigits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i]))
            ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    return i == s.size();
}

// Whether a plain scalar starting with `c0` may be typed as other than a text (a null, bool or number).
bool mayBeTyped(char c0)
{
    return isDigit(c0) || c0 == '-' || c0 == '+' || c0 == '.' || c0 == '~' || c0 == 'n' || c0 == 'N' || c0 == 't'
        || c0 == 'T' || c0 == 'f' || c0 == 'F';
}

// A plain scalar typed by the YAML 1.2 core schema.
Json plainScalar(const std::string& text)
{
    const std::string_view s = text;
    if (s.empty())
        return Json();
    const char c0 = s[0];
    // Texts are the common case; anything that cannot start a null, bool or number returns at once.
    if (!mayBeTyped(c0))
        return Json(text);
    if (s == "~" || s == "null" || s == "Null" || s == "NULL")
        return Json();
    if (s == "true" || s == "True" || s == "TRUE")
        return Json(true);
    if (s == "false" || s == "False" || s == "FALSE")
        return Json(false);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allOf(s.substr(2), isOctal))
        return integerFromDigits(s.substr(2), 8, false, s);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allOf(s.substr(2), isHex))
        return integerFromDigits(s.substr(2), 16, false, s);
    {
        const bool signed_ = c0 == '+' || c0 == '-';
        const std::string_view digits = signed_ ? s.substr(1) : s;
        if (allOf(digits, isDigit))
            return integerFromDigits(digits, 10, c0 == '-', s);
    }
    {
        const bool signed_ = c0 == '+' || c0 == '-';
        const std::string_view rest = signed_ ? s.substr(1) : s;
        if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
            return Json(c0 == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        if (!signed_ && (s == ".nan" || s == ".NaN" || s == ".NAN"))
            return Json(std::numeric_limits<double>::quiet_NaN());
    }
    if (looksLikeFloat(s)) {
        double d = 0;
        const char* first = s.data() + (c0 == '+' ? 1 : 0);
        auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Beyond the range of a real: infinity or zero, as the number's magnitude says.
            const size_t e = s.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && s.substr(e + 1).find('-') == 0;
            d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (c0 == '-')
                d = -d;
        }
        return Json(d);
    }
    return Json(text);
}

// The room reserved for the nodes of a list before it is read; a longer list grows beyond it.
constexpr size_t kMaxReservedNodes = 200'000;

// The room reserved for one map or list before its members are read: every member costs at least one
// node of the entry's budget, so a larger one is refused before it is filled.
constexpr size_t kMaxReservedMembers = kEntryExpansionNodes;

// Alias expansion is bounded in absolute terms (see kEntryExpansionNodes): what an entry may still unfold
// to, and what the whole list may. Each node and each byte of scalar text is spent from both.
struct Budget {
    size_t nodes;
    size_t bytes;
};

class ExpansionLimit : public std::length_error {
public:
    ExpansionLimit() : std::length_error("YAML entry expands beyond its size limit") {}
};

struct Expansion {
    Budget entry;
    Budget& document;
    void spend(size_t bytes)
    {
        if (entry.nodes == 0 || document.nodes == 0 || bytes > entry.bytes || bytes > document.bytes)
            throw ExpansionLimit();
        --entry.nodes;
        --document.nodes;
        entry.bytes -= bytes;
        document.bytes -= bytes;
    }
};

Json scalarValue(const YAML::Node& node)
{
    const std::string& tag = node.Tag();
    const std::string& raw = node.Scalar();
    // yaml-cpp can hand back bytes that are no UTF-8 (a NUL in the source, for one); JSON texts must be.
    if (!shareLinks::isValidUtf8(raw)) {
        const std::string repaired = QString::fromUtf8(raw.data(), qsizetype(raw.size())).toStdString();
        return (tag == "!" || tag == "tag:yaml.org,2002:str") ? Json(repaired) : plainScalar(repaired);
    }
    // yaml-cpp tags quoted scalars "!" and plain ones "?"; only an explicit string tag also forces text.
    if (tag == "!" || tag == "tag:yaml.org,2002:str")
        return Json(raw);
    return plainScalar(raw);
}

std::string keyText(const YAML::Node& key, bool requireText)
{
    if (!key.IsScalar()) {
        if (key.IsNull() && !requireText)
            return "null";
        throw std::invalid_argument("mapping key is not a scalar");
    }
    // Nearly every key is a text as written (what scalarValue would make of it): taken as it stands, without
    // a JSON value built around it first.
    {
        const std::string& raw = key.Scalar();
        const std::string& tag = key.Tag();
        const bool text = tag == "!" || tag == "tag:yaml.org,2002:str" || (!raw.empty() && !mayBeTyped(raw[0]));
        if (text && shareLinks::isValidUtf8(raw))
            return raw;
    }
    Json value = scalarValue(key);
    if (value.is_string())
        return value.get<std::string>();
    if (requireText)
        throw std::invalid_argument("mapping key is not a text");
    return opt::textOf(value).value_or("null");
}

Json toJson(const YAML::Node& node, Expansion& budget, bool requireTextKeys = false)
{
    budget.spend(node.IsScalar() ? node.Scalar().size() : 0);
    switch (node.Type()) {
    case YAML::NodeType::Scalar:
        return scalarValue(node);
    case YAML::NodeType::Sequence: {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(std::min(node.size(), kMaxReservedMembers));
        for (const auto& item : node)
            out.push_back(toJson(item, budget));
        return out;
    }
    case YAML::NodeType::Map: {
        // Room for every member up front: a growing map copies its members deeply (see objectWithRoom). An
        // entry's own map also gets room for the keys the node reader writes over it.
        Json out = opt::objectWithRoom(std::min(node.size(), kMaxReservedMembers)
                                       + (requireTextKeys ? ServerNode::kClashKeysAdded : 0));
        for (const auto& pair : node) {
            std::string key = keyText(pair.first, requireTextKeys);
            budget.spend(key.size());
            out[std::move(key)] = toJson(pair.second, budget);
        }
        return out;
    }
    default:
        return Json();
    }
}

std::optional<Json> itemEntry(const YAML::Node& item, Expansion& budget)
{
    if (item.IsMap())
        return toJson(item, budget, true);
    if (!item.IsScalar())
        return std::nullopt;
    const Json scalar = scalarValue(item);
    if (!scalar.is_string())
        return std::nullopt;
    auto parsed = json::parse(std::string_view(scalar.get_ref<const std::string&>()));
    if (!parsed)
        throw std::invalid_argument("entry text is no JSON");
    if (parsed->is_null())
        return std::nullopt;
    if (!parsed->is_object() || !shareLinks::depthWithin(*parsed, shareLinks::kMaxJsonDepth))
        throw std::invalid_argument("entry JSON is no object");
    return parsed;
}

// A text as the input of a stream, without a copy: yaml-cpp reads its input only forwards, through
// get() and sgetn(), which the get area alone serves.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string_view text)
    {
        char* begin = const_cast<char*>(text.data());  // never written: a get area only
        setg(begin, begin, begin + text.size());
    }
};

bool isLatinLetter(QChar c)
{
    return c.isLetter() && c.script() == QChar::Script_Latin;
}

// A Latin word counts only where it begins a word, so "Preset" is no "reset" but "ResetDate" is.
bool containsWordStart(const QString& haystack, const QString& word)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype at = haystack.indexOf(word, from);
        if (at < 0)
            return false;
        if (at == 0 || !isLatinLetter(haystack.at(at - 1)))
            return true;
        from = at + 1;
    }
}

// The common case of a name in ASCII, decided without Unicode tables or a lowered copy on the heap:
// lowering is A-Z to a-z there, a Latin letter is an ASCII letter, and no non-Latin word can occur.
// Nothing for any other name.
std::optional<bool> asciiNameIsInfo(const QString& name)
{
    char lowered[256];
    if (name.size() > qsizetype(sizeof lowered))
        return std::nullopt;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (c >= 0x80)
            return std::nullopt;
        lowered[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
    }
    const std::string_view text(lowered, size_t(name.size()));
    for (std::string_view word : infoNodeWords) {
        if (static_cast<unsigned char>(word[0]) >= 0x80)
            continue;
        for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
            if (at == 0 || !(text[at - 1] >= 'a' && text[at - 1] <= 'z'))
                return true;
        }
    }
    return false;
}

QList<ServerNode> withoutInfoNodes(QList<ServerNode> nodes)
{
    nodes.removeIf([](const ServerNode& node) { return isInfoNode(node); });
    return nodes;
}

}  // namespace

bool isInfoNode(const ServerNode& node)
{
    static const QList<std::pair<QString, bool>> words = [] {
        QList<std::pair<QString, bool>> list;
        for (auto word : infoNodeWords) {
            const bool latin = static_cast<unsigned char>(word[0]) < 0x80;
            list.append({QString::fromUtf8(word.data(), qsizetype(word.size())), latin});
        }
        return list;
    }();
    if (const auto ascii = asciiNameIsInfo(node.name))
        return *ascii;
    const QString lower = node.name.toLower();
    for (const auto& [word, latin] : words) {
        if (latin ? containsWordStart(lower, word) : lower.contains(word))
            return true;
    }
    return false;
}

QList<ServerNode> parseClashProxies(std::string_view text, qsizetype* skipped)
{
    QList<ServerNode> nodes;
    // Node texts end up in JSON texts and hashes, which need valid UTF-8: junk bytes are repaired first.
    std::string repaired;
    if (!shareLinks::isValidUtf8(text)) {
        repaired = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
        text = repaired;
    }
    YAML::Node root;
    try {
        // Read in place: YAML::Load of a std::string copies the whole text into a string stream first.
        TextBuffer buffer(text);
        std::istream stream(&buffer);
        root = YAML::Load(stream);
    } catch (const std::exception&) {
        return nodes;
    }
    try {
        if (!root.IsMap())
            return nodes;
        const YAML::Node proxies = root["proxies"];
        if (!proxies || !proxies.IsSequence())
            return nodes;
        // One node an entry at most: a list grown step by step moves every node it holds several times.
        nodes.reserve(qsizetype(std::min<size_t>(proxies.size(), kMaxReservedNodes)));
        // Spent by the entries skipped too: the budget bounds the work, not only what is kept.
        Budget document{kDocumentExpansionNodes, kDocumentExpansionBytes};
        for (const auto& item : proxies) {
            try {
                Expansion budget{Budget{kEntryExpansionNodes, kEntryExpansionBytes}, document};
                auto entry = itemEntry(item, budget);
                if (entry) {
                    ServerNode node = ServerNode::fromClashProxy(std::move(*entry));
                    opt::squeeze(node.options);
                    nodes.append(std::move(node));
                }
            } catch (const std::exception&) {
                // This entry only.
                if (skipped)
                    ++*skipped;
            }
        }
    } catch (const std::exception&) {
        // Keep what was read before the failure.
    }
    return nodes;
}

QList<ServerNode> parseSubscriptionContent(std::string_view text, qsizetype* skipped)
{
    const std::string_view trimmed = opt::trimmed(text);
    if (trimmed.empty())
        return {};
    if (trimmed.front() == '#' || text.find("proxies:") != std::string_view::npos
        || text.find("port:") != std::string_view::npos) {
        QList<ServerNode> nodes = parseClashProxies(text, skipped);
        if (!nodes.isEmpty())
            return withoutInfoNodes(std::move(nodes));
    }
    return withoutInfoNodes(shareLinks::parseShareLinks(text, skipped));
}

QList<ServerNode> parseSubscriptionContent(const QString& text, qsizetype* skipped)
{
    const QByteArray utf8 = text.toUtf8();
    return parseSubscriptionContent(std::string_view(utf8.constData(), size_t(utf8.size())), skipped);
}

ContentReading readNodes(std::string_view text)
{
    ContentReading out;
    out.nodes = parseSubscriptionContent(text, &out.unreadable);
    // The node list finds and shows nodes by tag: a node whose entry cannot be built could be neither
    // shown nor connected, so it goes here rather than failing the whole list or a screen later.
    QList<qsizetype> refused;
    for (qsizetype i = 0; i < out.nodes.size(); ++i) {
        try {
            packedOutboundTagForNode(std::as_const(out.nodes)[i]);
        } catch (const std::exception&) {
            refused.append(i);
        }
    }
    if (refused.isEmpty())
        return out;
    out.unbuildable = refused.size();
    // A moved node starts with an empty tag memo: each survivor takes its tag along.
    QList<ServerNode> kept;
    kept.reserve(out.nodes.size() - refused.size());
    qsizetype next = 0;
    for (qsizetype i = 0; i < out.nodes.size(); ++i) {
        if (next < refused.size() && refused[next] == i) {
            ++next;
            continue;
        }
        const PackedTag tag = std::as_const(out.nodes)[i].outboundTagMemo.packed();
        kept.append(std::move(out.nodes[i]));
        kept.constLast().outboundTagMemo.set(tag);
    }
    out.nodes = std::move(kept);
    return out;
}

ContentReading readNodes(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return readNodes(std::string_view(utf8.constData(), size_t(utf8.size())));
}

}  // namespace subscriptionContent
