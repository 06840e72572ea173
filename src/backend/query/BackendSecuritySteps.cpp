/*
 * Connects the security start-up to the backend services: each step picks the service handed in,
 * or the process-wide one when the pointer is null, and passes the work on. The singletons are
 * looked up inside the steps, not at construction, so building this object touches none of them.
 * The order of the steps is the caller's business.
 */
#include "backend/query/BackendSecuritySteps.h"

#include "backend/provider/AirportService.h"
#include "backend/provider/ProviderBuildSettings.h"
#include "backend/query/EncryptedHttpClient.h"
#include "backend/query/KeyManager.h"
#include "foundation/Errors.h"

BackendSecuritySteps::BackendSecuritySteps(DeviceManagerInit deviceManagerInit)
    : BackendSecuritySteps(std::move(deviceManagerInit), Services{})
{
}

BackendSecuritySteps::BackendSecuritySteps(DeviceManagerInit deviceManagerInit, Services services)
    : m_deviceManagerInit(std::move(deviceManagerInit)), m_services(services)
{
}

QCoro::Task<void> BackendSecuritySteps::initDeviceManager()
{
    // An empty function is reported as a StateError before anything is awaited.
    if (!m_deviceManagerInit)
        throw StateError("device manager initialisation is not installed");
    co_await m_deviceManagerInit();
}

void BackendSecuritySteps::bindBackendAddress()
{
    KeyManager& keys = m_services.keys ? *m_services.keys : KeyManager::instance();
    keys.setCurrentBase(primaryApiBaseUrl());
}

QCoro::Task<std::optional<AirportConfigError>> BackendSecuritySteps::initAirport()
{
    AirportService& airport = m_services.airport ? *m_services.airport : AirportService::instance();
    const AirportInitResult result = co_await airport.init();
    // A failed load comes back as a value; none means that the airport service reported no error.
    co_return result.error;
}

QCoro::Task<void> BackendSecuritySteps::initEncryptedHttp()
{
    EncryptedHttpClient& http = m_services.http ? *m_services.http : EncryptedHttpClient::instance();
    // The true is ensureInitialized's fastFail, which goes on to the key manager's getMasterKey.
    co_await http.ensureInitialized(true);
}
