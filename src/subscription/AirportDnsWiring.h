#pragma once

class AirportService;
class NameResolver;

// Feeds the applied airport configuration's DNS servers ("dns_list") to the two places that read them: the
// name resolver of the own HTTP client and the DNS section of the core configuration. Both read the list
// afresh on every use, so a configuration applied later (a refresh, another airport) takes effect at the next
// resolution or connect. The application calls install() once at start-up, after both services exist.
class AirportDnsWiring {
public:
    // Points the resolver's server source and the core configuration's DNS source at the airport service.
    // The service is watched, not owned: once it is gone both read the empty list.
    static void install(AirportService& airport, NameResolver& resolver);
    // The process-wide services.
    static void install();
    // Takes both sources back out (tests).
    static void uninstall(NameResolver& resolver);
};
