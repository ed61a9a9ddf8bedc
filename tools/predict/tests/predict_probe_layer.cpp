// Preloaded into the helper by its tests: its nrva_fq runs after the helper's
// hardening and makes the call the target file names, so a test sees what
// the seccomp filter and the exported socket do to code inside the process.
// A call that returns makes nrva_fq fail with PROBE_SURVIVED, or with the
// call's errno when it failed.

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/predict/standin/nrva.h"

namespace {

constexpr int PROBE_SURVIVED = 42;

bool Is(const uint8_t *target, uint64_t size, const char *action)
{
    return size == strlen(action) && memcmp(target, action, size) == 0;
}

long Int80Getpid()
{
    long result = 20; // getpid in the i386 table
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result;
}

void *ThreadBody(void *) { return nullptr; }

long StartAndJoinThread()
{
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, ThreadBody, nullptr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pthread_join(thread, nullptr) == 0 ? 0 : -1;
}

} // namespace

extern "C" int nrva_fq(const uint8_t *target, uint64_t size, nrva_fq_result *, nrva_si_result *)
{
    long result = 0;
    if (Is(target, size, "socket-libc")) {
        result = socket(AF_INET, SOCK_STREAM, 0);
    } else if (Is(target, size, "socket-raw")) {
        result = syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
    } else if (Is(target, size, "openat2")) {
        open_how how{};
        how.flags = O_RDONLY;
        result = syscall(SYS_openat2, AT_FDCWD, "/etc/hostname", &how, sizeof(how));
    } else if (Is(target, size, "creat")) {
        result = syscall(SYS_creat, "/tmp/fqpredict-probe", 0600);
    } else if (Is(target, size, "int80")) {
        result = Int80Getpid();
    } else if (Is(target, size, "x32")) {
        result = syscall(0x40000000 | SYS_getpid);
    } else if (Is(target, size, "setuid")) {
        result = syscall(SYS_setuid, 0);
    } else if (Is(target, size, "getpid")) {
        result = syscall(SYS_getpid);
    } else if (Is(target, size, "kill")) {
        result = syscall(SYS_kill, getpid(), 0);
    } else if (Is(target, size, "fork")) {
        result = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (result == 0) {
            syscall(SYS_exit, 0);
        }
    } else if (Is(target, size, "uname")) {
        utsname name{};
        result = syscall(SYS_uname, &name);
    } else if (Is(target, size, "thread")) {
        result = StartAndJoinThread();
    } else if (Is(target, size, "ioctl")) {
        int queued = 0;
        result = syscall(SYS_ioctl, 2, FIONREAD, &queued);
    }
    return result < 0 ? errno : PROBE_SURVIVED;
}
