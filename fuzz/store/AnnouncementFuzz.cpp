#include <QGuiApplication>

#include "screens/store/fuzz/StoreFuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The renderer lays its text out in a document, which needs the toolkit's fonts: an offscreen GUI application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    storeFuzzing::announcement(data, size);
    return 0;
}
