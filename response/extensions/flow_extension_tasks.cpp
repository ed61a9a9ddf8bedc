// The flow helper's task on the extension task manager.

#define QV_TRACE_FACILITY 13

#include "response/extensions/flow_extension_tasks.h"

#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/component_manager.h"
#include "response/extensions/extension_manager.h"
#include "response/tasks/seccomp_filter.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// The helper's own system calls, in this order.
const ULONG kFlowHelperSyscalls[] = {
    SYS_prctl,
    SYS_clock_gettime,
    SYS_clone,
    SYS_close,
    SYS_connect,
    SYS_epoll_create1,
    SYS_epoll_ctl,
    SYS_epoll_pwait,
    SYS_eventfd2,
    SYS_exit,
    SYS_exit_group,
    SYS_fcntl,
    SYS_fstat,
    SYS_fsync,
    SYS_getcpu,
    SYS_getgid,
    SYS_getpeername,
    SYS_getpid,
    SYS_getrandom,
    SYS_getrlimit,
    SYS_getsockname,
    SYS_getsockopt,
    SYS_gettid,
    SYS_gettimeofday,
    SYS_getuid,
    SYS_madvise,
    SYS_mmap,
    SYS_mprotect,
    SYS_munmap,
    SYS_nanosleep,
    SYS_newfstatat,
    SYS_openat,
    SYS_ppoll,
    SYS_pread64,
    SYS_read,
    SYS_readlinkat,
    SYS_recvfrom,
    SYS_recvmsg,
    SYS_restart_syscall,
    SYS_rt_sigaction,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn,
    SYS_sched_getaffinity,
    SYS_sched_yield,
    SYS_sendmsg,
    SYS_sendto,
    SYS_setsockopt,
    SYS_shutdown,
    SYS_sigaltstack,
    SYS_socket,
    SYS_tgkill,
    SYS_tkill,
    SYS_timerfd_create,
    SYS_timerfd_settime,
    SYS_uname,
    SYS_write,
    SYS_writev,
    SYS_arch_prctl,
    SYS_open,
    SYS_time,
    SYS_poll,
};
static_assert(sizeof(kFlowHelperSyscalls) / sizeof(kFlowHelperSyscalls[0]) == 61);

// What the C library's start-up calls before the helper's main and the list
// above lacks: glibc (2.35 on) registers the thread's restartable-sequence
// area with rseq, and a static program reads /proc/self/exe with readlink
// (not readlinkat) to find itself. Without them the helper is killed before
// its first instruction of its own.
const ULONG kFlowHelperStartupSyscalls[] = {
    SYS_rseq,
    SYS_readlink,
};

template <typename Entry>
NTSTATUS CopyList(ExtensionList<Entry> *list, const Entry *entries, size_t count)
{
    *list = {0, 0, nullptr};
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    list->Entries = static_cast<Entry *>(ExAllocatePoolWithTag(0, count * sizeof(Entry), QV_TAG_EXTENSION_TASK));
    if (list->Entries == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(list->Entries, entries, count * sizeof(Entry));
    list->Count = count;
    list->Capacity = count;
    return STATUS_SUCCESS;
}

// The launch description's vectors point into this block for as long as the
// task keeps them.
struct LaunchStrings {
    std::vector<std::string> Strings[3];
    std::vector<char *> Vectors[3];

    void Set(const std::vector<std::string> *sources)
    {
        for (int i = 0; i < 3; ++i) {
            Strings[i] = sources[i];
            Vectors[i].clear();
            for (std::string &text : Strings[i]) {
                Vectors[i].push_back(text.data());
            }
            Vectors[i].push_back(nullptr);
        }
    }
};

void FreeLaunch(TaskParameters *parameters) { ExFreePoolWithTag(parameters, QV_TAG_EXTENSION_TASK); }

class ManagerFlowTasks final : public IFlowExtensionTasks {
public:
    explicit ManagerFlowTasks(ISarnelExtensionManager *manager) : m_Manager(manager)
    {
        InitializeExtensionTaskHandle(&m_Handle);
        m_FilterCount = BuildFlowHelperSeccompFilter(m_Filter.m_Instructions, SECCOMP_FILTER_CAPACITY);
    }
    ~ManagerFlowTasks() override
    {
        (void)m_Manager->StopExtensionTask(&m_Handle);
        (void)m_Manager->CloseExtensionTask(&m_Handle);
        m_Manager->Release();
        pthread_rwlock_destroy(&m_Handle.Lock);
    }

    NTSTATUS CreateTask(FlowTaskRequest *request) override
    {
        ExtensionTaskConfig config{};
        config.PolicyComponentId = static_cast<LONG>(request->ComponentId);
        config.Limits = CgroupLimits{request->MemoryMax, request->MemoryHigh, request->MemoryLow, request->MemoryMin,
                                     request->CpuPercent};
        config.MaxRestarts = static_cast<LONG>(request->MaxRestarts);
        config.RestartAfterExit = request->RestartAfterExit;
        config.RestartWindowSeconds = static_cast<LONG>(request->RestartWindowSeconds);
        config.HeartbeatEnabled = request->HeartbeatEnforced;
        config.StartupTimeoutMs = static_cast<LONG>(request->FirstHeartbeatTimeoutMs);
        config.WatchdogIntervalMs = static_cast<LONG>(request->WatchdogIntervalMs);
        config.WatchdogToleranceMs = static_cast<LONG>(request->WatchdogToleranceMs);
        config.CheckNamespaceCapability = request->MountNamespaceChoice != 0;
        config.CgroupOptional = request->CgroupOptional;
        config.ProductRootCgroupFallback = request->CgroupFallback;
        // Without an allow list the helper is isolated in a network
        // namespace of its own, never left on the host's network.
        config.NetworkMode = request->NetworkSandboxState == FLOW_NETWORK_ALLOWLIST ? EXTENSION_NETWORK_ALLOWLIST
                                                                                    : EXTENSION_NETWORK_ISOLATED;
        config.UserNamespace = request->UserNamespace;
        config.UserNamespaceFallback = request->UserNamespaceFallback;
        config.ProcessIsolation = request->ProcessIsolation;
        std::vector<LONG> types(request->AllowedEventTypes.begin(), request->AllowedEventTypes.end());
        NTSTATUS status = CopyList(&config.AllowedEventTypes, types.data(), types.size());
        if (NT_SUCCESS(status) && config.NetworkMode == EXTENSION_NETWORK_ALLOWLIST) {
            status = CopyList(&config.IpAllowlist.Ipv4, request->AllowList.Ipv4.data(), request->AllowList.Ipv4.size());
        }
        if (NT_SUCCESS(status) && config.NetworkMode == EXTENSION_NETWORK_ALLOWLIST) {
            status = CopyList(&config.IpAllowlist.Ipv6, request->AllowList.Ipv6.data(), request->AllowList.Ipv6.size());
        }
        auto *parameters =
            NT_SUCCESS(status)
                ? static_cast<TaskParameters *>(ExAllocatePoolWithTag(0, sizeof(TaskParameters), QV_TAG_EXTENSION_TASK))
                : nullptr;
        if (parameters == nullptr) {
            FreeExtensionLists(&config);
            return STATUS_NO_MEMORY;
        }
        const std::vector<std::string> sources[3] = {request->Argv, request->Environment, request->BindPaths};
        m_Launch.Set(sources);
        *parameters = TaskParameters{};
        parameters->Argv = m_Launch.Vectors[0].data();
        parameters->Envp = m_Launch.Vectors[1].data();
        parameters->ReadOnlyPaths = m_Launch.Vectors[2].data();
        parameters->MountNamespaceFd = request->MountNamespaceFd;
        request->MountNamespaceFd = -1; // the parameters own it now
        parameters->SeccompProgram = m_Filter.m_Instructions;
        parameters->SeccompCount = m_FilterCount;
        parameters->DescriptorOptions[0] = EXTENSION_FD_DEV_NULL;
        parameters->DescriptorOptions[1] = EXTENSION_FD_DEV_NULL;
        for (ULONG i = 2; i < EXTENSION_DESCRIPTOR_COUNT; ++i) {
            parameters->DescriptorOptions[i] = EXTENSION_FD_DEFAULT_LOG;
        }
        for (int &fd : parameters->ExtraDescriptors) {
            fd = -1;
        }
        parameters->Free = &FreeLaunch;
        status = m_Manager->CreateExtensionTask(&m_Handle, &config, &parameters);
        if (parameters != nullptr) {
            FreeTaskParameters(parameters); // not taken: closes the descriptor
        }
        FreeExtensionLists(&config);
        return status;
    }
    NTSTATUS StartTask() override { return m_Manager->StartExtensionTask(&m_Handle); }
    NTSTATUS StopTask() override { return m_Manager->StopExtensionTask(&m_Handle); }
    NTSTATUS DestroyTask() override { return m_Manager->CloseExtensionTask(&m_Handle); }
    NTSTATUS SendEvent(IEvent *event) override { return m_Manager->SendEvent(&m_Handle, event); }
    NTSTATUS ReceiveEvent(IEvent **event) override { return m_Manager->ReceiveEvent(&m_Handle, nullptr, event); }

private:
    ISarnelExtensionManager *m_Manager;
    SarnelExtensionTaskHandle m_Handle{};
    SeccompFilter m_Filter{};
    USHORT m_FilterCount = 0;
    LaunchStrings m_Launch;
};

} // namespace

USHORT BuildFlowHelperSeccompFilter(sock_filter *instructions, USHORT capacity)
{
    SeccompFilter filter;
    filter.Reset();
    filter.CheckArchX86_64();
    filter.AllowSyscalls(kFlowHelperSyscalls, sizeof(kFlowHelperSyscalls) / sizeof(kFlowHelperSyscalls[0]));
    filter.AllowSyscalls(kFlowHelperStartupSyscalls,
                         sizeof(kFlowHelperStartupSyscalls) / sizeof(kFlowHelperStartupSyscalls[0]));
    filter.AllowGetRlimit();
    filter.AllowSetRlimitNofile();
    filter.AllowProcessStartup();
    filter.AppendKillProcess();
    const USHORT count = filter.GetCount() < capacity ? filter.GetCount() : capacity;
    memcpy(instructions, filter.GetInstructions(), count * sizeof(sock_filter));
    return count;
}

static_assert(CLID_FlowExtensionTasksSource == CLID_SarnelExtensionManager);

NTSTATUS SarnelExtensionManager::CreateFlowExtensionTasks(IFlowExtensionTasks **tasks)
{
    // The tasks keep the manager by a reference of their own.
    AddRef();
    *tasks = new ManagerFlowTasks(this);
    return STATUS_SUCCESS;
}

IFlowExtensionTasks *CreateFlowExtensionTasksOn(ISarnelExtensionManager *manager)
{
    return new ManagerFlowTasks(manager);
}
