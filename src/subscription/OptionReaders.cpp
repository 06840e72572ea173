/*
 * Reads loosely typed node options, where one setting may appear under several spellings, as text,
 * number or bool, at the top level or in nested maps. The basic lookups treat a missing member, a
 * null member and a non-object alike and answer with one shared null. On top of them, textOf,
 * intOf and parseLooseBool convert single values, and the larger readers search their spellings
 * and maps in a fixed order that decides which value wins. References and pointers returned by the
 * lookups lead into the caller's options, so they must not outlive them or be used after the
 * object is changed.
 */
#include "subscription/OptionReaders.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>

namespace opt {

namespace {

// One null for all failed lookups lets them return a reference without building a value or adding
// a member.
const Json& nullValue()
{
    static const Json value;
    return value;
}

// Length of the Unicode white-space character at the start of `s`, 0 when there is none.
size_t spaceAtFront(std::string_view s)
{
    if (s.empty())
        return 0;
    // Unsigned bytes are needed here: where char is signed, a byte from 0x80 up would be negative
    // and fail the comparisons below.
    const unsigned char c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d))
        return 1;
    // Rules out the rest of ASCII, so the code below deals only with multi-byte UTF-8.
    if (c0 < 0x80)
        return 0;
    // U+0085 is C2 85 and U+00A0 is C2 A0; no other character led by C2 counts.
    if (c0 == 0xc2 && s.size() >= 2) {
        const unsigned char c1 = static_cast<unsigned char>(s[1]);
        return (c1 == 0x85 || c1 == 0xa0) ? 2 : 0;
    }
    // The remaining cases are three bytes long, and this test must precede the reads of s[1] and
    // s[2].
    if (s.size() < 3)
        return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[1]);
    const unsigned char c2 = static_cast<unsigned char>(s[2]);
    if (c0 == 0xe1 && c1 == 0x9a && c2 == 0x80)  // U+1680
        return 3;
    if (c0 == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c0 == 0xe2 && c1 == 0x81 && c2 == 0x9f)  // U+205F
        return 3;
    if (c0 == 0xe3 && c1 == 0x80 && c2 == 0x80)  // U+3000
        return 3;
    if (c0 == 0xef && c1 == 0xbb && c2 == 0xbf)  // U+FEFF
        return 3;
    return 0;
}

// Length of the white-space character that ends `s`, 0 when there is none. It tries the last two
// and three bytes with spaceAtFront, so the table of characters exists only once.
size_t spaceAtBack(std::string_view s)
{
    if (s.empty())
        return 0;
    const unsigned char last = static_cast<unsigned char>(s.back());
    if (last < 0x80)
        return spaceAtFront(s.substr(s.size() - 1));
    for (size_t n : {size_t(2), size_t(3)}) {
        // The length must equal n: the tail 20 C3 A9 starts with a one-byte space, but the text
        // ends in a letter.
        if (s.size() >= n && spaceAtFront(s.substr(s.size() - n)) == n)
            return n;
    }
    return 0;
}

// Expects lower case and compares whole words; parseLooseBool does the lowering.
std::optional<bool> looseBoolOfLower(std::string_view t)
{
    if (t == "1" || t == "true" || t == "yes" || t == "on")
        return true;
    if (t == "0" || t == "false" || t == "no" || t == "off")
        return false;
    return std::nullopt;
}

// Takes the whole text as one optional sign and digits; "", "+", " 12" and "12a" give nothing.
std::optional<long long> decimalInt(std::string_view t)
{
    if (t.empty())
        return std::nullopt;
    size_t start = 0;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        start = 1;
    }
    if (start == t.size())
        return std::nullopt;
    unsigned long long magnitude = 0;
    const auto* first = t.data() + start;
    const auto* last = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(first, last, magnitude, 10);
    // ptr stops at the first non-digit, so "12a" is refused here. An unsigned target takes no sign
    // of its own, which refuses "+-5", and an overflow sets ec.
    if (ec != std::errc() || ptr != last)
        return std::nullopt;
    // The negative side reaches one further: 9223372036854775808 fits only with a minus.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (magnitude > limit)
        return std::nullopt;
    // The minimum is returned directly, because its magnitude does not fit in a long long that
    // could be negated.
    if (negative)
        return magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

// Looks `key` up in K, then in O (each may be null).
const Json& inKThenO(const Json* k, const Json& o, std::initializer_list<std::string_view> keys)
{
    // All spellings are tried in K before O is asked, so "tcp_fast_open" in K beats "tcpFastOpen"
    // in O.
    if (k) {
        for (auto key : keys)
            if (present(*k, key))
                return at(*k, key);
    }
    for (auto key : keys)
        if (present(o, key))
            return at(o, key);
    return nullValue();
}

}  // namespace

// Asks the object's member storage to give up spare capacity; nested objects keep theirs.
// References to members may be invalid afterwards.
void squeeze(Json& object)
{
    if (object.is_object())
        object.get_ref<Json::object_t&>().shrink_to_fit();
}

// Gives the shared null when `object` is no object or lacks the key. Each call scans the members,
// so its cost grows with their number.
const Json& at(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullValue();
    // ordered_json's find wants a key_type; a linear scan over the pairs themselves avoids building a
    // std::string per lookup (and items(), whose proxy builds two per member).
    for (const auto& member : object.get_ref<const Json::object_t&>()) {
        if (member.first.size() == key.size() && std::char_traits<char>::compare(member.first.data(), key.data(), key.size()) == 0)
            return member.second;
    }
    return nullValue();
}

// A member stored as null counts as absent, which lets a search go on to the next spelling.
bool present(const Json& object, std::string_view key)
{
    return !at(object, key).is_null();
}

// The order of `keys` decides. Only null is passed over: an empty text, 0 or false ends the
// search.
const Json& firstPresent(const Json& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys) {
        const Json& v = at(object, key);
        if (!v.is_null())
            return v;
    }
    return nullValue();
}

// Strings come back without quotes, numbers and bools in their written form, arrays and objects as
// compact JSON; only null and discarded values have no text.
std::optional<std::string> textOf(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::nullopt;
    case Json::value_t::string:
        return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
        return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
        return std::to_string(value.get<long long>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<unsigned long long>());
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // dump() would write NaN and the infinities as null, so they are named before it is
        // reached.
        if (std::isnan(d))
            return std::string("NaN");
        if (std::isinf(d))
            return std::string(d > 0 ? "Infinity" : "-Infinity");
        return value.dump();
    }
    default:
        // The replace handler substitutes invalid UTF-8 inside the value, where the default
        // handler would throw.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Returns a pointer so that callers can test and use the map in one condition; nothing is copied.
const Json* stringKeyedMapOf(const Json& value)
{
    return value.is_object() ? &value : nullptr;
}

// Accepts numbers and decimal text. Bools, null, arrays and objects give nothing, and so does a
// value outside the range of long long.
std::optional<long long> intOf(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<long long>();
    case Json::value_t::number_unsigned: {
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::nullopt;
        return static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
        // The fraction is cut towards zero: 3.9 gives 3 and -3.9 gives -3.
        const double d = std::trunc(value.get<double>());
        // Converting a non-finite or out-of-range real to an integer is undefined; it reads as absent.
        if (!std::isfinite(d) || d < -9.2233720368547748e18 || d >= 9.2233720368547748e18)
            return std::nullopt;
        return static_cast<long long>(d);
    }
    case Json::value_t::string:
        // Text must be a whole number, so "3.9" gives nothing although the number 3.9 gives 3.
        return decimalInt(value.get_ref<const std::string&>());
    default:
        return std::nullopt;
    }
}

std::optional<bool> parseLooseBool(std::string_view text)
{
    // "false" is the longest accepted word; the limit also keeps the copy below within its five
    // bytes.
    if (text.size() > 5)
        return std::nullopt;
    char lower[5];
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return looseBoolOfLower(std::string_view(lower, text.size()));
}

std::optional<bool> parseLooseBool(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_string())
        return parseLooseBool(std::string_view(value.get_ref<const std::string&>()));
    // Numbers are judged by their text: 1 is true and 0 false, while 2 and 1.0 (text "1.0") give
    // nothing.
    const auto text = textOf(value);
    if (!text)
        return std::nullopt;
    return parseLooseBool(std::string_view(*text));
}

// Reads an array item by item and other values as comma-separated text. A list left without items
// gives none, the same answer as null.
std::optional<std::vector<std::string>> alpnListOf(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& item : value) {
            const auto text = textOf(item);
            // A null item has the text form "null" in a loosely typed list.
            const std::string_view t = text ? trimmed(*text) : std::string_view("null");
            if (!t.empty())
                out.emplace_back(t);
        }
    } else {
        out = splitCommaTrimmed(*textOf(value));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Finds the map of socket options, or nullptr. The pointer leads into `options`, so it is valid
// only while they stay unchanged.
const Json* sockoptSourceOf(const Json& options)
{
    const Json* s = nullptr;
    for (auto key : {"streamSettings", "ss", "_korvalen_streamSettings"}) {
        if ((s = stringKeyedMapOf(at(options, key))))
            break;
    }
    // A map directly in the options wins over one inside the stream settings found above.
    for (auto key : {"sockopt", "sockOpt", "so"}) {
        if (const Json* m = stringKeyedMapOf(at(options, key)))
            return m;
    }
    // Only the first stream settings map is searched: when "streamSettings" is a map without
    // socket options, "ss" is not tried.
    if (s) {
        for (auto key : {"sockopt", "sockOpt", "so"}) {
            if (const Json* m = stringKeyedMapOf(at(*s, key)))
                return m;
        }
    }
    return nullptr;
}

namespace {

// The lengths and first bytes of a list of keys, so that a member that can match none of them is passed
// over without comparing it with each (keys are shorter than 64 bytes).
struct KeyShape {
    // Bit n is set when some key has n characters.
    uint64_t lengths = 0;
    // One bit for each of the 256 possible first bytes, spread over four 64-bit words.
    uint64_t firstBytes[4] = {};

    template <size_t N>
    explicit constexpr KeyShape(const std::string_view (&keys)[N])
    {
        // "mark" has length 4 and sets bit 4 of lengths; 'm' is 109, so word 109 >> 6 = 1 gets bit
        // 109 & 63 = 45. Keys must not be empty, since key[0] is read.
        for (std::string_view key : keys) {
            lengths |= uint64_t(1) << key.size();
            const auto c = static_cast<unsigned char>(key[0]);
            firstBytes[c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
    // False is certain, true is not: the length may fit one key and the first byte another, so
    // hasAnyKey still compares the names.
    bool mayMatch(const std::string& name) const
    {
        // The size test must come before the shift, because shifting a 64-bit value by 64 or more
        // is undefined.
        if (name.empty() || name.size() >= 64 || !((lengths >> name.size()) & 1))
            return false;
        const auto c = static_cast<unsigned char>(name[0]);
        return (firstBytes[c >> 6] >> (c & 63)) & 1;
    }
};

// Whether `options` has a member under one of `keys` (the lookups below read only such members).
template <size_t N>
bool hasAnyKey(const Json& options, const std::string_view (&keys)[N], const KeyShape& shape)
{
    if (!options.is_object())
        return false;
    for (const auto& member : options.get_ref<const Json::object_t&>()) {
        if (!shape.mayMatch(member.first))
            continue;
        for (std::string_view key : keys)
            if (member.first == key)
                return true;
    }
    return false;
}

// Every key sockoptOf (with sockoptSourceOf and fragmentOf) reads from the options themselves. Nearly every
// node has none of them: its answer, none, is then found in one pass over its keys instead of some forty
// lookups and two objects built and thrown away, for every node of a subscription.
constexpr std::string_view kSockoptKeys[] = {
    "streamSettings", "ss", "_korvalen_streamSettings", "sockopt", "sockOpt", "so",
    "mark", "tcpFastOpen", "tcp_fast_open", "tcpKeepAliveInterval", "tcp_keep_alive_interval",
    "tcpNoDelay", "tcp_no_delay", "tcpCongestion", "tcp_congestion", "interface", "bindAddr", "bind_addr",
    "fragment", "fragmentOpt", "fragment_opt", "fragmentPackets", "fragment_packets", "fragment-packets",
    "fragmentLength", "fragment_length", "fragment-length", "fragmentInterval", "fragment_interval",
    "fragment-interval"};

// Computed at compile time from the list above. A key that sockoptOf reads but the list lacks
// would go unread on a node with no other listed key, so both must change together.
constexpr KeyShape kSockoptKeyShape(kSockoptKeys);

// The same for handshakeRaceOf.
constexpr std::string_view kHandshakeRaceKeys[] = {
    "handshakeRace", "handshake_race", "handshake-race", "hr", "realitySettings", "reality-opts", "realityOpts",
    "tlsSettings", "tls-settings", "tls-opts", "tlsOpts"};
constexpr KeyShape kHandshakeRaceKeyShape(kHandshakeRaceKeys);

}  // namespace

// Gathers the socket options under one spelling each. The map from sockoptSourceOf is K and the
// options themselves are O, so a nested value beats a top-level one.
std::optional<Json> sockoptOf(const Json& options)
{
    if (!hasAnyKey(options, kSockoptKeys, kSockoptKeyShape))
        return std::nullopt;
    const Json* k = sockoptSourceOf(options);
    Json out = Json::object();

    if (auto v = intOf(inKThenO(k, options, {"mark"})))
        out["mark"] = *v;
    // Going through text lets true, 1 and "yes" all mean true. An unknown word leaves the key out
    // instead of writing false.
    if (auto text = textOf(inKThenO(k, options, {"tcpFastOpen", "tcp_fast_open"}))) {
        if (auto b = parseLooseBool(std::string_view(*text)))
            out["tcpFastOpen"] = *b;
    }
    if (auto v = intOf(inKThenO(k, options, {"tcpKeepAliveInterval", "tcp_keep_alive_interval"})))
        out["tcpKeepAliveInterval"] = *v;
    if (auto text = textOf(inKThenO(k, options, {"tcpNoDelay", "tcp_no_delay"}))) {
        if (auto b = parseLooseBool(std::string_view(*text)))
            out["tcpNoDelay"] = *b;
    }
    // Writes the first non-null spelling as text; an empty text leaves the key out, and later
    // spellings are not tried for it.
    auto nonEmptyText = [&](const char* written, std::initializer_list<std::string_view> keys) {
        auto text = textOf(inKThenO(k, options, keys));
        if (text && !text->empty())
            out[written] = std::move(*text);
    };
    nonEmptyText("tcpCongestion", {"tcpCongestion", "tcp_congestion"});
    nonEmptyText("interface", {"interface"});
    nonEmptyText("bindAddr", {"bindAddr", "bind_addr"});

    // The options are asked only when K yields no fragment at all, so members of the two places
    // never mix.
    std::optional<Json> fragment = k ? fragmentOf(*k) : std::nullopt;
    if (!fragment)
        fragment = fragmentOf(options);
    if (fragment)
        out["fragment"] = std::move(*fragment);

    // Listed keys may be present yet unusable, such as "mark": "x"; the answer is then none, not
    // an empty object.
    if (out.empty())
        return std::nullopt;
    return out;
}

// Reads each member from a nested fragment map first and from the flat keys of `map` second.
// Values are written as text, so 100 becomes "100".
std::optional<Json> fragmentOf(const Json& map)
{
    const Json* f = nullptr;
    for (auto key : {"fragment", "fragmentOpt", "fragment_opt"}) {
        if ((f = stringKeyedMapOf(at(map, key))))
            break;
    }
    // Without a nested map the lookups run on an empty object and fall through to the flat keys.
    static const Json empty = Json::object();
    const Json& fm = f ? *f : empty;

    Json out = Json::object();
    auto member = [&](const char* name, std::initializer_list<std::string_view> flatKeys) {
        const Json* found = nullptr;
        // A nested member that is not null settles it: when its text is empty the name is left
        // out, and the flat keys are not read.
        if (present(fm, name))
            found = &at(fm, name);
        else
            for (auto key : flatKeys)
                if (present(map, key)) {
                    found = &at(map, key);
                    break;
                }
        if (!found)
            return;
        auto text = textOf(*found);
        if (text && !text->empty())
            out[name] = std::move(*text);
    };
    member("packets", {"fragmentPackets", "fragment_packets", "fragment-packets"});
    member("length", {"fragmentLength", "fragment_length", "fragment-length"});
    member("interval", {"fragmentInterval", "fragment_interval", "fragment-interval"});
    if (out.empty())
        return std::nullopt;
    return out;
}

// The options' own value comes first, then the nested maps in the order listed; the first one that
// reads as an integer is returned.
std::optional<long long> handshakeRaceOf(const Json& options)
{
    if (!hasAnyKey(options, kHandshakeRaceKeys, kHandshakeRaceKeyShape))
        return std::nullopt;
    const std::initializer_list<std::string_view> aliases = {"handshakeRace", "handshake_race",
                                                                        "handshake-race", "hr"};
    // firstPresent picks one spelling before intOf reads it, so {"handshakeRace": "x", "hr": 2}
    // does not give 2 but moves on to the nested maps.
    if (auto v = intOf(firstPresent(options, aliases)))
        return v;
    for (auto key : {"realitySettings", "reality-opts", "realityOpts", "tlsSettings", "tls-settings", "tls-opts",
                     "tlsOpts"}) {
        if (const Json* m = stringKeyedMapOf(at(options, key))) {
            if (auto v = intOf(firstPresent(*m, aliases)))
                return v;
        }
    }
    return std::nullopt;
}

// Searches the options, then their stream settings, then "_korvalen_streamSettings", and returns a
// pointer into `options` or nullptr.
const Json* lurmondSubMapOf(const Json& options)
{
    if (const Json* m = stringKeyedMapOf(at(options, "lurmond")))
        return m;
    // "ss" is used only when "streamSettings" is not a map, whether or not that map holds what is
    // sought.
    const Json* s = stringKeyedMapOf(at(options, "streamSettings"));
    if (!s)
        s = stringKeyedMapOf(at(options, "ss"));
    if (s) {
        if (const Json* m = stringKeyedMapOf(at(*s, "lurmond")))
            return m;
    }
    if (const Json* k = stringKeyedMapOf(at(options, "_korvalen_streamSettings"))) {
        if (const Json* m = stringKeyedMapOf(at(*k, "lurmond")))
            return m;
    }
    return nullptr;
}

// Tries the options, then the "lurmond" map, then a persona pack. In the first two an empty id
// counts as missing, and the search goes on.
std::optional<std::string> templateIdOf(const Json& options)
{
    const std::initializer_list<std::string_view> idKeys = {"templateId", "template-id", "template_id",
                                                                       "tid"};
    auto nonEmpty = [](const Json& v) -> std::optional<std::string> {
        auto text = textOf(v);
        if (text && !text->empty())
            return text;
        return std::nullopt;
    };
    if (auto v = nonEmpty(firstPresent(options, idKeys)))
        return v;
    const Json* l = lurmondSubMapOf(options);
    if (l) {
        if (auto v = nonEmpty(firstPresent(*l, idKeys)))
            return v;
    }
    const std::initializer_list<std::string_view> packKeys = {"personaPack", "persona-pack",
                                                                         "persona_pack"};
    const Json* pack = nullptr;
    // A non-null pack in the "lurmond" map displaces the top-level one even when it is not a map,
    // and then there is no pack.
    if (l && !firstPresent(*l, packKeys).is_null())
        pack = stringKeyedMapOf(firstPresent(*l, packKeys));
    else
        pack = stringKeyedMapOf(firstPresent(options, packKeys));
    if (!pack)
        return std::nullopt;
    const std::initializer_list<std::string_view> packIdKeys = {"templateId", "template-id",
                                                                           "template_id"};
    if (const Json* t = stringKeyedMapOf(at(*pack, "template"))) {
        // An id in the pack's "template" is final: if its text is empty the result is none, and
        // the pack's own id is not read.
        if (!firstPresent(*t, packIdKeys).is_null())
            return nonEmpty(firstPresent(*t, packIdKeys));
    }
    return nonEmpty(firstPresent(*pack, packIdKeys));
}

// Collects the extra settings under one spelling each; unlike sockoptOf it returns an empty object
// when nothing is found.
Json lurmondExtrasOf(const Json& options)
{
    const Json* l = lurmondSubMapOf(options);
    Json out = Json::object();

    // The options are searched before the nested map, the reverse of inKThenO's order.
    auto find = [&](std::initializer_list<std::string_view> keys) -> const Json* {
        for (auto key : keys)
            if (present(options, key))
                return &at(options, key);
        if (l) {
            for (auto key : keys)
                if (present(*l, key))
                    return &at(*l, key);
        }
        return nullptr;
    };
    auto text = [&](const char* written, std::initializer_list<std::string_view> keys) {
        if (const Json* v = find(keys)) {
            auto t = textOf(*v);
            if (t && !t->empty())
                out[written] = std::move(*t);
        }
    };
    // Keeps the JSON shape instead of making text. A blank string is left out, but an empty object
    // or false is kept.
    auto structured = [&](const char* written, std::initializer_list<std::string_view> keys) {
        if (const Json* v = find(keys)) {
            if (!v->is_string() || !trimmed(v->get_ref<const std::string&>()).empty())
                out[written] = jsonDeepCopy(*v);
        }
    };

    text("coverTraffic", {"coverTraffic", "cover_traffic", "cover-traffic"});
    text("domainType", {"domainType", "domain_type", "domain-type"});
    text("recommendedDomainType", {"recommendedDomainType", "recommended_domain_type", "recommended-domain-type"});
    text("siteProfile", {"siteProfile", "site_profile", "site-profile"});
    text("persona", {"persona"});
    text("keyQueryPath", {"keyQueryPath", "key_query_path", "key-query-path"});
    structured("coverRoutes", {"coverRoutes", "cover_routes", "cover-routes"});
    structured("generatedRuntimePaths", {"generatedRuntimePaths", "generated_runtime_paths",
                                         "generated-runtime-paths"});
    text("personaPackId", {"personaPackId", "persona_pack_id", "persona-pack-id"});
    structured("personaPack", {"personaPack", "persona_pack", "persona-pack"});
    structured("fragment", {"fragment", "fragmentOpt", "fragment_opt"});
    structured("race", {"race"});
    structured("keyQuery", {"keyQuery", "key_query"});

    // Runs after the lookups above so that a fragment given there wins. Otherwise the options'
    // socket options are asked first, and those of the nested map only when they yield none.
    if (!out.contains("fragment")) {
        std::optional<Json> fragment;
        if (const Json* so = sockoptSourceOf(options))
            fragment = fragmentOf(*so);
        if (!fragment && l) {
            if (const Json* so = sockoptSourceOf(*l))
                fragment = fragmentOf(*so);
        }
        if (fragment)
            out["fragment"] = std::move(*fragment);
    }
    // Set through templateIdOf rather than text(), since the id may also sit inside a persona
    // pack.
    if (auto id = templateIdOf(options))
        out["templateId"] = std::move(*id);
    return out;
}

// Rebuilds the value level by level so that numbers JSON cannot write, NaN and the infinities,
// become null at any depth. Array items keep their positions, because such a number is replaced
// and not dropped.
Json jsonDeepCopy(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        Json out = Json::object();
        for (const auto& [k, v] : value.items())
            out[k] = jsonDeepCopy(v);
        return out;
    }
    case Json::value_t::array: {
        Json out = Json::array();
        for (const auto& v : value)
            out.push_back(jsonDeepCopy(v));
        return out;
    }
    case Json::value_t::number_float:
        return std::isfinite(value.get<double>()) ? value : Json();
    case Json::value_t::discarded:
        return Json();
    default:
        return value;
    }
}

// The result is a view into `text` and must not outlive it. Both helpers return 0 for empty text,
// which ends the loops when everything was white space.
std::string_view trimmed(std::string_view text)
{
    while (size_t n = spaceAtFront(text))
        text.remove_prefix(n);
    while (size_t n = spaceAtBack(text))
        text.remove_suffix(n);
    return text;
}

// Copies the parts, so the result may outlive `text`. Empty parts are dropped, and text without
// any other part gives an empty list.
std::vector<std::string> splitCommaTrimmed(std::string_view text)
{
    std::vector<std::string> out;
    forEachCommaPart(text, [&](std::string_view part) {
        if (!part.empty())
            out.emplace_back(part);
    });
    return out;
}

}  // namespace opt
