#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QString>

#include <QCoroTask>

#include "engine/CoredTrafficRate.h"
#include "foundation/ConnectionHistoryEntry.h"

class QObject;

// What the home tab and the connection history need beyond the shell, as one seam: the defaults reach
// the process-wide services (settings, the core's per-outbound traffic feed, the provider configuration,
// clipboard, toasts); tests and the picture renderer replace any of them.
struct HomeServices {
    using Listener = std::function<void()>;
    // Calls the listener on every notification until `context` is destroyed.
    using Watch = std::function<QMetaObject::Connection(QObject* context, Listener listener)>;

    std::function<QList<ConnectionHistoryEntry>()> history;  // newest first
    std::function<QCoro::Task<void>(int index)> removeHistoryEntry;
    std::function<QCoro::Task<void>()> clearHistory;
    Watch watchHistory;
    std::function<std::map<QString, TagRate>()> tagRates;  // bytes per second by outbound tag
    Watch watchRates;
    std::function<double()> latencyMultiplier;  // raw, as configured (1.0 without a configuration)
    std::function<QString()> homeLayout;
    std::function<std::optional<QString>()> accentColor;
    std::function<void(const QString&)> copyToClipboard;
    std::function<void(const QString&)> showSuccessToast;
    std::function<void(const QString&)> showErrorToast;
    std::function<QDateTime()> now;

    static HomeServices defaults();
    static HomeServices& current();
    static void setCurrent(HomeServices services);
};
