#pragma once

#include "foundation/Errors.h"

// Raised when a catalogue is asked for a language the client has no texts in. The supported-locale
// list and AppLocalizations::isSupported keep the interface from ever asking, so seeing this means
// the catalogue or the list of languages is broken.
class UnsupportedLocaleError : public AppError {
public:
    explicit UnsupportedLocaleError(QString message) : m_message(std::move(message)) {}
    QString message() const { return m_message; }
    QString toString() const override { return m_message; }

private:
    QString m_message;
};
