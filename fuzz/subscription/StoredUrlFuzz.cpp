#include <QCoreApplication>

#include "subscription/fuzz/SubscriptionFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);  // the download's sockets and timers run on its event loop
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    subscriptionFuzzing::storedUrlDownload(data, size);
    return 0;
}
