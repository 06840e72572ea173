/*
 * Fills the seams between subsystems with stateless lambdas that look up the singletons only when
 * called, and empties them again with empty functions.
 */
#include "app/ServiceWiring.h"

#include <any>

#include "engine/RustCore.h"
#include "foundation/AppRuntimeInfo.h"
#include "subscription/SubscriptionHooks.h"
#include "subscription/SubscriptionInfo.h"

void ServiceWiring::install()
{
    SubscriptionHooks::install();
    RustCore::setTesselReader([](const std::any& held) -> std::optional<std::optional<QString>> {
        // The pointer form of any_cast gives null on another type instead of throwing; only then
        // is the outer optional empty.
        if (const auto* info = std::any_cast<SubscriptionInfo>(&held))
            return info->tesselConfigJson;
        return std::nullopt;
    });
    AppRuntimeInfo::instance().setCoreVersionQuery([] { return RustCore::instance().queryCoreVersion(); });
}

void ServiceWiring::uninstall()
{
    SubscriptionHooks::uninstall();
    RustCore::setTesselReader({});
    AppRuntimeInfo::instance().setCoreVersionQuery({});
}
