/*
 * Registers two static hooks, the shared rules service and a stateless reader callback, and
 * replaces them with empty ones on uninstall.
 */
#include "subscription/SubscriptionHooks.h"

#include <any>

#include "subscription/CoreConfigBuilder.h"
#include "subscription/RoutingRulesService.h"
#include "subscription/RoutingRulesSource.h"
#include "subscription/SubscriptionInfo.h"

void SubscriptionHooks::install()
{
    RoutingRulesSource::setCurrent(&RoutingRulesService::instance());
    CoreConfigBuilder::setTypedInfoReader([](const std::any& held) -> std::optional<std::optional<QString>> {
        if (const auto* info = std::any_cast<SubscriptionInfo>(&held))
            return info->h2ProfilesJson;
        // The outer nullopt means another type is held; an inner one means a SubscriptionInfo
        // without h2 profiles.
        return std::nullopt;
    });
}

void SubscriptionHooks::uninstall()
{
    RoutingRulesSource::setCurrent(nullptr);
    CoreConfigBuilder::setTypedInfoReader({});
}
