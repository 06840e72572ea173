#pragma once

// Points the core configuration's seams at the subscription services: the routing-rule source of a
// connect (RoutingRulesService) and the reader of the h2 profiles in a cached SubscriptionInfo. The
// application calls install() once at start-up.
class SubscriptionHooks {
public:
    static void install();
    static void uninstall();  // tests
};
