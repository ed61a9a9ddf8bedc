// libbpf's set-up: the memlock rule by kernel version, and the log writer.

#include "bpf/programs/libbpf_init.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "runtime/host/kernel_version.h"
#include "runtime/testing/trace_capture.h"

namespace {

// A pipe standing in for the libbpf log.
class LogPipe {
public:
    LogPipe()
    {
        if (pipe(m_Fds) != 0) {
            m_Fds[0] = m_Fds[1] = -1;
        }
    }
    ~LogPipe()
    {
        ResetLibbpfLog();
        close(m_Fds[0]);
        close(m_Fds[1]);
    }
    int WriteFd() const { return m_Fds[1]; }
    std::string Drain() const
    {
        close(m_Fds[1]);
        m_Fds[1] = -1;
        std::string text;
        char buffer[8192];
        ssize_t n;
        while ((n = read(m_Fds[0], buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    mutable int m_Fds[2];
};

// Whether this process may raise RLIMIT_MEMLOCK (needs CAP_SYS_RESOURCE
// above the hard limit).
bool MemlockRaiseFails()
{
    rlimit current{};
    getrlimit(RLIMIT_MEMLOCK, &current);
    if (current.rlim_max == RLIM_INFINITY) {
        return false;
    }
    rlimit raised = {current.rlim_cur, current.rlim_max + 1};
    if (setrlimit(RLIMIT_MEMLOCK, &raised) == 0) {
        setrlimit(RLIMIT_MEMLOCK, &current);
        return false;
    }
    return true;
}

__attribute__((format(printf, 1, 2))) int Print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = BpfLibbpfLogWriter(LIBBPF_WARN, format, args);
    va_end(args);
    return written;
}

struct MemlockCase {
    KernelVersion Kernel;
    NTSTATUS Status;
};

TEST(InitializeLibbpfTest, FailedMemlockRaiseIsFatalOnlyBeforeMemcgAccounting)
{
    if (!MemlockRaiseFails()) {
        GTEST_SKIP() << "this process may raise RLIMIT_MEMLOCK (CAP_SYS_RESOURCE), so the raise cannot fail";
    }
    const MemlockCase cases[] = {
        {KernelVersion(5, 10, 200), STATUS_UNSUCCESSFUL},
        {KernelVersion(4, 19, 0), STATUS_UNSUCCESSFUL},
        {KernelVersion(), STATUS_UNSUCCESSFUL}, // unknown version
        {KernelVersion(5, 11, 0), STATUS_SUCCESS},
        {KernelVersion(6, 18, 0), STATUS_SUCCESS},
    };
    for (const MemlockCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.Kernel.Major()) + "." + std::to_string(c.Kernel.Minor()));
        LogPipe log;
        // At warning level the message is always written; at error level
        // only when it is the failure.
        for (LONG level : {TRACE_LEVEL_WARNING, TRACE_LEVEL_ERROR}) {
            qv::testing::TraceCapture trace(level);
            EXPECT_EQ(InitializeLibbpfForKernel(log.WriteFd(), &c.Kernel), c.Status);
            EXPECT_EQ(trace.Contains("Failed to bump memlock rlimit: "),
                      level == TRACE_LEVEL_WARNING || c.Status != STATUS_SUCCESS)
                << level << ": " << trace.Text();
            EXPECT_EQ(LibbpfLogFd(), c.Status == STATUS_SUCCESS ? log.WriteFd() : -1);
            ResetLibbpfLog();
            EXPECT_EQ(LibbpfLogFd(), -1);
        }
    }
}

TEST(InitializeLibbpfTest, RunningKernelDecides)
{
    KernelVersion running;
    ASSERT_EQ(GetKernelVersion(&running), STATUS_SUCCESS);
    LogPipe log;
    const NTSTATUS status = InitializeLibbpf(log.WriteFd());
    if (MemlockRaiseFails() && IsLess(running, KernelVersion(5, 11, 0))) {
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    } else {
        EXPECT_EQ(status, STATUS_SUCCESS);
        // libbpf's own messages now reach the log.
        libbpf_print_fn_t installed = InstallLibbpfPrint(nullptr);
        EXPECT_EQ(installed, &BpfLibbpfLogWriter);
    }
}

TEST(LibbpfLogWriterTest, ShortAndLongMessagesCarryTheThreadPrefix)
{
    LogPipe log;
    InstallLibbpfPrint(BpfLibbpfLogWriter);
    KernelVersion modern(6, 18, 0);
    ASSERT_EQ(InitializeLibbpfForKernel(log.WriteFd(), &modern), STATUS_SUCCESS);
    const std::string prefix = "[T" + std::to_string(syscall(SYS_gettid)) + "] ";

    const std::string shortMessage(100, 's');
    EXPECT_EQ(Print("%s\n", shortMessage.c_str()), static_cast<int>(prefix.size() + 101));
    const std::string longMessage(4000, 'l');
    EXPECT_EQ(Print("%s", longMessage.c_str()), static_cast<int>(prefix.size() + 4000));
    // Our extension's messages take the same road.
    LibbpfPrint(LIBBPF_WARN, "libbpf: prog '%s': failed to dynamically load: %d\n", "p", -22);

    EXPECT_EQ(log.Drain(), prefix + shortMessage + "\n" + prefix + longMessage + prefix +
                               "libbpf: prog 'p': failed to dynamically load: -22\n");
}

TEST(LibbpfLogWriterTest, WriteFailureIsReported)
{
    KernelVersion modern(6, 18, 0);
    LogPipe log;
    ASSERT_EQ(InitializeLibbpfForKernel(log.WriteFd(), &modern), STATUS_SUCCESS);
    ResetLibbpfLog(); // descriptor -1
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Print("%s\n", "lost"), -1);
    EXPECT_TRUE(trace.Contains("Failed to write to fd -1: ")) << trace.Text();
}

} // namespace
