/*
 * Hands out the daemon object held by its service slot.
 */
#include "engine/MacOSTunDaemon.h"

#include "foundation/ServiceSlot.h"

MacOSTunDaemon& MacOSTunDaemon::instance() { return ServiceSlot<MacOSTunDaemon>::get(); }
