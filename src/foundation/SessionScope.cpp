/*
 * Hands out the process-wide session scope through its replaceable service slot.
 */
#include "foundation/SessionScope.h"

#include "foundation/ServiceSlot.h"

SessionScope& SessionScope::instance() { return ServiceSlot<SessionScope>::get(); }
