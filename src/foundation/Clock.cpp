#include "foundation/Clock.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {
std::mutex g_mutex;
std::function<qint64()> g_source;
std::atomic<double> g_scale{-1.0};
}  // namespace

qint64 Clock::nowUs()
{
    {
        std::lock_guard lock(g_mutex);
        if (g_source)
            return g_source();
    }
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

qint64 Clock::nowMs() { return nowUs() / 1000; }

QDateTime Clock::now() { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

void Clock::setSource(std::function<qint64()> microsSinceEpoch)
{
    std::lock_guard lock(g_mutex);
    g_source = std::move(microsSinceEpoch);
}

FakeClock::FakeClock(qint64 startMs) : m_us(startMs * 1000)
{
    Clock::setSource([this] { return m_us; });
}

FakeClock::~FakeClock() { Clock::setSource({}); }

double Timing::scale()
{
    double s = g_scale.load();
    if (s < 0) {
        // Real time unless a test set a scale; the environment's VABRIX_TIME_SCALE is a test door that only
        // a development build of the client reads (in its main), never this library.
        s = 1.0;
        g_scale.store(s);
    }
    return s;
}

void Timing::setScale(double factor) { g_scale.store(factor > 0 ? factor : 1.0); }

std::chrono::milliseconds Timing::scaled(std::chrono::milliseconds d)
{
    const double s = scale();
    if (s == 1.0)
        return d;
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(double(d.count()) * s)));
}
