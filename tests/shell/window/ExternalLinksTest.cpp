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
