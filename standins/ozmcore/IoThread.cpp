#include "IoThread.h"

IoThread& IoThread::instance()
{
    // Never destroyed: the thread keeps serving until the process ends, like the real core's runtime.
    static IoThread* io = new IoThread;
    return *io;
}

IoThread::IoThread()
    : m_guard(asio::make_work_guard(m_context))
{
    m_thread = std::thread([this] {
        for (;;) {
            try {
                m_context.run();
                return;
            } catch (...) {
                // A handler that throws must not take the whole core down; keep serving.
            }
        }
    });
}
