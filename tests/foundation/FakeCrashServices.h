#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <QString>

#include <QCoroTimer>

#include "foundation/CrashUploader.h"
#include "foundation/DeviceIdProvider.h"
#include "foundation/Errors.h"
#include "foundation/TunnelStateProvider.h"

// Stand-ins for the backend and engine services the crash reports call into. Each installs itself
// process-wide for its lifetime.

class FakeCrashUploader : public CrashUploader {
public:
    FakeCrashUploader() { CrashUploader::setCurrent(this); }
    ~FakeCrashUploader() override { CrashUploader::setCurrent(nullptr); }

    QCoro::Task<void> upload(Json params) override
    {
        sent.push_back(params);
        if (fail)
            throw EncryptedHttpException(QStringLiteral("backend refused"), 5000);
        co_return;
    }

    bool fail = false;
    std::vector<Json> sent;
};

class FakeDeviceIdProvider : public DeviceIdProvider {
public:
    explicit FakeDeviceIdProvider(std::optional<QString> id) : id(std::move(id)) { DeviceIdProvider::setCurrent(this); }
    ~FakeDeviceIdProvider() override { DeviceIdProvider::setCurrent(nullptr); }
    std::optional<QString> currentDeviceId() const override { return id; }
    std::optional<QString> id;
};

class FakeTunnelState : public TunnelStateProvider {
public:
    FakeTunnelState() { TunnelStateProvider::setCurrent(this); }
    ~FakeTunnelState() override { TunnelStateProvider::setCurrent(nullptr); }

    QCoro::Task<bool> isConnected() override
    {
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        if (fail)
            throw StateError(QStringLiteral("engine not ready"));
        co_return connected;
    }

    bool connected = true;
    bool fail = false;
    std::chrono::milliseconds delay{0};
};
