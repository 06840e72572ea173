/*
 * Splits a share link by cutting views from the outside in: the fragment first, then authority and
 * query text, then user-info, then host and port. The order matters, because each cut removes text
 * whose marks would mislead the next one. User-info, fragment and raw query text stay views into
 * the caller's link, while the host and the query pairs are copied. User-info is decoded only when
 * userInfo() is called, and queryValueKeepingPlus() walks the raw query again because the parsed
 * pairs have already lost their "+".
 */
#include "subscription/LinkUri.h"

#include <algorithm>

#include "subscription/OptionReaders.h"
#include "subscription/ShareLinks.h"

namespace {

// -1 marks a character that is no hex digit; percentDecoded tests for it before it joins two
// digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The '.' admits an IPv4 tail; a zone suffix, which starts with '%', is refused.
bool isIpv6LiteralChar(char c)
{
    return hexValue(c) >= 0 || c == ':' || c == '.';
}

// A query component: escapes and "+" decoded; a component whose escapes or UTF-8 are bad keeps its
// written form ("+" still a space), so one odd value never costs the whole link.
std::string queryComponent(std::string_view text)
{
    if (shareLinks::findEither(text, '%', '+') == std::string_view::npos)
        return std::string(text);
    if (auto decoded = LinkUri::percentDecoded(text, true))
        return std::move(*decoded);
    std::string out(text);
    for (char& c : out)
        if (c == '+')
            c = ' ';
    return out;
}

}  // namespace

std::optional<std::string> LinkUri::percentDecoded(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two digits must follow: for "%4" the size is 2, and 0 + 2 >= 2 refuses it before the
            // reads below pass the end.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            escaped = true;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked on the whole result, since one character may span several escapes. Text without
    // escapes is passed on unchecked.
    if (escaped && !shareLinks::isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::optional<LinkUri> LinkUri::parse(std::string_view link)
{
    const size_t schemeEnd = link.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return std::nullopt;
    LinkUri uri;
    std::string_view rest = link.substr(schemeEnd + 3);

    // Link lists are often typed or pasted by hand: a blank around a part ("host:443 #name") is no part of it.
    const size_t hash = rest.find('#');
    // A name after '#' may itself hold '/', '?' or '@', so it is cut off before those are searched
    // for.
    if (hash != std::string_view::npos) {
        uri.m_fragment = opt::trimmed(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    rest = opt::trimmed(rest);
    std::string_view queryText;
    const size_t authorityEnd = shareLinks::findEither(rest, '/', '?');
    // With neither mark authorityEnd is npos, and substr takes the whole rest.
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos) {
        const size_t question = rest.find('?', authorityEnd);
        if (question != std::string_view::npos)
            queryText = rest.substr(question + 1);
    }
    uri.m_queryText = queryText;

    // Passwords often hold a raw "@": the last one ends the user-info.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        uri.m_rawUserInfo = opt::trimmed(authority.substr(0, at));
        // Tells "@host", whose user-info is empty, from "host", which has none.
        uri.m_hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    authority = opt::trimmed(authority);

    std::string_view host = authority;
    std::string_view portText;
    bool hasPort = false;
    // Inside brackets colons belong to the address, so the port is looked for only after the ']'.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        if (host.empty() || host.find(':') == std::string_view::npos)
            return std::nullopt;
        for (char c : host)
            if (!isIpv6LiteralChar(c))
                return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portText = opt::trimmed(after.substr(1));
            hasPort = true;
        }
    } else {
        const size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = opt::trimmed(authority.substr(0, colon));
            portText = opt::trimmed(authority.substr(colon + 1));
            hasPort = true;
            // A second colon outside brackets makes the port part no number.
            if (host.find(':') != std::string_view::npos)
                return std::nullopt;
        }
        if (shareLinks::findEither(host, '[', ']') != std::string_view::npos)
            return std::nullopt;
    }
    // A port range or list ("8443-8445", "443,8443") names the ports a server listens on: the first one
    // serves a connection.
    if (hasPort && !portText.empty()) {
        // The end > 0 test leaves a leading mark in place, so "-443" fails the digit test below
        // instead of becoming an empty port.
        if (const size_t end = shareLinks::findEither(portText, '-', ','); end != std::string_view::npos && end > 0)
            portText = portText.substr(0, end);
        // Five digits keep the sum within int: at most 99999, which the range test then refuses.
        if (portText.size() > 5)
            return std::nullopt;
        int port = 0;
        for (char c : portText) {
            if (c < '0' || c > '9')
                return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535)
            return std::nullopt;
        // "host" and "host:" never get here and leave the port at 0, the same as a written 0.
        uri.m_port = port;
    }
    // An empty host is not refused, so a reader that needs one must test for it.
    uri.m_host.assign(host);
    for (char& c : uri.m_host)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');

    // One more than the number of '&' is the most pairs there can be: "a=1&b=2" reserves 2.
    if (!queryText.empty())
        uri.m_query.get_ref<Json::object_t&>().reserve(size_t(std::count(queryText.begin(), queryText.end(), '&')) + 1);
    while (!queryText.empty()) {
        const size_t amp = queryText.find('&');
        const std::string_view pair = queryText.substr(0, amp);
        queryText = amp == std::string_view::npos ? std::string_view() : queryText.substr(amp + 1);
        if (pair.empty())
            continue;
        // The pair is cut before decoding, so an escaped "%3D" or "%26" stays part of its value.
        // Without '=' the whole pair is the key and the value is empty.
        const size_t eq = pair.find('=');
        std::string key = queryComponent(opt::trimmed(pair.substr(0, eq)));
        std::string value = eq == std::string_view::npos ? std::string() : queryComponent(opt::trimmed(pair.substr(eq + 1)));
        uri.m_query[std::move(key)] = std::move(value);
    }
    return uri;
}

// For "k=a+b" this gives "a+b" where query() holds "a b". The order of `keys` outranks the order
// in the link, and an empty value counts as found, so "k=" ends the search.
std::optional<std::string> LinkUri::queryValueKeepingPlus(std::initializer_list<std::string_view> keys) const
{
    // The last pair of the first key that has one, as the form-decoded query takes it.
    for (std::string_view wanted : keys) {
        std::optional<std::string> found;
        std::string_view text = m_queryText;
        while (!text.empty()) {
            const size_t amp = text.find('&');
            const std::string_view pair = text.substr(0, amp);
            text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
            const size_t eq = pair.find('=');
            if (queryComponent(opt::trimmed(pair.substr(0, eq))) != wanted)
                continue;
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : opt::trimmed(pair.substr(eq + 1));
            // Overwrites an earlier match, so the last pair wins; a value with bad escapes is
            // returned as written.
            found = percentDecoded(value, false).value_or(std::string(value));
        }
        if (found)
            return found;
    }
    return std::nullopt;
}

std::string LinkUri::userInfo() const
{
    if (m_rawUserInfo.find('%') == std::string_view::npos)
        return std::string(m_rawUserInfo);
    if (auto decoded = percentDecoded(m_rawUserInfo, false))
        return std::move(*decoded);
    return std::string(m_rawUserInfo);
}
