/*
 * Turns the byte totals in the daemon's snapshots into per-tag rates. The start step creates the
 * client if needed, starts the daemon, and connects the stream's signals to onSnapshot() and
 * reset(). When the stream fails or ends, reset() drops the stream, the last snapshot and the
 * rates but keeps the client for a later start; the stop step discards the client too.
 */
#include "engine/CoredTrafficRate.h"

#include <algorithm>
#include <exception>

#include "engine/CoredClient.h"
#include "engine/TrafficStream.h"
#include "foundation/Log.h"
#include "foundation/ServiceSlot.h"

namespace {
constexpr const char* kTag = "CoredTrafficRate";
}  // namespace

CoredTrafficRate::CoredTrafficRate(CoredBinding* binding) : m_binding(binding) {}

CoredTrafficRate::~CoredTrafficRate()
{
    // m_stream is declared after m_client, so it is destroyed before the client that created it.
    if (m_stream)
        m_stream->cancel();
}

CoredTrafficRate& CoredTrafficRate::instance() { return ServiceSlot<CoredTrafficRate>::get(); }

std::optional<TagRate> CoredTrafficRate::rateFor(const QString& tag) const
{
    const auto it = m_rates.find(tag);
    if (it == m_rates.end())
        return std::nullopt;
    return it->second;
}

QCoro::Task<void> CoredTrafficRate::start()
{
    // An exception from the step ends here as a log line, so a caller learns the outcome from
    // isRunning(), not from the await.
    co_await m_queue.synchronized([this]() -> QCoro::Task<void> {
        try {
            co_await startStep();
        } catch (const std::exception& e) {
            Log::info(kTag, QString("start failed: ") + e.what());
        }
    });
}

QCoro::Task<void> CoredTrafficRate::stop()
{
    co_await m_queue.synchronized([this]() -> QCoro::Task<void> {
        try {
            co_await stopStep();
        } catch (const std::exception& e) {
            Log::info(kTag, QString("stop failed: ") + e.what());
        }
    });
}

QCoro::Task<void> CoredTrafficRate::startStep()
{
    // Nothing in this class clears m_disabledForRun, so after one failed daemon start each later
    // call returns here.
    if (m_running || m_disabledForRun)
        co_return;
    if (!m_client)
        m_client = std::make_unique<CoredClient>(m_binding);
    if (!m_client->isEmbeddedSupported()) {
        Log::info(kTag, "capability missing — staying idle");
        co_return;
    }
    if (const auto failure = m_client->start()) {
        m_disabledForRun = true;
        Log::info(kTag, "cored start failed: " + failure->toString() +
                            " — disabling for the rest of this session (will retry on next app launch in case kernel fixes "
                            "the underlying issue)");
        co_return;
    }
    // Without this the first snapshot of the new stream would be measured against one from the
    // previous run.
    m_last.reset();
    m_stream = m_client->trafficStream();
    TrafficStream* stream = m_stream.get();
    connect(stream, &TrafficStream::snapshot, this, &CoredTrafficRate::onSnapshot);
    connect(stream, &TrafficStream::error, this, [this](const QString& error) {
        Log::info(kTag, "stream error: " + error + " — resetting state so a future start() can bring it back up");
        reset();
    });
    connect(stream, &TrafficStream::finished, this, [this] {
        Log::info(kTag, "stream closed by pump (drained)");
        reset();
    });
    m_running = true;
    m_startedOnce = true;
    Log::info(kTag, "started");
}

QCoro::Task<void> CoredTrafficRate::stopStep()
{
    // After reset() m_running is false while the client still exists; m_startedOnce lets the stop
    // go on and shut it down.
    if (!m_running && !m_startedOnce)
        co_return;
    m_running = false;
    if (m_stream) {
        // Disconnecting comes first so that nothing cancel() may emit can enter reset() and
        // release the stream in the middle of this step.
        disconnect(m_stream.get(), nullptr, this, nullptr);
        m_stream->cancel();
        m_stream.release()->deleteLater();
    }
    m_last.reset();
    setRates({});
    if (m_client) {
        m_client->stop();
        m_client->dispose();
        m_client.reset();
    }
    Log::info(kTag, "stopped");
    co_return;
}

void CoredTrafficRate::reset()
{
    m_running = false;
    if (m_stream) {
        disconnect(m_stream.get(), nullptr, this, nullptr);
        // Called from the stream's own signals: let it unwind first.
        m_stream.release()->deleteLater();
    }
    m_last.reset();
    setRates({});
}

void CoredTrafficRate::setRates(std::map<QString, TagRate> rates)
{
    // Clearing rates that are already empty is not announced.
    if (rates.empty() && m_rates.empty())
        return;
    m_rates = std::move(rates);
    emit ratesChanged();
}

void CoredTrafficRate::onSnapshot(const TrafficSnapshot& snapshot)
{
    // The new snapshot becomes the baseline before any early return, so a skipped one still serves
    // the next computation.
    const std::optional<TrafficSnapshot> previous = std::move(m_last);
    m_last = snapshot;
    if (!previous)
        return;
    const double dt = double(snapshot.snapshotAt - previous->snapshotAt);
    // Equal or backward timestamps would divide by zero or flip the sign; the published rates stay
    // as they were.
    if (dt <= 0)
        return;
    // Built afresh, so a tag absent from the new snapshot loses its rate.
    std::map<QString, TagRate> rates;
    for (const auto& [tag, counters] : snapshot.perTag) {
        const auto before = previous->perTag.find(tag);
        // A tag seen for the first time has no earlier total to subtract, so its whole count must
        // not show up as a burst.
        if (before == previous->perTag.end()) {
            rates[tag] = {0, 0};
            continue;
        }
        // From 1000 to 5000 bytes over a dt of 2 gives 2000; a counter that fell, say from 5000 to
        // 300, gives 0 instead of a negative rate.
        rates[tag] = {double(std::max<qint64>(0, counters.uploadBytes - before->second.uploadBytes)) / dt,
                      double(std::max<qint64>(0, counters.downloadBytes - before->second.downloadBytes)) / dt};
    }
    m_rates = std::move(rates);
    emit ratesChanged();
}
