#pragma once

#include <QList>
#include <QString>

#include "foundation/Json.h"

struct DownloadUrl {
    QString name;
    QString url;

    static DownloadUrl fromJson(const Json& object);
    bool operator==(const DownloadUrl& other) const = default;
};

// The backend's answer to an update check, read strictly: only the boolean true counts as yes.
struct UpdateInfo {
    bool hasUpdate = false;
    bool forceUpdate = false;
    QString latestVersion;
    QString releaseNotes;
    QList<DownloadUrl> downloadUrls;

    static UpdateInfo fromJson(const Json& object);
    bool operator==(const UpdateInfo& other) const = default;
};
