#pragma once

#include <optional>

#include <QString>

// Answers the device manager's current device identifier. The device manager installs itself at
// start-up; before that (and in a process without one) there is no identifier.
class DeviceIdProvider {
public:
    virtual ~DeviceIdProvider() = default;

    virtual std::optional<QString> currentDeviceId() const = 0;

    // The process-wide provider (not owned), or nullptr when none is installed.
    static DeviceIdProvider* current() { return slot(); }
    static void setCurrent(DeviceIdProvider* provider) { slot() = provider; }

    // The installed provider's identifier, or the empty text when there is none.
    static QString deviceIdOrEmpty()
    {
        if (auto* p = current())
            return p->currentDeviceId().value_or(QString());
        return {};
    }

private:
    static DeviceIdProvider*& slot()
    {
        static DeviceIdProvider* p = nullptr;
        return p;
    }
};
