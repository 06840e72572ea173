#pragma once

#include <QCoroTask>

#include "foundation/Json.h"

// Sends one crash report's parameters to the provider's backend (the public action
// "device.crash_report"). The backend client installs its implementation at start-up; until then no
// uploader is set and uploads fail, so reports stay on disk for the next run.
class CrashUploader {
public:
    virtual ~CrashUploader() = default;

    // Completes when the action was sent; throws on any transport or backend error.
    virtual QCoro::Task<void> upload(Json params) = 0;

    // The process-wide uploader (not owned), or nullptr when none is installed.
    static CrashUploader* current() { return slot(); }
    static void setCurrent(CrashUploader* uploader) { slot() = uploader; }

private:
    static CrashUploader*& slot()
    {
        static CrashUploader* p = nullptr;
        return p;
    }
};
