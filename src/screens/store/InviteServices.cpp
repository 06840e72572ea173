/*
 * Supplies the invite page's outside calls as a set of replaceable functions. The default
 * functions look up their singleton when called, not when the set is built. One process-wide set
 * is created on first use; current() hands out a reference to it, and setCurrent() replaces it as
 * a whole.
 */
#include "screens/store/InviteServices.h"

#include <QClipboard>
#include <QGuiApplication>

#include "backend/provider/AirportService.h"
#include "backend/query/PanelApi.h"
#include "foundation/ApiMemoryCache.h"
#include "shell/kit/ToastCenter.h"

namespace {
InviteServices& slot()
{
    static InviteServices s = InviteServices::defaults();
    return s;
}
}  // namespace

InviteServices InviteServices::defaults()
{
    InviteServices s;
    // The lambda captures nothing, so the suspended coroutine does not depend on the closure
    // staying alive.
    s.fetchInviteInfo = []() -> QCoro::Task<Json> { co_return co_await PanelApi::instance().fetchInviteInfo(); };
    s.generateInviteCode = []() -> QCoro::Task<QString> { co_return co_await PanelApi::instance().generateInviteCode(); };
    s.inviteDomain = []() -> std::optional<QString> {
        const AirportService& airport = AirportService::instance();
        // Not loaded, no current provider and an empty domain all give the same nullopt, so the
        // caller has one case to handle.
        if (!airport.isLoaded() || !airport.current())
            return std::nullopt;
        const std::optional<QString>& domain = airport.current()->inviteDomain;
        if (!domain || domain->isEmpty())
            return std::nullopt;
        return domain;
    };
    s.cache = []() -> ApiMemoryCache& { return ApiMemoryCache::instance(); };
    s.copyToClipboard = [](const QString& text) {
        // The cast gives null without a GUI application, and the copy then does nothing.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            app->clipboard()->setText(text);
    };
    s.toast = [](ToastKind kind, const QString& text) {
        if (kind == Success)
            ToastCenter::instance().showSuccessToast(text);
        else
            ToastCenter::instance().showErrorToast(text);
    };
    return s;
}

InviteServices& InviteServices::current() { return slot(); }
void InviteServices::setCurrent(InviteServices services) { slot() = std::move(services); }
