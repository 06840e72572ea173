#pragma once

#include <chrono>
#include <functional>

#include <QDateTime>

// The one source of wall-clock time; tests replace it to move time without sleeping.
class Clock {
public:
    static QDateTime now();                 // local time
    static qint64 nowMs();                  // milliseconds since the epoch
    static qint64 nowUs();                  // microseconds since the epoch

    // Replaces the clock with a function answering microseconds since the epoch; an empty function restores it.
    static void setSource(std::function<qint64()> microsSinceEpoch);
};

// A manually advanced clock for tests: installs itself on construction, restores the real one on destruction.
class FakeClock {
public:
    explicit FakeClock(qint64 startMs = 1'765'000'000'000LL);
    ~FakeClock();
    void advanceMs(qint64 ms) { m_us += ms * 1000; }
    void setMs(qint64 ms) { m_us = ms * 1000; }
    qint64 ms() const { return m_us / 1000; }

private:
    qint64 m_us;
};

// Every time-out, back-off and timer goes through here, so tests can shrink them all at once
// (VABRIX_TIME_SCALE, or setScale) instead of sleeping for the real delays.
class Timing {
public:
    static std::chrono::milliseconds scaled(std::chrono::milliseconds d);
    static int scaledMs(int ms) { return int(scaled(std::chrono::milliseconds(ms)).count()); }
    static double scale();
    static void setScale(double factor);
};
