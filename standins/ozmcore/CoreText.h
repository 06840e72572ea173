#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Small text helpers of the core: case folding, base64 and the digests its daemon and proxy need.
namespace coretext {
std::string lower(std::string text);
std::string trim(const std::string& text);
std::string base64Encode(const std::string& bytes);
std::optional<std::string> base64Decode(const std::string& text);
std::string hmacSha256Hex(const std::string& key, const std::string& message);
std::string sha1(const std::string& bytes);
bool constantTimeEquals(const std::string& a, const std::string& b);
std::string jsonQuote(const std::string& text);

// The request line and headers of one HTTP/1.x request head (up to and including the blank line).
struct HttpHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const;
};
bool parseHttpHead(const std::string& head, HttpHead& request);
}
