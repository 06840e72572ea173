/* Preloaded into a client under test: a disk whose synced writes can be held. While the file named by
 * VABRIX_SYNC_HOLD_FILE exists, every fsync or fdatasync of a file whose path contains
 * VABRIX_SYNC_HOLD_MATCH (or any of several texts there, separated by '|') waits, as a synced write waits
 * on a busy disk; each held call first adds a line to
 * "<hold file>.held", so a test knows one is waiting. Without the two variables nothing is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int matches(int fd)
{
    const char* match = getenv("VABRIX_SYNC_HOLD_MATCH");
    if (!match || !*match)
        return 0;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    for (const char* from = match; *from;) {
        const char* bar = strchr(from, '|');
        const size_t length = bar ? (size_t)(bar - from) : strlen(from);
        char one[PATH_MAX];
        if (length > 0 && length < sizeof one) {
            memcpy(one, from, length);
            one[length] = '\0';
            if (strstr(path, one))
                return 1;
        }
        if (!bar)
            break;
        from = bar + 1;
    }
    return 0;
}

static void holdWhileAsked(int fd)
{
    const char* hold = getenv("VABRIX_SYNC_HOLD_FILE");
    if (!hold || !*hold || access(hold, F_OK) != 0 || !matches(fd))
        return;
    char held[PATH_MAX];
    snprintf(held, sizeof held, "%s.held", hold);
    const int out = open(held, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
        const ssize_t written = write(out, "held\n", 5);
        (void)written;
        close(out);
    }
    const struct timespec step = {0, 5 * 1000 * 1000};
    while (access(hold, F_OK) == 0)
        nanosleep(&step, NULL);
}

int fsync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    holdWhileAsked(fd);
    return next(fd);
}

int fdatasync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    holdWhileAsked(fd);
    return next(fd);
}
