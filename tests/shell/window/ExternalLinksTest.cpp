#include <gtest/gtest.h>

#include "shell/window/ExternalLinks.h"

TEST(ExternalLinks, UrlFilterTable)
{
    struct Case {
        const char* url;
        bool page;      // help, terms, privacy
        bool download;  // update downloads
    };
    const Case cases[] = {
        {"https://example.com/help", true, true},
        {"https://example.com/a?x=1&y=%PATH%", true, true},
        {"http://example.com/help", false, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"vabrix://open", false, false},
        {"ftp://example.com/a", false, false},
        {"not a url", false, false},
        {"https://localhost/x", false, false},
        {"https://LOCALHOST./x", false, false},
        {"https://127.0.0.1/x", false, false},
        {"https://127.8.9.10/x", false, false},
        {"https://10.1.2.3/x", false, false},
        {"https://192.168.1.1/x", false, false},
        {"https://172.16.0.1/x", false, false},
        {"https://172.31.255.255/x", false, false},
        {"https://172.32.0.1/x", true, true},
        {"https://172.15.0.1/x", true, true},
        {"https://169.254.169.254/x", false, false},
        {"https://0.0.0.0/x", false, false},
        {"https://[::1]/x", false, false},
        {"https://[0:0:0:0:0:0:0:1]/x", false, false},
        {"https://[::ffff:127.0.0.1]/x", false, false},
        {"https://[::]/x", false, false},
        {"https://[fe80::1]/x", false, false},
        {"https://[fd00::1]/x", false, false},
        {"https://[2001:db8::1]/x", true, true},
        {"http://192.168.0.1/update.exe", false, false},
        {"HTTPS://Example.COM/help", true, true},
        {"https://user:secret@127.0.0.1/x", false, false},
        {"https://[::ffff:10.0.0.1]/x", false, false},
        // An IPv4 address inside an IPv6 one is reached as that IPv4 address: every such form of a local one
        // is local.
        {"https://[::127.0.0.1]/x", false, false},
        {"https://[::7f00:1]/x", false, false},
        {"https://[::192.168.1.1]/x", false, false},
        {"https://[::ffff:0:127.0.0.1]/x", false, false},
        {"https://[64:ff9b::127.0.0.1]/x", false, false},
        {"https://[64:ff9b::10.0.0.1]/x", false, false},
        {"https://[64:ff9b:1::a9fe:a9fe]/x", false, false},
        {"https://[2002:7f00:1::1]/x", false, false},
        {"https://[2002:c0a8:101::]/x", false, false},
        {"https://[2001:0:4136:e378:8000:63bf:80ff:fffe]/x", false, false},  // Teredo client 127.0.0.1
        {"https://[2001:0:7f00:1::1]/x", false, false},                      // Teredo server 127.0.0.1
        // The same forms of a public address stay allowed.
        {"https://[::8.8.8.8]/x", true, true},
        {"https://[::ffff:8.8.8.8]/x", true, true},
        {"https://[64:ff9b::8.8.8.8]/x", true, true},
        {"https://[2002:808:808::1]/x", true, true},
        {"https://[2001:0:4136:e378:8000:63bf:f7f7:f7f7]/x", true, true},  // Teredo client 8.8.8.8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ExternalLinks::isAllowedExternalUrl(c.url), c.page);
        EXPECT_EQ(ExternalLinks::isAllowedDownloadUrl(c.url), c.download);
    }
}

TEST(ExternalLinks, OnlyAllowedLinksReachTheOpenerUnchanged)
{
    QList<QUrl> opened;
    bool answer = true;
    ExternalLinks links([&](const QUrl& u) {
        opened.append(u);
        return answer;
    });
    EXPECT_FALSE(links.openExternalUrl("http://example.com"));
    EXPECT_FALSE(links.openDownloadUrl("file:///tmp/x"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(links.openExternalUrl("https://example.com/q?a=1&b=2"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString(), "https://example.com/q?a=1&b=2");
    answer = false;  // an opener that declines gives false, with no other fallback
    EXPECT_FALSE(links.openDownloadUrl("http://example.com/setup.exe"));
    EXPECT_EQ(opened.size(), 2);
}
