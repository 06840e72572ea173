// Texts from the backend and the subscription that name images, shown by the real client: the update
// offer's version, notes and link, a node's name and an announcement's title and body. Each shows its
// markup as written (the body as rendered content with the image's alternative text), and the loopback
// server the images point at never sees a connection.
#include <QUrl>

#include "GuiTestFixture.h"

class OutsideTextGuiTest : public ClientGuiTest {
protected:
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        controlPanel(Json{{"has_update", nullptr}, {"update_extra", nullptr}, {"user_sub_raw", nullptr},
                          {"notices_extra", nullptr}});
    }
    Json valueOf(const char* object, int index, const char* property)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") ? r["value"] : Json();
    }
    QString textAt(const char* object, int index, const char* property)
    {
        const Json v = valueOf(object, index, property);
        return v.is_string() ? json::qstr(v.get<std::string>()) : QString();
    }
    int indexWhere(const char* object, const char* property, const QString& value)
    {
        for (int i = 0, n = count(object); i < n; ++i)
            if (textAt(object, i, property) == value)
                return i;
        return -1;
    }
};

TEST_F(OutsideTextGuiTest, ReleaseNotesANodeNameAndANoticeNamingAnImageFetchNothing)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    SilentServer images;
    ASSERT_TRUE(images.listening());
    const auto image = [&](const char* file) {
        return QStringLiteral("<img src=\"http://127.0.0.1:%1/%2\" alt=\"status map\">").arg(images.port()).arg(file);
    };
    const QString version = "2.0.0 " + image("version.png");
    const QString linkName = "Setup " + image("link.png");
    const QString nodeName = "Tokyo " + image("node.png");
    const QString noticeTitle = image("title.png") + " Outage";
    const QByteArray nodeLink = "trojan://demo-pass@127.0.0.1:9?security=tls&sni=localhost&allowInsecure=1#"
        + QUrl::toPercentEncoding(nodeName);
    Json update = Json::object();
    update["latest_version"] = json::utf8(version);
    update["release_notes"] = json::utf8("<b>Faster</b> " + image("notes.png"));
    update["download_urls"] = Json::array({Json{{"name", json::utf8(linkName)}, {"url", "https://downloads.vabrix.test/setup.exe"}}});
    Json outage = Json::object();
    outage["id"] = 11;
    outage["title"] = json::utf8(noticeTitle);
    outage["created_at"] = 1765000000;
    outage["content"] = json::utf8("<p>Down " + image("body.png") + " here</p>");
    Json switches = Json::object();
    switches["has_update"] = true;
    switches["update_extra"] = update;
    switches["user_sub_raw"] = nodeLink.toStdString() + "\n";
    switches["notices_extra"] = Json::array({outage});
    ASSERT_TRUE(controlPanel(switches));

    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "not signed in";

    // The update offer comes by itself shortly after the window opens.
    ASSERT_TRUE(waitUntil([&] { return valueOf("updateDialog", 0, "opened") == true; }, std::chrono::seconds(60)))
        << "no update offer";
    EXPECT_EQ(text("updateVersion"), "v" + version);
    EXPECT_EQ(text("updateDownloadPrimary"), linkName);
    grab("outside-text-update");
    tap("updateLater");
    ASSERT_TRUE(waitUntil([&] { return valueOf("updateDialog", 0, "opened") != true; }, std::chrono::seconds(20)));

    if (!waitUntil([&] { return count("nodeTile") >= 1; }, std::chrono::seconds(20)) && visible("nodeSheetHandle", std::chrono::seconds(5)))
        tap("nodeSheetHandle");
    ASSERT_TRUE(waitUntil([&] { return indexWhere("nodeTile", "nodeName", nodeName) >= 0; }, std::chrono::seconds(60)))
        << "the node does not show its name as written";

    tap("navAnnouncements");
    ASSERT_TRUE(visible("announcementPage"));
    int notice = -1;
    ASSERT_TRUE(waitUntil([&] { return (notice = indexWhere("noticeTitle", "text", noticeTitle)) >= 0; },
                          std::chrono::seconds(60)))
        << "the notice does not show its title as written";
    EXPECT_EQ(textAt("noticeBody", notice, "renderedText"), "Down status map here");
    grab("outside-text-notice");

    // Only what was asked counts: beside other tests, another client can reach this port by chance.
    for (const char* file : {"version.png", "link.png", "node.png", "title.png", "notes.png", "body.png"})
        for (const QByteArray& request : images.received())
            EXPECT_FALSE(request.contains(file)) << "the interface fetched an image a text named: " << request.left(200).toStdString();
}
