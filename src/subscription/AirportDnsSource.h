#pragma once

#include <QStringList>

// What the core configuration reads of the airport's bootstrap configuration: its DNS server list.
// The backend's airport service implements it and the application installs it; until then (and in
// tests that install none) there is no configuration and the list is empty.
class AirportDnsSource {
public:
    virtual ~AirportDnsSource() = default;

    // The current configuration's DNS list; empty when no configuration is loaded.
    virtual QStringList dnsList() const = 0;

    // The installed source, or nullptr. Not owned.
    static AirportDnsSource* current() { return slot(); }
    static void setCurrent(AirportDnsSource* source) { slot() = source; }

private:
    static AirportDnsSource*& slot()
    {
        static AirportDnsSource* s = nullptr;
        return s;
    }
};
