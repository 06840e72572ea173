#pragma once

#include <optional>

#include <QString>

#include "../query/QueryTestSupport.h"
#include "backend/account/DeviceFingerprint.h"
#include "backend/account/DeviceInfoSource.h"
#include "backend/account/DeviceManager.h"

// A device-information service with fixed answers (or none).
class FixedDeviceInfo : public DeviceInfoSource {
public:
    std::optional<DeviceInfo> info = DeviceInfo{QStringLiteral("Windows 10 Pro"), QStringLiteral("19045"),
                                                QStringLiteral("DESK-1"), QStringLiteral("4c4c4544-0031-3010-8052-b3c04f4a3132")};
    std::optional<DeviceInfo> read() override { return info; }
};

// The query stack over a FakeBackend plus a device manager with a fixed device-information service, a
// fingerprint without a window and with a fixed network, and the fixture's machine identity.
class AccountFixture : public QueryFixture {
public:
    AccountFixture()
    {
        fingerprint.setConnectionKindsProvider([] { return std::optional<QStringList>(QStringList{"ethernet"}); });
    }
    // A heartbeat still on its way would resume after the fake backend is gone.
    ~AccountFixture()
    {
        devices.stopHeartbeat();
        waitUntil([this] { return !devices.isHeartbeatInFlight() && devices.runningHeartbeats() == 0; });
    }

    // Inner reply helpers for the fake backend's handler.
    static Json ok(Json data = Json::object()) { return Json{{"c", 0}, {"m", "ok"}, {"d", std::move(data)}}; }
    static Json fail(int code, const char* message) { return Json{{"c", code}, {"m", message}, {"d", nullptr}}; }

    int sent(const QString& action) const
    {
        int n = 0;
        for (const Json& envelope : backend.envelopes)
            n += envelope.value("a", "") == action.toStdString();
        return n;
    }
    Json lastParams(const QString& action) const
    {
        for (qsizetype i = backend.envelopes.size() - 1; i >= 0; --i) {
            if (backend.envelopes[i].value("a", "") == action.toStdString())
                return backend.envelopes[i].value("p", Json::object());
        }
        return Json();
    }

    FixedDeviceInfo deviceInfo;
    DeviceFingerprint fingerprint{&deviceInfo};
    DeviceManager devices{DeviceManager::Services{&fx.storage(), &api, &fingerprint, &deviceInfo, nullptr, &middleware}};
};
