#include "engine/ProcessExit.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QTimer>

namespace {
ProcessExit::Handler& handlerSlot()
{
    static ProcessExit::Handler handler;
    return handler;
}
}  // namespace

void ProcessExit::setHandler(Handler handler) { handlerSlot() = std::move(handler); }

void ProcessExit::request(int code, std::chrono::milliseconds delay)
{
    if (handlerSlot()) {
        handlerSlot()(code, delay);
        return;
    }
    if (!QCoreApplication::instance())
        std::exit(code);
    QTimer::singleShot(delay, QCoreApplication::instance(), [code] { QCoreApplication::exit(code); });
}
