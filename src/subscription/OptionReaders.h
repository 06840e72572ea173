#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.h"

// Readers for the loosely typed values of subscription data (share-link queries, JSON objects, YAML
// entries). The same option may arrive as a text, number, boolean, list or map, under several
// spellings; every reader answers absent (nullopt / nullptr) for a value of an unexpected kind and
// never throws. A JSON null counts as absent everywhere, like a missing key.
namespace opt {

// The member `key` of `object`, or a null value when `object` is no map or lacks the key. The
// reference stays valid as long as `object` does.
const Json& at(const Json& object, std::string_view key);
// A member that exists and is not null.
bool present(const Json& object, std::string_view key);
// The first of `keys` that is present (non-null), or a null value.
const Json& firstPresent(const Json& object, std::initializer_list<std::string_view> keys);

// A text unchanged (not trimmed); any other value its text form (true -> "true", 443 -> "443",
// 443.0 -> "443.0"); null stays absent.
std::optional<std::string> textOf(const Json& value);
// The value itself when it is a map, else nullptr. JSON object keys are always texts; the YAML reader
// turns scalar keys into their text when it builds the map.
const Json* stringKeyedMapOf(const Json& value);
// An integer unchanged; a real truncated (absent when not finite or out of range); a text parsed as a
// decimal integer with an optional sign ("0443" -> 443, "4.5" -> absent); anything else absent.
std::optional<long long> intOf(const Json& value);
// Text form lower-cased, not trimmed: "1"/"true"/"yes"/"on" true, "0"/"false"/"no"/"off" false.
std::optional<bool> parseLooseBool(const Json& value);
std::optional<bool> parseLooseBool(std::string_view text);
// A list: text of each item, trimmed, empties dropped. Anything else: its text split at ",", trimmed,
// empties dropped. An empty result is absent.
std::optional<std::vector<std::string>> alpnListOf(const Json& value);

// The nested socket-option map of the options ("sockopt", "sockOpt", "so", directly or inside
// "streamSettings" / "ss" / "_korvalen_streamSettings").
const Json* sockoptSourceOf(const Json& options);
// The socket-option object: "mark", "tcpFastOpen", "tcpKeepAliveInterval", "tcpNoDelay",
// "tcpCongestion", "interface", "bindAddr", "fragment", in this order, each when given.
std::optional<Json> sockoptOf(const Json& options);
// {"packets", "length", "interval"} from a "fragment" map or the flat fragment keys of `map`.
std::optional<Json> fragmentOf(const Json& map);
// Handshake race count from the flat aliases, else from the REALITY/TLS option maps.
std::optional<long long> handshakeRaceOf(const Json& options);

// The lurmond sub-map ("lurmond" directly, in "streamSettings"/"ss", or in "_korvalen_streamSettings").
const Json* lurmondSubMapOf(const Json& options);
std::optional<std::string> templateIdOf(const Json& options);
// The persona, template and cover-traffic extras of a lurmond node, keys in their fixed order.
Json lurmondExtrasOf(const Json& options);
// A copy as a JSON text round trip would give it (non-finite reals become null).
Json jsonDeepCopy(const Json& value);

// An empty map with room for `members` members. ordered_json keeps its members in a vector of pairs
// with a const key, which a growing vector copies (values deeply) rather than moves: maps built
// member by member get their room up front.
inline Json objectWithRoom(size_t members)
{
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

// Trimming by the same white-space rule everywhere (ASCII white space and the Unicode spaces that
// Qt's trimmed() removes).
std::string_view trimmed(std::string_view text);

// Calls `use` with every ","-separated part of `text`, trimmed, empty parts included (a text without a
// comma is one part).
template <typename Use>
void forEachCommaPart(std::string_view text, Use&& use)
{
    while (true) {
        const size_t comma = text.find(',');
        use(trimmed(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            return;
        text.remove_prefix(comma + 1);
    }
}

// The non-empty trimmed parts of `text` split at ",".
std::vector<std::string> splitCommaTrimmed(std::string_view text);

// Gives back the room a map was given beyond its members (a reader reserves for the most a link may
// hold, and a list keeps one such map per node); anything but a map is left as it is.
void squeeze(Json& object);

}  // namespace opt
