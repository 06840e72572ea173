#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QList>
#include <QString>

#include "foundation/Json.h"
#include "subscription/ServerNode.h"

// Reading of share-link subscriptions: one link per line, often the whole list base64-wrapped, and
// the small decoders the link readers share. All pure functions; safe on any worker thread.
namespace shareLinks {

// The twelve prefixes in the order lines are matched against them.
inline constexpr std::array<std::string_view, 12> shareLinkSchemes = {
    "vmess://", "vless://", "trojan://", "ss://", "hysteria2://", "hy2://",
    "wireguard://", "wg://", "tuic://", "anytls://", "lurmond://", "vesprin://"};

// Every node the text's lines yield, in line order; never throws. `skipped`, when given, is raised by the
// number of link lines that could not be read; `unknownScheme` by the number of lines that are links of
// another scheme than those read ("ssr://", "socks://"), which are left out as the other lines are.
QList<ServerNode> parseShareLinks(std::string_view text, qsizetype* skipped = nullptr, qsizetype* unknownScheme = nullptr);

// True when the text, not trimmed, starts with a share-link prefix in any case.
bool isShareLinkContent(std::string_view text);

// URL-safe base64 with padding added, then strict UTF-8. Throws FormatError on bad input.
std::string decodeBase64Url(std::string_view text);

// The fragment with percent escapes decoded as UTF-8 ("+" kept); the fragment unchanged when an
// escape or the UTF-8 is bad; `defaultName` for an empty fragment.
std::string nameFromFragment(std::string_view fragment, std::string_view defaultName);

// A list's items as text, trimmed, empties dropped, joined by ","; any other value its text, trimmed.
// Absent when the value is absent or the result is empty.
std::optional<std::string> commaJoinedText(const Json& value);

// The JSON parse of the value's text; absent when absent, blank or not JSON.
std::optional<Json> tryDecodeJson(const Json& value);
// A JSON array's items, or the comma-separated parts of the text, trimmed, empties dropped.
std::optional<std::vector<std::string>> parseRuntimePathList(const Json& value);

// The first position from `from` on that holds `a` or `b`, npos when none does. The standard
// find_first_of searches its set once per character, which costs more than the reading it serves.
inline size_t findEither(std::string_view text, char a, char b, size_t from = 0)
{
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] == a || text[i] == b)
            return i;
    return std::string_view::npos;
}

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// Subscription JSON is shallow; deeper documents are refused so that copying, printing and hashing
// them can never exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;
bool depthWithin(const Json& value, int limit);

}  // namespace shareLinks
