#define QV_TRACE_FACILITY 13
#include "response/tasks/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "response/tasks/sandbox_root.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/sync/locks.h"
#include "runtime/text/strings.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/state/shutdown_state.h"

namespace {

constexpr NTSTATUS kNoDataNow = QV_NTSTATUS(0xC000022D);
constexpr ULONG kCredentialMagic = 0x43524544;
constexpr int kPipeWaitMs = 10000;
constexpr ULONG kRandomIdBase = 0x7FFD0000;

// Mount options of the sandbox-root operations.
constexpr ULONG kMountSkipProc = 0x1;
constexpr ULONG kMountOnlyProc = 0x2;
constexpr ULONG kMountProc = 0x4;
constexpr ULONG kMountSys = 0x8;
constexpr ULONG kMountIpc = 0x10;
constexpr ULONG kMountNotRecursive = 0x40;
constexpr ULONG kMountKeepOwners = 0x80;
constexpr ULONG kMountNoPivot = 0x100;

const char *const kStepMessages[] = {
    "ExecChild %s - failed crashed: %d",
    "ExecChild %s - failed dup2 on stdin: %!ERRNO!",
    "ExecChild %s - failed dup2 on stdout: %!ERRNO!",
    "ExecChild %s - failed dup2 on stderr: %!ERRNO!",
    "ExecChild %s - failed dup2 on extra fd: %!ERRNO!",
    "ExecChild %s - failed chdir: %!ERRNO!",
    "ExecChild %s - failed setpgid: %!ERRNO!",
    "ExecChild %s - failed prctl on PR_SET_NO_NEW_PRIVS: %!ERRNO!",
    "ExecChild %s - failed prctl on PR_SET_SECCOMP: %!ERRNO!",
    "ExecChild %s - failed execve: %!ERRNO!",
    "ExecChild %s - failed mount namespacing: %!ERRNO!",
    "ExecChild %s - failed setns to sarnel mount namespace: %!ERRNO!",
    "ExecChild %s - failed prctl on PR_SET_SECUREBITS: %!ERRNO!",
    "ExecChild %s - failed capget on drop capabilities: %!ERRNO!",
    "ExecChild %s - failed capset on drop capabilities: %!ERRNO!",
    "ExecChild %s - failed capset on set capabilities: %!ERRNO!",
    "ExecChild %s - failed to handle cgroup restrictions : %!STATUS!",
    "ExecChild %s - failed unshare mnt: %!ERRNO!",
    "ExecChild %s - failed unshare: %!ERRNO!",
    "ExecChild %s - failed to fork: %!ERRNO!",
    "ExecChild %s - failed to mount private: %!ERRNO!",
    "ExecChild %s - failed to mount special fs: %!ERRNO!",
    "ExecChild %s - failed to mount paths: %!ERRNO!",
    "ExecChild %s - failed to rebind: %!ERRNO!",
    "ExecChild %s - failed to rebind special fs: %!ERRNO!",
    "ExecChild %s - failed to chroot: %!ERRNO!",
    "ExecChild %s - failed to communicate with parent: %!ERRNO!",
    "ExecChild %s - failed setuid: %!ERRNO!",
    "ExecChild %s - failed setgid: %!ERRNO!",
    "ExecChild %s - failed to enter sandbox: %!ERRNO!",
    "ExecChild %s - failed to create init pipe: %!ERRNO!",
    "ExecChild %s - failed to read init pipe: %!ERRNO!",
};
static_assert(sizeof(kStepMessages) / sizeof(kStepMessages[0]) == 32);

char *const kEmptyEnvironment[] = {nullptr};

// The exec pipe's write end in a started child, for its crash handler. Per
// thread: a child sharing the sensor's memory writes the starting thread's
// copy, which no other thread's start touches.
__thread volatile int g_CrashReportFd __attribute__((tls_model("initial-exec"))) = -1;

std::atomic<int> g_SeccompSupported{-1};
std::atomic<int> g_UserNamespaceSupported{-1};
std::atomic<ULONG64> g_SavedNofileSoft{0};
std::atomic<ULONG64> g_SavedNofileHard{0};

void (*g_BeforeForkHook)(void *) = nullptr;
void *g_BeforeForkContext = nullptr;

// Random credentials in use by live tasks of this process, one bit per id.
pthread_mutex_t g_RandomIdLock = PTHREAD_MUTEX_INITIALIZER;
ULONG64 g_RandomIdsInUse[65536 / 64];

// --- sandbox operations: the sandbox root's own, unless a test installs others

const TaskSandboxOperations kBuiltInSandboxOperations = {
    SetUpSandboxRoot,  MountSpecialFilesystems, RemountSpecialFilesystemsReadOnly,
    BindMountPathList, PivotIntoSandboxRoot,    BindRemountSelf,
    MakeMountsPrivate,
};
std::atomic<const TaskSandboxOperations *> g_SandboxOperations{&kBuiltInSandboxOperations};

// --- small helpers ------------------------------------------------------

LONG64 MonotonicRawTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<LONG64>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

void CloseIfOpen(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool IsPipePeerAlive(int fd)
{
    pollfd entry = {fd, 0, 0};
    int result;
    do {
        result = poll(&entry, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

ssize_t WriteProcFile(const char *path, const char *data, size_t length)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t written;
    do {
        written = write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    const int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

void KillAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

NTSTATUS CreateNonblockingPipe(int *readFd, int *writeFd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create pipe %!ERRNO!", errno);
        return STATUS_INTERNAL_ERROR;
    }
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set flag to pipe %!ERRNO!", errno);
        close(fds[0]);
        close(fds[1]);
        return STATUS_INTERNAL_ERROR;
    }
    *readFd = fds[0];
    *writeFd = fds[1];
    return STATUS_SUCCESS;
}

// Closes [first, last], by one call where the kernel offers it.
void CloseRange(unsigned first, unsigned last)
{
    if (first > last) {
        return;
    }
    if (syscall(SYS_close_range, first, last, 0) == 0) {
        return;
    }
    rlimit files{};
    unsigned end = last;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur - 1 < end) {
        end = static_cast<unsigned>(files.rlim_cur - 1);
    }
    for (unsigned fd = first; fd <= end && fd >= first; ++fd) {
        close(static_cast<int>(fd));
    }
}

// Every descriptor from first up, except the (at most two) kept ones.
void CloseAllFromExcept(int first, int keepA, int keepB)
{
    if (keepA > keepB) {
        const int swap = keepA;
        keepA = keepB;
        keepB = swap;
    }
    unsigned next = static_cast<unsigned>(first);
    for (const int keep : {keepA, keepB}) {
        if (keep < first) {
            continue;
        }
        if (static_cast<unsigned>(keep) > next) {
            CloseRange(next, static_cast<unsigned>(keep) - 1);
        }
        next = static_cast<unsigned>(keep) + 1;
    }
    CloseRange(next, ~0U);
}

ULONG ReserveRandomId()
{
    ULONG64 random = 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open /dev/urandom: %!ERRNO!", errno);
        random = __rdtsc();
    } else {
        if (read(fd, &random, sizeof(random)) != static_cast<ssize_t>(sizeof(random))) {
            random = __rdtsc();
        }
        close(fd);
    }
    // The first id from the random start that no live task holds.
    pthread_mutex_lock(&g_RandomIdLock);
    ULONG id = 0;
    for (ULONG step = 0; step < 65536; ++step) {
        const ULONG slot = static_cast<ULONG>((random + step) & 0xFFFF);
        const ULONG64 bit = 1ull << (slot % 64);
        if ((g_RandomIdsInUse[slot / 64] & bit) == 0) {
            g_RandomIdsInUse[slot / 64] |= bit;
            id = kRandomIdBase + slot;
            break;
        }
    }
    pthread_mutex_unlock(&g_RandomIdLock);
    return id;
}

// --- child-side helpers: raw system calls, no heap ----------------------

void WriteReport(int fd, int step, int value)
{
    const int record[2] = {step, value};
    ssize_t written;
    do {
        written = write(fd, record, sizeof(record));
    } while (written < 0 && errno == EINTR);
}

[[noreturn]] void FailStep(int step, int value)
{
    const int fd = g_CrashReportFd;
    if (fd >= 0) {
        WriteReport(fd, step, value);
        close(fd);
    }
    _exit(-1);
}

void RaiseOwn(int sig) { syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), sig); }

void ResetAndRaise(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    RaiseOwn(sig);
}

void ReportSignalAndRaise(int sig)
{
    const int fd = g_CrashReportFd;
    if (fd >= 0) {
        WriteReport(fd, TASK_STEP_CRASHED, sig);
        close(fd);
        g_CrashReportFd = -1;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
    RaiseOwn(sig);
}

// An ending like that of another process: exit with its status or die of
// its signal without leaving a core.
[[noreturn]] void MirrorEnd(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED) {
        _exit(info.si_status);
    }
    const rlimit noCore = {1, 1};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ResetAndRaise(info.si_status);
    _exit(1);
}

// PID 1 of the new namespace: reaps whatever is handed to it.
[[noreturn]] void RunNamespaceInit(int readFd, int writeFd)
{
    close(readFd);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (!IsPipePeerAlive(writeFd)) {
        _exit(-1);
    }
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    close(writeFd);
    CloseRange(0, ~0U);
    for (;;) {
        int sig = 0;
        if (sigwait(&childSignal, &sig) != 0) {
            _exit(-2);
        }
        for (;;) {
            int status = 0;
            const pid_t reaped = waitpid(-1, &status, WNOHANG);
            if (reaped > 0) {
                continue;
            }
            // 0: children still run; ECHILD: none left. Either way the
            // next SIGCHLD starts the next round.
            if (reaped == 0 || errno == ECHILD) {
                break;
            }
            if (errno != EINTR) {
                _exit(-3);
            }
        }
    }
}

// The task's own process outside the new PID namespace: passes signals on to
// the program and ends as the program ended. SIGCHLD has been blocked since
// before the program was forked, so an end that comes before this loop
// waits, pending, instead of being discarded.
[[noreturn]] void RunForwarder(pid_t program, pid_t init)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    CloseRange(0, ~0U);
    for (;;) {
        int sig = 0;
        if (sigwait(&all, &sig) != 0) {
            KillAndReap(init);
            _exit(1);
        }
        if (sig != SIGCHLD) {
            kill(program, sig);
            continue;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
            continue;
        }
        KillAndReap(init);
        MirrorEnd(info);
    }
}

ULONG SpecialFilesystemBits(ULONG flags)
{
    ULONG bits = 0;
    if ((flags & TASK_CLONE_NEWPID) != 0) {
        bits |= kMountProc;
    }
    if ((flags & TASK_CLONE_NEWNET) != 0) {
        bits |= kMountSys;
    }
    if ((flags & TASK_CLONE_NEWIPC) != 0) {
        bits |= kMountIpc;
    }
    return bits;
}

int StepForEntry(ULONG index)
{
    return index < 3 ? static_cast<int>(TASK_STEP_DUP_STDIN + index) : TASK_STEP_DUP_EXTRA;
}

// Moves a descriptor the child keeps to exec above the map's targets.
int MoveAbove(int fd, ULONG count)
{
    if (fd < 0 || static_cast<ULONG>(fd) >= count) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(count));
    if (moved < 0) {
        return -1;
    }
    close(fd);
    return moved;
}

struct WatchdogArguments {
    pid_t Pid;
    int Fd;
    LONG TimeoutMs;
    const char *Name;
    NTSTATUS Result;
};

void *TaskWatchdogThread(void *parameter)
{
    auto *arguments = static_cast<WatchdogArguments *>(parameter);
    pollfd entry = {arguments->Fd, POLLIN, 0};
    arguments->Result = STATUS_SUCCESS;
    if (arguments->TimeoutMs < 0) {
        while (ppoll(&entry, 1, nullptr, nullptr) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    const LONG64 deadline = MonotonicRawTicks() + static_cast<LONG64>(arguments->TimeoutMs) * 10000;
    for (;;) {
        const LONG64 remaining = deadline - MonotonicRawTicks();
        int result = 0;
        if (remaining > 0) {
            const timespec wait = {static_cast<time_t>(remaining / 10000000),
                                   static_cast<long>((remaining % 10000000) * 100)};
            result = ppoll(&entry, 1, &wait, nullptr);
            if (result < 0 && errno == EINTR) {
                continue;
            }
        }
        if (result > 0) {
            return nullptr;
        }
        if (result < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to poll for task: %s pid: %d %!ERRNO!", arguments->Name, arguments->Pid,
                     errno);
            arguments->Result = STATUS_ABANDONED_WAIT_0;
        } else {
            arguments->Result = STATUS_TIMEOUT;
        }
        kill(-arguments->Pid, SIGKILL);
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to gracefully terminate task: %s pid: %d, sent SIGKILL", arguments->Name,
                 arguments->Pid);
        return nullptr;
    }
}

// Digests the file and hands out the descriptor that was digested, so that
// the same file is the one executed.
NTSTATUS OpenVerifiedFile(const char *path, const SIZED_BUFFER *expected, int *fd)
{
    *fd = -1;
    if (expected == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    int file = open(path, O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (file < 0 && errno == EPERM) {
        file = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (file < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open %s to verify it: %!ERRNO!", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    PSIZED_BUFFER digest = nullptr;
    NTSTATUS status = ReadFileDigest(file, &digest);
    if (NT_SUCCESS(status) &&
        (digest->Size != expected->Size || memcmp(digest->Data, expected->Data, digest->Size) != 0)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Digest of %s does not match the expected one", path);
        status = STATUS_UNSUCCESSFUL;
    }
    if (digest != nullptr) {
        ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    }
    if (!NT_SUCCESS(status)) {
        close(file);
        return status;
    }
    *fd = file;
    return STATUS_SUCCESS;
}

PSIZED_BUFFER CopySizedBuffer(const SIZED_BUFFER *source)
{
    auto *copy = static_cast<PSIZED_BUFFER>(ExAllocatePoolWithTag(0, sizeof(SIZED_BUFFER) + source->Size, QV_TAG_TASK));
    if (copy == nullptr) {
        return nullptr;
    }
    copy->Size = source->Size;
    copy->Data = reinterpret_cast<PUCHAR>(copy + 1);
    if (source->Size != 0) {
        memcpy(copy->Data, source->Data, source->Size);
    }
    return copy;
}

} // namespace

const TaskSandboxOperations *InstallTaskSandboxOperations(const TaskSandboxOperations *operations)
{
    const TaskSandboxOperations *previous =
        g_SandboxOperations.exchange(operations != nullptr ? operations : &kBuiltInSandboxOperations);
    return previous == &kBuiltInSandboxOperations ? nullptr : previous;
}

void SetSavedFileDescriptorLimit(ULONG64 soft, ULONG64 hard)
{
    g_SavedNofileSoft.store(soft);
    g_SavedNofileHard.store(hard);
}

ssize_t ReadPipeWithTimeout(int fd, void *buffer, size_t size)
{
    pollfd entries[2] = {{fd, POLLIN, 0}, {GetShutdownNotificationFd(), POLLIN, 0}};
    int result;
    do {
        result = poll(entries, 2, kPipeWaitMs);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        return -1;
    }
    if (result == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (entries[1].revents != 0) {
        errno = (entries[1].revents & POLLIN) != 0 ? ESHUTDOWN : EIO;
        return -1;
    }
    ssize_t count;
    do {
        count = read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

NTSTATUS ReadTaskPipe(const char *name, int fd, void *buffer, ULONG size, ULONG *length)
{
    *length = 0;
    ssize_t count;
    do {
        count = read(fd, buffer, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        if (errno == EAGAIN) {
            return kNoDataNow;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Read outputs of Task %s failed %!ERRNO!", name, errno);
        return STATUS_INTERNAL_ERROR;
    }
    *length = static_cast<ULONG>(count);
    return count > 0 && static_cast<ULONG>(count) == size ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
}

NTSTATUS PollTaskPipes(const char *name, int stdoutFd, int stderrFd, int cancelFd, LONG timeoutMs, bool *stdoutReady,
                       bool *stderrReady)
{
    if (stdoutReady != nullptr) {
        *stdoutReady = false;
    }
    if (stderrReady != nullptr) {
        *stderrReady = false;
    }
    pollfd entries[3] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const LONG64 deadline = timeoutMs > 0 ? MonotonicRawTicks() + static_cast<LONG64>(timeoutMs) * 10000 : 0;
    bool first = true;
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs > 0 && !first) {
            const LONG64 remaining = deadline - MonotonicRawTicks();
            wait = remaining > 0 ? static_cast<int>((remaining + 9999) / 10000) : 0;
        }
        first = false;
        const int result = poll(entries, 3, wait);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Poll Task %s failed %!ERRNO!", name, errno);
            return STATUS_INTERNAL_ERROR;
        }
        if (result == 0) {
            return STATUS_TIMEOUT;
        }
        for (int i = 0; i < 3; ++i) {
            if ((entries[i].revents & POLLERR) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "poll %d has error", i);
                return STATUS_INTERNAL_ERROR;
            }
        }
        if (entries[2].fd >= 0 && (entries[2].revents & POLLIN) != 0) {
            return STATUS_CANCELLED;
        }
        const short outEvents = entries[0].fd >= 0 ? entries[0].revents : 0;
        const short errEvents = entries[1].fd >= 0 ? entries[1].revents : 0;
        bool closed = false;
        if (entries[0].fd >= 0 && entries[1].fd >= 0) {
            if ((outEvents & POLLHUP) != 0 && (errEvents & POLLHUP) != 0) {
                closed = true;
            } else if (outEvents == POLLHUP) {
                entries[0].fd = -1;
            } else if (errEvents == POLLHUP) {
                entries[1].fd = -1;
            }
        } else if (entries[0].fd >= 0) {
            closed = (outEvents & POLLHUP) != 0;
        } else if (entries[1].fd >= 0) {
            closed = (errEvents & POLLHUP) != 0;
        } else {
            closed = true;
        }
        const bool outReadable = (outEvents & POLLIN) != 0;
        const bool errReadable = (errEvents & POLLIN) != 0;
        if (outReadable || errReadable) {
            if (stdoutReady != nullptr) {
                *stdoutReady = outReadable;
            }
            if (stderrReady != nullptr) {
                *stderrReady = errReadable;
            }
            return STATUS_PENDING;
        }
        if (closed) {
            return STATUS_ALREADY_COMPLETE;
        }
    }
}

NTSTATUS ReadFileDigest(int fd, PSIZED_BUFFER *digest)
{
    if (fd < 3) {
        return STATUS_FILE_INVALID;
    }
    HashContext context{};
    NTSTATUS status = QvInitHashContext(&context, HASH_ALGORITHM_SHA256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize hash: %!ERRNO!", errno);
        return status;
    }
    UCHAR chunk[4096];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof(chunk));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Error reading file: %!ERRNO!", errno);
            return STATUS_INTERNAL_ERROR;
        }
        if (count == 0) {
            break;
        }
        const SIZED_BUFFER input = {static_cast<ULONG>(count), chunk};
        status = QvUpdateHashContext(&context, &input);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error from hash update: %!STATUS!", status);
            return status;
        }
    }
    PSIZED_BUFFER result = nullptr;
    status = QvFinalizeHashContext(&context, &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't finalize hash: %!STATUS!", status);
        return status;
    }
    if (*digest != nullptr) {
        ExFreePoolWithTag(*digest, QV_TAG_INLINE_SIZED);
    }
    *digest = result;
    return STATUS_SUCCESS;
}

NTSTATUS VerifyFileDigest(const char *path, const SIZED_BUFFER *expected)
{
    int fd = -1;
    const NTSTATUS status = OpenVerifiedFile(path, expected, &fd);
    if (fd >= 0) {
        close(fd);
    }
    return status;
}

bool IsSeccompFilterSupported()
{
    int known = g_SeccompSupported.load();
    if (known < 0) {
        known = prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr) != 0 && errno == EINVAL ? 0 : 1;
        g_SeccompSupported.store(known);
    }
    return known == 1;
}

void SetSeccompFilterSupportForTest(int known) { g_SeccompSupported.store(known); }

bool IsUserNamespaceSupported()
{
    const int known = g_UserNamespaceSupported.load();
    if (known >= 0) {
        return known == 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    if (child < 0) {
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    if (!WIFEXITED(status)) {
        return false;
    }
    const int answer = WEXITSTATUS(status) == 0 ? 1 : 0;
    g_UserNamespaceSupported.store(answer);
    return answer == 1;
}

// --- Task -----------------------------------------------------------------

struct Task::ChildContext {
    TaskFdMap Map;
    ULONG Count;
    SensorCgroup *Cgroup;
    int ExecRead;
    int ExecWrite;
    int CredRead;
    int CredWrite;
    int StdoutWrite;
    int StderrWrite;
    int ProgramFd;
    uid_t Uid;
    gid_t Gid;
    const char *SandboxRoot; // made before the fork: the child allocates nothing
    bool SharesMemory;       // runs in the sensor's address space until exec
    Task *Self;
};

Task::Task() : m_SeccompProgram(nullptr), m_ExpectedDigest(nullptr), m_RandomId(0) { ResetMembers(); }

Task::~Task()
{
    if (!m_Exited) {
        kill(-m_Pid, SIGKILL);
        m_LastSignal = SIGKILL;
        WaitForExit(SIGKILL);
    }
    if (m_Started) {
        CloseIfOpen(m_StdoutFd);
        CloseIfOpen(m_StderrFd);
    }
    if (m_SeccompProgram != nullptr) {
        ExFreePoolWithTag(m_SeccompProgram, QV_TAG_TASK);
    }
    if (m_ExpectedDigest != nullptr) {
        ExFreePoolWithTag(m_ExpectedDigest, QV_TAG_TASK);
    }
    ReleaseRandomCredentials();
}

void Task::ResetMembers()
{
    m_StdoutFd = -1;
    m_StderrFd = -1;
    m_SpareFds[0] = -1;
    m_SpareFds[1] = -1;
    m_Started = false;
    m_Exited = true;
    m_Pid = -1;
    m_Argv = nullptr;
    m_Envp = kEmptyEnvironment;
    m_WorkingDirectory = nullptr;
    m_Options = TASK_OPTION_DUMPABLE;
    m_CloneFlags = TASK_DEFAULT_CLONE_FLAGS;
    if (m_SeccompProgram != nullptr) {
        ExFreePoolWithTag(m_SeccompProgram, QV_TAG_TASK);
    }
    m_SeccompProgram = nullptr;
    m_SeccompCount = 0;
    if (m_ExpectedDigest != nullptr) {
        ExFreePoolWithTag(m_ExpectedDigest, QV_TAG_TASK);
    }
    m_ExpectedDigest = nullptr;
    m_ExitCode = -1;
    m_LastSignal = 0;
    m_Status = STATUS_INTERNAL_ERROR;
    m_ReadOnlyPaths = nullptr;
    m_WritablePaths = nullptr;
    m_MountNamespaceFd = -1;
    m_KeptCaps[0] = m_KeptCaps[1] = 0;
    m_DroppedCaps[0] = m_DroppedCaps[1] = 0;
    m_Uid = 0;
    m_Gid = 0;
    m_ProcessLimit = 0;
}

void Task::Initialize() { ResetMembers(); }

void Task::Initialize(char *const *argv)
{
    ResetMembers();
    m_Argv = argv;
}

void Task::Initialize(char *const *argv, char *const *envp)
{
    Initialize(argv);
    m_Envp = envp != nullptr ? envp : kEmptyEnvironment;
}

void Task::Initialize(char *const *argv, const char *workingDirectory)
{
    Initialize(argv);
    m_WorkingDirectory = workingDirectory;
}

void Task::Initialize(char *const *argv, char *const *envp, const char *workingDirectory)
{
    Initialize(argv, envp);
    m_WorkingDirectory = workingDirectory;
}

NTSTATUS Task::SetArgv(char *const *argv)
{
    m_Argv = argv;
    return STATUS_SUCCESS;
}

NTSTATUS Task::SetEnvironment(char *const *envp)
{
    m_Envp = envp != nullptr ? envp : kEmptyEnvironment;
    return STATUS_SUCCESS;
}

NTSTATUS Task::SetWorkingDirectory(const char *path)
{
    m_WorkingDirectory = path;
    return STATUS_SUCCESS;
}

namespace {
void SetOption(ULONG &options, ULONG bit, bool on) { options = on ? (options | bit) : (options & ~bit); }
void SetCapabilityBits(ULONG bitmap[2], const ULONG *caps, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        if (caps[i] < 64) {
            bitmap[caps[i] / 32] |= 1u << (caps[i] % 32);
        }
    }
}
} // namespace

void Task::SetDumpable(bool on) { SetOption(m_Options, TASK_OPTION_DUMPABLE, on); }

void Task::SetKeepCapabilities(bool on)
{
    SetOption(m_Options, TASK_OPTION_KEEP_CAPABILITIES, on);
    if (on) {
        m_KeptCaps[0] = m_KeptCaps[1] = 0;
    }
}

void Task::SetSecureBits(bool on) { SetOption(m_Options, TASK_OPTION_SECURE_BITS, on); }
void Task::SetKillOnParentExit(bool on) { SetOption(m_Options, TASK_OPTION_KILL_ON_PARENT_EXIT, on); }
void Task::SetChildSubreaper(bool on) { SetOption(m_Options, TASK_OPTION_CHILD_SUBREAPER, on); }
void Task::SetRandomCredentials(bool on) { SetOption(m_Options, TASK_OPTION_RANDOM_CREDENTIALS, on); }
void Task::SetAmbientCapabilities(bool on) { SetOption(m_Options, TASK_OPTION_AMBIENT_CAPABILITIES, on); }

void Task::SetCredentials(uid_t uid, gid_t gid)
{
    m_Options &= ~TASK_OPTION_RANDOM_CREDENTIALS;
    m_Uid = uid;
    m_Gid = gid;
}

void Task::AddKeptCapabilities(const ULONG *caps, ULONG count) { SetCapabilityBits(m_KeptCaps, caps, count); }
void Task::AddDroppedCapabilities(const ULONG *caps, ULONG count) { SetCapabilityBits(m_DroppedCaps, caps, count); }
void Task::SetNewNetworkNamespace(bool on) { SetOption(m_CloneFlags, TASK_CLONE_NEWNET, on); }
void Task::SetNewPidNamespace(bool on) { SetOption(m_CloneFlags, TASK_CLONE_NEWPID, on); }
void Task::SetNewIpcNamespace(bool on) { SetOption(m_CloneFlags, TASK_CLONE_NEWIPC, on); }
void Task::SetNewUserNamespace(bool on) { SetOption(m_CloneFlags, TASK_CLONE_NEWUSER, on); }
void Task::SetNewMountNamespace(const char *const *readOnlyPaths, const char *const *writablePaths)
{
    SetOption(m_CloneFlags, TASK_CLONE_NEWNS, readOnlyPaths != nullptr);
    m_ReadOnlyPaths = readOnlyPaths;
    m_WritablePaths = readOnlyPaths != nullptr ? writablePaths : nullptr;
}

void Task::ResetIsolation()
{
    m_CloneFlags &= TASK_CLONE_NEWNS;
    m_Options &= ~TASK_OPTION_RANDOM_CREDENTIALS;
    m_Uid = 0;
    m_Gid = 0;
}

NTSTATUS Task::SetSeccompFilter(const void *instructions, USHORT count)
{
    if (m_SeccompProgram != nullptr) {
        ExFreePoolWithTag(m_SeccompProgram, QV_TAG_TASK);
        m_SeccompProgram = nullptr;
    }
    m_SeccompCount = 0;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    m_SeccompProgram = ExAllocatePoolWithTag(0, static_cast<size_t>(count) * 8, QV_TAG_TASK);
    if (m_SeccompProgram == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(m_SeccompProgram, instructions, static_cast<size_t>(count) * 8);
    m_SeccompCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS Task::SetExpectedDigest(const SIZED_BUFFER *digest)
{
    if (m_ExpectedDigest != nullptr) {
        ExFreePoolWithTag(m_ExpectedDigest, QV_TAG_TASK);
        m_ExpectedDigest = nullptr;
    }
    if (digest == nullptr) {
        return STATUS_SUCCESS;
    }
    m_ExpectedDigest = CopySizedBuffer(digest);
    return m_ExpectedDigest != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void Task::SetBeforeForkHookForTest(void (*hook)(void *context), void *context)
{
    g_BeforeForkHook = hook;
    g_BeforeForkContext = context;
}

ULONG Task::ReserveRandomCredentials()
{
    if ((m_Options & TASK_OPTION_RANDOM_CREDENTIALS) != 0 && m_RandomId == 0) {
        m_RandomId = ReserveRandomId();
    }
    return (m_Options & TASK_OPTION_RANDOM_CREDENTIALS) != 0 ? m_RandomId : 0;
}

void Task::ReleaseRandomCredentials()
{
    if (m_RandomId == 0) {
        return;
    }
    const ULONG slot = m_RandomId - kRandomIdBase;
    pthread_mutex_lock(&g_RandomIdLock);
    g_RandomIdsInUse[slot / 64] &= ~(1ull << (slot % 64));
    pthread_mutex_unlock(&g_RandomIdLock);
    m_RandomId = 0;
}

void Task::ReapAfterFailedStart(pid_t child, bool killGroup)
{
    if (killGroup) {
        const int saved = errno;
        kill(child, SIGKILL);
        kill(-child, SIGKILL);
        errno = saved;
    }
    const int saved = errno;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    ReleaseRandomCredentials();
}

NTSTATUS Task::Start(SensorCgroup *cgroup)
{
    const int map[3] = {-1, -1, -1};
    return Start(map, 3, cgroup);
}

NTSTATUS Task::Start(TaskFdMap map, ULONG count) { return Start(map, count, nullptr); }

NTSTATUS Task::Start(int stdinFd, int stdoutFd, int stderrFd)
{
    const int map[3] = {stdinFd, stdoutFd, stderrFd};
    return Start(map, 3, nullptr);
}

NTSTATUS Task::Start() { return Start(static_cast<SensorCgroup *>(nullptr)); }

namespace {

// The start's working directory must exist and be one.
NTSTATUS CheckWorkingDirectory(const char *path)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!S_ISDIR(info.st_mode)) {
        return STATUS_NOT_A_DIRECTORY;
    }
    return STATUS_SUCCESS;
}

// A child in a user namespace asks for its id maps; the parent writes them
// (root inside mapped to the chosen ids outside). No request (end of file)
// is not a failure: the child has already reported why it stopped.
bool WriteIdMapsOnRequest(int credRead, pid_t pid)
{
    ULONG request[3] = {0, 0, 0};
    const ssize_t got = ReadPipeWithTimeout(credRead, request, sizeof(request));
    if (got == 0) {
        return true;
    }
    if (got < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive credential request: %!ERRNO!", errno);
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof(request)) || request[0] != kCredentialMagic) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to receive credential request: %ld, %lu, %x", static_cast<long>(got),
                 static_cast<unsigned long>(sizeof(request)), request[0]);
        return false;
    }
    char path[64];
    char line[64];
    const struct {
        const char *Name;
        bool WithId;
        ULONG Id;
    } files[] = {{"uid_map", true, request[1]}, {"setgroups", false, 0}, {"gid_map", true, request[2]}};
    for (const auto &file : files) {
        snprintf(path, sizeof(path), "/proc/%d/%s", static_cast<int>(pid), file.Name);
        int length = file.WithId ? snprintf(line, sizeof(line), "0 %u 1\n", file.Id)
                                 : snprintf(line, sizeof(line), "deny\n");
        if (WriteProcFile(path, line, static_cast<size_t>(length)) != length) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set user credentials");
            return false;
        }
    }
    return true;
}

// The step the child reported as failed, with its value (a signal, a
// status or an errno, all 32-bit).
void LogFailedStep(const int report[2], ssize_t got, const char *name)
{
    if (got == static_cast<ssize_t>(2 * sizeof(int)) && report[0] >= 0 && report[0] <= 31) {
        QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, kStepMessages[report[0]], name, report[1]);
    }
}

// A start whose child report could not be read: the task's status and the
// start's result by the read's errno.
NTSTATUS UnreadableReportStatus(int error, NTSTATUS *taskStatus)
{
    switch (error) {
    case ESHUTDOWN:
        *taskStatus = STATUS_CANCELLED;
        return STATUS_SHUTDOWN_IN_PROGRESS;
    case ETIMEDOUT:
        *taskStatus = STATUS_IO_TIMEOUT;
        return STATUS_IO_TIMEOUT;
    case ENOMEM:
        *taskStatus = STATUS_NO_MEMORY;
        return STATUS_NO_MEMORY;
    default:
        *taskStatus = STATUS_UNSUCCESSFUL;
        return STATUS_UNSUCCESSFUL;
    }
}

} // namespace

NTSTATUS Task::Start(TaskFdMap map, ULONG count, SensorCgroup *cgroup)
{
    // A finished run is forgotten; a running one refuses.
    if (m_Started) {
        if (!m_Exited) {
            return STATUS_ALREADY_COMMITTED;
        }
        m_Pid = -1;
        CloseIfOpen(m_StdoutFd);
        CloseIfOpen(m_StderrFd);
        m_SpareFds[0] = m_SpareFds[1] = -1;
        m_Started = false;
    }
    // The child reads argv[0] and map entries 1 and 2 unconditionally.
    if (m_Argv == nullptr || m_Argv[0] == nullptr || map == nullptr || count < 3) {
        return STATUS_INVALID_PARAMETER;
    }
    const char *name = m_Argv[0];
    // Checked here, where the failure has a status; the child could only report an errno.
    if (m_WorkingDirectory != nullptr) {
        const NTSTATUS status = CheckWorkingDirectory(m_WorkingDirectory);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    ChildContext child = {map, count, cgroup, -1, -1, -1, -1, -1, -1, -1, m_Uid, m_Gid};
    int stdoutRead = -1;
    int stderrRead = -1;
    auto closeAll = [&]() {
        CloseIfOpen(child.ExecRead);
        CloseIfOpen(child.ExecWrite);
        CloseIfOpen(child.CredRead);
        CloseIfOpen(child.CredWrite);
        CloseIfOpen(child.StdoutWrite);
        CloseIfOpen(child.StderrWrite);
        CloseIfOpen(child.ProgramFd);
        CloseIfOpen(stdoutRead);
        CloseIfOpen(stderrRead);
    };
    // The exec report pipe (and the credentials pipe of a user namespace), then
    // pipes for the outputs the map leaves to the task.
    if (!CreateStartPipes(child, map, &stdoutRead, &stderrRead)) {
        closeAll();
        return STATUS_INTERNAL_ERROR;
    }
    // The descriptor that was digested is the one executed.
    if (m_ExpectedDigest != nullptr) {
        const NTSTATUS status = OpenVerifiedFile(name, m_ExpectedDigest, &child.ProgramFd);
        if (!NT_SUCCESS(status)) {
            closeAll();
            return status;
        }
    }
    // The child's map is a fixed array.
    if (count > TASK_MAX_FD_MAP) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many file descriptors specified: %lu", static_cast<unsigned long>(count));
        closeAll();
        return STATUS_INVALID_PARAMETER;
    }
    // Random credentials are chosen here (unless reserved already), among the
    // ids no live task holds.
    if ((m_Options & TASK_OPTION_RANDOM_CREDENTIALS) != 0) {
        (void)ReserveRandomCredentials();
        if (m_RandomId == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Run task %s: no free random credentials", name);
            closeAll();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        child.Uid = m_RandomId;
        child.Gid = m_RandomId;
    }
    const std::string sandboxRoot = QvInstallPath("sandbox");
    child.SandboxRoot = sandboxRoot.c_str();
    if (g_BeforeForkHook != nullptr) {
        g_BeforeForkHook(g_BeforeForkContext);
    }
    const pid_t pid = SharesMemoryUntilExec() ? StartSharingMemory(child) : fork();
    if (pid == 0) {
        ExecChild(child);
    }
    if (pid < 0) {
        const NTSTATUS status = errno == EAGAIN || errno == ENOMEM ? STATUS_INSUFFICIENT_RESOURCES
                                                                   : STATUS_INTERNAL_ERROR;
        closeAll();
        ReleaseRandomCredentials();
        return status;
    }
    // The child's ends are its own now.
    CloseIfOpen(child.ExecWrite);
    CloseIfOpen(child.CredWrite);
    CloseIfOpen(child.StdoutWrite);
    CloseIfOpen(child.StderrWrite);
    CloseIfOpen(child.ProgramFd);
    // The child asks for its user-namespace maps.
    if ((m_CloneFlags & TASK_CLONE_NEWUSER) != 0) {
        if (!WriteIdMapsOnRequest(child.CredRead, pid)) {
            ReapAfterFailedStart(pid, true);
            closeAll();
            return STATUS_INTERNAL_ERROR;
        }
        CloseIfOpen(child.CredRead);
    }
    // The report pipe closes on exec: end of file means the program runs.
    int report[2] = {0, 0};
    const ssize_t got = ReadPipeWithTimeout(child.ExecRead, report, sizeof(report));
    CloseIfOpen(child.ExecRead);
    CloseIfOpen(child.CredRead);
    if (got == 0) {
        AdoptChild(pid, false, stdoutRead, stderrRead);
        return STATUS_SUCCESS;
    }
    if (got > 0) {
        LogFailedStep(report, got, name);
        ReapAfterFailedStart(pid, false);
        m_Status = STATUS_APP_INIT_FAILURE;
        closeAll();
        // The caller sees why the program could not be executed (ETXTBSY
        // while another writer still holds it).
        if (got == static_cast<ssize_t>(sizeof(report)) && report[0] == TASK_STEP_EXECVE) {
            errno = report[1];
        }
        return STATUS_APP_INIT_FAILURE;
    }
    // A report that cannot be read: the child and its group go.
    const int error = errno;
    ReapAfterFailedStart(pid, true);
    if (error != ESHUTDOWN) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Run task %s: failed to start: %!ERRNO!", name, error);
    }
    AdoptChild(pid, true, stdoutRead, stderrRead);
    return UnreadableReportStatus(error, &m_Status);
}

bool Task::CreateStartPipes(ChildContext &child, TaskFdMap map, int *stdoutRead, int *stderrRead)
{
    // Close-on-exec, so that the parent reads end of file once the program runs.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed create exec pipe: %!ERRNO!", errno);
        return false;
    }
    child.ExecRead = fds[0];
    child.ExecWrite = fds[1];
    // Only a child in a user namespace asks for its maps.
    if ((m_CloneFlags & TASK_CLONE_NEWUSER) != 0) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed create cred pipe: %!ERRNO!", errno);
            return false;
        }
        child.CredRead = fds[0];
        child.CredWrite = fds[1];
    }
    // Nonblocking read ends for the outputs the map does not send elsewhere.
    if (map[1] == -1 && !NT_SUCCESS(CreateNonblockingPipe(stdoutRead, &child.StdoutWrite))) {
        return false;
    }
    return map[2] != -1 || NT_SUCCESS(CreateNonblockingPipe(stderrRead, &child.StderrWrite));
}

void Task::AdoptChild(pid_t pid, bool exited, int stdoutRead, int stderrRead)
{
    m_Started = true;
    m_LastSignal = 0;
    m_Pid = pid;
    m_Exited = exited;
    m_StdoutFd = stdoutRead;
    m_StderrFd = stderrRead;
}

bool Task::SharesMemoryUntilExec() const
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' bookkeeping assumes a child with its own copy.
    return false;
#else
    // Unsharing a user namespace refuses a shared address space, joining a
    // mount namespace is kept apart with it, and the dumpable flag belongs
    // to the address space: those starts fork.
    return m_CloneFlags == 0 && m_MountNamespaceFd == -1 && (m_Options & TASK_OPTION_DUMPABLE) != 0;
#endif
}

int Task::ExecChildOnOwnStack(void *context)
{
    const auto *child = static_cast<const ChildContext *>(context);
    child->Self->ExecChild(*child);
}

namespace {

constexpr size_t kChildStackGuard = 4096;
constexpr size_t kChildStackSize = 64 * 1024;

// The stack a starting thread's children run on, mapped on its first start
// and kept for the next: the thread waits while its child uses it, so no two
// children ever share one.
struct ChildStackMapping {
    void *Base = nullptr;
    ~ChildStackMapping()
    {
        if (Base != nullptr) {
            munmap(Base, kChildStackGuard + kChildStackSize);
        }
    }
};
thread_local ChildStackMapping t_ChildStack;

// The top of this thread's child stack, or null.
void *ChildStack()
{
    if (t_ChildStack.Base == nullptr) {
        void *base = mmap(nullptr, kChildStackGuard + kChildStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            return nullptr;
        }
        mprotect(base, kChildStackGuard, PROT_NONE);
        t_ChildStack.Base = base;
    }
    return static_cast<char *>(t_ChildStack.Base) + kChildStackGuard + kChildStackSize;
}

} // namespace

// Copying the page tables of a large process is most of a fork's cost; like
// posix_spawn, the child runs on a stack of its own in the sensor's memory and
// this thread waits until it has called exec or exited. The child allocates
// nothing and writes no memory but its stack and this thread's errno and
// crash-report slot.
pid_t Task::StartSharingMemory(ChildContext &child)
{
    void *stack = ChildStack();
    if (stack == nullptr) {
        return -1;
    }
    // No handler of the sensor may run in the child: it blocks everything
    // until its handlers are back to the defaults.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    child.SharesMemory = true;
    child.Self = this;
    const pid_t pid = clone(ExecChildOnOwnStack, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_CrashReportFd = -1;
    errno = error;
    return pid;
}

namespace {

// The child's steps between clone and exec. Each allocates nothing and calls
// only what is safe after a fork; a failure ends the child with FailStep.

// Handlers are the sensor's code on the sensor's data; ignored signals stay
// ignored, as exec keeps them.
void ResetCaughtSignals()
{
    struct sigaction action {};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &action) != 0) {
            continue;
        }
        if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigaction(sig, &reset, nullptr);
        }
    }
}

// The program's descriptors by number: the caller's map with the output
// pipes in 1 and 2. A standard descriptor the map leaves unset would be the
// sensor's own (its standard input is not close-on-exec): the child gets
// /dev/null.
void BuildDescriptorMap(TaskFdMap source, ULONG count, int stdoutWrite, int stderrWrite, int map[])
{
    for (ULONG i = 0; i < count; ++i) {
        map[i] = source[i];
    }
    if (stdoutWrite >= 0) {
        map[1] = stdoutWrite;
    }
    if (stderrWrite >= 0) {
        map[2] = stderrWrite;
    }
    for (ULONG i = 0; i < 3 && i < count; ++i) {
        if (map[i] < 0) {
            map[i] = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (map[i] < 0) {
                FailStep(StepForEntry(i), errno);
            }
        }
    }
}

void ReportCrashesThroughExecPipe()
{
    struct sigaction crash {};
    crash.sa_handler = ReportSignalAndRaise;
    sigemptyset(&crash.sa_mask);
    for (const int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS}) {
        sigaction(sig, &crash, nullptr);
    }
}

// A private root under the sandbox directory, entered as the working
// directory; the program's own namespaces are made on the way.
void SetUpPrivateRoot(const TaskSandboxOperations *sandbox, const char *sandboxRoot, const Task &task, ULONG flags,
                      ULONG special, uid_t uid, gid_t gid)
{
    if (unshare(static_cast<int>(flags & (TASK_CLONE_NEWNET | TASK_CLONE_NEWNS))) != 0) {
        FailStep(TASK_STEP_UNSHARE_MOUNT, errno);
    }
    const ULONG options = kMountNoPivot | kMountSkipProc | ((flags & TASK_CLONE_NEWNET) != 0 ? kMountSys : 0);
    if (!NT_SUCCESS(
            sandbox->SetUpSandboxRoot(sandboxRoot, task.m_ReadOnlyPaths, task.m_WritablePaths, options, uid, gid))) {
        FailStep(TASK_STEP_MOUNT_NAMESPACING, errno);
    }
    if ((flags & (TASK_CLONE_NEWNET | TASK_CLONE_NEWUSER | TASK_CLONE_NEWIPC)) != 0 &&
        !NT_SUCCESS(sandbox->RemountSpecialFilesystemsReadOnly(kMountNotRecursive | special))) {
        FailStep(TASK_STEP_REBIND_SPECIAL, errno);
    }
    if ((flags & ~(TASK_CLONE_NEWNET | TASK_CLONE_NEWNS)) != 0) {
        if (unshare(static_cast<int>(flags)) != 0) {
            FailStep(TASK_STEP_UNSHARE, errno);
        }
        if (!NT_SUCCESS(sandbox->BindRemountSelf(sandboxRoot, 0))) {
            FailStep(TASK_STEP_REBIND, errno);
        }
    }
    if (chdir(sandboxRoot) != 0) {
        FailStep(TASK_STEP_ENTER_SANDBOX, errno);
    }
}

// Without a private root. A PID namespace needs its own mounts too: its
// /proc must not be mounted over the host's.
void UnshareInPlace(const TaskSandboxOperations *sandbox, ULONG flags)
{
    ULONG own = flags;
    if ((own & (TASK_CLONE_NEWNET | TASK_CLONE_NEWUSER | TASK_CLONE_NEWIPC | TASK_CLONE_NEWPID)) != 0) {
        own |= TASK_CLONE_NEWNS;
    }
    if (unshare(static_cast<int>(own)) != 0) {
        FailStep(TASK_STEP_UNSHARE, errno);
    }
    if ((own & TASK_CLONE_NEWNS) != 0 && !NT_SUCCESS(sandbox->MakeMountsPrivate("/"))) {
        FailStep(TASK_STEP_MOUNT_PRIVATE, errno);
    }
}

// In a new user namespace: the parent writes the id maps; its closing the
// pipe says so. Then root of the namespace.
void AwaitIdMapsFromParent(int credWrite, uid_t uid, gid_t gid)
{
    const ULONG request[3] = {kCredentialMagic, uid, gid};
    ssize_t written;
    do {
        written = write(credWrite, request, sizeof(request));
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(sizeof(request))) {
        FailStep(TASK_STEP_PARENT_HANDSHAKE, written < 0 ? errno : EIO);
    }
    pollfd entry = {credWrite, 0, 0};
    int result;
    do {
        result = poll(&entry, 1, -1);
    } while (result < 0 && errno == EINTR);
    if (result != 1 || entry.revents != POLLERR) {
        FailStep(TASK_STEP_PARENT_HANDSHAKE, result < 0 ? errno : EPROTO);
    }
    if (syscall(SYS_setgid, 0) != 0) {
        FailStep(TASK_STEP_SETGID, errno);
    }
    if (syscall(SYS_setuid, 0) != 0) {
        FailStep(TASK_STEP_SETUID, errno);
    }
}

// In a new PID namespace: an init process as PID 1, the program as PID 2,
// this process as the forwarder between them and the sensor. Returns in
// the program's process.
void ForkInitAndProgram()
{
    int initPipe[2];
    if (pipe2(initPipe, O_CLOEXEC) != 0) {
        FailStep(TASK_STEP_INIT_PIPE, errno);
    }
    const pid_t init = fork();
    if (init < 0) {
        FailStep(TASK_STEP_FORK, errno);
    }
    if (init == 0) {
        RunNamespaceInit(initPipe[0], initPipe[1]);
    }
    close(initPipe[1]);
    char byte = 0;
    const ssize_t got = ReadPipeWithTimeout(initPipe[0], &byte, 1);
    if (got != 0) {
        FailStep(TASK_STEP_READ_INIT_PIPE, got > 0 ? EBADMSG : errno);
    }
    close(initPipe[0]);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    const pid_t program = fork();
    if (program < 0) {
        const int error = errno;
        KillAndReap(init);
        FailStep(TASK_STEP_FORK, error);
    }
    if (program != 0) {
        RunForwarder(program, init);
    }
    sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
}

// The special file systems, then the read-only paths and the pivot into the
// private root when there is one.
void MountSandboxFilesystems(const TaskSandboxOperations *sandbox, const Task &task, ULONG flags, ULONG special,
                             uid_t uid, gid_t gid)
{
    const ULONG mountOptions = special | ((flags & TASK_CLONE_NEWUSER) != 0 ? kMountKeepOwners : 0);
    if (!NT_SUCCESS(sandbox->MountSpecialFilesystems(mountOptions))) {
        FailStep(TASK_STEP_MOUNT_SPECIAL, errno);
    }
    if (task.m_ReadOnlyPaths != nullptr) {
        // Inside a user namespace the host ids are not mapped: a chown to
        // them fails with EINVAL, so mount points keep their owners.
        if (!NT_SUCCESS(
                sandbox->BindMountPathList(".", task.m_ReadOnlyPaths, mountOptions | kMountOnlyProc, uid, gid))) {
            FailStep(TASK_STEP_MOUNT_PATHS, errno);
        }
        if (!NT_SUCCESS(sandbox->PivotIntoSandboxRoot("."))) {
            FailStep(TASK_STEP_CHROOT, errno);
        }
    }
}

void ApplyResourceLimits(ULONG64 processLimit)
{
    const ULONG64 soft = g_SavedNofileSoft.load();
    const ULONG64 hard = g_SavedNofileHard.load();
    if (soft != 0 && hard != 0) {
        const rlimit files = {soft, hard};
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (processLimit != 0) {
        const rlimit processes = {processLimit, processLimit};
        if (setrlimit(RLIMIT_NPROC, &processes) != 0) {
            FailStep(TASK_STEP_PROCESS_LIMIT, errno);
        }
    }
}

// Puts each mapped descriptor at its number, inheritable. Sources below
// their target are first moved above the map, so no later target
// overwrites them.
void InstallDescriptorMap(int map[], ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        if (map[i] >= 0 && static_cast<ULONG>(map[i]) < i) {
            map[i] = fcntl(map[i], F_DUPFD_CLOEXEC, static_cast<int>(count));
            if (map[i] < 0) {
                FailStep(StepForEntry(i), errno);
            }
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        if (map[i] < 0) {
            continue;
        }
        if (static_cast<ULONG>(map[i]) == i) {
            if (fcntl(map[i], F_SETFD, 0) != 0) {
                FailStep(StepForEntry(i), errno);
            }
            continue;
        }
        if (dup2(map[i], static_cast<int>(i)) < 0) {
            FailStep(StepForEntry(i), errno);
        }
        // A source above the map goes with the closing below.
        if (static_cast<ULONG>(map[i]) < count) {
            close(map[i]);
        }
    }
}

// The kept or the reduced capability sets; true when they were set.
bool SetCapabilities(const Task &task, ULONG flags)
{
    const ULONG options = task.m_Options;
    const bool ambient = (options & (TASK_OPTION_AMBIENT_CAPABILITIES | TASK_OPTION_KEEP_CAPABILITIES)) ==
                         (TASK_OPTION_AMBIENT_CAPABILITIES | TASK_OPTION_KEEP_CAPABILITIES);
    if ((options & TASK_OPTION_RANDOM_CREDENTIALS) != 0 && (flags & TASK_CLONE_NEWUSER) == 0 && !ambient) {
        return false;
    }
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if ((options & TASK_OPTION_KEEP_CAPABILITIES) != 0) {
        for (int word = 0; word < 2; ++word) {
            const ULONG kept = task.m_KeptCaps[word] & ~task.m_DroppedCaps[word];
            data[word].effective = data[word].permitted = data[word].inheritable = kept;
        }
        if (syscall(SYS_capset, &header, data) != 0) {
            FailStep(TASK_STEP_CAPSET_SET, errno);
        }
        for (int cap = 0; ambient && cap < 64; ++cap) {
            if ((data[cap / 32].permitted & (1u << (cap % 32))) != 0 &&
                prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
                FailStep(TASK_STEP_CAPSET_SET, errno);
            }
        }
        return true;
    }
    if ((task.m_DroppedCaps[0] | task.m_DroppedCaps[1]) != 0) {
        if (syscall(SYS_capget, &header, data) != 0) {
            FailStep(TASK_STEP_CAPGET, errno);
        }
        for (int word = 0; word < 2; ++word) {
            data[word].effective &= ~task.m_DroppedCaps[word];
            data[word].permitted &= ~task.m_DroppedCaps[word];
            data[word].inheritable &= ~task.m_DroppedCaps[word];
        }
        if (syscall(SYS_capset, &header, data) != 0) {
            FailStep(TASK_STEP_CAPSET_DROP, errno);
        }
        return true;
    }
    return false;
}

[[noreturn]] void ExecProgram(const Task &task, int programFd)
{
    if (programFd >= 0) {
        // A checked script's interpreter reads it through /dev/fd, so the
        // descriptor stays open across this child's own exec.
        const int descriptorFlags = fcntl(programFd, F_GETFD);
        if (descriptorFlags >= 0) {
            (void)fcntl(programFd, F_SETFD, descriptorFlags & ~FD_CLOEXEC);
        }
        syscall(SYS_execveat, programFd, "", task.m_Argv, task.m_Envp, AT_EMPTY_PATH);
    } else {
        syscall(SYS_execve, task.m_Argv[0], task.m_Argv, task.m_Envp);
    }
    FailStep(TASK_STEP_EXECVE, errno);
}

} // namespace

void Task::ExecChild(const ChildContext &context)
{
    if (context.SharesMemory) {
        ResetCaughtSignals();
    }
    // The sensor blocks every signal in every thread; the program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int execFd = context.ExecWrite;
    g_CrashReportFd = execFd;
    // The parent may have gone before the death signal was armed.
    if ((m_Options & TASK_OPTION_KILL_ON_PARENT_EXIT) != 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (!IsPipePeerAlive(execFd)) {
            _exit(1);
        }
    }
    // Named for ps; the parent's pipe ends are not the program's.
    prctl(PR_SET_NAME, "sarnel-task", 0, 0, 0);
    close(context.ExecRead);
    if (context.CredRead >= 0) {
        close(context.CredRead);
    }
    const ULONG count = context.Count;
    int map[TASK_MAX_FD_MAP];
    BuildDescriptorMap(context.Map, count, context.StdoutWrite, context.StderrWrite, map);
    // A crash before exec reaches the parent as a failed step.
    ReportCrashesThroughExecPipe();
    // In the cgroup before anything of the program runs.
    if (context.Cgroup != nullptr) {
        const NTSTATUS status = context.Cgroup->AddProcess(static_cast<pid_t>(syscall(SYS_getpid)));
        if (!NT_SUCCESS(status)) {
            FailStep(TASK_STEP_CGROUP, status);
        }
    }
    // Chosen by the parent.
    const uid_t uid = context.Uid;
    const gid_t gid = context.Gid;
    // A group of its own, so that a stop or kill reaches all it starts.
    if (setpgid(0, 0) != 0) {
        FailStep(TASK_STEP_SETPGID, errno);
    }
    // Into the requested mount namespace before any sandbox is built.
    if (m_MountNamespaceFd != -1) {
        if (syscall(SYS_setns, m_MountNamespaceFd, CLONE_NEWNS) != 0) {
            FailStep(TASK_STEP_SETNS, errno);
        }
        close(m_MountNamespaceFd);
    }
    // The sandbox: new namespaces, the private root or an in-place unshare,
    // the id maps and the file systems.
    const ULONG flags = m_CloneFlags;
    const TaskSandboxOperations *sandbox = g_SandboxOperations.load();
    const ULONG special = SpecialFilesystemBits(flags);
    if (flags != 0) {
        if (m_ReadOnlyPaths != nullptr) {
            SetUpPrivateRoot(sandbox, context.SandboxRoot, *this, flags, special, uid, gid);
        } else {
            UnshareInPlace(sandbox, flags);
        }
        if ((flags & TASK_CLONE_NEWUSER) != 0) {
            AwaitIdMapsFromParent(context.CredWrite, uid, gid);
        }
        // A new pid namespace needs an init of its own.
        if ((flags & TASK_CLONE_NEWPID) != 0) {
            ForkInitAndProgram();
        }
        MountSandboxFilesystems(sandbox, *this, flags, special, uid, gid);
    }
    // The working directory as seen inside the sandbox.
    if (m_WorkingDirectory != nullptr && chdir(m_WorkingDirectory) != 0) {
        FailStep(TASK_STEP_CHDIR, errno);
    }
    ApplyResourceLimits(m_ProcessLimit);
    // What the child keeps until exec must not be a target of the map.
    int programFd = context.ProgramFd;
    execFd = MoveAbove(execFd, count);
    if (execFd < 0) {
        _exit(-1);
    }
    g_CrashReportFd = execFd;
    programFd = MoveAbove(programFd, count);
    if (context.ProgramFd >= 0 && programFd < 0) {
        FailStep(TASK_STEP_EXECVE, errno);
    }
    // The requested descriptors at their numbers.
    InstallDescriptorMap(map, count);
    // Nothing beyond the map reaches the program.
    CloseAllFromExcept(static_cast<int>(count), execFd, programFd);
    // No core dump, and no ptrace by others, unless the task asks to be dumpable.
    if ((m_Options & TASK_OPTION_DUMPABLE) == 0) {
        const rlimit noCore = {1, 1};
        setrlimit(RLIMIT_CORE, &noCore);
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    // No set-uid fix-up, locked, and the keep-capabilities lock.
    if ((m_Options & (TASK_OPTION_KEEP_CAPABILITIES | TASK_OPTION_SECURE_BITS)) != 0 &&
        prctl(PR_SET_SECUREBITS, 0x2C, 0, 0, 0) != 0) {
        FailStep(TASK_STEP_SECUREBITS, errno);
    }
    // Group first: once the user id changes, the group can no longer be set.
    if ((flags & TASK_CLONE_NEWUSER) == 0) {
        if (gid != 0 && syscall(SYS_setresgid, gid, gid, gid) != 0) {
            FailStep(TASK_STEP_SETGID, errno);
        }
        if (uid != 0 && syscall(SYS_setresuid, uid, uid, uid) != 0) {
            FailStep(TASK_STEP_SETUID, errno);
        }
    }
    const bool capabilitiesSet = SetCapabilities(*this, flags);
    // A task whose credentials were changed never regains privileges
    // through a set-id program or file capabilities.
    const bool hasSeccomp = m_SeccompProgram != nullptr && m_SeccompCount != 0;
    const bool credentialsChanged = uid != 0 || gid != 0 || (flags & TASK_CLONE_NEWUSER) != 0;
    if ((capabilitiesSet || (m_Options & (TASK_OPTION_KEEP_CAPABILITIES | TASK_OPTION_SECURE_BITS)) != 0 ||
         hasSeccomp || credentialsChanged) &&
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        FailStep(TASK_STEP_NO_NEW_PRIVS, errno);
    }
    if ((m_Options & TASK_OPTION_CHILD_SUBREAPER) != 0) {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
    // Last before exec, so that the filter governs the program, not its set-up.
    if (hasSeccomp) {
        sock_fprog program = {m_SeccompCount, static_cast<sock_filter *>(m_SeccompProgram)};
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
            FailStep(TASK_STEP_SECCOMP, errno);
        }
    }
    ExecProgram(*this, programFd);
}

NTSTATUS Task::ReadStdout(void *buffer, ULONG size, ULONG *length)
{
    return ReadTaskPipe(m_Argv != nullptr ? m_Argv[0] : "", m_StdoutFd, buffer, size, length);
}

NTSTATUS Task::ReadStderr(void *buffer, ULONG size, ULONG *length)
{
    return ReadTaskPipe(m_Argv != nullptr ? m_Argv[0] : "", m_StderrFd, buffer, size, length);
}

NTSTATUS Task::WaitForOutput(int cancelFd, LONG timeoutMs, bool *stdoutReady, bool *stderrReady)
{
    return PollTaskPipes(m_Argv != nullptr ? m_Argv[0] : "", m_StdoutFd, m_StderrFd, cancelFd, timeoutMs, stdoutReady,
                         stderrReady);
}

NTSTATUS Task::WaitForStdout(int cancelFd, LONG timeoutMs)
{
    return PollTaskPipes(m_Argv != nullptr ? m_Argv[0] : "", m_StdoutFd, -1, cancelFd, timeoutMs, nullptr, nullptr);
}

NTSTATUS Task::WaitForStderr(int cancelFd, LONG timeoutMs)
{
    return PollTaskPipes(m_Argv != nullptr ? m_Argv[0] : "", -1, m_StderrFd, cancelFd, timeoutMs, nullptr, nullptr);
}

bool Task::HasPendingOutput(bool *stdoutReady, bool *stderrReady)
{
    return WaitForOutput(-1, 0, stdoutReady, stderrReady) == STATUS_PENDING;
}

bool Task::HasPendingStdout() { return WaitForStdout(-1, 0) == STATUS_PENDING; }
bool Task::HasPendingStderr() { return WaitForStderr(-1, 0) == STATUS_PENDING; }

namespace {

// Every process's parent, from /proc/<pid>/stat (the name in parentheses may
// hold anything, so the fields are read after its last ')').
std::unordered_multimap<pid_t, pid_t> ReadChildrenByParent()
{
    std::unordered_multimap<pid_t, pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char path[64];
        snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char text[512];
        const ssize_t got = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (got <= 0) {
            continue;
        }
        text[got] = '\0';
        const char *nameEnd = strrchr(text, ')');
        char state = 0;
        int parent = 0;
        if (nameEnd != nullptr && sscanf(nameEnd + 1, " %c %d", &state, &parent) == 2 && parent > 0) {
            children.emplace(parent, static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return children;
}

} // namespace

void Task::KillProcessTree()
{
    if (!m_Started || m_Exited || m_Pid <= 0) {
        return;
    }
    // Stopped processes cannot fork: walk until a walk finds no new one.
    std::vector<pid_t> tree = {m_Pid};
    kill(m_Pid, SIGSTOP);
    for (bool grew = true; grew;) {
        grew = false;
        const auto children = ReadChildrenByParent();
        for (size_t i = 0; i < tree.size(); ++i) {
            const auto [first, last] = children.equal_range(tree[i]);
            for (auto it = first; it != last; ++it) {
                if (std::find(tree.begin(), tree.end(), it->second) == tree.end()) {
                    kill(it->second, SIGSTOP);
                    tree.push_back(it->second);
                    grew = true;
                }
            }
        }
    }
    kill(-m_Pid, SIGKILL);
    for (const pid_t pid : tree) {
        kill(pid, SIGKILL);
    }
    m_LastSignal = SIGKILL;
}

void Task::SendSignal(int sig)
{
    kill(-m_Pid, sig);
    m_LastSignal = sig;
}

void Task::UpdateStatus()
{
    if (!m_Started || m_Exited) {
        return;
    }
    const char *name = m_Argv != nullptr ? m_Argv[0] : "";
    siginfo_t info{};
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(m_Pid), &info, WEXITED | WUNTRACED | WCONTINUED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to wait Task %s %!ERRNO!", name, errno);
        m_Exited = true;
        m_ExitCode = -1;
        ReleaseRandomCredentials();
        return;
    }
    if (info.si_pid == 0) {
        return;
    }
    switch (info.si_code) {
    case CLD_EXITED:
        m_ExitCode = info.si_status;
        m_Status = STATUS_SUCCESS;
        m_Exited = true;
        ReleaseRandomCredentials();
        return;
    case CLD_TRAPPED:
    case CLD_STOPPED:
    case CLD_CONTINUED:
        QV_TRACE(TRACE_LEVEL_WARNING, "Task %s is stopped, kill it.", name);
        if (!m_Exited) {
            kill(-m_Pid, SIGKILL);
            m_LastSignal = SIGKILL;
            WaitForExit(SIGKILL);
        }
        return;
    default:
        m_ExitCode = info.si_status;
        m_Status = STATUS_UNSUCCESSFUL;
        m_Exited = true;
        ReleaseRandomCredentials();
        return;
    }
}

void Task::WaitForExit(int expectedSignal)
{
    m_Exited = true;
    if (m_Pid <= 0) {
        return;
    }
    int status = 0;
    pid_t result;
    do {
        result = waitpid(m_Pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result != m_Pid) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to terminate Task %s %!ERRNO!", m_Argv != nullptr ? m_Argv[0] : "", errno);
        m_Status = STATUS_INTERNAL_ERROR;
        m_ExitCode = -1;
    } else if (WIFSIGNALED(status)) {
        m_ExitCode = WTERMSIG(status);
        m_Status = m_ExitCode == SIGKILL || m_ExitCode == expectedSignal ? STATUS_CANCELLED : STATUS_UNSUCCESSFUL;
    } else {
        m_Status = STATUS_SUCCESS;
        m_ExitCode = WEXITSTATUS(status);
    }
    ReleaseRandomCredentials();
}

NTSTATUS Task::WaitForExitWithTimeout(LONG timeoutMs, Mutex *mutex)
{
    if (m_Exited) {
        return STATUS_SUCCESS;
    }
    const char *name = m_Argv != nullptr ? m_Argv[0] : "";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create pipe for Task %s: %!ERRNO!", name, errno);
    } else {
        WatchdogArguments arguments = {m_Pid, fds[0], timeoutMs, name, STATUS_SUCCESS};
        pthread_t watchdog;
        const int error = pthread_create(&watchdog, nullptr, TaskWatchdogThread, &arguments);
        if (error != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create kill thread: %!ERRNO!", error);
            close(fds[0]);
            close(fds[1]);
        } else {
            if (mutex != nullptr) {
                mutex->Release();
            }
            siginfo_t info{};
            int result;
            do {
                result = waitid(P_PID, static_cast<id_t>(m_Pid), &info, WEXITED | WNOWAIT);
            } while (result < 0 && errno == EINTR);
            if (result != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to wait for Task %s %!ERRNO!", name, errno);
            }
            if (mutex != nullptr) {
                mutex->Acquire();
            }
            close(fds[1]);
            pthread_join(watchdog, nullptr);
            close(fds[0]);
            if (mutex != nullptr && m_Exited) {
                return STATUS_SUCCESS;
            }
            if (arguments.Result == STATUS_TIMEOUT || arguments.Result == STATUS_ABANDONED_WAIT_0) {
                m_LastSignal = SIGKILL;
            }
            WaitForExit(m_LastSignal);
            return arguments.Result;
        }
    }
    kill(-m_Pid, SIGKILL);
    m_LastSignal = SIGKILL;
    WaitForExit(SIGKILL);
    return STATUS_ABANDONED_WAIT_0;
}

NTSTATUS Task::Terminate(int sig)
{
    if (m_Exited) {
        return STATUS_SUCCESS;
    }
    kill(-m_Pid, sig);
    m_LastSignal = sig;
    if (sig == SIGKILL) {
        WaitForExit(SIGKILL);
        return STATUS_SUCCESS;
    }
    return WaitForExitWithTimeout(5000, nullptr);
}
