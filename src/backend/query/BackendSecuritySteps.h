#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>

#include "foundation/SecurityStartupSteps.h"

class AirportService;
class EncryptedHttpClient;
class KeyManager;

// The backend's part of the security start-up: the airport service's start-up load, the key manager's
// backend address and the encrypted HTTP client's start-up initialisation. The device manager's
// initialisation is handed in (the account side owns it).
class BackendSecuritySteps : public SecurityStartupSteps {
public:
    using DeviceManagerInit = std::function<QCoro::Task<void>()>;
    struct Services {
        AirportService* airport = nullptr;  // each null = the process-wide one
        KeyManager* keys = nullptr;
        EncryptedHttpClient* http = nullptr;
    };

    explicit BackendSecuritySteps(DeviceManagerInit deviceManagerInit);
    BackendSecuritySteps(DeviceManagerInit deviceManagerInit, Services services);

    QCoro::Task<void> initDeviceManager() override;
    void bindBackendAddress() override;
    QCoro::Task<std::optional<AirportConfigError>> initAirport() override;
    QCoro::Task<void> initEncryptedHttp() override;

private:
    DeviceManagerInit m_deviceManagerInit;
    Services m_services;
};
