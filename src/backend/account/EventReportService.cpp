/*
 * Turns each report into a DeviceEvent, then either sends it at once or queues it in m_buffer for
 * flush(). A flush copies the front of the queue, awaits sendBatch() and shortens the queue after
 * a true result, so a failed batch stays for a later attempt. The timer, a full batch and outside
 * callers can all start a flush; m_flushing lets one run at a time, and m_consecutiveFailures
 * decides whether it sends. Standard exceptions are logged and become false or a plain return.
 */
#include "backend/account/EventReportService.h"

#include "backend/account/DeviceManager.h"
#include "backend/http/CertificatePinning.h"
#include "backend/query/PanelApi.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {

void log(const QString& message) { Log::line("EventReportService: " + message); }

}  // namespace

EventReportService::EventReportService() : EventReportService(nullptr, nullptr) {}

EventReportService::EventReportService(PanelApi* api, DeviceManager* devices) : m_api(api), m_devices(devices)
{
    // The returned task is dropped here, so nobody could receive an exception from it;
    // flushDetached() catches and logs instead. With this as context object, the connection ends
    // with the service.
    connect(&m_timer, &QTimer::timeout, this, [this] { flushDetached(); });
    m_timer.start(Timing::scaled(kFlushInterval));
}

EventReportService& EventReportService::instance() { return ServiceSlot<EventReportService>::get(); }

// Null is resolved on each use and not in the constructor, so constructing this service touches
// neither shared instance.
PanelApi& EventReportService::api() const { return m_api ? *m_api : PanelApi::instance(); }
DeviceManager& EventReportService::devices() const { return m_devices ? *m_devices : DeviceManager::instance(); }

void EventReportService::connectCertificatePinning(CertificatePinning& pinning)
{
    // The callback captures nothing and looks the service up when a failure arrives, so it holds
    // no pointer that could go stale. Event names other than the pin failure are ignored.
    pinning.setFailureReporter([](const QString& eventType, const Json& data) {
        if (eventType != QLatin1String("certPinningFailed"))
            return;
        EventReportService::instance().report(EventType::certPinningFailed, data, true);
    });
}

DeviceEvent EventReportService::makeEvent(EventType type, std::optional<Json> data, bool realtime,
                                          std::optional<EventLevel> level) const
{
    DeviceEvent event;
    // With no device id available the event is still built, with an empty id.
    event.deviceId = devices().deviceId().value_or(QString());
    event.eventType = type;
    event.eventLevel = level;
    // Whole seconds: the integer division drops the rest, so 1999 ms becomes 1.
    event.timestamp = Clock::nowMs() / 1000;
    event.eventData = std::move(data);
    event.userId = devices().userId();
    event.isRealtime = realtime;
    return event;
}

QCoro::Task<void> EventReportService::report(EventType type, std::optional<Json> data, bool realtime,
                                             std::optional<EventLevel> level)
{
    try {
        DeviceEvent event = makeEvent(type, std::move(data), realtime, level);
        if (realtime) {
            co_await sendRealtime(std::move(event));
            co_return;
        }
        int evicted = 0;
        // Makes room before the push so the limit holds afterwards: at 500 waiting events one is
        // evicted, leaving 499, and the new one brings it back to 500.
        while (int(m_buffer.size()) >= kBufferLimit) {
            m_buffer.pop_front();
            ++evicted;
        }
        if (evicted > 0)
            log(QStringLiteral("Buffer overflow, evicted %1 oldest events").arg(evicted));
        m_buffer.push_back(std::move(event));
        log(QString::fromUtf8("事件已缓冲 (%1) - 缓冲队列: %2/%3")
                .arg(eventTypeName(type)).arg(m_buffer.size()).arg(kBatchSize));
        // The report that fills a batch waits for the send as well; if a flush is already running,
        // this returns at once and the event stays queued.
        if (int(m_buffer.size()) >= kBatchSize)
            co_await flush();
    } catch (const std::exception& e) {
        log(QString::fromUtf8("记录事件异常: ") + errorText(e));
    }
}

QCoro::Task<void> EventReportService::flushDetached()
{
    try {
        co_await flush();
    } catch (const std::exception& e) {
        log(QString::fromUtf8("刷新缓冲区异常: ") + errorText(e));
    }
}

QCoro::Task<void> EventReportService::flush()
{
    // The guard is set before the first suspension. Without it, a timer tick during the await
    // would send the same front events a second time.
    if (m_buffer.empty() || m_flushing)
        co_return;
    m_flushing = true;
    try {
        QList<DeviceEvent> batch;
        for (std::size_t i = 0; i < m_buffer.size() && batch.size() < kBatchSize; ++i)
            batch.append(m_buffer[i]);
        log(QString::fromUtf8("开始上报 %1 个事件...").arg(batch.size()));
        // Skipping lowers the count, which lets the next flush try again: at 5 this one is skipped
        // and leaves 4, the next one sends, and another failure returns to 5. A success resets it
        // to 0.
        if (m_consecutiveFailures >= kBackoffFailures) {
            log(QStringLiteral("Backoff active (%1 consecutive failures), skipping flush").arg(m_consecutiveFailures));
            --m_consecutiveFailures;
        } else {
            // Taken before the move, because batch can't be relied on for its size afterwards.
            const qsizetype sent = batch.size();
            const bool ok = co_await sendBatch(std::move(batch));
            if (ok) {
                m_consecutiveFailures = 0;
                for (qsizetype i = 0; i < sent && !m_buffer.empty(); ++i)
                    m_buffer.pop_front();
                log(QString::fromUtf8("批量上报成功, 剩余 %1 个事件").arg(m_buffer.size()));
            } else {
                ++m_consecutiveFailures;
                log(QString::fromUtf8("批量上报失败 (consecutive=%1), 下一个周期重试").arg(m_consecutiveFailures));
            }
        }
    } catch (const std::exception& e) {
        log(QString::fromUtf8("刷新缓冲区异常: ") + errorText(e));
    }
    // Reached after a success, a failure, a skip and a caught exception alike. The guard is
    // released before the signal, so a slot may start another flush directly.
    m_flushing = false;
    Q_EMIT flushFinished();
}

QCoro::Task<bool> EventReportService::sendBatch(QList<DeviceEvent> events)
{
    try {
        Json items = Json::array();
        for (const DeviceEvent& event : events)
            items.push_back(event.toBatchItem());
        Json params = Json::object();
        // The id is read at send time, while each event carries the one from its own creation.
        params["device_id"] = json::utf8(devices().deviceId().value_or(QString()));
        params["events"] = std::move(items);
        const Json reply = co_await api().reportDeviceEvents(std::move(params));
        // The count serves the log line alone; when the reply yields none, the batch size is shown
        // and the send still counts as successful.
        const auto inserted = json::intAt(reply, "inserted");
        log(QString::fromUtf8("批量上报成功 (%1 个事件, 插入 %2 条)")
                .arg(events.size()).arg(inserted ? *inserted : qint64(events.size())));
        co_return true;
    } catch (const std::exception& e) {
        log(QString::fromUtf8("批量上报异常: ") + errorText(e));
    }
    co_return false;
}

// A failed realtime event is logged and not put into the buffer; report() ignores the result, so
// there is no second attempt.
QCoro::Task<bool> EventReportService::sendRealtime(DeviceEvent event)
{
    try {
        co_await api().reportDeviceEvent(event.toRealtimeRequest());
        log(QString::fromUtf8("事件上报成功 (%1)").arg(eventTypeName(event.eventType)));
        co_return true;
    } catch (const std::exception& e) {
        log(QString::fromUtf8("上报单事件异常: ") + errorText(e));
    }
    co_return false;
}
