// The flow helper's seccomp filter in this kernel: a child under it may make
// the helper's calls, and is killed for any other call and for an x32 call.
// And the record the extension task manager is handed for the helper.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "response/extensions/extension_manager.h"
#include "response/extensions/flow_extension_tasks.h"
#include "response/tasks/seccomp_filter.h"
#include "runtime/base/pool.h"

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

namespace {

// A manager that keeps what it is handed.
class RecordingManager final : public ISarnelExtensionManager {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS CreateExtensionTask(SarnelExtensionTaskHandle *, ExtensionTaskConfig *config,
                                 TaskParameters **parameters) override
    {
        Config = *config;
        Ipv4 = config->IpAllowlist.Ipv4.Count;
        Types.assign(config->AllowedEventTypes.Entries,
                     config->AllowedEventTypes.Entries + config->AllowedEventTypes.Count);
        for (char **arg = (*parameters)->Argv; *arg != nullptr; ++arg) {
            Argv.emplace_back(*arg);
        }
        for (char **path = (*parameters)->ReadOnlyPaths; *path != nullptr; ++path) {
            Paths.emplace_back(*path);
        }
        SeccompCount = (*parameters)->SeccompCount;
        return STATUS_UNSUCCESSFUL; // the caller frees the lists and the parameters
    }
    NTSTATUS StartExtensionTask(SarnelExtensionTaskHandle *) override { return STATUS_SUCCESS; }
    NTSTATUS StopExtensionTask(SarnelExtensionTaskHandle *) override { return 255; }
    NTSTATUS CloseExtensionTask(SarnelExtensionTaskHandle *) override { return 255; }
    NTSTATUS SendEvent(SarnelExtensionTaskHandle *, IEvent *) override { return STATUS_INVALID_HANDLE; }
    NTSTATUS ReceiveEvent(SarnelExtensionTaskHandle *, const struct timespec *, IEvent **) override
    {
        return STATUS_CANCELLED;
    }
    NTSTATUS SetIpAllowlist(SarnelExtensionTaskHandle *, const TaskNetworkAllowList *) override { return 0; }
    NTSTATUS ReadTaskStdout(SarnelExtensionTaskHandle *, void *, ULONG, ULONG *) override { return 0; }
    NTSTATUS ReadTaskStderr(SarnelExtensionTaskHandle *, void *, ULONG, ULONG *) override { return 0; }
    NTSTATUS WaitForTaskStdout(SarnelExtensionTaskHandle *, int, LONG) override { return 0; }
    NTSTATUS WaitForTaskStderr(SarnelExtensionTaskHandle *, int, LONG) override { return 0; }

    ExtensionTaskConfig Config{};
    ULONG64 Ipv4 = 0;
    std::vector<LONG> Types;
    std::vector<std::string> Argv;
    std::vector<std::string> Paths;
    USHORT SeccompCount = 0;
};

TEST(FlowHelperTaskRecord, TheRequestBecomesTheManagersRecordAndNoAllowListMeansIsolation)
{
    for (const bool allowList : {true, false}) {
        SCOPED_TRACE(allowList ? "with an allow list" : "without one");
        RecordingManager manager;
        IFlowExtensionTasks *tasks = CreateFlowExtensionTasksOn(&manager);
        FlowTaskRequest request;
        request.NetworkSandboxState = allowList ? FLOW_NETWORK_ALLOWLIST : FLOW_NETWORK_ISOLATED;
        sockaddr_in entry{};
        entry.sin_family = AF_INET;
        request.AllowList.Ipv4 = {entry, entry};
        request.Argv = {"/opt/x/sarnel-flow"};
        request.Environment = {"A=1", "B=2", "", "C=3", "K8S_ORCHESTRATION_ENABLED=0"};
        request.BindPaths = {"/opt/x/sarnel-flow", "/proc/self", "/var/run/secrets/kubernetes.io/serviceaccount"};
        EXPECT_EQ(tasks->CreateTask(&request), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(manager.Config.PolicyComponentId, 10001);
        EXPECT_EQ(manager.Config.Limits.MemoryMax, 524288000u);
        EXPECT_EQ(manager.Config.Limits.MemoryMin, 188743680u);
        EXPECT_EQ(manager.Config.Limits.CpuPercent, 40u);
        EXPECT_EQ(manager.Config.NetworkMode, allowList ? EXTENSION_NETWORK_ALLOWLIST : EXTENSION_NETWORK_ISOLATED);
        EXPECT_EQ(manager.Ipv4, allowList ? 2u : 0u);
        EXPECT_EQ(manager.Types, (std::vector<LONG>{3690, 3770}));
        EXPECT_EQ(manager.Argv, request.Argv);
        EXPECT_EQ(manager.Paths, request.BindPaths);
        EXPECT_GT(manager.SeccompCount, 61);
        delete tasks;
    }
}

// The flow module reaches the manager by its class id and asks it for the
// tasks through the flow task's own interface.
TEST(FlowHelperTaskRecord, TheManagerGivesTheFlowModuleItsTasks)
{
    auto *manager = new (QvNonPaged, QV_TAG_OBJECT) SarnelExtensionManager(nullptr);
    ASSERT_NE(manager, nullptr);
    IFlowExtensionTasksSource *source = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_IFlowExtensionTasksSource, reinterpret_cast<void **>(&source)),
              STATUS_SUCCESS);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(manager->GetRefCount(), 2u);
    IFlowExtensionTasks *tasks = nullptr;
    ASSERT_EQ(source->CreateFlowExtensionTasks(&tasks), STATUS_SUCCESS);
    ASSERT_NE(tasks, nullptr);
    source->Release();
    // The tasks keep the manager alive by a reference of their own.
    EXPECT_EQ(manager->GetRefCount(), 2u);
    // Without a task the manager's answers.
    EXPECT_EQ(tasks->StartTask(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(tasks->StopTask(), static_cast<NTSTATUS>(255));
    delete tasks;
    EXPECT_EQ(manager->GetRefCount(), 1u);
    manager->Release();
}

} // namespace
