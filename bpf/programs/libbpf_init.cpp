// libbpf's process-wide set-up and its log writer.

#include "bpf/programs/libbpf_init.h"

#include <bpf/libbpf_legacy.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "runtime/base/trace.h"
#include "runtime/host/kernel_version.h"

namespace {

std::atomic<int> g_LogFd{-1};

// LibbpfPrint's callback; until the first install libbpf's default applies
// (warnings to stderr).
std::atomic<libbpf_print_fn_t> g_Print{nullptr};
std::atomic<bool> g_PrintInstalled{false};

// Messages longer than this go to the descriptor unbuffered.
constexpr int kBufferedMessageMax = 3995;
constexpr size_t kLineBufferSize = 4096;

thread_local pid_t t_Tid = 0;
thread_local char t_Line[kLineBufferSize];

pid_t CachedTid()
{
    if (t_Tid == 0) {
        t_Tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return t_Tid;
}

// Writes all bytes, retrying on EINTR; the bytes written or -1.
int WriteAll(int fd, const char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write to fd %d: %!ERRNO!", fd, errno);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

bool MemcgAccountsBpf(const KernelVersion &kernel)
{
    return kernel.m_Valid &&
           IsGreaterOrEqual(kernel, KernelVersion(LIBBPF_MEMCG_ACCOUNTING_MAJOR, LIBBPF_MEMCG_ACCOUNTING_MINOR, 0));
}

} // namespace

libbpf_print_fn_t InstallLibbpfPrint(libbpf_print_fn_t print)
{
    g_Print.store(print);
    g_PrintInstalled.store(true);
    return libbpf_set_print(print);
}

void LibbpfPrint(enum libbpf_print_level level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (g_PrintInstalled.load()) {
        libbpf_print_fn_t print = g_Print.load();
        if (print != nullptr) {
            print(level, format, args);
        }
    } else if (level == LIBBPF_WARN) {
        vfprintf(stderr, format, args);
    }
    va_end(args);
}

int LibbpfLogFd() { return g_LogFd.load(); }

int BpfLibbpfLogWriter(enum libbpf_print_level, const char *format, va_list args)
{
    const pid_t tid = CachedTid();
    const int fd = g_LogFd.load();

    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to format libbpf message: %!ERRNO!", errno);
        return -1;
    }

    if (length > kBufferedMessageMax) {
        const int prefix = dprintf(fd, "[T%d] ", tid);
        va_list copy;
        va_copy(copy, args);
        const int body = vdprintf(fd, format, copy);
        va_end(copy);
        if (prefix < 0 || body < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write to fd %d: %!ERRNO!", fd, errno);
            return -1;
        }
        return prefix + body;
    }

    const int prefix = snprintf(t_Line, sizeof(t_Line), "[T%d] ", tid);
    if (prefix < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to format libbpf message: %!ERRNO!", errno);
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    const int body = vsnprintf(t_Line + prefix, sizeof(t_Line) - static_cast<size_t>(prefix), format, copy);
    va_end(copy);
    if (body < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to format libbpf message: %!ERRNO!", errno);
        return -1;
    }
    size_t total = static_cast<size_t>(prefix) + static_cast<size_t>(body);
    if (total >= sizeof(t_Line)) {
        total = sizeof(t_Line) - 1; // a long thread id pushed the tail out
    }
    return WriteAll(fd, t_Line, total);
}

NTSTATUS InitializeLibbpfForKernel(int logFd, const KernelVersion *kernel)
{
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
        const int error = errno;
        KernelVersion running;
        if (kernel == nullptr) {
            if (GetKernelVersion(&running) == STATUS_SUCCESS) {
                kernel = &running;
            }
        }
        // Since 5.11 the kernel charges BPF memory to the memory cgroup and
        // ignores RLIMIT_MEMLOCK for it: without CAP_SYS_RESOURCE the raise
        // fails, and loading works all the same.
        if (kernel != nullptr && MemcgAccountsBpf(*kernel)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to bump memlock rlimit: %!ERRNO!", error);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to bump memlock rlimit: %!ERRNO!", error);
            return STATUS_UNSUCCESSFUL;
        }
    }
    libbpf_set_strict_mode(static_cast<libbpf_strict_mode>(LIBBPF_STRICT_CLEAN_PTRS | LIBBPF_STRICT_DIRECT_ERRS));
    g_LogFd.store(logFd);
    InstallLibbpfPrint(BpfLibbpfLogWriter);
    return STATUS_SUCCESS;
}

NTSTATUS InitializeLibbpf(int logFd) { return InitializeLibbpfForKernel(logFd, nullptr); }

void ResetLibbpfLog()
{
    g_LogFd.store(-1);
    InstallLibbpfPrint(nullptr);
}
