#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkReply>

#include "HttpTestPeers.h"
#include "backend/http/PlatformAccessManager.h"
#include "backend/http/RhttpClient.h"
#include "common/TestSupport.h"
#include "foundation/Clock.h"

namespace {

// Puts the overrides and the time scale back however the test ends.
class PlatformOverrides {
public:
    explicit PlatformOverrides(bool installed) : m_scale(Timing::scale())
    {
        PlatformAccessManager::setOverridesInstalled(installed);
    }
    ~PlatformOverrides()
    {
        PlatformAccessManager::setOverridesInstalled(false);
        Timing::setScale(m_scale);
    }

private:
    double m_scale;
};

// The reply's error once it finished, or nothing when it is still running after `limit`.
std::optional<QNetworkReply::NetworkError> platformOutcome(QNetworkReply* reply, std::chrono::milliseconds limit)
{
    waitUntil([&] { return reply->isFinished(); }, limit);
    if (!reply->isFinished())
        return std::nullopt;
    return reply->error();
}

}  // namespace

TEST(PlatformAccessManager, OnceTheOverridesAreInItsRequestsCarryTheClientsAgentUnlessTheCallerNamedOne)
{
    TestHttpServer server([](TestPeer& p, const ServedRequest&) { p.send(TestHttpServer::reply(200, "ok")); });
    struct Case { bool installed; QByteArray callerAgent; QString expected; };
    const Case cases[] = {
        {false, {}, {}},  // Qt's own agent: not the client's
        {true, {}, RhttpClient::userAgent()},
        {true, "speed-probe/2", "speed-probe/2"},
    };
    for (const Case& c : cases) {
        const PlatformOverrides overrides(c.installed);
        PlatformAccessManager manager;
        QNetworkRequest request(QUrl(server.url("/agent")));
        if (!c.callerAgent.isEmpty())
            request.setRawHeader("User-Agent", c.callerAgent);
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        ASSERT_EQ(platformOutcome(reply.get(), std::chrono::seconds(20)), QNetworkReply::NoError);
        const QString sent = server.requests().last().header("User-Agent");
        if (c.expected.isEmpty())
            EXPECT_NE(sent, RhttpClient::userAgent());
        else
            EXPECT_EQ(sent, c.expected);
    }
    EXPECT_EQ(RhttpClient::userAgent(), "Vabrix/1.3.13 (windows)");
}

TEST(PlatformAccessManager, OnceTheOverridesAreInASilentServerEndsTheRequestAfterTheIdleTimeOut)
{
    // Takes the request and never answers.
    TestHttpServer server([](TestPeer&, const ServedRequest&) {});
    struct Case { bool installed; int ownTimeoutMs; std::chrono::milliseconds expectedWithin; };
    // Scaled by 1/100: the 30 s idle time-out is 300 ms here.
    const Case cases[] = {
        {true, 0, std::chrono::seconds(10)},
        {true, 60'000, std::chrono::milliseconds(0)},  // the caller's own (longer) time-out holds
        {false, 0, std::chrono::milliseconds(0)},      // before the set-up nothing ends it
    };
    for (const Case& c : cases) {
        const PlatformOverrides overrides(c.installed);
        Timing::setScale(0.01);
        PlatformAccessManager manager;
        QNetworkRequest request(QUrl(server.url("/silent")));
        if (c.ownTimeoutMs)
            request.setTransferTimeout(c.ownTimeoutMs);
        EXPECT_EQ(manager.outgoing(request).transferTimeout(), c.installed ? (c.ownTimeoutMs ? c.ownTimeoutMs : 300) : 0);
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        if (c.expectedWithin.count() > 0) {
            EXPECT_EQ(platformOutcome(reply.get(), c.expectedWithin), QNetworkReply::OperationCanceledError);
            EXPECT_GE(clock.elapsed(), 250);
        } else {
            // Still waiting well past the scaled idle time-out.
            EXPECT_EQ(platformOutcome(reply.get(), std::chrono::milliseconds(1500)), std::nullopt);
            reply->abort();
        }
    }
}
