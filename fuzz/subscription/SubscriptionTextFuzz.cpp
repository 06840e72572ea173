/*
 * Passes each libFuzzer input unchanged to subscriptionText, with no application object created.
 */
#include "subscription/fuzz/SubscriptionFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    subscriptionFuzzing::subscriptionText(data, size);
    return 0;
}
