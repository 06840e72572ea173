/*
 * Builds an ordered list of name and value pairs and logs it, one line a pair. The airport id and
 * the middleware addresses are asked for on each call; the rest are literals.
 */
#include "app/AppConfig.h"

#include "backend/provider/ProviderBuildSettings.h"
#include "foundation/Log.h"

QList<QPair<QString, QString>> AppConfig::entries()
{
    // Joined by hand below: addresses a and b give "[a, b]", no address gives "[]".
    const QStringList urls = builtInApiBaseUrls();
    return {
        {"app_name", "Vabrix"},
        {"airport_id", ProviderBuildSettings::builtInAirportId()},
        {"is_default_build", "false"},
        {"middleware_url", primaryApiBaseUrl()},
        {"middleware_urls", "[" + urls.join(", ") + "]"},
        {"has_middleware", "true"},
        {"encryption_enabled", "true"},
        {"version", "1.3.13+261"},
        {"platform", "windows"},
        {"is_desktop", "true"},
        {"is_debug", "false"},
        {"enable_test_logs", "false"},
        {"core_log_level", "warning"},
        {"bridge_core_logs_to_app_log", "false"},
    };
}

void AppConfig::dump()
{
    Log::line(QStringLiteral("=== App Configuration ==="));
    for (const auto& [key, value] : entries())
        Log::line("  " + key + ": " + value);
    Log::line(QStringLiteral("========================"));
}
