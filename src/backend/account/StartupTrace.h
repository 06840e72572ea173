#pragma once

#include <optional>

#include <QString>

#include <QCoroTask>

// The start-up trace as the authentication gate records into it. The standard one forwards to the
// process's StartupTracer; tests record the calls.
class StartupTrace {
public:
    virtual ~StartupTrace() = default;
    virtual void mark(const QString& step, const std::optional<QString>& detail = std::nullopt) = 0;
    virtual void complete(const QString& step) = 0;
    virtual QCoro::Task<void> reportFailure(QString message, QString code, std::optional<QString> error = std::nullopt,
                                            std::optional<QString> stackTrace = std::nullopt) = 0;

    static StartupTrace& standard();
};
