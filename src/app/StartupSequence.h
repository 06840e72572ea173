#pragma once

#include <exception>
#include <functional>

#include <QString>

#include <QCoroTask>

// The start-up continuation that runs once the first frame has been built: each step after the other, a
// failing step reported as a start-up failure and start-up going on with the next one. The steps and the
// reporter are seams, so the order and the failure codes are tested with fakes.
struct StartupSteps {
    std::function<void()> installErrorHandlers;
    std::function<QCoro::Task<void>()> settingsInit;
    std::function<QCoro::Task<void>()> userSubscriptionInit;
    std::function<QCoro::Task<void>()> initDesktopWindow;
    std::function<void()> scheduleHttpOverrides;
    // Records a start-up step (default: the start-up tracer).
    std::function<void(const QString& step)> mark;
    // Files a start-up failure and completes when it is written (default: the start-up tracer).
    std::function<QCoro::Task<void>(QString message, QString code, QString error)> reportFailure;
    // A console line (default: standard output).
    std::function<void(const QString& line)> console;
};

class StartupSequence {
public:
    // Fills every empty member with the tracer's and console's defaults.
    static StartupSteps withDefaults(StartupSteps steps);
    static QCoro::Task<void> startupAfterFirstFrame(StartupSteps steps);
};
