#include <gtest/gtest.h>

#include "foundation/Log.h"

namespace {
// Collects what reaches the console and the debug log sink while it lives.
class Outlets {
public:
    Outlets()
    {
        Log::setConsoleForTest([this](const QString& line) { console << line; });
        Log::setSink([this](const QString& line) { sink << line; });
    }
    ~Outlets()
    {
        Log::setSink({});
        Log::setConsoleForTest({});
    }
    QStringList console;
    QStringList sink;
};
}  // namespace

TEST(Log, UrlsKeepSchemeHostAndPathOnly)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"GET https://user:pa55@sub.example.com:8443/api/v1/client/subscribe?token=abc123&flag=1#top",
         "GET https://***@sub.example.com:8443/api/v1/client/subscribe?token=***&flag=***#***"},
        {"vless://0b3c-uuid@node.example:443?security=reality&pbk=KEY#Tokyo 01",
         "vless://***@node.example:443?security=***&pbk=***#*** 01"},
        {"fetch failed: \"https://a.test/x?k=v\", retrying", "fetch failed: \"https://a.test/x?k=***\", retrying"},
        {"https://a.test/p?=v&empty=&bare and http://[::1]:8080/q?x=1", "https://a.test/p?=***&empty=&*** and http://[::1]:8080/q?x=***"},
        {"socks5://name@127.0.0.1:21080", "socks5://***@127.0.0.1:21080"},
        {"https://api.example.com/v1/path stays", "https://api.example.com/v1/path stays"},
        {"mail user@example.com about ?token=x", "mail user@example.com about ?token=x"},
        {"http://host/path#", "http://host/path#"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(Log::redact(line), expected) << line.toStdString();
}

TEST(Log, DebugLogLinesStayOffTheConsoleAndEveryLineIsRedacted)
{
    Outlets out;
    Log::info("RustCore", "GET https://sub.test/s?token=t1");
    Log::line("[CoreText] vmess://id@h.test:1");
    Log::console("AuthGate", "open https://u:p@panel.test/");
    Log::both("Startup", "00012 ms | step https://x.test/?a=b");
    EXPECT_EQ(out.sink, (QStringList{"[RustCore] GET https://sub.test/s?token=***", "[CoreText] vmess://***@h.test:1",
                                     "[Startup] 00012 ms | step https://x.test/?a=***"}));
    EXPECT_EQ(out.console, (QStringList{"[AuthGate] open https://***@panel.test/", "[Startup] 00012 ms | step https://x.test/?a=***"}));
    Log::echo("2026-01-01T00:00:00.000 [RustCore] https://s.test/?k=v");
    EXPECT_EQ(out.console.last(), "2026-01-01T00:00:00.000 [RustCore] https://s.test/?k=***");
}
