#pragma once

#include <optional>

#include <QCoroTask>

#include "foundation/Enums.h"
#include "subscription/RoutingRules.h"

// What the core configuration asks of the routing-rule service: the set that fits a connect's route
// mode (none in global mode). The rule service implements it and the application installs it; with
// none installed a document is built without provider rules.
class RoutingRulesSource {
public:
    virtual ~RoutingRulesSource() = default;

    virtual QCoro::Task<std::optional<RoutingRules>> rulesForRouteMode(RouteMode mode) = 0;

    // The installed source, or nullptr. Not owned.
    static RoutingRulesSource* current() { return slot(); }
    static void setCurrent(RoutingRulesSource* source) { slot() = source; }

private:
    static RoutingRulesSource*& slot()
    {
        static RoutingRulesSource* s = nullptr;
        return s;
    }
};
