#include <string>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "LoopbackHttpServer.h"
#include "StandinCoreFixture.h"

namespace {
const std::string kPage = "hello through the stand-in core\n";

nlohmann::json routingWith(const nlohmann::json& leadingRules)
{
    nlohmann::json routing = StandinCoreFixture::globalRouting();
    nlohmann::json rules = leadingRules;
    for (const auto& rule : routing["rl"])
        rules.push_back(rule);
    routing["rl"] = rules;
    return routing;
}
}

class StandinCoreProxyTest : public StandinCoreFixture {};

TEST_F(StandinCoreProxyTest, FetchesAPageThroughSocksAndHttpAndCountsTheBytes)
{
    LoopbackHttpServer origin(kPage);
    startEngine(document(inbounds(), globalRouting()));
    // The counters start from zero with the engine, so the later checks can compare against plain
    // sizes.
    EXPECT_EQ(m_core->qu(), 0);
    EXPECT_EQ(m_core->qd(), 0);

    const auto socks = loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/via-socks");
    EXPECT_EQ(socks.connectReply, 0);
    EXPECT_EQ(loopback::bodyOf(socks.response), kPage);
    const auto afterSocksUp = m_core->qu();
    const auto afterSocksDown = m_core->qd();
    EXPECT_GT(afterSocksUp, 0);
    // Strictly more than the 32 bytes of the page, because the response head is counted along with
    // the body.
    EXPECT_GT(afterSocksDown, static_cast<std::int64_t>(kPage.size()));

    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/via-http";
    EXPECT_EQ(loopback::bodyOf(loopback::httpProxyGet(m_httpPort, url)), kPage);
    const std::string tunnel = loopback::httpConnectGet(m_httpPort, "127.0.0.1:" + std::to_string(origin.port()));
    // rfind() with position 0 can match only at the very start, so comparing its result with 0 is
    // a prefix test.
    EXPECT_EQ(tunnel.rfind("HTTP/1.1 200 Connection established", 0), 0u) << tunnel;
    EXPECT_EQ(loopback::bodyOf(tunnel), kPage);
    EXPECT_GT(m_core->qu(), afterSocksUp);
    // Two more pages have come down since the snapshot, one by plain proxying and one through the
    // tunnel, so the growth has to exceed 2 * 32 = 64 bytes.
    EXPECT_GT(m_core->qd(), afterSocksDown + 2 * static_cast<std::int64_t>(kPage.size()));

    // Plain proxying forwards in origin form, without the proxy's own headers.
    const auto heads = origin.requestHeads();
    // Fatal on a mismatch, because the checks below index the three heads directly. They stand in
    // the order of the requests: SOCKS, plain HTTP, then the tunnel.
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[0].rfind("GET /via-socks HTTP/1.1", 0), 0u);
    EXPECT_EQ(heads[1].rfind("GET /via-http HTTP/1.1", 0), 0u) << heads[1];
    EXPECT_EQ(heads[1].find("Proxy-Connection"), std::string::npos);
    EXPECT_EQ(heads[2].rfind("GET /tunnelled HTTP/1.1", 0), 0u);

    // Ending the engine has to close both listeners as well, not just change the state.
    EXPECT_EQ(m_core->end(), 0);
    EXPECT_EQ(m_core->state(), 0);
    EXPECT_FALSE(loopback::portAcceptsConnections(m_socksPort));
    EXPECT_FALSE(loopback::portAcceptsConnections(m_httpPort));
}

TEST_F(StandinCoreProxyTest, CountsPerOutboundTagByTheRoutingRules)
{
    LoopbackHttpServer origin(kPage);
    startEngine(document(inbounds(), globalRouting()));
    // Port 0 again means a free port; a positive result is the port that perTag() connects to.
    const int cored = m_core->fn<int32_t (*)(uint16_t)>("ozm_cored_start")(0);
    ASSERT_GT(cored, 0);

    // A loopback address matches the private-network rule (direct); a name takes the catch-all (proxy).
    ASSERT_EQ(loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/a").connectReply, 0);
    auto tags = perTag(cored);
    ASSERT_TRUE(tags.contains("d0")) << tags.dump();
    EXPECT_GT(tags["d0"]["download_bytes"].get<long long>(), 0);
    // A tag is reported once it has carried traffic, and so far the direct outbound alone has been
    // used.
    EXPECT_FALSE(tags.contains("p0"));

    // The name is sent to the proxy unresolved, so no address rule matches it and p0 takes the
    // connection. The page still arrives, which shows that p0 delivers to the local origin.
    const auto named = loopback::socksGet(m_socksPort, "localhost", origin.port(), "/b");
    ASSERT_EQ(named.connectReply, 0);
    EXPECT_EQ(loopback::bodyOf(named.response), kPage);
    tags = perTag(cored);
    ASSERT_TRUE(tags.contains("p0")) << tags.dump();
    EXPECT_GT(tags["p0"]["upload_bytes"].get<long long>(), 0);
}

TEST_F(StandinCoreProxyTest, BlockOutboundRefusesWhatTheRulesSendThere)
{
    LoopbackHttpServer origin(kPage);
    const auto routing = routingWith({{{"tp", "f"}, {"do", {"domain:blocked.test", "full:exact.test"}}, {"ot", "x0"}},
        {{"tp", "f"}, {"ip", {"127.0.0.2/32"}}, {"ot", "x0"}},
        // Names the block rules must not catch go to an outbound that does not exist, which fails without
        // any name lookup (nothing may leave this machine).
        {{"tp", "f"}, {"do", {"full:notblocked.test", "keyword:exact.test"}}, {"ot", "nowhere"}}});
    startEngine(document(inbounds(), routing));

    struct Case {
        std::string host;
        int reply; // 0x02 = not allowed by ruleset, 0x01 = the unknown outbound's general failure
    };
    // "domain:" covers the name and its subdomains without regard to case, but notblocked.test is
    // no subdomain of blocked.test and goes on to the third rule. "full:" covers the exact name
    // only, so sub.exact.test passes the first rule, is caught by "keyword:exact.test" and fails
    // with 0x01.
    for (const auto& c : std::vector<Case>{{"blocked.test", 0x02}, {"sub.blocked.test", 0x02}, {"BLOCKED.test", 0x02},
             {"exact.test", 0x02}, {"sub.exact.test", 0x01}, {"notblocked.test", 0x01}, {"127.0.0.2", 0x02}})
        EXPECT_EQ(loopback::socksGet(m_socksPort, c.host, origin.port(), "/").connectReply, c.reply) << c.host;
    const std::string url = "http://sub.blocked.test:" + std::to_string(origin.port()) + "/";
    // The HTTP inbound reports the same refusal as status 403, both for a plain request and for
    // CONNECT.
    EXPECT_EQ(loopback::httpProxyGet(m_httpPort, url).rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_EQ(loopback::httpConnectGet(m_httpPort, "exact.test:443").rfind("HTTP/1.1 403", 0), 0u);
    // The origin was running all the time, so an empty list proves that no refused request got
    // through by another way.
    EXPECT_TRUE(origin.requestHeads().empty());
    EXPECT_EQ(m_core->qd(), 0);
}

TEST_F(StandinCoreProxyTest, LanListenersEnforceTheAccounts)
{
    LoopbackHttpServer origin(kPage);
    // The LAN listener is kept on the loopback address here; only the accounts matter to the test.
    m_core->setFault("LISTEN_OVERRIDE", "127.0.0.1");
    // The nested braces make an array holding one account object, which is what switches
    // inbounds() to password mode. The listen override has to be set before this start, since the
    // listeners are opened during it.
    startEngine(document(inbounds("0.0.0.0", {{{"user", "korvalen"}, {"pass", "s3cret-pass"}}}), globalRouting()));

    const auto noAuth = loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/");
    // 0xff is the SOCKS5 answer for "no acceptable method": the client offered no password login,
    // so the exchange ends before any credentials are sent.
    EXPECT_EQ(noAuth.methodReply, 0xff);
    const auto wrong = loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/", std::make_pair(std::string("korvalen"), std::string("nope")));
    // The method is accepted here (0x02, user name and password) and the refusal comes one step
    // later, in the authentication reply, where anything but 0 means failure.
    EXPECT_EQ(wrong.methodReply, 0x02);
    EXPECT_EQ(wrong.authReply, 0x01);
    const auto right = loopback::socksGet(m_socksPort, "127.0.0.1", origin.port(), "/", std::make_pair(std::string("korvalen"), std::string("s3cret-pass")));
    EXPECT_EQ(right.authReply, 0x00);
    EXPECT_EQ(loopback::bodyOf(right.response), kPage);

    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/lan";
    // A missing header, a wrong password and a CONNECT without credentials all have to end in 407.
    EXPECT_EQ(loopback::httpProxyGet(m_httpPort, url).rfind("HTTP/1.1 407", 0), 0u);
    EXPECT_EQ(loopback::httpProxyGet(m_httpPort, url, loopback::basicAuthHeader("korvalen", "wrong")).rfind("HTTP/1.1 407", 0), 0u);
    EXPECT_EQ(loopback::httpConnectGet(m_httpPort, "127.0.0.1:" + std::to_string(origin.port())).rfind("HTTP/1.1 407", 0), 0u);
    const std::string ok = loopback::httpProxyGet(m_httpPort, url, loopback::basicAuthHeader("korvalen", "s3cret-pass"));
    EXPECT_EQ(loopback::bodyOf(ok), kPage);
    // The credentials stop at the proxy.
    EXPECT_EQ(origin.requestHeads().back().find("Proxy-Authorization"), std::string::npos);
}

TEST_F(StandinCoreProxyTest, StartFailuresReportCodeErrorAndClass)
{
    struct Case {
        std::string document;
        int code;
        std::string errorPart;
    };
    // Text that is no JSON, a document without outbounds, and an inbound with an unknown code:
    // each fails at a different depth of reading, but all of them are configuration errors with
    // code 2.
    const std::vector<Case> cases = {
        {"{broken", 2, "not valid JSON"},
        {nlohmann::json{{"I", nlohmann::json::array()}}.dump(), 2, "no outbounds"},
        {document({{{"t", "b9"}, {"p", 1}, {"c", "b9"}}}, globalRouting()), 2, "unsupported inbound"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_core->begin(c.document.c_str()), c.code) << c.document;
        // value_or("") turns a missing error into empty text, so the search fails the check
        // instead of reading an empty optional.
        EXPECT_NE(m_core->lastError().value_or("").find(c.errorPart), std::string::npos) << m_core->lastError().value_or("");
        const auto status = m_core->runtimeStatus();
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["last_error_class"], "fatal_config");
        EXPECT_EQ(m_core->state(), 0);
    }

    // A port that is already taken fails the start and leaves nothing listening.
    LoopbackHttpServer occupant(kPage);
    // The document itself is valid here. Only the SOCKS port clashes with the running server,
    // hence code 3 instead of 2.
    auto taken = inbounds();
    taken[0]["p"] = occupant.port();
    EXPECT_EQ(m_core->begin(document(taken, globalRouting()).c_str()), 3);
    EXPECT_NE(m_core->lastError().value_or("").find("failed to listen"), std::string::npos);
    EXPECT_EQ(m_core->state(), 0);

    // The fault text splits at its first colon: 7 becomes the return code and the rest, with its
    // own colon, becomes the error message.
    m_core->setFault("BEGIN_FAIL", "7:vesprin outbound: tls.sni required");
    EXPECT_EQ(m_core->begin(document(inbounds(), globalRouting()).c_str()), 7);
    EXPECT_EQ(m_core->lastError().value_or(""), "vesprin outbound: tls.sni required");

    // A good start clears the previous error.
    m_core->setFault("BEGIN_FAIL", nullptr);
    // The null value above withdraws the fault; otherwise this start would end with code 7 too.
    startEngine(document(inbounds(), globalRouting()));
    EXPECT_FALSE(m_core->lastError());
    // The cleared error shows in both ways of asking: no text from lastError() and a JSON null in
    // the status.
    EXPECT_TRUE((*m_core->runtimeStatus())["last_error_message"].is_null());
}

// Each case takes a valid document and puts a number in place of one text value, so the expected
// message can only come from that value. The engine must refuse with code 2, stay stopped, and
// still be usable for the good start at the end.
TEST_F(StandinCoreProxyTest, ANumberWhereTextBelongsIsAConfigurationErrorNotACrash)
{
    struct Case {
        std::string what;
        std::string document;
        std::string errorPart;
    };
    auto numberTag = inbounds();
    numberTag[0]["t"] = 7;
    auto numberCode = inbounds();
    numberCode[1]["c"] = 2;
    auto numberListen = inbounds();
    numberListen[0]["l"] = 127;
    auto numberUser = inbounds("127.0.0.1", {{{"user", 42}, {"pass", "p"}}});
    auto numberPass = inbounds("127.0.0.1", {{{"user", "u"}, {"pass", 1234}}});
    auto numberAuth = inbounds();
    numberAuth[0]["s"]["au"] = 1;
    auto numberTarget = globalRouting();
    // Index 1 is the catch-all rule of globalRouting().
    numberTarget["rl"][1]["ot"] = 0;
    auto numberStrategy = globalRouting();
    numberStrategy["ds"] = 3;
    // The builders offer no parameter for the log settings, so the finished text is parsed again
    // and changed in place.
    auto numberLevel = nlohmann::json::parse(document(inbounds(), globalRouting()));
    numberLevel["L"]["lv"] = 2;
    const std::vector<Case> cases = {
        {"inbound tag", document(numberTag, globalRouting()), "inbound \"t\" is not text"},
        {"inbound code", document(numberCode, globalRouting()), "inbound \"c\" is not text"},
        {"inbound listen", document(numberListen, globalRouting()), "\"l\" is not text"},
        {"account user", document(numberUser, globalRouting()), "account of inbound b1 \"user\" is not text"},
        {"account password", document(numberPass, globalRouting()), "\"pass\" is not text"},
        {"socks auth", document(numberAuth, globalRouting()), "\"au\" is not text"},
        {"rule outbound", document(inbounds(), numberTarget), "routing rule \"ot\" is not text"},
        {"domain strategy", document(inbounds(), numberStrategy), "routing \"ds\" is not text"},
        {"log level", numberLevel.dump(), "log settings \"lv\" is not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m_core->begin(c.document.c_str()), 2);
        EXPECT_NE(m_core->lastError().value_or("").find(c.errorPart), std::string::npos) << m_core->lastError().value_or("");
        EXPECT_EQ(m_core->state(), 0);
    }
    // The core is still there and starts from a good document.
    startEngine(document(inbounds(), globalRouting()));
    EXPECT_EQ(m_core->state(), 1);
}

TEST_F(StandinCoreProxyTest, StartsFromAConfigurationFile)
{
    LoopbackHttpServer origin(kPage);
    const std::string path = m_dir.filePath("config.json").toStdString();
    {
        // The file is closed before the core opens it, because buffered output may not be on disk
        // until fclose().
        FILE* out = std::fopen(path.c_str(), "w");
        const std::string doc = document(inbounds(), globalRouting());
        std::fwrite(doc.data(), 1, doc.size(), out);
        std::fclose(out);
    }
    auto beginFile = m_core->fn<int32_t (*)(const char*)>("ozm_begin_file");
    // A path that does not exist gives the configuration code 2 and does not stand in the way of
    // the good start that follows.
    EXPECT_EQ(beginFile((path + ".missing").c_str()), 2);
    ASSERT_EQ(beginFile(path.c_str()), 0);
    EXPECT_EQ(m_core->state(), 1);
    // This start does not go through startEngine(), so m_socksPort is still -1 and the port is
    // asked for directly.
    const auto socks = loopback::socksGet(m_core->inboundPort("b1"), "127.0.0.1", origin.port(), "/");
    EXPECT_EQ(loopback::bodyOf(socks.response), kPage);
}
