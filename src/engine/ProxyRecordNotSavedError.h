#pragma once

#include <QString>

#include "foundation/Errors.h"

// The proxy settings as they were could not be recorded (the preferences file refused the write: a full disk,
// or a folder that takes no writes): the system proxy is left untouched, since a change without its record
// could not be put back.
class ProxyRecordNotSavedError : public AppError {
public:
    static constexpr const char* kText =
        "System proxy not changed: its current settings could not be recorded (the preferences file could not be written)";
    static constexpr const char* kReadOnlyText =
        "System proxy not changed: its current settings could not be recorded (the preferences folder is read-only)";
    explicit ProxyRecordNotSavedError(bool readOnly = false) : m_readOnly(readOnly) {}
    bool readOnly() const { return m_readOnly; }
    QString message() const { return QString::fromLatin1(m_readOnly ? kReadOnlyText : kText); }
    QString toString() const override { return "ProxyRecordNotSavedError: " + message(); }

private:
    bool m_readOnly = false;
};
