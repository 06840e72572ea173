#pragma once

#include <optional>

#include <QCoroTask>

#include "foundation/Enums.h"

// The steps of the security start-up that belong to the backend client. The foundation cannot call the
// backend, so the start-up asks through this interface and the application installs the backend's
// implementation.
class SecurityStartupSteps {
public:
    virtual ~SecurityStartupSteps() = default;

    // The device manager: encrypted store, middleware list, device and user identifiers. Throws only on
    // storage errors.
    virtual QCoro::Task<void> initDeviceManager() = 0;
    // Points the key manager at the built-in backend base URL before any key exchange.
    virtual void bindBackendAddress() = 0;
    // The provider configuration's start-up load; the error of its result, none when one is applied.
    virtual QCoro::Task<std::optional<AirportConfigError>> initAirport() = 0;
    // The encrypted HTTP client's initialisation in its start-up mode (short key registration, no retries).
    virtual QCoro::Task<void> initEncryptedHttp() = 0;
};
