#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>

#include "foundation/Json.h"
#include "foundation/UpdateInfo.h"

class AppRuntimeInfo;

// Asks the backend ("app.check_update") whether a newer version exists for this one. Holds no state; the
// backend call is injected (the panel client's checkUpdate), as is the operating system's version text.
class UpdateService {
public:
    using CheckUpdateCall = std::function<QCoro::Task<Json>(Json params)>;

    UpdateService();
    static UpdateService& instance();

    void setCheckUpdateCall(CheckUpdateCall call) { m_call = std::move(call); }
    void setRuntimeInfo(AppRuntimeInfo* info) { m_info = info; }  // null = the process-wide one
    void setOsVersion(std::function<QString()> osVersion) { m_osVersion = std::move(osVersion); }

    // None on any failure (one log line); never throws.
    QCoro::Task<std::optional<UpdateInfo>> check();

    // The operating system's version text without double quotes and parentheses.
    static QString cleanOsVersion(const QString& text);

private:
    CheckUpdateCall m_call;
    AppRuntimeInfo* m_info = nullptr;
    std::function<QString()> m_osVersion;
};
