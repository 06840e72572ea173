#pragma once

#include <memory>
#include <optional>

#include <QString>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "common/TestSupport.h"
#include "engine/CoredTrafficRate.h"
#include "engine/OzmCore.h"
#include "engine/RustCore.h"
#include "foundation/Clock.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "subscription/RoutingRulesSource.h"
#include "subscription/ServerNode.h"

// Stands in for the routing-rule service: no provider rules, and counts what it was asked.
class FakeRulesSource : public RoutingRulesSource {
public:
    QCoro::Task<std::optional<RoutingRules>> rulesForRouteMode(RouteMode mode) override
    {
        ++calls;
        lastMode = mode;
        co_return std::nullopt;
    }
    int calls = 0;
    std::optional<RouteMode> lastMode;
};

// A connection service over its own copy of the stand-in core, in a temporary application root with
// fresh settings, free loopback ports and the emulated registry. Time-outs run at `scale`.
class RustCoreFixture : public ::testing::Test {
protected:
    explicit RustCoreFixture(double scale = 1.0) : m_scale(scale) {}
    void SetUp() override;
    void TearDown() override;

    // A node the outbound builders accept; the stand-in passes its traffic straight to the destination.
    static ServerNode trojanNode(const QString& name = QStringLiteral("Test node"));
    void usePorts(int socks, int http);
    void setFault(const char* name, const char* value) { setStandinFault(m_app->libraryPath(), name, value); }
    // The loaded core's own state answer (1 running), bypassing the service.
    int rawCoreState();
    int rawCoreEnd();
    bool logged(const QString& fragment) const;
    int loggedCount(const QString& fragment) const;

    double m_scale;
    std::unique_ptr<TempAppRoot> m_root;
    std::unique_ptr<StandinAppFolder> m_app;
    std::unique_ptr<OzmCore> m_core;
    std::unique_ptr<CoredTrafficRate> m_rate;
    std::unique_ptr<RustCore> m_service;
    FakeRulesSource m_rules;
    QList<bool> m_broadcasts;  // every connectionBroadcast value, in order
    int m_socksPort = 0;
    int m_httpPort = 0;
};
