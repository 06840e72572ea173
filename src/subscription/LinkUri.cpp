#include "subscription/LinkUri.h"

#include <algorithm>

#include "subscription/ShareLinks.h"

namespace {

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
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            escaped = true;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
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

    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        uri.m_fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view queryText;
    const size_t authorityEnd = shareLinks::findEither(rest, '/', '?');
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos) {
        const size_t question = rest.find('?', authorityEnd);
        if (question != std::string_view::npos)
            queryText = rest.substr(question + 1);
    }

    // Passwords often hold a raw "@": the last one ends the user-info.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        uri.m_rawUserInfo = authority.substr(0, at);
        uri.m_hasUserInfo = true;
        authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view portText;
    bool hasPort = false;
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
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
            hasPort = true;
            // A second colon outside brackets makes the port part no number.
            if (host.find(':') != std::string_view::npos)
                return std::nullopt;
        }
        if (shareLinks::findEither(host, '[', ']') != std::string_view::npos)
            return std::nullopt;
    }
    if (hasPort && !portText.empty()) {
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
        uri.m_port = port;
    }
    uri.m_host.assign(host);
    for (char& c : uri.m_host)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');

    if (!queryText.empty())
        uri.m_query.get_ref<Json::object_t&>().reserve(size_t(std::count(queryText.begin(), queryText.end(), '&')) + 1);
    while (!queryText.empty()) {
        const size_t amp = queryText.find('&');
        const std::string_view pair = queryText.substr(0, amp);
        queryText = amp == std::string_view::npos ? std::string_view() : queryText.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        std::string key = queryComponent(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : queryComponent(pair.substr(eq + 1));
        uri.m_query[std::move(key)] = std::move(value);
    }
    return uri;
}

std::string LinkUri::userInfo() const
{
    if (m_rawUserInfo.find('%') == std::string_view::npos)
        return std::string(m_rawUserInfo);
    if (auto decoded = percentDecoded(m_rawUserInfo, false))
        return std::move(*decoded);
    return std::string(m_rawUserInfo);
}
