/*
 * Plain string helpers and a small HTTP head parser, with OpenSSL doing the base64 and digest work
 * and nlohmann::json the quoting. The functions keep no state between calls; undecodable base64
 * and an absent header come back as nullopt. The daemon chains them per request: parseHttpHead
 * fills an HttpHead, header() finds the signature, and hmacSha256Hex with constantTimeEquals
 * checks it.
 */
#include "CoreText.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace coretext {

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here, since npos as a start position would make substr throw.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string base64Encode(const std::string& bytes)
{
    // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a closing NUL: 5
    // bytes need 8 + 1. The resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::string> base64Decode(const std::string& text)
{
    const std::string input = trim(text);
    if (input.empty())
        return std::string();
    if (input.size() % 4 != 0)
        return std::nullopt;
    std::string out(input.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
    if (n < 0)
        return std::nullopt;
    // For "TQ==" n is 3, and the two padding checks reduce it to 1, the single byte "M".
    std::size_t length = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (input.size() >= 1 && input[input.size() - 1] == '=')
        --length;
    if (input.size() >= 2 && input[input.size() - 2] == '=')
        --length;
    out.resize(length);
    return out;
}

// The digits are lower case, so outside text must be folded before it is compared with the result.
std::string hmacSha256Hex(const std::string& key, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
        message.size(), digest, &length);
    static const char* hexDigits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hexDigits[digest[i] >> 4];
        out += hexDigits[digest[i] & 0xf];
    }
    return out;
}

// Returns the 20 raw bytes, not hex.
std::string sha1(const std::string& bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered with OR and judged only at the end, so the time taken does not
    // depend on where the first mismatch sits.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string jsonQuote(const std::string& text)
{
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> HttpHead::header(const std::string& name) const
{
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted)
            return value;
    return std::nullopt;
}

bool parseHttpHead(const std::string& head, HttpHead& request)
{
    const std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos)
        return false;
    const std::string line = head.substr(0, lineEnd);
    const auto a = line.find(' ');
    const auto b = line.rfind(' ');
    // One space alone makes both searches meet, so a line needs at least two to hold method,
    // target and version.
    if (a == std::string::npos || b == a)
        return false;
    request.method = line.substr(0, a);
    request.target = line.substr(a + 1, b - a - 1);
    request.version = line.substr(b + 1);
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        const std::string header = head.substr(pos, end - pos);
        // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
        const auto colon = header.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(trim(header.substr(0, colon)), trim(header.substr(colon + 1)));
        pos = end + 2;
    }
    return true;
}

}
