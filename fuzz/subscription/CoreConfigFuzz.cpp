/*
 * Passes each libFuzzer input unchanged to coreConfigWriter, with no application object created.
 */
#include "subscription/fuzz/SubscriptionFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    subscriptionFuzzing::coreConfigWriter(data, size);
    return 0;
}
