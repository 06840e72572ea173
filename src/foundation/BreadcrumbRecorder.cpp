/*
 * Keeps the newest events in a bounded queue and turns them into text for a crash report. add()
 * stamps each with the current time.
 */
#include "foundation/BreadcrumbRecorder.h"

#include <QDateTime>
#include <QTimeZone>

#include "foundation/Clock.h"
#include "foundation/ServiceSlot.h"

BreadcrumbRecorder& BreadcrumbRecorder::instance() { return ServiceSlot<BreadcrumbRecorder>::get(); }

void BreadcrumbRecorder::add(const QString& category, const QString& message, BreadcrumbLevel level)
{
    // Dropping the oldest first keeps the queue at 50 entries at most.
    if (m_entries.size() >= size_t(kCapacity))
        m_entries.pop_front();
    m_entries.push_back(Breadcrumb{Clock::nowUs(), category, message, level});
}

QString BreadcrumbRecorder::formatForReport() const
{
    QString out;
    for (const Breadcrumb& b : m_entries) {
        const QDateTime utc = QDateTime::fromMSecsSinceEpoch(b.timeUs / 1000, QTimeZone::utc());
        const QString line = utc.toString(QStringLiteral("HH:mm:ss")) + " [" + b.category + "] " + b.message + '\n';
        // With 2,040 characters written, a line of 8 still fits and one of 9 ends the text;
        // stopping there, not skipping, leaves no gaps.
        if (out.size() + line.size() > kReportLimit)
            break;
        out += line;
    }
    return out;
}
