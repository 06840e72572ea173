#pragma once

#include <QString>

#include "foundation/Errors.h"

// The proxy settings as they were could not be recorded (the preferences file refused the write, a full
// disk say): the system proxy is left untouched, since a change without its record could not be put back.
class ProxyRecordNotSavedError : public AppError {
public:
    static constexpr const char* kText =
        "System proxy not changed: its current settings could not be recorded (the preferences file could not be written)";
    QString message() const { return QString::fromLatin1(kText); }
    QString toString() const override { return "ProxyRecordNotSavedError: " + message(); }
};
