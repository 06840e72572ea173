#include <QCoreApplication>

#include "backend/fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);  // the posted events that resume waiting reads need one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::dnsAnswer(data, size);
    return 0;
}
