/*
 * Hands the report to the panel; exceptions reach the awaiting caller.
 */
#include "app/PanelCrashUploader.h"

#include "backend/query/PanelApi.h"

QCoro::Task<void> PanelCrashUploader::upload(Json params)
{
    PanelApi& panel = m_panel ? *m_panel : PanelApi::instance();
    co_await panel.crashReport(std::move(params));
}
