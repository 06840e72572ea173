#pragma once

#include <deque>

#include <QString>

#include "foundation/Breadcrumb.h"
#include "foundation/Enums.h"

// Owns the last 50 notable events of the running client (user actions, state changes, page changes,
// suppressed network errors, reported errors), in memory only, so a crash report can say what led up
// to it. Used from the one event loop only.
class BreadcrumbRecorder {
public:
    static BreadcrumbRecorder& instance();

    static constexpr int kCapacity = 50;
    static constexpr int kReportLimit = 2048;

    void add(const QString& category, const QString& message, BreadcrumbLevel level = BreadcrumbLevel::info);
    void userAction(const QString& message) { add(QStringLiteral("user_action"), message); }
    void state(const QString& message) { add(QStringLiteral("state"), message); }

    // "HH:MM:SS [category] message\n" per entry (UTC time of day), oldest first, as many whole lines
    // as fit in 2048 characters; stops at the first line that does not fit.
    QString formatForReport() const;

    const std::deque<Breadcrumb>& entries() const { return m_entries; }
    void clear() { m_entries.clear(); }

private:
    std::deque<Breadcrumb> m_entries;
};
