/*
 * Holds two process-wide slots, the exit handler and the current instance lock, as function-local
 * statics created on first use. An exit request goes to the installed handler alone, or else to a
 * timer.
 */
#include "engine/ProcessExit.h"

#include <QCoreApplication>
#include <QTimer>

#include "engine/InstanceLock.h"

namespace {
ProcessExit::Handler& handlerSlot()
{
    static ProcessExit::Handler handler;
    return handler;
}
InstanceLock*& lockSlot()
{
    static InstanceLock* lock = nullptr;
    return lock;
}
}  // namespace

InstanceLock* InstanceLock::current() { return lockSlot(); }
void InstanceLock::setCurrent(InstanceLock* lock) { lockSlot() = lock; }

void ProcessExit::setHandler(Handler handler) { handlerSlot() = std::move(handler); }

void ProcessExit::request(int code, std::chrono::milliseconds delay)
{
    if (handlerSlot()) {
        handlerSlot()(code, delay);
        return;
    }
    // With qApp as context, the timer is dropped if the application object goes first.
    QTimer::singleShot(delay, qApp, [code] { QCoreApplication::exit(code); });
}
