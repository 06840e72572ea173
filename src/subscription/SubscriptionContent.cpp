#include "subscription/SubscriptionContent.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include <yaml.h>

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
Json plainScalar(std::string_view s)
{
    if (s.empty())
        return Json();
    const char c0 = s[0];
    // Texts are the common case; anything that cannot start a null, bool or number returns at once.
    if (!mayBeTyped(c0))
        return Json(s);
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
    return Json(s);
}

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

// Nesting, counted through aliases: an anchor that refers to itself ("a: &a [*a]") unfolds one level per
// step, and a walk that follows it recurses on the thread's stack.
class DepthLimit : public std::length_error {
public:
    DepthLimit() : std::length_error("YAML entry nests beyond its depth limit") {}
};

struct Expansion {
    Budget entry;
    Budget& document;
    // Whether both budgets still hold `nodes` nodes and `bytes` bytes.
    bool affords(size_t nodes, size_t bytes) const
    {
        return nodes <= std::min(entry.nodes, document.nodes) && bytes <= std::min(entry.bytes, document.bytes);
    }
    // Spends what affords() has allowed, from both.
    void take(size_t nodes, size_t bytes)
    {
        entry.nodes -= nodes;
        document.nodes -= nodes;
        entry.bytes -= bytes;
        document.bytes -= bytes;
    }
    // One node with `bytes` bytes of text.
    void spend(size_t bytes)
    {
        if (!affords(1, bytes))
            throw ExpansionLimit();
        take(1, bytes);
    }
};

// A scalar's tag as the reader judges it: the explicit one, else "!" for a quoted or block scalar and "?" for a
// plain one. Only "!" and an explicit string tag force text; any other tag leaves the core schema to type it.
bool tagForcesText(std::string_view tag)
{
    return tag == "!" || tag == "tag:yaml.org,2002:str";
}

// The texts of a plain scalar that the core schema reads as a null (the empty text included).
bool isNullText(std::string_view s)
{
    switch (s.size()) {
    case 0: return true;
    case 1: return s[0] == '~';
    case 4: return s == "null" || s == "Null" || s == "NULL";
    default: return false;
    }
}

// A scalar that scalarValue gives back as its own text, unchanged: nearly every key and most values. The
// parser hands out UTF-8 only (it checks its input and refuses escapes outside Unicode), as JSON texts need.
bool isTextAsWritten(bool forcesText, std::string_view raw)
{
    return forcesText || (!raw.empty() && !mayBeTyped(raw[0]));
}

Json scalarValue(bool forcesText, std::string_view raw)
{
    return forcesText ? Json(raw) : plainScalar(raw);
}

// The text a scalar key stands for in a map, and whether the scalar is a text at all (the keys of an
// entry's own map must be).
struct ScalarKey {
    std::string text;
    bool isText;
};

ScalarKey scalarKey(bool forcesText, std::string_view raw)
{
    // Nearly every key is a text as written (what scalarValue would make of it): taken as it stands, without
    // a JSON value built around it first.
    if (isTextAsWritten(forcesText, raw))
        return {std::string(raw), true};
    Json value = scalarValue(forcesText, raw);
    if (value.is_string())
        return {value.get<std::string>(), true};
    return {opt::textOf(value).value_or("null"), false};
}

// One node, or the end of a list or map, as the parser reports it. A scalar's text is kept in the record's
// text buffer (ClashReader::m_text), which every kept scalar extends, rather than in a string of its own.
struct Event {
    enum Kind : uint8_t { Scalar, Null, Alias, SeqStart, SeqEnd, MapStart, MapEnd };
    Kind kind;
    bool forcesText = false;  // a scalar quoted or tagged as a string
    size_t anchor = 0;        // the anchored value an alias stands for
    size_t textAt = 0;        // where a scalar's text as written starts in the record's text
    size_t textSize = 0;
};

// What walking the whole value behind an anchor would cost and whether the walk would fail on a key. An
// expansion that loops back into itself has no end: its cost is unbounded.
struct Cost {
    size_t nodes = 0;
    size_t bytes = 0;
    bool keyFails = false;    // a map or list as a key somewhere in the expansion
    bool keyNotText = false;  // one of the value's own keys (it is a map) is no text
};

constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

size_t saturatingAdd(size_t a, size_t b)
{
    return a > kUnbounded - b ? kUnbounded : a + b;
}

struct Anchored {
    size_t begin = 0;  // where its value starts in the record
    bool open = true;  // still being read
    enum class CostState : uint8_t { Unknown, Computing, Known } costState = CostState::Unknown;
    Cost cost;
    std::optional<Json> built;  // the expansion, once some alias has taken it whole
};

// An anchored value's number: every anchor the document defines gets the next one, so a name defined twice
// gives two values, and an alias names the later. No number is 0.
using AnchorId = size_t;
constexpr AnchorId kNoAnchor = 0;

using Members = std::vector<std::pair<std::string, Json>>;

// The member `key` among members[first..], if there is one.
Json* memberNamed(Members& members, size_t first, const std::string& key)
{
    for (size_t i = first; i < members.size(); ++i)
        if (members[i].first == key)
            return &members[i].second;
    return nullptr;
}

// Reads the nodes of a Clash document as the parser reports it, without a document tree. It owns a
// record of the events that can still count: each entry of the "proxies" list until it has been read (the
// entry is then built and its events dropped), and every anchored value before the list ends, since an
// alias may reach it. An alias stays a reference to the anchored value in the record, as in a composed
// tree, so an alias into a value still being read makes a cycle there too. Each entry is built by walking
// its record in the order a walk of that tree would take, spending the same budget at each step; the
// entry's own map goes to the node reader as its members, and only the values under it become JSON.
class ClashReader {
public:
    explicit ClashReader(qsizetype* refused) : m_refused(refused) {}

    QList<ServerNode> takeNodes() { return std::move(m_nodes); }
    // Whether the document's "proxies" list was reached (an empty one included).
    bool listSeen() const { return m_listSeen; }

    void onNull(AnchorId anchor) { onNode(Event::Null, anchor, position()); }
    void onAlias(AnchorId target) { onNode(Event::Alias, kNoAnchor, position(), false, target); }
    // A scalar quoted or tagged as a string (`forcesText`) stays a text. `value` is read during the call only.
    void onScalar(bool forcesText, AnchorId anchor, std::string_view value)
    {
        onNode(Event::Scalar, anchor, position(), forcesText, 0, value);
    }
    void onSequenceStart(AnchorId anchor) { onNode(Event::SeqStart, anchor, position()); }
    void onSequenceEnd() { onEnd(Event::SeqEnd); }
    void onMapStart(AnchorId anchor) { onNode(Event::MapStart, anchor, position()); }
    void onMapEnd() { onEnd(Event::MapEnd); }

    // Raised to stop reading a document whose result can no longer change (no map at its root, or no
    // list under "proxies").
    struct Finished {};

private:
    enum class Phase : uint8_t { Root, RootMap, Proxies, Done };

    struct Frame {
        bool map;
        bool nextIsKey = true;
        bool recorded = false;  // its start is in the record, so its end goes there too
        size_t anchor = 0;      // the anchored value it is, if any
    };

    struct Position {
        size_t depth;  // how many collections enclose the node
        bool key;      // a key of the innermost map
    };

    // Counts one level of a walk through the record, through aliases included, for as long as it lives.
    class Level {
    public:
        explicit Level(size_t& depth) : m_depth(depth)
        {
            if (m_depth >= kEntryDepth)
                throw DepthLimit();
            ++m_depth;
        }
        ~Level() { --m_depth; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        size_t& m_depth;
    };

    Position position()
    {
        if (m_frames.empty())
            return {0, false};
        const Frame& parent = m_frames.back();
        return {m_frames.size(), parent.map && parent.nextIsKey};
    }

    // Whether a node at `at` goes into the record.
    bool keeps(const Position& at, AnchorId anchor) const
    {
        if (m_phase == Phase::Done)
            return false;
        return m_openAnchors > 0 || anchor != kNoAnchor || (m_phase == Phase::Proxies && at.depth >= 2);
    }

    std::string_view textOf(const Event& e) const { return {m_text.data() + e.textAt, e.textSize}; }

    // The merge key ("<<: *defaults", or a list of maps): its maps' members join the map, its own keys winning.
    bool isMergeKey(const Event& e) const { return e.kind == Event::Scalar && !e.forcesText && textOf(e) == "<<"; }

    // A node the parser reports: an alias names the anchored value it stands for (`target`), a scalar has its
    // text. The parts come one by one, not as an Event: the record builds its own in place.
    void onNode(Event::Kind kind, AnchorId anchor, Position at, bool forcesText = false, AnchorId target = kNoAnchor,
                std::string_view text = {})
    {
        if (!m_frames.empty() && m_frames.back().map)
            m_frames.back().nextIsKey = !m_frames.back().nextIsKey;
        const bool container = kind == Event::SeqStart || kind == Event::MapStart;
        const bool recorded = keeps(at, anchor);
        const size_t start = m_events.size();
        const size_t textStart = m_text.size();
        if (at.depth == 0)
            onRoot(kind);
        else if (at.depth == 1 && m_phase == Phase::RootMap)
            onRootMember(kind, target, text, at.key);
        if (recorded) {
            if (anchor != kNoAnchor) {
                if (m_anchors.size() <= anchor)
                    m_anchors.resize(anchor + 1);
                m_anchors[anchor] = Anchored{start};
                m_lastAnchorBegin = start;
                m_anyAnchor = true;
                if (container)
                    ++m_openAnchors;
                else
                    m_anchors[anchor].open = false;
            }
            Event& e = m_events.emplace_back();
            e.kind = kind;
            e.forcesText = forcesText;
            e.anchor = target;
            if (kind == Event::Scalar) {
                e.textAt = textStart;
                e.textSize = text.size();
                m_text.append(text);
            }
        }
        if (container) {
            m_frames.push_back(Frame{kind == Event::MapStart, true, recorded, recorded ? size_t(anchor) : 0});
            if (at.depth == 1 && m_proxiesValueNext) {
                m_proxiesValueNext = false;
                m_phase = Phase::Proxies;
                m_listSeen = true;
            }
        }
        if (at.depth == 2 && m_phase == Phase::Proxies) {
            if (!container) {
                readEntry(start, textStart);
            } else {
                m_entryStart = start;
                m_entryTextStart = textStart;
            }
        }
    }

    void onEnd(Event::Kind kind)
    {
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        if (frame.recorded) {
            m_events.emplace_back().kind = kind;
            if (frame.anchor != 0) {
                m_anchors[frame.anchor].open = false;
                --m_openAnchors;
            }
        }
        if (m_phase != Phase::Proxies)
            return;
        if (m_frames.size() == 2)
            readEntry(m_entryStart, m_entryTextStart);
        else if (m_frames.size() == 1)
            m_phase = Phase::Done;  // the list has ended: nothing later can change what it gave
    }

    void onRoot(Event::Kind kind)
    {
        if (kind != Event::MapStart)
            throw Finished{};
        m_phase = Phase::RootMap;
    }

    // A key or value of the root map: the first key that is the text "proxies" (quoted, tagged or an alias
    // to it, as a lookup of a text key in the composed document takes it) names the list.
    void onRootMember(Event::Kind kind, AnchorId target, std::string_view text, bool key)
    {
        if (key) {
            if (m_proxiesFound)
                return;
            if (kind == Event::Alias) {
                const Anchored* a = anchoredOf(target);
                if (!a || eventAt(a->begin).kind != Event::Scalar)
                    return;
                text = textOf(eventAt(a->begin));
            } else if (kind != Event::Scalar) {
                return;
            }
            if (text == "proxies")
                m_proxiesFound = m_proxiesValueNext = true;
            return;
        }
        if (!m_proxiesValueNext)
            return;
        if (kind == Event::SeqStart)
            return;  // read entry by entry as it comes (onNode)
        m_proxiesValueNext = false;
        if (kind != Event::Alias)
            throw Finished{};
        const Anchored* a = anchoredOf(target);
        if (!a || eventAt(a->begin).kind != Event::SeqStart)
            throw Finished{};
        // The list is a value read before: each of its entries as it stands there.
        m_listSeen = true;
        for (size_t pos = a->begin + 1; eventAt(pos).kind != Event::SeqEnd; pos = skip(pos))
            readEntryAt(pos);
        m_phase = Phase::Done;
    }

    // The record at `pos`: a walk into a value still being read can reach its end only through a fault, and
    // then fails as an unbounded expansion would.
    Event& eventAt(size_t pos)
    {
        if (pos >= m_events.size())
            throw ExpansionLimit();
        return m_events[pos];
    }

    Anchored& anchored(size_t anchor)
    {
        if (anchor >= m_anchors.size())
            throw std::logic_error("YAML alias to no value read");
        return m_anchors[anchor];
    }

    const Anchored* anchoredOf(size_t anchor) const
    {
        return anchor < m_anchors.size() ? &m_anchors[anchor] : nullptr;
    }

    // The position after the node at `pos`.
    size_t skip(size_t pos)
    {
        size_t depth = 0;
        do {
            const Event::Kind kind = eventAt(pos++).kind;
            if (kind == Event::SeqStart || kind == Event::MapStart)
                ++depth;
            else if (kind == Event::SeqEnd || kind == Event::MapEnd)
                --depth;
        } while (depth > 0);
        return pos;
    }

    // One entry of the list has been read whole (it starts at `start`, its texts at `textStart`): its node,
    // if it gives one. Its record is dropped after unless an anchored value lies in it.
    void readEntry(size_t start, size_t textStart)
    {
        const bool own = !m_anyAnchor || (m_openAnchors == 0 && m_lastAnchorBegin < start);
        readEntryAt(start);
        if (own) {
            m_events.resize(start);
            m_text.resize(textStart);
        }
    }

    void readEntryAt(size_t pos)
    {
        try {
            // Spent by the entries skipped too: the budget bounds the work, not only what is kept.
            Expansion budget{Budget{kEntryExpansionNodes, kEntryExpansionBytes}, m_document};
            m_entry.members.clear();
            if (entryAt(pos, budget))
                m_nodes.append(ServerNode::fromClashProxy(m_entry));
        } catch (const std::exception&) {
            // This entry only.
            ++*m_refused;
        }
    }

    // The members of the entry at `pos` into m_entry; false for an entry that gives no node.
    bool entryAt(size_t pos, Expansion& budget)
    {
        const Event* item = &eventAt(pos);
        if (item->kind == Event::Alias) {
            const Anchored& a = anchored(item->anchor);
            if (eventAt(a.begin).kind == Event::MapStart) {
                takeMembers(expandAnchored(item->anchor, budget, true));
                return true;
            }
            item = &eventAt(a.begin);
        }
        if (item->kind == Event::MapStart) {
            const Level level(m_depth);
            budget.spend(0);
            ++pos;
            readMembers(pos, budget, true, m_entry.members, 0);
            return true;
        }
        if (item->kind != Event::Scalar)
            return false;
        const Json scalar = scalarValue(item->forcesText, textOf(*item));
        if (!scalar.is_string())
            return false;
        auto parsed = json::parse(std::string_view(scalar.get_ref<const std::string&>()));
        if (!parsed)
            throw std::invalid_argument("entry text is no JSON");
        if (parsed->is_null())
            return false;
        if (!parsed->is_object() || !shareLinks::depthWithin(*parsed, shareLinks::kMaxJsonDepth))
            throw std::invalid_argument("entry JSON is no object");
        takeMembers(std::move(*parsed));
        return true;
    }

    // An entry that is a whole JSON object (a JSON text, or a map an alias reached and copied).
    void takeMembers(Json&& object)
    {
        for (auto& [key, value] : object.get_ref<Json::object_t&>())
            m_entry.members.emplace_back(key, std::move(value));
    }

    // The text of the key at `pos`, spent from the budget as a node with that many bytes; `pos` moves on.
    std::string keyAt(size_t& pos, Expansion& budget, bool requireText)
    {
        const Event* key = &eventAt(pos++);
        if (key->kind == Event::Alias)
            key = &eventAt(anchored(key->anchor).begin);
        std::string text;
        if (key->kind == Event::Null) {
            if (requireText)
                throw std::invalid_argument("mapping key is not a scalar");
            text = "null";
        } else if (key->kind != Event::Scalar) {
            throw std::invalid_argument("mapping key is not a scalar");
        } else {
            ScalarKey k = scalarKey(key->forcesText, textOf(*key));
            if (requireText && !k.isText)
                throw std::invalid_argument("mapping key is not a text");
            text = std::move(k.text);
        }
        budget.spend(text.size());
        return text;
    }

    // The value at `pos` as JSON, spending each node and each byte of text of its expansion from the
    // budget in the order a walk of the composed tree would; it throws where that walk would. `pos` moves on.
    Json expand(size_t& pos, Expansion& budget, bool requireTextKeys)
    {
        const Level level(m_depth);
        const Event& e = eventAt(pos++);
        switch (e.kind) {
        case Event::Scalar:
            budget.spend(e.textSize);
            return scalarValue(e.forcesText, textOf(e));
        case Event::Null:
            budget.spend(0);
            return Json();
        case Event::Alias:
            return expandAnchored(e.anchor, budget, requireTextKeys);
        case Event::SeqStart: {
            budget.spend(0);
            Json out = Json::array();
            while (eventAt(pos).kind != Event::SeqEnd)
                out.push_back(expand(pos, budget, false));
            ++pos;
            return out;
        }
        case Event::MapStart: {
            budget.spend(0);
            // The members are gathered first so that the map is made with room for all of them: a growing
            // map copies its members deeply (see objectWithRoom).
            if (m_members.size() <= m_mapDepth)
                m_members.emplace_back();
            Members& members = m_members[m_mapDepth];
            const size_t first = members.size();
            ++m_mapDepth;
            struct Leave {
                Members& members;
                size_t first;
                size_t& depth;
                ~Leave()
                {
                    members.resize(first);
                    --depth;
                }
            } leave{members, first, m_mapDepth};
            readMembers(pos, budget, requireTextKeys, members, first);
            Json out = opt::objectWithRoom(members.size() - first);
            auto& object = out.get_ref<Json::object_t&>();
            for (size_t i = first; i < members.size(); ++i)
                object.emplace_back(std::move(members[i].first), std::move(members[i].second));
            return out;
        }
        default:
            throw std::logic_error("YAML record out of step");
        }
    }

    // The members of the map whose first key is at `pos`, each key once, appended to `members` (whose
    // members[first..] are this map's); `pos` moves past the map's end. A later duplicate key writes over
    // the first one, in its place; merged members come after the map's own, which win, and of several
    // merged maps the first wins.
    void readMembers(size_t& pos, Expansion& budget, bool requireTextKeys, Members& members, size_t first)
    {
        std::vector<Json> merged;
        // The lengths of the keys so far, one bit each: a key of a length not among them is new without a search.
        uint64_t lengths = 0;
        const auto lengthBit = [](size_t length) { return uint64_t(1) << std::min<size_t>(length, 63); };
        while (eventAt(pos).kind != Event::MapEnd) {
            if (isMergeKey(eventAt(pos))) {
                budget.spend(2);
                ++pos;
                Json value = expand(pos, budget, false);
                if (value.is_object()) {
                    merged.push_back(std::move(value));
                } else if (value.is_array()) {
                    for (Json& item : value) {
                        if (!item.is_object())
                            throw std::invalid_argument("merge key list holds no map");
                        merged.push_back(std::move(item));
                    }
                } else {
                    throw std::invalid_argument("merge key value is no map");
                }
                continue;
            }
            std::string key = keyAt(pos, budget, requireTextKeys);
            Json value = expand(pos, budget, false);
            Json* same = (lengths & lengthBit(key.size())) ? memberNamed(members, first, key) : nullptr;
            lengths |= lengthBit(key.size());
            if (same)
                *same = std::move(value);
            else
                members.emplace_back(std::move(key), std::move(value));
        }
        ++pos;
        for (Json& source : merged)
            for (auto& [key, value] : source.get_ref<Json::object_t&>())
                if (!memberNamed(members, first, key))
                    members.emplace_back(key, std::move(value));
    }

    // The whole value behind an anchor. Its cost is checked against the budget before anything is copied:
    // a value that fits is copied as one piece; one that cannot (too large, unbounded, a bad key in it) is
    // walked node by node until the walk fails, so that it spends exactly what that walk would have.
    Json expandAnchored(size_t anchor, Expansion& budget, bool requireTextKeys)
    {
        Anchored& a = anchored(anchor);
        if (!a.open) {
            const Cost& cost = costOf(anchor);
            if (budget.affords(cost.nodes, cost.bytes) && !cost.keyFails && !(requireTextKeys && cost.keyNotText)) {
                if (!anchored(anchor).built) {
                    Budget unbounded{kUnbounded, kUnbounded};
                    Expansion free{unbounded, unbounded};
                    size_t pos = anchored(anchor).begin;
                    Json value = expand(pos, free, false);
                    anchored(anchor).built = std::move(value);
                }
                budget.take(cost.nodes, cost.bytes);
                return *anchored(anchor).built;
            }
        }
        size_t pos = anchored(anchor).begin;
        return expand(pos, budget, requireTextKeys);
    }

    const Cost& costOf(size_t anchor)
    {
        static const Cost unbounded{kUnbounded, kUnbounded, false, false};
        Anchored& a = anchored(anchor);
        if (a.open || a.costState == Anchored::CostState::Computing)
            return unbounded;  // an alias back into itself
        if (a.costState == Anchored::CostState::Unknown) {
            a.costState = Anchored::CostState::Computing;
            Cost cost;
            size_t pos = a.begin;
            addCost(pos, cost, true);
            anchored(anchor).cost = cost;
            anchored(anchor).costState = Anchored::CostState::Known;
        }
        return anchored(anchor).cost;
    }

    // Adds what `expand` would spend on the node at `pos`; `pos` moves on.
    void addCost(size_t& pos, Cost& cost, bool ownKeys)
    {
        if (m_costDepth >= kEntryDepth) {
            // Deeper than any walk may go, through aliases included: the walk itself fails at its own limit.
            cost.nodes = cost.bytes = kUnbounded;
            pos = skip(pos);
            return;
        }
        ++m_costDepth;
        struct Leave {
            size_t& depth;
            ~Leave() { --depth; }
        } leaveDepth{m_costDepth};
        const Event& e = eventAt(pos++);
        switch (e.kind) {
        case Event::Alias: {
            const Cost& inner = costOf(e.anchor);
            cost.nodes = saturatingAdd(cost.nodes, inner.nodes);
            cost.bytes = saturatingAdd(cost.bytes, inner.bytes);
            cost.keyFails = cost.keyFails || inner.keyFails;
            return;
        }
        case Event::Scalar:
            cost.bytes = saturatingAdd(cost.bytes, e.textSize);
            break;
        case Event::SeqStart:
            while (eventAt(pos).kind != Event::SeqEnd)
                addCost(pos, cost, false);
            ++pos;
            break;
        case Event::MapStart:
            while (eventAt(pos).kind != Event::MapEnd) {
                const Event* key = &eventAt(pos);
                if (key->kind == Event::Alias)
                    key = &eventAt(anchored(key->anchor).begin);
                if (key->kind == Event::Null) {
                    cost.bytes = saturatingAdd(cost.bytes, 4);
                    cost.keyNotText = cost.keyNotText || ownKeys;
                } else if (key->kind == Event::Scalar) {
                    const ScalarKey k = scalarKey(key->forcesText, textOf(*key));
                    cost.bytes = saturatingAdd(cost.bytes, k.text.size());
                    cost.keyNotText = cost.keyNotText || (ownKeys && !k.isText);
                } else {
                    cost.keyFails = true;
                }
                cost.nodes = saturatingAdd(cost.nodes, 1);
                pos = skip(pos);
                addCost(pos, cost, false);
            }
            ++pos;
            break;
        default:
            break;
        }
        cost.nodes = saturatingAdd(cost.nodes, 1);
    }

    qsizetype* m_refused;
    QList<ServerNode> m_nodes;
    Phase m_phase = Phase::Root;
    bool m_proxiesFound = false;
    bool m_listSeen = false;
    bool m_proxiesValueNext = false;
    std::vector<Frame> m_frames;
    std::vector<Event> m_events;
    std::string m_text;  // the kept scalars' texts, one after another (Event::textAt)
    std::vector<Anchored> m_anchors;
    size_t m_openAnchors = 0;
    bool m_anyAnchor = false;
    size_t m_lastAnchorBegin = 0;
    size_t m_entryStart = 0;
    size_t m_entryTextStart = 0;
    Budget m_document{kDocumentExpansionNodes, kDocumentExpansionBytes};
    ServerNode::ClashEntry m_entry;      // the entry being read, its room used again for the next
    std::deque<Members> m_members;       // a map's members while it is read, one list per nesting level
    size_t m_mapDepth = 0;
    size_t m_depth = 0;      // of the walk under way (expand)
    size_t m_costDepth = 0;  // of the cost reckoning under way (addCost), through aliases included
};

class YamlSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether libyaml refuses the character at the start of `s` (ASCII and C1 controls but tab and line ends,
// U+FFFE and U+FFFF) and how many bytes it takes; 0 for one it reads. `s` is valid UTF-8.
size_t refusedCharacter(std::string_view s, size_t at)
{
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r' ? 0 : 1;
    if (c == 0x7f)
        return 1;
    if (c == 0xc2 && at + 1 < s.size()) {
        const auto d = static_cast<unsigned char>(s[at + 1]);
        return d >= 0x80 && d <= 0x9f && d != 0x85 ? 2 : 0;
    }
    if (c == 0xef && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0xbf) {
        const auto d = static_cast<unsigned char>(s[at + 2]);
        return d == 0xbe || d == 0xbf ? 3 : 0;
    }
    return 0;
}

// Whether all eight bytes of `word` are printable ASCII (0x20 to 0x7e), none of which libyaml refuses.
bool allPrintableAscii(uint64_t word)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t high = 0x8080808080808080ull;
    // With no high bit set, a byte below 0x20 borrows into its own high bit when 0x20 is taken from it, and
    // 0x7f is the byte that a xor with 0x7f turns to zero.
    const uint64_t below = (word - 0x20 * ones) & ~word & high;
    const uint64_t flipped = word ^ (0x7f * ones);
    const uint64_t del = (flipped - ones) & ~flipped & high;
    return ((word & high) | below | del) == 0;
}

// Where the first character libyaml refuses at or after `from` starts; the text's size when there is none.
// Most of a subscription is printable ASCII, passed over eight bytes at a time.
size_t firstRefused(std::string_view text, size_t from)
{
    size_t at = from;
    while (at < text.size()) {
        uint64_t word;
        if (at + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + at, sizeof word);
            if (allPrintableAscii(word)) {
                at += sizeof word;
                continue;
            }
        }
        if (refusedCharacter(text, at))
            return at;
        ++at;
    }
    return at;
}

// The text with every character libyaml refuses made U+FFFD, as invalid bytes are; nothing when it holds none
// (nearly always): a stray control character in one node's name must not cost the whole document.
std::optional<std::string> withReadableCharacters(std::string_view text)
{
    size_t at = firstRefused(text, 0);
    if (at == text.size())
        return std::nullopt;
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text.substr(0, at));
    while (at < text.size()) {
        out.append("\xEF\xBF\xBD");
        at += refusedCharacter(text, at);
        const size_t next = firstRefused(text, at);
        out.append(text.substr(at, next - at));
        at = next;
    }
    return out;
}

// Hands the first document of `text` to the reader, event by event, through libyaml's parser; anything after
// it is not read. A syntax error anywhere in that document, an alias to no anchor or a nesting deeper than
// kDocumentDepth throws YamlSyntaxError.
void readFirstDocument(std::string_view text, ClashReader& reader)
{
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
        throw std::bad_alloc();
    struct Delete {
        yaml_parser_t& parser;
        ~Delete() { yaml_parser_delete(&parser); }
    } parserGuard{parser};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::unordered_map<std::string, AnchorId> anchors;
    AnchorId lastAnchor = kNoAnchor;
    size_t depth = 0;
    const auto enter = [&depth] {
        if (++depth > kDocumentDepth)
            throw YamlSyntaxError("YAML document nests beyond its depth limit");
    };
    const auto define = [&](const yaml_char_t* name) {
        if (!name)
            return kNoAnchor;
        anchors[reinterpret_cast<const char*>(name)] = ++lastAnchor;
        return lastAnchor;
    };
    while (true) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event))
            throw YamlSyntaxError(parser.problem ? parser.problem : "YAML syntax error");
        struct Delete {
            yaml_event_t& event;
            ~Delete() { yaml_event_delete(&event); }
        } eventGuard{event};
        switch (event.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
            return;
        case YAML_ALIAS_EVENT: {
            const auto found = anchors.find(reinterpret_cast<const char*>(event.data.alias.anchor));
            if (found == anchors.end())
                throw YamlSyntaxError("alias to no anchor");
            reader.onAlias(found->second);
            break;
        }
        case YAML_SCALAR_EVENT: {
            const auto& scalar = event.data.scalar;
            const AnchorId anchor = define(scalar.anchor);
            const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
            // Untagged, a plain scalar's tag is "?" and any other's "!".
            const std::string_view tag =
                scalar.tag ? std::string_view(reinterpret_cast<const char*>(scalar.tag)) : (plain ? "?" : "!");
            const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
            // An untagged plain null, or an empty node, is a null rather than a scalar.
            if (plain && (!scalar.tag || tag == "?") && isNullText(value))
                reader.onNull(anchor);
            else
                reader.onScalar(scalar.tag ? tagForcesText(tag) : !plain, anchor, value);
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
            enter();
            reader.onSequenceStart(define(event.data.sequence_start.anchor));
            break;
        case YAML_SEQUENCE_END_EVENT:
            --depth;
            reader.onSequenceEnd();
            break;
        case YAML_MAPPING_START_EVENT:
            enter();
            reader.onMapStart(define(event.data.mapping_start.anchor));
            break;
        case YAML_MAPPING_END_EVENT:
            --depth;
            reader.onMapEnd();
            break;
        default:
            break;
        }
    }
}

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

// Every Latin word begins with a lower-case letter (asciiNameIsInfo keeps one bit for each).
static_assert([] {
    for (std::string_view word : infoNodeWords)
        if (static_cast<unsigned char>(word[0]) < 0x80 && !(word[0] >= 'a' && word[0] <= 'z'))
            return false;
    return true;
}());

// The common case of a name in ASCII, decided without Unicode tables or a lowered copy on the heap:
// lowering is A-Z to a-z there, a Latin letter is an ASCII letter, and no non-Latin word can occur.
// Nothing for any other name.
std::optional<bool> asciiNameIsInfo(const QString& name)
{
    char lowered[256];
    if (name.size() > qsizetype(sizeof lowered))
        return std::nullopt;
    // The lower-case letters the name holds, one bit each: a word whose first letter is not among them cannot
    // occur (most names hold none of the words' first letters).
    uint32_t letters = 0;
    const QChar* chars = name.constData();
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = chars[i].unicode();
        if (c >= 0x80)
            return std::nullopt;
        const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
        lowered[i] = lower;
        if (lower >= 'a' && lower <= 'z')
            letters |= uint32_t(1) << (lower - 'a');
    }
    const std::string_view text(lowered, size_t(name.size()));
    for (std::string_view word : infoNodeWords) {
        if (static_cast<unsigned char>(word[0]) >= 0x80 || !(letters & (uint32_t(1) << (word[0] - 'a'))))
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
    bool listSeen = false;
    return parseClashProxies(text, skipped, listSeen);
}

QList<ServerNode> parseClashProxies(std::string_view text, qsizetype* skipped, bool& listSeen)
{
    listSeen = false;
    // Node texts end up in JSON texts and hashes, which need valid UTF-8: junk bytes are repaired first.
    std::string repaired;
    if (!shareLinks::isValidUtf8(text)) {
        repaired = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
        text = repaired;
    }
    const std::optional<std::string> readable = withReadableCharacters(text);
    if (readable)
        text = *readable;
    // Read as the parser reports the document, without its tree: only the list's entries and what an alias
    // may reach are kept. Only the first document counts; a syntax error anywhere in it gives nothing.
    try {
        // Entries are read as they end, but counted only once the whole document has proved readable.
        qsizetype refused = 0;
        ClashReader reader(&refused);
        readFirstDocument(text, reader);
        if (skipped)
            *skipped += refused;
        listSeen = reader.listSeen();
        return reader.takeNodes();
    } catch (const ClashReader::Finished&) {
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

QList<ServerNode> parseSubscriptionContent(std::string_view text, ReadCounts& counts)
{
    const std::string_view trimmed = opt::trimmed(text);
    if (trimmed.empty())
        return {};
    if (trimmed.front() == '#' || text.find("proxies:") != std::string_view::npos
        || text.find("port:") != std::string_view::npos) {
        QList<ServerNode> nodes = parseClashProxies(text, &counts.unreadable, counts.clashList);
        if (!nodes.isEmpty())
            return withoutInfoNodes(std::move(nodes));
    }
    QList<ServerNode> links = shareLinks::parseShareLinks(text, &counts.unreadable, &counts.unknownScheme);
    counts.anyLink = !links.isEmpty();
    return withoutInfoNodes(std::move(links));
}

QList<ServerNode> parseSubscriptionContent(std::string_view text, qsizetype* skipped)
{
    ReadCounts counts;
    QList<ServerNode> nodes = parseSubscriptionContent(text, counts);
    if (skipped)
        *skipped += counts.unreadable;
    return nodes;
}

ContentReading readNodes(std::string_view text)
{
    ContentReading out;
    ReadCounts counts;
    out.nodes = parseSubscriptionContent(text, counts);
    out.unreadable = counts.unreadable;
    out.unknownScheme = counts.unknownScheme;
    // Text that held something, yet neither a Clash list nor a single link nor an entry that failed: not a
    // subscription this client can read (an error page, a truncated or mangled document).
    out.documentUnreadable = out.nodes.isEmpty() && counts.unreadable == 0 && counts.unknownScheme == 0
        && !counts.clashList && !counts.anyLink && !opt::trimmed(text).empty();
    // Every node is judged here, once, and keeps its tag: the node list finds and shows nodes by tag, and
    // shows a node that cannot work as such rather than offering it.
    for (qsizetype i = 0; i < out.nodes.size(); ++i) {
        ServerNode& node = out.nodes[i];
        markUsability(node);
        switch (node.problem) {
        case NodeProblem::none: break;
        case NodeProblem::unknownProtocol: ++out.unknownProtocol; break;
        case NodeProblem::cannotBuild: ++out.unbuildable; break;
        case NodeProblem::optionNotCarried: ++out.optionNotCarried; break;
        }
    }
    return out;
}

}  // namespace subscriptionContent
