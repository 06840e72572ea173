#pragma once

#include "common/TestSupport.h"
#include "foundation/ApiMemoryCache.h"
#include "foundation/Clock.h"
#include "foundation/PreferencesStore.h"
#include "foundation/ServiceSlot.h"
#include "foundation/SettingsService.h"
#include "shell/kit/ToastCenter.h"

// The process-wide settings of a shell test live in a temporary application folder, made fresh for each
// test; the fades of the navigation run ten times faster, and no toast of an earlier test holds back the
// same toast here.
class ShellSettingsScope {
public:
    ShellSettingsScope()
    {
        ServiceSlot<SettingsService>::reset();
        ServiceSlot<PreferencesStore>::reset();
        ApiMemoryCache::instance().clearCapabilities();
        ToastCenter::instance().clearHistory();
        Timing::setScale(0.1);
    }
    ~ShellSettingsScope()
    {
        ServiceSlot<SettingsService>::reset();
        ServiceSlot<PreferencesStore>::reset();
        ApiMemoryCache::instance().clearCapabilities();
        Timing::setScale(m_previousScale);
    }

private:
    TempAppRoot m_root;
    double m_previousScale = Timing::scale();
};
