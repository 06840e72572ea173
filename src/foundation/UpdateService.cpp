/*
 * Runs one update check from start to end: it reads the running version, reduces it to an integer,
 * sends that with the platform and system text through the injected call, and reads the reply. The
 * call must be set before check() can succeed.
 */
#include "foundation/UpdateService.h"

#include "foundation/AppRuntimeInfo.h"
#include "foundation/BuildInfo.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"
#include "foundation/VersionCode.h"

UpdateService::UpdateService() : m_osVersion(&BuildInfo::osVersion) {}

UpdateService& UpdateService::instance() { return ServiceSlot<UpdateService>::get(); }

QString UpdateService::cleanOsVersion(const QString& text)
{
    QString out = text;
    // The text "Windows 11" (22631), quotes included, becomes Windows 11 22631.
    out.remove('"').remove('(').remove(')');
    return out;
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check()
{
    AppRuntimeInfo& info = m_info ? *m_info : AppRuntimeInfo::instance();
    // Awaited before current() is read, so that the version comes from loaded information.
    co_await info.ensureLoaded();
    const QString version = info.current().appVersion;
    // A version that does not parse is sent as the default code, 10313, rather than stopping the
    // check.
    const int code = versioncode::versionCodeOf(version);
    const QString os = cleanOsVersion(m_osVersion ? m_osVersion() : QString());
    Log::info("UpdateService", QStringLiteral("Checking update: platform=windows, version=%1, versionCode=%2, os=%3")
                                   .arg(version)
                                   .arg(code)
                                   .arg(os));
    try {
        // Thrown inside the try, so an unset call ends like a failed request: one log line and no
        // result.
        if (!m_call)
            throw StateError("update check is not wired to the backend");
        Json params = Json::object();
        params["platform"] = "windows";
        params["version_code"] = code;
        params["os_version"] = json::utf8(os);
        const Json reply = co_await m_call(std::move(params));
        UpdateInfo result = UpdateInfo::fromJson(reply);
        Log::info("UpdateService", QStringLiteral("Result: hasUpdate=%1, force=%2, latest=%3")
                                       .arg(result.hasUpdate ? "true" : "false", result.forceUpdate ? "true" : "false",
                                            result.latestVersion));
        co_return result;
    } catch (const std::exception& e) {
        Log::info("UpdateService", "Check failed: " + errorText(e));
    }
    co_return std::nullopt;
}
