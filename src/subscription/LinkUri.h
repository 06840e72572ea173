#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Json.h"

// One share link split the way the link readers need it: "scheme://userinfo@host:port/path?query#frag".
// Deliberately not a general URL parser: nothing is normalised beyond what the readers rely on (host
// lower-cased, IPv6 brackets removed, query form-decoded with the last repeated key winning).
// The user-info and fragment views point into the link text, which must outlive the LinkUri.
class LinkUri {
public:
    // Nothing when the text has no "scheme://" or its authority is malformed (a port that is no number
    // in 0..65535, a broken IPv6 literal).
    static std::optional<LinkUri> parse(std::string_view link);

    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    // The user-info as written (escapes kept) and percent-decoded (escapes decoded as UTF-8, "+" kept;
    // the written form when an escape or the UTF-8 is bad).
    std::string_view rawUserInfo() const { return m_rawUserInfo; }
    std::string userInfo() const;
    bool hasUserInfo() const { return m_hasUserInfo; }
    std::string_view fragment() const { return m_fragment; }
    // Query pairs as a JSON object of texts.
    const Json& query() const { return m_query; }
    // The value of the first of `keys` the query has, escapes decoded but "+" kept: base64 keys (WireGuard's)
    // are written into queries unescaped, and their "+" is no blank.
    std::optional<std::string> queryValueKeepingPlus(std::initializer_list<std::string_view> keys) const;

    // Percent escapes decoded as strict UTF-8; nothing on a bad escape or bad UTF-8.
    static std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace);

private:
    std::string m_host;
    int m_port = 0;
    std::string_view m_rawUserInfo;
    bool m_hasUserInfo = false;
    std::string_view m_fragment;
    std::string_view m_queryText;
    Json m_query = Json::object();
};
