#pragma once

#include <chrono>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoroTask>

// The process-wide HTTP-ready signal: completed once, by the HTTP set-up at start, with its outcome, so a
// waiter can tell a working own transport from the fallback to the standard client.
struct HttpReadyOutcome {
    bool ownTransport = true;  // false: the own transport failed to start
    QString error;             // its failure text when it did
};

class HttpReady : public QObject {
    Q_OBJECT
public:
    static HttpReady& instance();

    bool isCompleted() const { return m_outcome.has_value(); }
    std::optional<HttpReadyOutcome> outcome() const { return m_outcome; }
    // Completes the signal unless it already is; answers whether this call completed it.
    bool complete(HttpReadyOutcome outcome);
    // The outcome, or none when the limit passes first.
    QCoro::Task<std::optional<HttpReadyOutcome>> wait(std::chrono::milliseconds limit);

    // Tests only: back to pending.
    void resetForTesting() { m_outcome.reset(); }

signals:
    void completed(const HttpReadyOutcome& outcome);

private:
    std::optional<HttpReadyOutcome> m_outcome;
};
