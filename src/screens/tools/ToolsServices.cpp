/*
 * Holds one process-wide pair of seam factories, built from the defaults on first use. Replacing
 * the pair swaps an empty factory for its default before storing, so either may be omitted.
 */
#include "screens/tools/ToolsServices.h"

ToolsServices ToolsServices::defaults()
{
    ToolsServices s;
    s.tools = [] { return ToolsPageState::Seams{}; };
    s.debug = [] { return DebugModeController::Seams{}; };
    return s;
}

ToolsServices& ToolsServices::current()
{
    static ToolsServices services = defaults();
    return services;
}

void ToolsServices::setCurrent(ToolsServices services)
{
    ToolsServices fallback = defaults();
    if (!services.tools)
        services.tools = fallback.tools;
    if (!services.debug)
        services.debug = fallback.debug;
    current() = std::move(services);
}
