#pragma once

// Connects finished services of different subsystems that cannot name each other (a lower one declares
// the seam, the application fills it): the routing-rule source and the metadata readers of the core
// configuration, the Tessel reader of the engine, and the core-version query of the runtime information.
// Called once by the executable before the first session; uninstall() is for tests.
class ServiceWiring {
public:
    static void install();
    static void uninstall();
};
