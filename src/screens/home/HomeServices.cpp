/*
 * Wires the home screen's seam to the process-wide services and keeps the one set of callbacks in
 * use. Each default looks up its service when it is called, so building the set touches none of
 * them. current() hands out the slot by reference and setCurrent() assigns over it in place, so a
 * holder of that reference sees a replacement, while a copied set keeps its old callbacks.
 */
#include "screens/home/HomeServices.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>

#include "backend/provider/AirportService.h"
#include "foundation/SettingsService.h"
#include "shell/kit/ToastCenter.h"

namespace {
HomeServices& slot()
{
    static HomeServices services = HomeServices::defaults();
    return services;
}
}  // namespace

HomeServices HomeServices::defaults()
{
    HomeServices s;
    s.history = [] { return SettingsService::instance().connectionHistory(); };
    s.removeHistoryEntry = [](int index) { return SettingsService::instance().removeHistoryEntry(index); };
    s.clearHistory = [] { return SettingsService::instance().clearConnectionHistory(); };
    s.watchHistory = [](QObject* context, Listener listener) {
        return QObject::connect(&SettingsService::instance(), &SettingsService::changed, context, std::move(listener));
    };
    s.tagRates = [] { return CoredTrafficRate::instance().rates(); };
    s.watchRates = [](QObject* context, Listener listener) {
        return QObject::connect(&CoredTrafficRate::instance(), &CoredTrafficRate::ratesChanged, context,
                                std::move(listener));
    };
    s.latencyMultiplier = [] {
        const auto& config = AirportService::instance().current();
        // Passed on unchecked: Latency::scaleLatency replaces a zero, negative or non-finite
        // multiplier by 1.0 when it applies it.
        return config ? config->features.latencyMultiplier : 1.0;
    };
    s.homeLayout = [] {
        const auto& config = AirportService::instance().current();
        return config ? config->branding.homeLayout : QStringLiteral("default");
    };
    s.accentColor = []() -> std::optional<QString> {
        const auto& config = AirportService::instance().current();
        // Empty both without a configuration and with one that sets no accent colour.
        return config ? config->branding.accentColor : std::nullopt;
    };
    s.copyToClipboard = [](const QString& text) {
        // Without a clipboard the text is dropped silently.
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(text);
    };
    s.showSuccessToast = [](const QString& text) { ToastCenter::instance().showSuccessToast(text); };
    s.showErrorToast = [](const QString& text) { ToastCenter::instance().showErrorToast(text); };
    s.now = [] { return QDateTime::currentDateTime(); };
    return s;
}

HomeServices& HomeServices::current() { return slot(); }
void HomeServices::setCurrent(HomeServices services) { slot() = std::move(services); }
