#pragma once

#include <functional>

#include "screens/tools/DebugModeController.h"
#include "screens/tools/ToolsPageState.h"

// What the tools page's controllers get when QML creates them: the seams of each. The defaults leave
// every seam empty, which the controllers fill with the system's own (resolver, connector, command
// runner, HTTP client, the process-wide panel API, secure logger and native core). The picture renderer
// and tests replace them.
struct ToolsServices {
    std::function<ToolsPageState::Seams()> tools;
    std::function<DebugModeController::Seams()> debug;

    static ToolsServices defaults();
    static ToolsServices& current();
    static void setCurrent(ToolsServices services);
};
