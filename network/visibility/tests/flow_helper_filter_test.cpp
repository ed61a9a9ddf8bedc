// The flow helper's seccomp filter in this kernel: a child under it may make
// the helper's calls, and is killed for any other call and for an x32 call;
// the helper program itself starts and works under it. And the record the
// extension task manager is handed for the helper.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "response/extensions/extension_ipc.h"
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

namespace {

// The flow helper itself, started under its filter as the extension task
// manager starts it (no new privileges, the filter, then execve), with the
// control channel on descriptor 5: the C library's start-up and the helper's
// own calls all pass, so it answers the hand-shake, turns a flow event into
// a FlowTransmissionEntry and ends cleanly when the sensor's ends close.
struct HelperChannel {
    int Control = -1;
    int Data = -1;
    pid_t Child = -1;
};

bool SendDatagram(int fd, ULONG tag, ULONG type, const void *payload, size_t length, int passFd = -1)
{
    ExtensionIpcHeader header{tag, EXTENSION_IPC_VERSION, EXTENSION_IPC_HEADER_SIZE, static_cast<USHORT>(length), type};
    iovec parts[2] = {{&header, sizeof(header)}, {const_cast<void *>(payload), length}};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = length != 0 ? 2 : 1;
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0;
}

// The next datagram within two seconds: its header and payload, or false.
bool ReceiveDatagram(int fd, ExtensionIpcHeader *header, std::vector<UCHAR> *payload)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) {
        return false;
    }
    UCHAR buffer[EXTENSION_IPC_BUFFER_SIZE];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got < static_cast<ssize_t>(sizeof(*header))) {
        return false;
    }
    memcpy(header, buffer, sizeof(*header));
    payload->assign(buffer + sizeof(*header), buffer + got);
    return true;
}

// Until a datagram of the type comes (heartbeats and watchdog messages go by).
bool ReceiveType(int fd, ULONG type, std::vector<UCHAR> *payload)
{
    ExtensionIpcHeader header{};
    for (int i = 0; i < 8; ++i) {
        if (!ReceiveDatagram(fd, &header, payload)) {
            return false;
        }
        if (header.MessageType == type) {
            return true;
        }
    }
    return false;
}

HelperChannel StartHelper(const sock_filter *program, USHORT count)
{
    int control[2], data[2];
    HelperChannel channel;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, data) != 0) {
        return channel;
    }
    channel.Child = fork();
    if (channel.Child == 0) {
        // The copy on 5 is kept across the exec: dup2 clears close-on-exec,
        // and on an end that is already 5 it is cleared by hand.
        if (control[1] == 5) {
            fcntl(5, F_SETFD, 0);
        } else {
            dup2(control[1], 5);
        }
        sock_fprog fprog{count, const_cast<sock_filter *>(program)};
        char *const argv[] = {const_cast<char *>(QV_FLOW_HELPER), nullptr};
        char *const envp[] = {nullptr};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
            _exit(99);
        }
        execve(QV_FLOW_HELPER, argv, envp);
        _exit(98);
    }
    close(control[1]);
    channel.Control = control[0];
    channel.Data = data[0];
    SendDatagram(channel.Control, EXTENSION_CONTROL_TAG, DataSocket, "\0\0\0\0", 4, data[1]);
    close(data[1]);
    return channel;
}

// How the child ended: 0 for exit code 0, else the signal or -code.
int EndOf(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? 0 : -WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1000;
}

void PutVarint(std::vector<UCHAR> *out, ULONG64 value)
{
    while (value >= 0x80) {
        out->push_back(static_cast<UCHAR>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<UCHAR>(value));
}

// A flow event's message by the manifest's wire tags (the field ids, 1001
// and 1002 for the time and the UPID).
std::vector<UCHAR> FlowMessage(USHORT operation, const std::string &data)
{
    std::vector<UCHAR> message;
    const std::pair<ULONG, ULONG64> scalars[] = {{1002, 77},        {1001, 133000000000000000ull},
                                                 {6417, operation}, {171, 0x7F000001},
                                                 {168, 40123},      {172, 0x7F000001},
                                                 {169, 28480}};
    for (const auto &[tag, value] : scalars) {
        PutVarint(&message, static_cast<ULONG64>(tag) << 3);
        PutVarint(&message, value);
    }
    if (!data.empty()) {
        PutVarint(&message, (6461ull << 3) | 2);
        PutVarint(&message, data.size());
        message.insert(message.end(), data.begin(), data.end());
    }
    return message;
}

TEST(FlowHelperFilter, TheHelperStartsAndWorksUnderItsFilter)
{
    if (access(QV_FLOW_HELPER, X_OK) != 0) {
        GTEST_SKIP() << "the flow helper is not built at " << QV_FLOW_HELPER;
    }
    static sock_filter program[SECCOMP_FILTER_CAPACITY];
    const USHORT count = BuildFlowHelperSeccompFilter(program, SECCOMP_FILTER_CAPACITY);
    HelperChannel helper = StartHelper(program, count);
    ASSERT_GT(helper.Child, 0);
    std::vector<UCHAR> payload;
    ASSERT_TRUE(ReceiveType(helper.Control, SocketAck, &payload)) << "killed in start-up: " << EndOf(helper.Child);
    const ULONG level = 4;
    ASSERT_TRUE(SendDatagram(helper.Control, EXTENSION_CONTROL_TAG, LogLevel, &level, sizeof(level)));
    ASSERT_TRUE(ReceiveType(helper.Control, LogLevelAck, &payload));
    ASSERT_TRUE(ReceiveType(helper.Control, Heartbeat, &payload));

    const std::vector<UCHAR> data = FlowMessage(4, "GET / HTTP/1.1\r\n\r\n");
    const std::vector<UCHAR> close = FlowMessage(3, "");
    ASSERT_TRUE(SendDatagram(helper.Data, EXTENSION_DATA_TAG, 0x30800E43, data.data(), data.size()));
    ASSERT_TRUE(SendDatagram(helper.Data, EXTENSION_DATA_TAG, 0x30800E44, close.data(), close.size()));
    EXPECT_TRUE(ReceiveType(helper.Data, 0x30800E6A, &payload)) << "the closed connection's record";

    ::close(helper.Data);
    ::close(helper.Control);
    EXPECT_EQ(EndOf(helper.Child), 0) << "a clean end once the sensor's ends close";
}

} // namespace
