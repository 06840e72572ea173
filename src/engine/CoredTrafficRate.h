#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "engine/TrafficSnapshot.h"
#include "foundation/AsyncLock.h"

class CoredBinding;
class CoredClient;
class TrafficStream;

// Upload and download rates of one outbound tag, bytes per second.
struct TagRate {
    double up = 0;
    double down = 0;
    bool operator==(const TagRate&) const = default;
};

// The live traffic rates per outbound tag: turns consecutive daemon snapshots into rates and tells
// listeners when the map changes. Owns the daemon client it created, the stream subscription and the
// last snapshot. Start and stop queue behind each other. A daemon that fails to start disables the
// service until the application starts again.
class CoredTrafficRate : public QObject {
    Q_OBJECT
public:
    // binding nullptr: the process-wide core binding.
    explicit CoredTrafficRate(CoredBinding* binding = nullptr);
    ~CoredTrafficRate() override;

    static CoredTrafficRate& instance();

    QCoro::Task<void> start();
    QCoro::Task<void> stop();

    const std::map<QString, TagRate>& rates() const { return m_rates; }
    std::optional<TagRate> rateFor(const QString& tag) const;
    bool isRunning() const { return m_running; }
    bool isDisabledForRun() const { return m_disabledForRun; }

    // The rate computation for one delivered snapshot (the stream calls it; tests feed it directly).
    void onSnapshot(const TrafficSnapshot& snapshot);

signals:
    void ratesChanged();

private:
    QCoro::Task<void> startStep();
    QCoro::Task<void> stopStep();
    void reset();
    void setRates(std::map<QString, TagRate> rates);

    CoredBinding* m_binding;
    AsyncLock m_queue;
    std::unique_ptr<CoredClient> m_client;
    std::unique_ptr<TrafficStream> m_stream;
    std::optional<TrafficSnapshot> m_last;
    std::map<QString, TagRate> m_rates;
    bool m_running = false;
    bool m_startedOnce = false;
    bool m_disabledForRun = false;
};
