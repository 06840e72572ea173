#include "foundation/Worker.h"

#include <algorithm>

#include <QThread>

#ifdef Q_OS_LINUX
#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

constexpr int kLeastWorkers = 4;
// How much nicer than the thread that made them background threads are: against four of them busy on the same
// core the interface thread still has more than 40% of it (scheduler weights 1024 against 335 each) and is
// given the core first when it wakes, while the background work keeps the rest.
constexpr int kBackgroundNice = 5;

// Waits for its jobs when the process ends, as Qt's global pool does.
struct WorkerPool : QThreadPool {
    WorkerPool()
    {
        setObjectName(QStringLiteral("vabrix workers"));
        setMaxThreadCount(std::max(kLeastWorkers, QThread::idealThreadCount()));
    }
    ~WorkerPool() { waitForDone(); }
};

Q_GLOBAL_STATIC(WorkerPool, g_workers)

}  // namespace

QThreadPool& workerPool() { return *g_workers; }

void yieldToInterfaceThread()
{
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
#ifdef Q_OS_LINUX
    // Linux keeps a nice value per thread, which a new thread takes over from the one that made it; lowering
    // one's own needs no privilege.
    const id_t thread = id_t(::syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        setpriority(PRIO_PROCESS, thread, std::min(19, now + kBackgroundNice));
#endif
}

void startInWorkerPool(std::function<void()> fn)
{
    if (g_workers.isDestroyed()) {
        fn();
        return;
    }
    g_workers->start([fn = std::move(fn)] {
        yieldToInterfaceThread();
        fn();
    });
}
