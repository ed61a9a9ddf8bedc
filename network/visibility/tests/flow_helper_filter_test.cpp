// The flow helper's seccomp filter in this kernel: a child under it may make
// the helper's calls, and is killed for any other call and for an x32 call.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "response/extensions/flow_extension_tasks.h"
#include "response/tasks/seccomp_filter.h"

namespace {

// The child's end: 0 when it exited with code 7, else the signal that ended it.
int RunFiltered(long number)
{
    static sock_filter program[SECCOMP_FILTER_CAPACITY];
    const USHORT count = BuildFlowHelperSeccompFilter(program, SECCOMP_FILTER_CAPACITY);
    const pid_t child = fork();
    if (child == 0) {
        sock_fprog fprog{count, program};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
            _exit(99);
        }
        syscall(number, 0, 0, 0);
        _exit(7);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 7 ? 0 : -WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(FlowHelperFilter, TheHelpersCallsPassAndOthersKill)
{
    sock_filter program[SECCOMP_FILTER_CAPACITY];
    const USHORT count = BuildFlowHelperSeccompFilter(program, SECCOMP_FILTER_CAPACITY);
    ASSERT_GT(count, 61);
    // It starts with the architecture check.
    EXPECT_EQ(program[0].code, SECCOMP_OP_LOAD_WORD);
    EXPECT_EQ(program[0].k, 4u) << "seccomp_data.arch";
    EXPECT_EQ(program[count - 1].k, SECCOMP_RETURN_KILL_PROCESS);

    struct Case {
        const char *Name;
        long Number;
        int End;
    };
    const Case cases[] = {
        {"getpid", SYS_getpid, 0},
        {"sched_yield", SYS_sched_yield, 0},
        {"getuid", SYS_getuid, 0},
        {"mkdir", SYS_mkdir, SIGSYS},
        {"ptrace", SYS_ptrace, SIGSYS},
        {"unlink", SYS_unlink, SIGSYS},
        {"x32 getpid", SYS_getpid | static_cast<long>(SECCOMP_X32_SYSCALL_BIT), SIGSYS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RunFiltered(c.Number), c.End) << c.Name;
    }
}

} // namespace
