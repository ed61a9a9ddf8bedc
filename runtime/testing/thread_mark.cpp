// Linked into every test program of the plain build: the first thread a
// test program starts leaves a file named after the program in
// $QV_THREAD_MARK_DIR, so scripts/check-concurrency-labels can tell which
// programs the ThreadSanitizer stage must run. Without the variable it only
// forwards.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

std::atomic<bool> g_marked{false};

void MarkOnce()
{
    if (g_marked.exchange(true)) {
        return;
    }
    const char *dir = getenv("QV_THREAD_MARK_DIR");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return;
    }
    const char *base = strrchr(self, '/');
    base = base != nullptr ? base + 1 : self;
    char path[PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/%s", dir, base) >= static_cast<int>(sizeof(path))) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    MarkOnce();
    return real(thread, attr, start, arg);
}
