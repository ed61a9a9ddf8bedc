#pragma once
// A Task is one child process the sensor starts: the program to run and the
// isolation to build around it. Start forks the child, which builds that
// isolation step by step and reports the first failing step over a
// close-on-exec pipe; end of file on that pipe means the program runs.
// Afterwards the owner reads the output pipes, signals, waits and kills.
//
// Between fork and exec the child allocates nothing and makes direct system
// calls; a Task is used by one owner thread at a time.

#include <sys/types.h>

#include "runtime/base/ntstatus.h"

class Mutex;
class SensorCgroup;

// Pool tag index of a task's seccomp program and digest copies.
inline constexpr ULONG QV_TAG_TASK = 2095;

inline constexpr ULONG TASK_OPTION_DUMPABLE = 0x1;
inline constexpr ULONG TASK_OPTION_KEEP_CAPABILITIES = 0x2;
inline constexpr ULONG TASK_OPTION_SECURE_BITS = 0x4;
inline constexpr ULONG TASK_OPTION_KILL_ON_PARENT_EXIT = 0x8;
inline constexpr ULONG TASK_OPTION_RANDOM_CREDENTIALS = 0x10;
// With random credentials and kept capabilities: the kept ones are raised as
// ambient capabilities, so the program keeps them across its execve although
// it runs as an ordinary user.
inline constexpr ULONG TASK_OPTION_AMBIENT_CAPABILITIES = 0x40;
// The program adopts its orphaned descendants (PR_SET_CHILD_SUBREAPER, kept
// across execve): a daemon it starts stays in its tree for KillProcessTree.
inline constexpr ULONG TASK_OPTION_CHILD_SUBREAPER = 0x80;

inline constexpr ULONG TASK_CLONE_NEWNS = 0x20000;
inline constexpr ULONG TASK_CLONE_NEWIPC = 0x8000000;
inline constexpr ULONG TASK_CLONE_NEWUSER = 0x10000000;
inline constexpr ULONG TASK_CLONE_NEWPID = 0x20000000;
inline constexpr ULONG TASK_CLONE_NEWNET = 0x40000000;
inline constexpr ULONG TASK_DEFAULT_CLONE_FLAGS = TASK_CLONE_NEWNET | TASK_CLONE_NEWIPC;

// Most descriptors a map may give the child.
inline constexpr ULONG TASK_MAX_FD_MAP = 128;

// Entry i is the sensor's descriptor that becomes descriptor i of the child,
// or -1 (a pipe for entries 1 and 2, otherwise left as inherited).
using TaskFdMap = const int *;

// The child's set-up steps, as reported on the exec pipe.
enum TaskExecStep : int {
    TASK_STEP_CRASHED = 0,
    TASK_STEP_DUP_STDIN = 1,
    TASK_STEP_DUP_STDOUT = 2,
    TASK_STEP_DUP_STDERR = 3,
    TASK_STEP_DUP_EXTRA = 4,
    TASK_STEP_CHDIR = 5,
    TASK_STEP_SETPGID = 6,
    TASK_STEP_NO_NEW_PRIVS = 7,
    TASK_STEP_SECCOMP = 8,
    TASK_STEP_EXECVE = 9,
    TASK_STEP_MOUNT_NAMESPACING = 10,
    TASK_STEP_SETNS = 11,
    TASK_STEP_SECUREBITS = 12,
    TASK_STEP_CAPGET = 13,
    TASK_STEP_CAPSET_DROP = 14,
    TASK_STEP_CAPSET_SET = 15,
    TASK_STEP_CGROUP = 16,
    TASK_STEP_UNSHARE_MOUNT = 17,
    TASK_STEP_UNSHARE = 18,
    TASK_STEP_FORK = 19,
    TASK_STEP_MOUNT_PRIVATE = 20,
    TASK_STEP_MOUNT_SPECIAL = 21,
    TASK_STEP_MOUNT_PATHS = 22,
    TASK_STEP_REBIND = 23,
    TASK_STEP_REBIND_SPECIAL = 24,
    TASK_STEP_CHROOT = 25,
    TASK_STEP_PARENT_HANDSHAKE = 26,
    TASK_STEP_SETUID = 27,
    TASK_STEP_SETGID = 28,
    TASK_STEP_ENTER_SANDBOX = 29,
    TASK_STEP_INIT_PIPE = 30,
    TASK_STEP_READ_INIT_PIPE = 31,
    TASK_STEP_PROCESS_LIMIT = 32,
};

// The sandbox-root operations the child runs for its mount namespace,
// reached through this table so that tests can replace them. Each returns 0 or a failure status with errno
// set. The built-in table is the sandbox root's; tests may install others.
using TaskSetUpSandboxRoot = NTSTATUS (*)(const char *root, const char *const *readOnlyPaths,
                                          const char *const *writablePaths, ULONG options, uid_t uid, gid_t gid);
struct TaskSandboxOperations {
    TaskSetUpSandboxRoot SetUpSandboxRoot;
    NTSTATUS (*MountSpecialFilesystems)(ULONG options);
    NTSTATUS (*RemountSpecialFilesystemsReadOnly)(ULONG options);
    NTSTATUS (*BindMountPathList)(const char *root, const char *const *paths, ULONG options, uid_t uid, gid_t gid);
    NTSTATUS (*PivotIntoSandboxRoot)(const char *newRoot);
    NTSTATUS (*BindRemountSelf)(const char *path, ULONG options);
    NTSTATUS (*MakeMountsPrivate)(const char *target);
};
// Gives the table it replaces; null restores the built-in one. Called at
// start-up, before any task starts.
const TaskSandboxOperations *InstallTaskSandboxOperations(const TaskSandboxOperations *operations);

// The sensor's RLIMIT_NOFILE from before its start-up raise; children set it
// back before they execute their program. Both 0: not known.
void SetSavedFileDescriptorLimit(ULONG64 soft, ULONG64 hard);

class Task {
public:
    Task();
    ~Task();
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    void Initialize();
    void Initialize(char *const *argv);
    void Initialize(char *const *argv, char *const *envp);
    void Initialize(char *const *argv, const char *workingDirectory);
    void Initialize(char *const *argv, char *const *envp, const char *workingDirectory);

    NTSTATUS SetArgv(char *const *argv);
    NTSTATUS SetEnvironment(char *const *envp);
    NTSTATUS SetWorkingDirectory(const char *path);
    void SetDumpable(bool on);
    void SetKeepCapabilities(bool on);
    void SetSecureBits(bool on);
    void SetKillOnParentExit(bool on);
    void SetRandomCredentials(bool on);
    void SetAmbientCapabilities(bool on);
    void SetChildSubreaper(bool on);
    // RLIMIT_NPROC of the child (0: left as inherited); with random
    // credentials it bounds the processes of the task's own user.
    void SetProcessLimit(ULONG64 limit) { m_ProcessLimit = limit; }
    void SetCredentials(uid_t uid, gid_t gid);
    void AddKeptCapabilities(const ULONG *caps, ULONG count);
    void AddDroppedCapabilities(const ULONG *caps, ULONG count);
    void SetNewNetworkNamespace(bool on);
    void SetNewPidNamespace(bool on);
    void SetNewIpcNamespace(bool on);
    // A new mount namespace whose private root holds exactly these host
    // paths (NULL-terminated lists the caller keeps alive until Start
    // returns; writable may be null). A null read-only list turns it off.
    void SetNewMountNamespace(const char *const *readOnlyPaths, const char *const *writablePaths);
    void SetNewUserNamespace(bool on);
    void ResetIsolation();
    // Copies count 8-byte classic-BPF instructions.
    NTSTATUS SetSeccompFilter(const void *instructions, USHORT count);
    NTSTATUS SetExpectedDigest(const SIZED_BUFFER *digest);

    NTSTATUS Start(TaskFdMap map, ULONG count, SensorCgroup *cgroup);
    NTSTATUS Start(SensorCgroup *cgroup);
    NTSTATUS Start(TaskFdMap map, ULONG count);
    NTSTATUS Start(int stdinFd, int stdoutFd, int stderrFd);
    NTSTATUS Start();

    NTSTATUS ReadStdout(void *buffer, ULONG size, ULONG *length);
    NTSTATUS ReadStderr(void *buffer, ULONG size, ULONG *length);
    NTSTATUS WaitForOutput(int cancelFd, LONG timeoutMs, bool *stdoutReady, bool *stderrReady);
    NTSTATUS WaitForStdout(int cancelFd, LONG timeoutMs);
    NTSTATUS WaitForStderr(int cancelFd, LONG timeoutMs);
    bool HasPendingOutput(bool *stdoutReady, bool *stderrReady);
    bool HasPendingStdout();
    bool HasPendingStderr();

    bool HasExited() const { return m_Exited; }
    int GetExitCode() const { return m_ExitCode; }
    NTSTATUS GetStatus() const { return m_Status; }
    pid_t GetPid() const { return m_Pid; }
    // The user and group id a random-credentials child runs as (0: none).
    ULONG GetRandomId() const { return m_RandomId; }
    // With random credentials: picks them now, ahead of Start, which then
    // runs the child with them, so that the owner can prepare files for that
    // user first. The id stays held until the child is reaped (or the task
    // is destroyed). 0 when random credentials are off or none is free.
    ULONG ReserveRandomCredentials();
    void SendSignal(int sig);
    void UpdateStatus();
    void WaitForExit(int expectedSignal);
    NTSTATUS WaitForExitWithTimeout(LONG timeoutMs, Mutex *mutex);
    NTSTATUS Terminate(int sig);
    // SIGKILL to the running child's group and to every descendant of it,
    // whatever group or session it moved to; each is stopped first, so none
    // escapes by forking meanwhile. The child is reaped by the caller.
    void KillProcessTree();

    // Called in the parent after the executable's check and before the
    // fork, so that a test can change the file between the two.
    static void SetBeforeForkHookForTest(void (*hook)(void *context), void *context);

    int m_StdoutFd;
    int m_StderrFd;
    int m_SpareFds[2];
    bool m_Started;
    bool m_Exited;
    pid_t m_Pid;
    char *const *m_Argv;
    char *const *m_Envp;
    const char *m_WorkingDirectory;
    ULONG m_Options;
    ULONG m_CloneFlags;
    void *m_SeccompProgram;
    USHORT m_SeccompCount;
    PSIZED_BUFFER m_ExpectedDigest;
    int m_ExitCode;
    int m_LastSignal;
    NTSTATUS m_Status;
    const char *const *m_ReadOnlyPaths;
    const char *const *m_WritablePaths;
    int m_MountNamespaceFd;
    ULONG m_KeptCaps[2];
    ULONG m_DroppedCaps[2];
    uid_t m_Uid;
    gid_t m_Gid;
    ULONG64 m_ProcessLimit;

private:
    struct ChildContext;
    [[noreturn]] void ExecChild(const ChildContext &context);
    [[noreturn]] static int ExecChildOnOwnStack(void *context);
    bool SharesMemoryUntilExec() const;
    pid_t StartSharingMemory(ChildContext &child);
    // Start's exec, credential and output pipes; false after logging (the
    // caller closes what was made).
    bool CreateStartPipes(ChildContext &child, TaskFdMap map, int *stdoutRead, int *stderrRead);
    // The started child as this task's, running or already gone.
    void AdoptChild(pid_t pid, bool exited, int stdoutRead, int stderrRead);
    void ResetMembers();
    void ReleaseRandomCredentials();
    void ReapAfterFailedStart(pid_t child, bool kill);

    // The id handed to a random-credentials child, held until it is reaped
    // (0: none).
    ULONG m_RandomId;
};

// The SHA-256 of an open descriptor from its position to its end; *digest's
// old buffer is freed and replaced by a new 32-byte one (tag 34).
NTSTATUS ReadFileDigest(int fd, PSIZED_BUFFER *digest);
NTSTATUS VerifyFileDigest(const char *path, const SIZED_BUFFER *expected);
bool IsSeccompFilterSupported();
// Replaces the cached answer of IsSeccompFilterSupported: 0 unsupported, 1
// supported, -1 probe again.
void SetSeccompFilterSupportForTest(int known);
bool IsUserNamespaceSupported();

NTSTATUS PollTaskPipes(const char *name, int stdoutFd, int stderrFd, int cancelFd, LONG timeoutMs, bool *stdoutReady,
                       bool *stderrReady);
NTSTATUS ReadTaskPipe(const char *name, int fd, void *buffer, ULONG size, ULONG *length);
// One read of a pipe after a poll of it and of the shutdown notification for
// 10 s; -1 with errno ETIMEDOUT, ESHUTDOWN (the sensor stops) or EIO.
ssize_t ReadPipeWithTimeout(int fd, void *buffer, size_t size);
