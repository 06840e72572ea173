// A subscription as providers write them, mixing good nodes with ones this client cannot connect, shown by the
// real client: the good nodes are offered, the others are listed as unusable and refused with their reason, and
// the outcome of the reading is told once; a document that cannot be read says so.
#include "GuiTestFixture.h"

namespace {

class MixedSubscriptionGuiTest : public ClientGuiTest {
protected:
    void TearDown() override
    {
        ClientGuiTest::TearDown();
        controlPanel(Json{{"user_sub_raw", nullptr}});
    }
    Json valueOf(const char* object, const char* property, int index = 0)
    {
        const Json r = command(Json{{"cmd", "get"}, {"object", object}, {"index", index}, {"property", property}});
        return r.contains("value") ? r["value"] : Json();
    }
    int tileNamed(const QString& name)
    {
        for (int i = 0, n = count("nodeTile"); i < n; ++i) {
            const Json v = valueOf("nodeTile", "nodeName", i);
            if (v.is_string() && json::qstr(v.get<std::string>()) == name)
                return i;
        }
        return -1;
    }
};

TEST_F(MixedSubscriptionGuiTest, GoodNodesAreOfferedTheOthersMarkedAndRefusedWithTheirReason)
{
    ASSERT_GT(s_port, 0) << "the local panel did not start";
    // Two good nodes, one whose protocol has no core entry, one whose entry cannot be built, one needing an
    // option its entry cannot carry, and one entry that does not read.
    const std::string yaml =
        "mixed-port: 7890\nproxies:\n"
        "  - {name: Good One, type: trojan, server: 127.0.0.1, port: 9, password: p, sni: localhost}\n"
        "  - {name: Socks Node, type: socks5, server: 127.0.0.1, port: 1080}\n"
        "  - {name: Broken Key, type: vesprin, server: 127.0.0.1, port: 443, tls: {publicKey: '!!'}}\n"
        "  - {name: Obfuscated, type: hysteria2, server: 127.0.0.1, port: 443, password: 1234, obfs: salamander}\n"
        "  - {1: unreadable}\n"
        "  - {name: Good Two, type: vless, server: 127.0.0.1, port: 9, uuid: 1234567}\n"
        "rules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(controlPanel(Json{{"user_sub_raw", yaml}}));
    startClient(panelUrl());
    ASSERT_TRUE(signInWithDemoAccount()) << "not signed in";

    const QString outcome = "Servers ready: 2; skipped: 4 (unreadable: 1, unsupported protocol: 1, unusable settings: "
                            "1, needing an unsupported feature: 1)";
    ASSERT_TRUE(waitUntil([&] { return toastShown(outcome, 2); }, std::chrono::seconds(60)))
        << "the toasts shown: " << json::toBytes(command(Json{{"cmd", "toasts"}})).toStdString();

    if (!waitUntil([&] { return count("nodeTile") >= 5; }, std::chrono::seconds(20)) && visible("nodeSheetHandle", std::chrono::seconds(5)))
        tap("nodeSheetHandle");
    ASSERT_TRUE(waitUntil([&] { return count("nodeTile") == 5; }, std::chrono::seconds(30))) << count("nodeTile");
    const struct {
        const char* name;
        bool unusable;
        const char* reason;  // the tap's toast
    } tiles[] = {
        {"Good One", false, nullptr},
        {"Good Two", false, nullptr},
        {"Socks Node", true, "This client cannot connect to socks5 servers"},
        {"Broken Key", true, "This server's settings in the subscription cannot be used"},
        {"Obfuscated", true, "This server needs obfs, which this client does not support"},
    };
    for (const auto& t : tiles) {
        SCOPED_TRACE(t.name);
        const int index = tileNamed(QString::fromUtf8(t.name));
        ASSERT_GE(index, 0);
        EXPECT_EQ(valueOf("nodeTile", "unusable", index), Json(t.unusable));
    }
    grab("mixed-subscription-marked");

    for (const auto& t : tiles) {
        if (!t.unusable)
            continue;
        SCOPED_TRACE(t.name);
        command(Json{{"cmd", "tap"}, {"object", "nodeTile"}, {"index", tileNamed(QString::fromUtf8(t.name))}});
        EXPECT_TRUE(waitUntil([&] { return toastShown(QString::fromUtf8(t.reason), 1); }, std::chrono::seconds(20)))
            << "the toasts shown: " << json::toBytes(command(Json{{"cmd", "toasts"}})).toStdString();
        EXPECT_FALSE(text("connectionStatusText").startsWith("Connect")) << text("connectionStatusText").toStdString();
    }

    // A document that does not parse: the refresh and the empty list say the subscription could not be read,
    // not merely that there are no servers.
    ASSERT_TRUE(controlPanel(Json{{"user_sub_raw", "proxies:\n  - {name: A, type: trojan, server: a\nrules: [\n"}}));
    tap("refreshNodesButton");
    EXPECT_TRUE(waitUntil([&] { return toastShown("The subscription could not be read", 2); }, std::chrono::seconds(60)))
        << "the toasts shown: " << json::toBytes(command(Json{{"cmd", "toasts"}})).toStdString();
    EXPECT_TRUE(waitUntil([&] { return count("nodeTile") == 0; }, std::chrono::seconds(30))) << count("nodeTile");
    EXPECT_TRUE(waitUntil([&] { return text("nodeListEmptyText") == "The subscription could not be read"; },
                          std::chrono::seconds(10)))
        << text("nodeListEmptyText").toStdString();
    grab("mixed-subscription-unreadable");
}

}  // namespace
