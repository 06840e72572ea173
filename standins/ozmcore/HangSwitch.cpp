/*
 * Polls the switch every 5 ms and returns once it is off.
 */
#include "HangSwitch.h"

#include <chrono>
#include <thread>

#include "FaultSwitches.h"

void HangSwitch::holdWhileSet(const char* name)
{
    while (FaultSwitches::isSet(name))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
