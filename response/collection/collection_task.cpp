// The collector and query-engine runs: the fixed sandboxes, the filter, the
// cgroup with its memory notification, and the poll threads that copy the
// child's output into the results file.

#define QV_TRACE_FACILITY 13

#include "response/collection/collection_task.h"

#include <asm/unistd_64.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

constexpr NTSTATUS kStatusTimeout = 0x102;
constexpr NTSTATUS kStatusReady = 0x103;
constexpr NTSTATUS kStatusMemory = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS kStatusStopping = static_cast<NTSTATUS>(0xC00002FE);
constexpr NTSTATUS kStatusNothingWaiting = static_cast<NTSTATUS>(0xC000022D);
constexpr NTSTATUS kStatusQuota = static_cast<NTSTATUS>(0xC0000044);
constexpr NTSTATUS kStatusFull = static_cast<NTSTATUS>(0xC0000904);

// The collector's allowed calls, in the order of the program.
const ULONG kCollectorCalls[] = {__NR_arch_prctl,
                                 __NR_epoll_ctl_old,
                                 __NR_epoll_wait_old,
                                 __NR_get_thread_area,
                                 __NR_modify_ldt,
                                 __NR_security,
                                 __NR_set_thread_area,
                                 __NR_time,
                                 __NR_tuxcall,
                                 __NR_vserver,
                                 __NR_access,
                                 __NR_afs_syscall,
                                 __NR_alarm,
                                 __NR_creat,
                                 __NR_dup2,
                                 __NR_epoll_create,
                                 __NR_epoll_wait,
                                 __NR_eventfd,
                                 __NR_fork,
                                 __NR_futimesat,
                                 __NR_getdents,
                                 __NR_getpgrp,
                                 __NR_getpmsg,
                                 __NR_inotify_init,
                                 __NR_link,
                                 __NR_lstat,
                                 __NR_mkdir,
                                 __NR_open,
                                 __NR_pause,
                                 __NR_pipe,
                                 __NR_poll,
                                 __NR_putpmsg,
                                 __NR_query_module,
                                 __NR_readlink,
                                 __NR_rename,
                                 __NR_rmdir,
                                 __NR_select,
                                 __NR_signalfd,
                                 __NR_stat,
                                 __NR_symlink,
                                 __NR_unlink,
                                 __NR_ustat,
                                 __NR_utime,
                                 __NR_utimes,
                                 __NR_vfork,
                                 __NR_accept,
                                 __NR_semop,
                                 __NR_accept4,
                                 __NR_acct,
                                 __NR_adjtimex,
                                 __NR_bind,
                                 __NR_brk,
                                 __NR_capget,
                                 __NR_chdir,
                                 __NR_chroot,
                                 __NR_clock_getres,
                                 __NR_clock_gettime,
                                 __NR_clock_nanosleep,
                                 __NR_clone,
                                 __NR_close,
                                 __NR_connect,
                                 __NR_copy_file_range,
                                 __NR_dup,
                                 __NR_dup3,
                                 __NR_epoll_create1,
                                 __NR_epoll_ctl,
                                 __NR_epoll_pwait,
                                 __NR_eventfd2,
                                 __NR_execve,
                                 __NR_exit,
                                 __NR_exit_group,
                                 __NR_faccessat,
                                 __NR_fadvise64,
                                 __NR_fallocate,
                                 __NR_fanotify_init,
                                 __NR_fanotify_mark,
                                 __NR_fchdir,
                                 __NR_fcntl,
                                 __NR_fdatasync,
                                 __NR_fgetxattr,
                                 __NR_flistxattr,
                                 __NR_flock,
                                 __NR_fremovexattr,
                                 __NR_fsetxattr,
                                 __NR_fstatfs,
                                 __NR_fsync,
                                 __NR_ftruncate,
                                 __NR_futex,
                                 __NR_getcpu,
                                 __NR_getcwd,
                                 __NR_getdents64,
                                 __NR_getegid,
                                 __NR_geteuid,
                                 __NR_getgid,
                                 __NR_getgroups,
                                 __NR_getitimer,
                                 __NR_get_mempolicy,
                                 __NR_getpeername,
                                 __NR_getpgid,
                                 __NR_getpid,
                                 __NR_getppid,
                                 __NR_getpriority,
                                 __NR_getrandom,
                                 __NR_getresgid,
                                 __NR_getresuid,
                                 __NR_getrlimit,
                                 __NR_get_robust_list,
                                 __NR_getrusage,
                                 __NR_getsid,
                                 __NR_getsockname,
                                 __NR_getsockopt,
                                 __NR_gettid,
                                 __NR_gettimeofday,
                                 __NR_getuid,
                                 __NR_getxattr,
                                 __NR_inotify_add_watch,
                                 __NR_inotify_init1,
                                 __NR_inotify_rm_watch,
                                 __NR_io_cancel,
                                 __NR_ioctl,
                                 __NR_io_destroy,
                                 __NR_io_getevents,
                                 __NR_io_pgetevents,
                                 __NR_ioprio_get,
                                 __NR_ioprio_set,
                                 __NR_io_setup,
                                 __NR_io_submit,
                                 __NR_kill,
                                 __NR_lgetxattr,
                                 __NR_linkat,
                                 __NR_listen,
                                 __NR_listxattr,
                                 __NR_llistxattr,
                                 __NR_lookup_dcookie,
                                 __NR_lremovexattr,
                                 __NR_lseek,
                                 __NR_lsetxattr,
                                 __NR_madvise,
                                 __NR_membarrier,
                                 __NR_memfd_create,
                                 __NR_migrate_pages,
                                 __NR_mincore,
                                 __NR_mkdirat,
                                 __NR_mlock,
                                 __NR_mlock2,
                                 __NR_mlockall,
                                 __NR_mmap,
                                 __NR_mprotect,
                                 __NR_mq_getsetattr,
                                 __NR_mq_notify,
                                 __NR_mq_open,
                                 __NR_mq_timedreceive,
                                 __NR_mq_timedsend,
                                 __NR_mq_unlink,
                                 __NR_mremap,
                                 __NR_msgctl,
                                 __NR_msgget,
                                 __NR_msgrcv,
                                 __NR_msgsnd,
                                 __NR_msync,
                                 __NR_munlock,
                                 __NR_munlockall,
                                 __NR_munmap,
                                 __NR_name_to_handle_at,
                                 __NR_nanosleep,
                                 __NR_newfstatat,
                                 __NR_openat,
                                 __NR_pipe2,
                                 __NR_pkey_alloc,
                                 __NR_pkey_free,
                                 __NR_pkey_mprotect,
                                 __NR_ppoll,
                                 __NR_prctl,
                                 __NR_pread64,
                                 __NR_preadv,
                                 __NR_preadv2,
                                 __NR_prlimit64,
                                 __NR_pselect6,
                                 __NR_pwrite64,
                                 __NR_pwritev,
                                 __NR_pwritev2,
                                 __NR_quotactl,
                                 __NR_read,
                                 __NR_readahead,
                                 __NR_readlinkat,
                                 __NR_readv,
                                 __NR_recvfrom,
                                 __NR_recvmmsg,
                                 __NR_recvmsg,
                                 __NR_remap_file_pages,
                                 __NR_removexattr,
                                 __NR_renameat,
                                 __NR_renameat2,
                                 __NR_restart_syscall,
                                 __NR_rseq,
                                 __NR_rt_sigaction,
                                 __NR_rt_sigpending,
                                 __NR_rt_sigprocmask,
                                 __NR_rt_sigqueueinfo,
                                 __NR_rt_sigreturn,
                                 __NR_rt_sigsuspend,
                                 __NR_rt_sigtimedwait,
                                 __NR_rt_tgsigqueueinfo,
                                 __NR_sched_getaffinity,
                                 __NR_sched_getattr,
                                 __NR_sched_getparam,
                                 __NR_sched_get_priority_max,
                                 __NR_sched_get_priority_min,
                                 __NR_sched_getscheduler,
                                 __NR_sched_rr_get_interval,
                                 __NR_sched_setaffinity,
                                 __NR_sched_setattr,
                                 __NR_sched_setparam,
                                 __NR_sched_setscheduler,
                                 __NR_sched_yield,
                                 __NR_seccomp,
                                 __NR_semctl,
                                 __NR_semget,
                                 __NR_semtimedop,
                                 __NR_sendfile,
                                 __NR_sendmmsg,
                                 __NR_sendmsg,
                                 __NR_sendto,
                                 __NR_setdomainname,
                                 __NR_setfsgid,
                                 __NR_setfsuid,
                                 __NR_sethostname,
                                 __NR_set_robust_list,
                                 __NR_setsid,
                                 __NR_setsockopt,
                                 __NR_set_tid_address,
                                 __NR_shmat,
                                 __NR_shmctl,
                                 __NR_shmdt,
                                 __NR_shmget,
                                 __NR_shutdown,
                                 __NR_sigaltstack,
                                 __NR_signalfd4,
                                 __NR_socket,
                                 __NR_socketpair,
                                 __NR_splice,
                                 __NR_statfs,
                                 __NR_statx,
                                 __NR_symlinkat,
                                 __NR_sync,
                                 __NR_sync_file_range,
                                 __NR_syncfs,
                                 __NR_sysinfo,
                                 __NR_syslog,
                                 __NR_tee,
                                 __NR_tgkill,
                                 __NR_timer_create,
                                 __NR_timer_delete,
                                 __NR_timerfd_create,
                                 __NR_timerfd_gettime,
                                 __NR_timerfd_settime,
                                 __NR_timer_getoverrun,
                                 __NR_timer_gettime,
                                 __NR_timer_settime,
                                 __NR_times,
                                 __NR_tkill,
                                 __NR_truncate,
                                 __NR_uname,
                                 __NR_unlinkat,
                                 __NR_utimensat,
                                 __NR_vhangup,
                                 __NR_vmsplice,
                                 __NR_wait4,
                                 __NR_waitid,
                                 __NR_write,
                                 __NR_writev};
static_assert(sizeof(kCollectorCalls) / sizeof(kCollectorCalls[0]) == 271);

const char *const kTopLevelDirectories[] = {
    "/bin", "/boot", "/dev",  "/etc",  "/home", "/lib",  "/lib32", "/lib64", "/libx32", "/lost+found", "/media",
    "/mnt", "/opt",  "/proc", "/root", "/run",  "/sbin", "/srv",   "/sys",   "/tmp",    "/usr",        "/var"};

// Every capability but CAP_DAC_READ_SEARCH, CAP_SETGID, CAP_SETUID and
// CAP_SYS_PTRACE.
std::vector<ULONG> CollectorDroppedCapabilities()
{
    std::vector<ULONG> caps;
    for (ULONG cap = 0; cap <= 40; ++cap) {
        if (cap != 2 && cap != 6 && cap != 7 && cap != 19) {
            caps.push_back(cap);
        }
    }
    return caps;
}

// CAP_CHOWN, CAP_FOWNER, CAP_KILL, CAP_LINUX_IMMUTABLE, CAP_SYS_MODULE,
// CAP_SYS_RAWIO, CAP_SYS_CHROOT, CAP_SYS_ADMIN, CAP_SYS_BOOT, CAP_SYS_NICE,
// CAP_SYS_RESOURCE, CAP_SYS_TIME, CAP_SYS_TTY_CONFIG, CAP_MKNOD,
// CAP_AUDIT_WRITE, CAP_AUDIT_CONTROL, CAP_SYSLOG, CAP_BLOCK_SUSPEND,
// CAP_PERFMON, CAP_BPF, CAP_CHECKPOINT_RESTORE.
const ULONG kQueryDroppedCapabilities[] = {0,  3,  5,  9,  16, 17, 18, 21, 22, 23, 24,
                                           25, 26, 27, 29, 30, 34, 36, 38, 39, 40};

NTSTATUS AppendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return QvErrnoToStatus(n < 0 ? errno : EIO);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
}

void FillVector(const std::vector<std::string> &items, std::vector<char *> *vector)
{
    vector->clear();
    for (const std::string &item : items) {
        vector->push_back(const_cast<char *>(item.c_str()));
    }
    vector->push_back(nullptr);
}

// "/" + each directory entry of the root that stat calls a directory (a link
// to one counts), except "efi"; false when the listing failed.
bool RootDirectories(std::vector<std::string> *paths)
{
    DIR *root = opendir("/");
    if (root == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open / for reading, ERRNO=%!ERRNO!%", errno);
        return false;
    }
    errno = 0;
    while (dirent *entry = readdir(root)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "efi") {
            continue;
        }
        const std::string path = "/" + name;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get stat of %s, ERRNO=%!ERRNO!%", path.c_str(), errno);
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            paths->push_back(path);
        }
        errno = 0;
    }
    const int error = errno;
    closedir(root);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read dir entry, ERRNO=%!ERRNO!%", error);
        return false;
    }
    return true;
}

} // namespace

CollectionTaskSeams &GetCollectionTaskSeams()
{
    static CollectionTaskSeams seams;
    return seams;
}

void BuildCollectionFilter(SeccompFilter *filter, bool queryEngine)
{
    filter->Reset();
    // 32-bit and x32 calls carry other numbers for the same names.
    filter->CheckArchX86_64();
    filter->LoadSyscallNumber();
    for (ULONG nr : kCollectorCalls) {
        filter->AllowSyscall(nr);
    }
    if (queryEngine) {
        filter->AllowSyscall(__NR_setpriority);
    }
    // The C library's stat family and the runner's exec of the checked
    // descriptor; clone3 fails so that the C library falls back to clone.
    filter->AllowSyscall(__NR_fstat);
    filter->AllowSyscall(__NR_execveat);
    filter->DenySyscallWithErrno(__NR_clone3, ENOSYS);
    filter->AppendKillProcess();
}

// ---- the shared base ----------------------------------------------------------

OutputTaskBase::OutputTaskBase()
{
    m_StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_Filter.Reset();
}

OutputTaskBase::~OutputTaskBase()
{
    Stop();
    if (m_StopFd >= 0) {
        close(m_StopFd);
    }
    m_Filter.Release();
}

ULONG OutputTaskBase::Release()
{
    const ULONG left = --m_References;
    if (left == 0) {
        delete this;
    }
    return left;
}

void OutputTaskBase::PollThread(void *context) { static_cast<OutputTaskBase *>(context)->Poll(); }

NTSTATUS OutputTaskBase::StartPollThread()
{
    const NTSTATUS status = QvCreateThread(&m_Thread, "pollosq", nullptr, PollThread, this);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvCreateThread failed: %!STATUS!", status);
    }
    return status;
}

void OutputTaskBase::Stop()
{
    if (m_Stopped) {
        return;
    }
    m_Stopped = true;
    m_Stop = true;
    if (m_StopFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_StopFd, &one, sizeof(one));
    }
    QvWaitForThread(&m_Thread, nullptr);
    (void)m_Task.Terminate(SIGKILL);
    if (m_Cgroup != nullptr) {
        const NTSTATUS status = m_Cgroup->Remove();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove cgroup: %!STATUS!", status);
        }
        m_Cgroup->Release();
        m_Cgroup = nullptr;
    }
    for (int &fd : m_NullFds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

NTSTATUS OutputTaskBase::Wait(int fd, LONG timeoutMs)
{
    pollfd fds[3] = {{fd, POLLIN, 0}, {m_MemoryFd, POLLIN, 0}, {m_StopFd, POLLIN, 0}};
    for (;;) {
        if (m_Stop) {
            return kStatusStopping;
        }
        const int n = poll(fds, 3, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return QvErrnoToStatus(errno);
        }
        if (n == 0) {
            return kStatusTimeout;
        }
        if ((fds[2].revents & POLLIN) != 0 || m_Stop) {
            return kStatusStopping;
        }
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            return kStatusMemory;
        }
        return kStatusReady;
    }
}

NTSTATUS OutputTaskBase::SetUpCgroup(const char *name, ULONG64 memoryHigh, ULONG cpuPercent, ULONG *location)
{
    m_Cgroup = CreateTaskCgroup(name);
    if (m_Cgroup == nullptr) {
        m_Cgroup = OpenSarnelRootCgroup(name);
    }
    if (m_Cgroup == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %s cgroup", name);
        *location = 20400;
        return STATUS_UNSUCCESSFUL;
    }
    CgroupLimits limits{};
    limits.MemoryHigh = memoryHigh;
    limits.CpuPercent = cpuPercent;
    NTSTATUS status = m_Cgroup->SetLimits(limits);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set resource limits on cgroup - status %!STATUS!", status);
        *location = 20410;
        return status;
    }
    if (memoryHigh != 0) {
        m_MemoryFd = m_Cgroup->OpenMemoryController();
        if (m_MemoryFd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create memory notification fd: %!ERRNO!%", errno);
            *location = 20420;
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS OutputTaskBase::OpenNullDescriptors()
{
    m_NullFds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_NullFds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return m_NullFds[0] >= 0 && m_NullFds[1] >= 0 ? STATUS_SUCCESS : QvErrnoToStatus(errno);
}

// ---- the collector --------------------------------------------------------------

CollectorTask *CollectorTask::Create() { return new (std::nothrow) CollectorTask(); }

NTSTATUS CollectorTask::StartTask(const std::string &executable, const std::string &commandLine, int resultsFd,
                                  const SIZED_BUFFER *digest, CollectionCompletion completion, void *context,
                                  const CollectionLimits *limits, bool customLimits)
{
    if (resultsFd < 0 || executable.empty() || commandLine.empty() || (customLimits && limits == nullptr) ||
        m_StopFd < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ResultsFd = resultsFd;
    m_Completion = completion;
    m_CompletionContext = context;
    NTSTATUS status = SetUp(executable, commandLine, digest, limits, customLimits);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StartTask failed: %!STATUS!", status);
        return status;
    }
    return StartPollThread();
}

NTSTATUS CollectorTask::SetUp(const std::string &executable, const std::string &commandLine, const SIZED_BUFFER *digest,
                              const CollectionLimits *limits, bool customLimits)
{
    char *data = nullptr;
    char **tokens = nullptr;
    USHORT count = 0;
    NTSTATUS status =
        ParseCommandLine(commandLine.c_str(), static_cast<ULONG>(commandLine.size()), &data, &tokens, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ParseCommandLine failed: %!STATUS!", status);
        return status;
    }
    status = m_Arguments.AddArgument(executable.c_str());
    for (USHORT i = 0; NT_SUCCESS(status) && i < count; ++i) {
        status = m_Arguments.AddArgument(tokens[i]);
    }
    if (NT_SUCCESS(status)) {
        status = m_Arguments.AddArgument(nullptr);
    }
    FreeCommandLine(data, tokens);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddArgument failed: %!STATUS!", status);
        return status;
    }
    const CollectionTaskSeams &seams = GetCollectionTaskSeams();
    m_Environment = {"PELM_DISABLE_AUTO_UPDATE=true"};
    m_Environment.insert(m_Environment.end(), seams.CollectorEnvironment.begin(), seams.CollectorEnvironment.end());
    FillVector(m_Environment, &m_EnvironmentVector);
    m_WorkingDirectory = QvInstallPath("PELM/bin");
    m_Task.Initialize(m_Arguments.Vector(), m_EnvironmentVector.data(), m_WorkingDirectory.c_str());
    status = m_Task.SetExpectedDigest(digest);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set binary hash on Task: %!STATUS!", status);
        return status;
    }
    m_Task.ResetIsolation();
    if (seams.MountNamespace) {
        m_ReadOnlyVector.assign(std::begin(kTopLevelDirectories), std::end(kTopLevelDirectories));
        m_ReadOnlyVector.push_back(nullptr);
        m_Writable = QvInstallPath("PELM/tmp");
        m_WritableVector = {m_Writable.c_str(), nullptr};
        m_Task.SetNewMountNamespace(m_ReadOnlyVector.data(), m_WritableVector.data());
    }
    const std::vector<ULONG> dropped = CollectorDroppedCapabilities();
    m_Task.AddDroppedCapabilities(dropped.data(), static_cast<ULONG>(dropped.size()));
    BuildCollectionFilter(&m_Filter, false);
    status = m_Task.SetSeccompFilter(m_Filter.GetInstructions(), m_Filter.GetCount());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set seccomp filter on Task: %!STATUS!", status);
        return status;
    }
    if (customLimits) {
        const ULONG64 memory = limits->MemoryThreshold == 268435456 ? 0 : limits->MemoryThreshold;
        const ULONG cpu = limits->CpuPercent == 100 ? 0 : limits->CpuPercent;
        if (memory != 0 || cpu != 0) {
            ULONG location = 0;
            status = SetUpCgroup("pelm", memory, cpu, &location);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    // Nothing reads the collector's standard output: it goes to /dev/null,
    // so a chatty collector cannot block on a full pipe.
    status = OpenNullDescriptors();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const int map[3] = {m_NullFds[0], m_NullFds[1], -1};
    status = m_Task.Start(map, 3, m_Cgroup);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run Task - status %!STATUS!", status);
    }
    return status;
}

bool CollectorTask::Drain(ULONG64 *written, bool *full, bool *ended)
{
    char buffer[COLLECTOR_READ_SIZE];
    for (;;) {
        const NTSTATUS waited = Wait(m_Task.m_StderrFd, 0);
        if (waited == kStatusMemory) {
            return false;
        }
        if (waited != kStatusReady) {
            return true;
        }
        ULONG length = 0;
        const NTSTATUS status = m_Task.ReadStderr(buffer, sizeof(buffer), &length);
        if (status == kStatusNothingWaiting) {
            return true;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read output from collector task : %!STATUS!", status);
            *ended = true;
            return true;
        }
        if (length == 0) {
            *ended = true;
            return true;
        }
        ULONG keep = length;
        if (*written + length > COLLECTOR_OUTPUT_LIMIT) {
            // What still fits is kept, the rest dropped.
            keep = static_cast<ULONG>(COLLECTOR_OUTPUT_LIMIT - *written);
            QV_TRACE(TRACE_LEVEL_ERROR, "Result file is full with %lld bytes of data",
                     static_cast<long long>(*written + keep));
            *full = true;
        }
        if (keep > 0) {
            const NTSTATUS appended = AppendAll(m_ResultsFd, buffer, keep);
            if (!NT_SUCCESS(appended)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not write to results file : %!STATUS!", appended);
                *full = true;
                return true;
            }
            *written += keep;
        }
        if (*full) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Writing to output file failed bytes %ul: %!STATUS!",
                     static_cast<unsigned>(*written), kStatusFull);
            return true;
        }
    }
}

void CollectorTask::Poll()
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG64 written = 0;
    bool full = false;
    bool ended = false;
    while (!m_Stop) {
        // Once the pipe is at its end (or no longer read) only the exit and
        // the notification are left to wait for.
        const bool quiet = full || ended;
        const NTSTATUS waited = Wait(quiet ? -1 : m_Task.m_StderrFd, quiet ? 100 : COLLECTION_WAIT_MS);
        if (waited == kStatusStopping) {
            break;
        }
        status = waited;
        if (waited == kStatusMemory || (waited == kStatusReady && !quiet && !Drain(&written, &full, &ended))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PELM collection exceeded memory threshold");
            status = kStatusQuota;
            break;
        }
        if (waited == kStatusTimeout && !quiet) {
            continue;
        }
        m_Task.UpdateStatus();
        if (!m_Task.HasExited()) {
            continue;
        }
        if (!full && !ended && !Drain(&written, &full, &ended)) {
            status = kStatusQuota;
            break;
        }
        status = m_Task.GetStatus() < 0 ? m_Task.GetStatus() : m_Task.GetExitCode();
        if (m_Task.GetStatus() < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Collector ended by signal %d", m_Task.GetExitCode());
        }
        break;
    }
    const ULONG64 telemetry[4] = {};
    if (m_Completion != nullptr) {
        m_Completion(status, m_CompletionContext, telemetry, 0);
    }
}

// ---- the query engine ------------------------------------------------------------

QueryTask *QueryTask::Create() { return new (std::nothrow) QueryTask(); }

NTSTATUS QueryTask::StartTask(const std::string &engine, const std::string &commandLine, int resultsFd,
                              const SIZED_BUFFER *digest, CollectionCompletion completion, void *context,
                              const CollectionLimits *limits, bool customLimits, bool *cgroupFailed, ULONG *location)
{
    *cgroupFailed = false;
    *location = 0;
    if (resultsFd < 0 || engine.empty() || commandLine.empty() || (customLimits && limits == nullptr) || m_StopFd < 0) {
        *location = 20350;
        return STATUS_INVALID_PARAMETER;
    }
    m_ResultsFd = resultsFd;
    m_Completion = completion;
    m_CompletionContext = context;
    m_WorkingDirectory = QvInstallPath("Morvikon/bin");
    NTSTATUS status = SetUp(engine, commandLine, digest, limits, customLimits, cgroupFailed, location);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StartTask failed: %!STATUS!", status);
        return status;
    }
    status = StartPollThread();
    if (!NT_SUCCESS(status)) {
        *location = 20440;
    }
    return status;
}

NTSTATUS QueryTask::SetUp(const std::string &engine, const std::string &commandLine, const SIZED_BUFFER *digest,
                          const CollectionLimits *limits, bool customLimits, bool *cgroupFailed, ULONG *location)
{
    char *data = nullptr;
    char **tokens = nullptr;
    USHORT count = 0;
    NTSTATUS status =
        ParseCommandLine(commandLine.c_str(), static_cast<ULONG>(commandLine.size()), &data, &tokens, &count, location);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ParseCommandLine failed: %!STATUS!", status);
        return status;
    }
    status = engine.size() + 1 > 1024 ? STATUS_BUFFER_OVERFLOW : m_QueryArguments.AddArgument(engine.c_str());
    for (USHORT i = 0; NT_SUCCESS(status) && i < count; ++i) {
        status = m_QueryArguments.AddArgument(tokens[i]);
    }
    if (NT_SUCCESS(status)) {
        status = m_QueryArguments.AddArgument(nullptr);
    }
    FreeCommandLine(data, tokens);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddArgument failed: %!STATUS!", status);
        *location = 20370;
        return status;
    }
    const CollectionTaskSeams &seams = GetCollectionTaskSeams();
    m_Environment = seams.QueryEnvironment;
    FillVector(m_Environment, &m_EnvironmentVector);
    m_Task.Initialize(m_QueryArguments.Vector(), m_EnvironmentVector.data(), m_WorkingDirectory.c_str());
    m_Task.SetDumpable(true);
    BuildCollectionFilter(&m_Filter, true);
    status = m_Task.SetSeccompFilter(m_Filter.GetInstructions(), m_Filter.GetCount());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set seccomp filter on Task: %!STATUS!", status);
        *location = 20390;
        return status;
    }
    m_Task.ResetIsolation();
    if (seams.MountNamespace) {
        if (!RootDirectories(&m_ReadOnly)) {
            m_ReadOnly.assign(std::begin(kTopLevelDirectories), std::end(kTopLevelDirectories));
        }
        m_ReadOnlyVector.clear();
        for (const std::string &path : m_ReadOnly) {
            m_ReadOnlyVector.push_back(path.c_str());
        }
        m_ReadOnlyVector.push_back(nullptr);
        if (!m_ReadOnly.empty()) {
            m_Task.SetNewMountNamespace(m_ReadOnlyVector.data(), nullptr);
        }
    }
    m_Task.AddDroppedCapabilities(kQueryDroppedCapabilities,
                                  sizeof(kQueryDroppedCapabilities) / sizeof(kQueryDroppedCapabilities[0]));
    if (customLimits && !(limits->CpuPercent == 100 && limits->MemoryThreshold == 0)) {
        status = SetUpCgroup("guardrails", limits->MemoryThreshold, limits->CpuPercent == 100 ? 0 : limits->CpuPercent,
                             location);
        if (!NT_SUCCESS(status)) {
            *cgroupFailed = true;
            return status;
        }
    }
    // The package check took this digest; the runner executes the
    // descriptor it digests again, so a file swapped since is refused.
    if (digest != nullptr) {
        status = m_Task.SetExpectedDigest(digest);
        if (!NT_SUCCESS(status)) {
            *location = 20430;
            return status;
        }
    }
    // Nothing reads the engine's standard error: it goes to /dev/null.
    status = OpenNullDescriptors();
    if (!NT_SUCCESS(status)) {
        *location = 20430;
        return status;
    }
    const int map[3] = {m_NullFds[0], -1, m_NullFds[1]};
    status = m_Task.Start(map, 3, m_Cgroup);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to run Task - status %!STATUS!", status);
        *location = 20430;
    }
    return status;
}

void QueryTask::Poll()
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG location = 0;
    char buffer[QUERY_READ_SIZE];
    bool ended = false;
    auto drain = [&]() -> NTSTATUS {
        while (!ended && !m_Stop) {
            ULONG length = 0;
            const NTSTATUS read = m_Task.ReadStdout(buffer, sizeof(buffer), &length);
            if (read == kStatusNothingWaiting) {
                // Wait on the pipe (and the stop flag) before trying again.
                const NTSTATUS waited = Wait(m_Task.m_StdoutFd, 100);
                if (waited == kStatusMemory) {
                    return kStatusMemory;
                }
                continue;
            }
            if (!NT_SUCCESS(read)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read output from osquery task : %!STATUS!", read);
                location = 20510;
                return read;
            }
            if (length == 0) {
                ended = true;
                break;
            }
            const NTSTATUS written = AppendAll(m_ResultsFd, buffer, length);
            if (!NT_SUCCESS(written)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not write to results file : %!STATUS!", written);
                location = 20520;
                return written;
            }
        }
        return STATUS_SUCCESS;
    };
    while (!m_Stop) {
        const NTSTATUS waited = Wait(ended ? -1 : m_Task.m_StdoutFd, ended ? 100 : COLLECTION_WAIT_MS);
        if (waited == kStatusStopping) {
            break;
        }
        status = waited;
        if (waited == kStatusTimeout && !ended) {
            continue;
        }
        NTSTATUS drained = waited == kStatusMemory ? kStatusMemory : STATUS_SUCCESS;
        if (drained == STATUS_SUCCESS && !ended) {
            drained = drain();
        }
        if (drained == kStatusMemory) {
            QV_TRACE(TRACE_LEVEL_ERROR, "osqueryd exceeded memory threshold");
            status = kStatusQuota;
            location = 20480;
            break;
        }
        if (!NT_SUCCESS(drained)) {
            status = drained;
            break;
        }
        m_Task.UpdateStatus();
        if (!m_Task.HasExited()) {
            continue;
        }
        if (m_Task.GetStatus() != 0 || m_Task.GetExitCode() != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "osqueryd exited with nonzero status: %d", m_Task.GetExitCode());
            if (m_Task.GetStatus() != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Query engine ended by signal %d", m_Task.GetExitCode());
            }
            status = STATUS_UNSUCCESSFUL;
            location = 20490;
            break;
        }
        status = drain();
        break;
    }
    const ULONG64 telemetry[4] = {};
    if (m_Completion != nullptr) {
        m_Completion(status, m_CompletionContext, telemetry, location);
    }
}
