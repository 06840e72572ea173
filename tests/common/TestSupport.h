#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QString>
#include <QTemporaryDir>

#include <QCoroTask>

// Moves every application folder under a fresh temporary root for the life of the object and gives the
// test a fresh preferences store; restores the previous state afterwards.
class TempAppRoot {
public:
    TempAppRoot();
    ~TempAppRoot();
    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return m_dir.path() + "/" + relative; }

private:
    QTemporaryDir m_dir;
    QString m_previousRoot;
};

// Runs a coroutine to completion on the test's event loop and answers its result.
template <typename T>
T runTask(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}
inline void runTask(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until the predicate holds or the limit passes; answers the predicate's last value.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Spins the event loop for a while (lets queued signals and timers run).
void spinFor(std::chrono::milliseconds duration);

// The source tree (for fixtures and test peers).
QString sourceDir();
