#pragma once

#include <QString>
#include <QStringList>

#include "foundation/Errors.h"

// A child process that could not be run, ran past its limit or exited with a non-zero code: the
// program, its arguments and what went wrong.
class ProcessError : public AppError {
public:
    ProcessError(QString executable, QStringList arguments, QString message)
        : m_executable(std::move(executable)), m_arguments(std::move(arguments)), m_message(std::move(message)) {}

    QString executable() const { return m_executable; }
    QStringList arguments() const { return m_arguments; }
    QString message() const { return m_message; }
    QString toString() const override;

private:
    QString m_executable;
    QStringList m_arguments;
    QString m_message;
};
