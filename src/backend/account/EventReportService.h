#pragma once

#include <deque>
#include <optional>

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include "backend/account/DeviceEvent.h"

class CertificatePinning;
class DeviceManager;
class PanelApi;

// Sends device events to the backend: realtime events at once on their own, the others buffered (at most
// 500, oldest dropped first) and sent in batches of up to 50 by a 5-minute timer and whenever 50 are
// waiting; after five failed batches in a row every second flush is skipped. Owns the buffer, the flush
// guard, the failure count and the timer. Process-wide; buffered events live in memory only.
class EventReportService : public QObject {
    Q_OBJECT
public:
    EventReportService();                                  // the shared PanelApi and DeviceManager
    EventReportService(PanelApi* api, DeviceManager* devices);  // tests; not owned

    static EventReportService& instance();

    static constexpr int kBatchSize = 50;
    static constexpr int kBufferLimit = 500;
    static constexpr int kBackoffFailures = 5;
    static constexpr std::chrono::milliseconds kFlushInterval{300'000};

    // Never throws.
    QCoro::Task<void> report(EventType type, std::optional<Json> data, bool realtime,
                             std::optional<EventLevel> level = std::nullopt);
    QCoro::Task<void> flush();
    QCoro::Task<bool> sendBatch(QList<DeviceEvent> events);
    QCoro::Task<bool> sendRealtime(DeviceEvent event);

    // Routes the certificate check's pin failures here as realtime events.
    static void connectCertificatePinning(CertificatePinning& pinning);

    // The periodic flush's period (kFlushInterval scaled by Timing unless set); tests shorten it.
    void setFlushInterval(std::chrono::milliseconds interval) { m_timer.start(interval); }

    int bufferSize() const { return int(m_buffer.size()); }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    bool isFlushing() const { return m_flushing; }

Q_SIGNALS:
    void flushFinished();  // after each flush attempt that got past its guard (tests, diagnostics)

private:
    PanelApi& api() const;
    DeviceManager& devices() const;
    DeviceEvent makeEvent(EventType type, std::optional<Json> data, bool realtime, std::optional<EventLevel> level) const;
    QCoro::Task<void> flushDetached();

    PanelApi* m_api = nullptr;
    DeviceManager* m_devices = nullptr;
    std::deque<DeviceEvent> m_buffer;
    bool m_flushing = false;
    int m_consecutiveFailures = 0;
    QTimer m_timer;
};
