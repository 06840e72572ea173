#pragma once

#include "foundation/CrashUploader.h"

class PanelApi;

// Sends crash reports through the panel's public action "device.crash_report". The report store lives below
// the backend client, so the application installs this one for it.
class PanelCrashUploader : public CrashUploader {
public:
    explicit PanelCrashUploader(PanelApi* panel = nullptr) : m_panel(panel) {}  // null: the process-wide one

    QCoro::Task<void> upload(Json params) override;

private:
    PanelApi* m_panel;
};

// Installs an uploader for the life of the object, and removes it again before the object goes.
class CrashUploaderInstallation {
public:
    explicit CrashUploaderInstallation(CrashUploader* uploader) { CrashUploader::setCurrent(uploader); }
    ~CrashUploaderInstallation() { CrashUploader::setCurrent(nullptr); }
    CrashUploaderInstallation(const CrashUploaderInstallation&) = delete;
    CrashUploaderInstallation& operator=(const CrashUploaderInstallation&) = delete;
};
