// The firewall manager against this kernel, in network namespaces of the
// test's own (a forked child makes them): qdiscs shared with another
// component, repeated attachment, stale copies told apart by program tag,
// enable and disable with the "HBFW" value, and real connections across a
// veth pair to a second namespace, reported with the socket's owner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "network/containment/tc_filters.h"
#include "network/containment/testing/child_findings.h"
#include "network/firewall/testing/firewall_object.h"
#include "network/firewall/testing/hbfw_frames.h"

namespace {

using netcontain_testing::Findings;
using namespace qv::hbfw_testing;
namespace fs = std::filesystem;

// A class/net tree in which the named interfaces read as physical ports.
std::string PhysicalTree(const std::string &dir, std::initializer_list<const char *> names)
{
    const std::string classNet = dir + "/class/net";
    fs::create_directories(classNet);
    for (const char *name : names) {
        const std::string device = dir + "/devices/pci0000:00/" + name;
        fs::create_directories(device);
        std::ofstream(device + "/flags") << "0x1003\n";
        fs::create_symlink("../../devices/pci0000:00/" + std::string(name), classNet + "/" + name);
    }
    return classNet;
}

bool HookExists(ULONG index)
{
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(index),
                .attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
    const int err = bpf_tc_hook_create(&hook);
    if (err == 0) {
        bpf_tc_hook_destroy(&hook);
    }
    return err == -EEXIST;
}

bool HasProgram(ULONG index, ULONG attachPoint, ULONG programId)
{
    BOOLEAN found = FALSE;
    return HasTcFilter(index, attachPoint, &programId, &found) == STATUS_SUCCESS && found;
}

ULONG ProgramId(int fd)
{
    bpf_prog_info info{};
    __u32 length = sizeof info;
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.id : 0;
}

// A classifier of another product that happens to carry the same name.
int ForeignProgram()
{
    const bpf_insn code[] = {{BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
    return bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "hbfw_ingress", "GPL", code, 2, nullptr);
}

// Namespace, mounts, a temporary folder and a veth pair; body gets the
// folder.
void InNamespace(Findings &f, const std::function<void(Findings &, const std::string &)> &body)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        f.Skip("cannot make a network and mount namespace");
        return;
    }
    char dir[] = "/tmp/qvhbfw.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        f.Skip("no temporary folder");
        return;
    }
    if (system("ip link add fwa0 type veth peer name fwb0 && ip link set fwa0 up && ip link set fwb0 up") != 0) {
        f.Skip("cannot make a veth pair");
    } else {
        body(f, dir);
    }
    fs::remove_all(dir);
}

// A kernel without the map-iteration helper: the manager exists, says so
// under "HBFW" and touches nothing.
TEST(FirewallManager, UnsupportedKernelLeavesEverythingAlone)
{
    qv::testing::FakeBpfLoader loader;
    static ULONG written = HBFW_STATE_UNSET;
    FirewallServices services;
    services.Loader = &loader;
    services.Supported = [] { return false; };
    services.WriteState = [](ULONG value) {
        written = value;
        return STATUS_SUCCESS;
    };
    auto *manager = new (QvNonPaged, QV_TAG_OBJECT) FirewallManager(nullptr);
    ASSERT_EQ(manager->Initialize(services), STATUS_SUCCESS);
    EXPECT_FALSE(manager->IsSupported());
    EXPECT_EQ(written, HBFW_STATE_UNAVAILABLE);
    EXPECT_EQ(manager->HbfwState(), HBFW_STATE_UNAVAILABLE);
    EXPECT_EQ(manager->Disable(), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(manager->Enable()));
    EXPECT_FALSE(NT_SUCCESS(manager->AttachInterface(1, 0)));
    bool report = true;
    EXPECT_FALSE(NT_SUCCESS(manager->CheckRuleBounding(1, 0, &report, nullptr, nullptr)));
    EXPECT_FALSE(report);
    void *view = nullptr;
    EXPECT_EQ(manager->QueryInterface(IID_IFirewallManager, &view), STATUS_SUCCESS);
    static_cast<IFirewallManager *>(view)->Release();
    EXPECT_EQ(manager->QueryInterface(12345, &view), STATUS_NOINTERFACE);
    manager->Release();
}

TEST(FirewallManagerKernel, QdiscsOfOthersAndStaleCopies)
{
    netcontain_testing::RunInChild([](Findings &findings) {
        InNamespace(findings, [](Findings &f, const std::string &dir) {
            const std::string tree = PhysicalTree(dir, {"fwa0", "fwb0"});
            const NetSysfs sysfs(tree.c_str());
            FirewallObject object;
            std::string error;
            if (!object.Load(error, &sysfs)) {
                f.Check(false, error);
                return;
            }
            FirewallManager &manager = object.Manager();
            const ULONG a = if_nametoindex("fwa0"), b = if_nametoindex("fwb0");
            const ULONG ingress = ProgramId(object.ProgramFd("hbfw_ingress"));
            const ULONG egress = ProgramId(object.ProgramFd("hbfw_egress"));
            f.Check(FirewallObject::LastState == HBFW_STATE_DISABLED, "HBFW 0 after initialisation");
            f.Check(manager.IsInterfaceEligible(a), "a physical port is eligible");
            f.Check(!manager.IsInterfaceEligible(if_nametoindex("lo")), "an interface outside the tree is not");

            // Another component's qdisc is used and left in place.
            f.Check(CreateClsactQdisc(a) == STATUS_SUCCESS, "containment's qdisc");
            f.Check(manager.AttachInterface(a, 0) == STATUS_OBJECT_NAME_EXISTS, "attach on a shared qdisc");
            f.Check(HasProgram(a, TC_ATTACH_INGRESS, ingress) && HasProgram(a, TC_ATTACH_EGRESS, egress),
                    "both classifiers attached");
            f.Check(manager.AttachInterface(a, 0) == STATUS_OBJECT_NAME_EXISTS && manager.AttachmentCount() == 2,
                    "a second attach adds nothing");
            f.Check(manager.DetachInterface(a) == STATUS_SUCCESS, "detach from the shared qdisc");
            f.Check(!HasProgram(a, TC_ATTACH_INGRESS, ingress) && HookExists(a), "the shared qdisc stays");

            // Its own qdisc goes with its classifiers, unless another filter
            // remains.
            f.Check(manager.AttachInterface(b, 0) == STATUS_SUCCESS, "attach creates the qdisc");
            f.Check(manager.CreatedQdiscs() == std::vector<ULONG>{b}, "the qdisc is recorded");
            f.Check(manager.AttachInterface(b, 0) == HBFW_STATUS_ALREADY_DONE && manager.AttachmentCount() == 2,
                    "a second attach on its own qdisc is already done");
            f.Check(manager.DetachInterface(b) == STATUS_SUCCESS && !HookExists(b), "detach removes it");
            const int foreign = ForeignProgram();
            f.Check(foreign >= 0, "a foreign classifier loads");
            f.Check(manager.AttachInterface(b, 0) == STATUS_SUCCESS, "attach again");
            LIBBPF_OPTS(bpf_tc_hook, hookB, .ifindex = static_cast<int>(b), .attach_point = BPF_TC_INGRESS);
            LIBBPF_OPTS(bpf_tc_opts, other, .prog_fd = foreign, .priority = 7);
            f.Check(bpf_tc_attach(&hookB, &other) == 0, "a foreign filter beside ours");
            f.Check(manager.DetachInterface(b) == STATUS_SUCCESS, "detach with a foreign filter left");
            f.Check(HookExists(b) && manager.CreatedQdiscs().empty(), "the qdisc stays, forgotten");

            // Copies left by an earlier process: ours go, the foreign one of
            // the same name stays.
            LIBBPF_OPTS(bpf_tc_hook, hookA, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_INGRESS);
            LIBBPF_OPTS(bpf_tc_opts, stale, .prog_fd = object.ProgramFd("hbfw_ingress"), .priority = 1);
            f.Check(bpf_tc_attach(&hookA, &stale) == 0, "a stale copy");
            LIBBPF_OPTS(bpf_tc_opts, foreignOnA, .prog_fd = foreign, .priority = 9);
            LIBBPF_OPTS(bpf_tc_hook, hookAEgress, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_EGRESS);
            f.Check(bpf_tc_attach(&hookAEgress, &foreignOnA) == 0, "a foreign one of the same name");
            f.Check(manager.CleanUpStaleFirewallPrograms() == STATUS_SUCCESS, "clean-up");
            f.Check(!HasProgram(a, TC_ATTACH_INGRESS, ingress), "the stale copy is gone");
            f.Check(HasProgram(a, TC_ATTACH_EGRESS, ProgramId(foreign)), "the foreign program stays");
            close(foreign);

            // Enable covers every physical port and arms the sweep; Disable
            // takes it all back.
            f.Check(manager.Enable() == STATUS_SUCCESS, "enable");
            f.Check(FirewallObject::LastState == HBFW_STATE_ENABLED, "HBFW 1");
            f.Check(object.Queue().Armed && object.Queue().LastDelay == HBFW_RUNDOWN_PERIOD_MS, "sweep armed");
            f.Check(manager.AttachmentCount() == 4, "two ports, two classifiers each");
            f.Check(manager.Disable() == STATUS_SUCCESS, "disable");
            f.Check(FirewallObject::LastState == HBFW_STATE_DISABLED && !object.Queue().Armed, "HBFW 0, not armed");
            f.Check(manager.AttachmentCount() == 0 && !HasProgram(a, TC_ATTACH_INGRESS, ingress), "nothing attached");
        });
    });
}

// A tree whose "ghost0" names an index no interface has.
class GhostSysfs final : public NetSysfs {
public:
    explicit GhostSysfs(const char *root) : NetSysfs(root) {}
    unsigned NameToIndex(const char *name) const override
    {
        return strcmp(name, "ghost0") == 0 ? 999999u : NetSysfs::NameToIndex(name);
    }
    bool IndexToName(unsigned index, char *name) const override
    {
        if (index == 999999u) {
            strcpy(name, "ghost0");
            return true;
        }
        return NetSysfs::IndexToName(index, name);
    }
};

TEST(FirewallManagerKernel, AFailingInterfaceUndoesTheWholeEnable)
{
    netcontain_testing::RunInChild([](Findings &findings) {
        InNamespace(findings, [](Findings &f, const std::string &dir) {
            const std::string tree = PhysicalTree(dir, {"fwa0", "fwb0", "ghost0"});
            const GhostSysfs sysfs(tree.c_str());
            FirewallObject object;
            std::string error;
            if (!object.Load(error, &sysfs)) {
                f.Check(false, error);
                return;
            }
            FirewallManager &manager = object.Manager();
            f.Check(!NT_SUCCESS(manager.Enable()), "enable fails on the missing interface");
            f.Check(manager.AttachmentCount() == 0 && manager.CreatedQdiscs().empty(), "everything taken back");
            f.Check(!HookExists(if_nametoindex("fwa0")) && !HookExists(if_nametoindex("fwb0")), "no qdisc left");
            f.Check(FirewallObject::LastState == HBFW_STATE_DISABLED && !object.Queue().Armed, "HBFW 0, not armed");
        });
    });
}

// Connects to address:port from this process; true when the connection is
// made within timeoutMs.
bool Connects(const char *address, uint16_t port, int timeoutMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    bool made = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    if (!made && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        made = poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return made;
}

TEST(FirewallManagerKernel, ConnectionsAcrossAVethPairAreJudgedAndReported)
{
    netcontain_testing::RunInChild([](Findings &findings) {
        InNamespace(findings, [](Findings &f, const std::string &dir) {
            // The peer: a namespace of its own behind fwb0 with two listeners.
            int ready[2];
            if (pipe(ready) != 0) {
                f.Check(false, "pipe");
                return;
            }
            const pid_t peer = fork();
            if (peer == 0) {
                close(ready[0]);
                if (unshare(CLONE_NEWNET) != 0) {
                    _exit(1);
                }
                (void)!write(ready[1], "n", 1);
                // Wait for the address, then listen on both ports.
                for (int i = 0; i < 200 && system("ip addr show dev fwb0 2>/dev/null | grep -q 10.77.71.2"); ++i) {
                    usleep(20000);
                }
                int listeners[2];
                for (int i = 0; i < 2; ++i) {
                    listeners[i] = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in at{};
                    at.sin_family = AF_INET;
                    at.sin_port = htons(static_cast<uint16_t>(7100 + i));
                    bind(listeners[i], reinterpret_cast<sockaddr *>(&at), sizeof at);
                    listen(listeners[i], 8);
                }
                (void)!write(ready[1], "l", 1);
                pause();
                _exit(0);
            }
            close(ready[1]);
            char step = 0;
            const std::string peerNs = std::to_string(peer);
            const bool made = read(ready[0], &step, 1) == 1 &&
                              system(("ip link set fwb0 netns " + peerNs + " && nsenter -t " + peerNs +
                                      " -n sh -c 'ip link set lo up && ip link set fwb0 up && "
                                      "ip addr add 10.77.71.2/24 dev fwb0' && ip addr add 10.77.71.1/24 dev fwa0")
                                         .c_str()) == 0 &&
                              read(ready[0], &step, 1) == 1;
            close(ready[0]);
            const std::string tree = PhysicalTree(dir, {"fwa0"});
            const NetSysfs sysfs(tree.c_str());
            FirewallObject object;
            std::string error;
            if (!made) {
                f.Check(false, "the peer namespace");
            } else if (!object.Load(error, &sysfs)) {
                f.Check(false, error);
            } else {
                FirewallManager &manager = object.Manager();
                NetworkRule allowed =
                    WithPorts(FirewallRule(7100, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 7100, 7100);
                NetworkRule denied =
                    WithPorts(FirewallRule(7101, NPM_ACTION_DENY, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 7101, 7101);
                allowed.RuleFlags = denied.RuleFlags = 1;
                NetworkRule *rules[] = {&allowed, &denied};
                const NetworkRuleList list{2, 2, rules};
                const UCHAR policy[16] = {7};
                f.Check(manager.Enable() == STATUS_SUCCESS, "enable");
                f.Check(manager.SetRules(policy, &list) == STATUS_SUCCESS, "rules applied");
                f.Check(Connects("10.77.71.2", 7100, 3000), "the allowed connection is made");
                f.Check(!Connects("10.77.71.2", 7101, 500), "the denied one is not");
                f.Check(object.WaitMatches(2, 5000), "both reported");
                for (const sarnel_msg_hbfw_match_t &m : object.Matches()) {
                    const std::string which = "rule " + std::to_string(m.rule_id) + ": ";
                    f.Check(m.owner_pid == getpid(), which + "the connecting process owns the socket");
                    f.Check(m.direction == CONN_DIR_OUTBOUND && m.rport == m.rule_id, which + "the tuple");
                    f.Check(m.action == (m.rule_id == 7100 ? -1 : 2), which + "the action");
                }
                // A process started after the load: its record names its UPID.
                object.Object().Features().def_enabled = 1;
                f.Check(object.Object().Attach("def_sched_process_exec_raw_tp_296"), "the exec program attached");
                object.ClearMatches();
                const pid_t client = fork();
                if (client == 0) {
                    execl("/bin/bash", "bash", "-c", "exec 3<>/dev/tcp/10.77.71.2/7100", nullptr);
                    _exit(127);
                }
                int clientStatus = 0;
                waitpid(client, &clientStatus, 0);
                f.Check(WIFEXITED(clientStatus) && WEXITSTATUS(clientStatus) == 0, "bash connects");
                f.Check(object.WaitMatches(1, 5000), "the exec'd client reported");
                const std::vector<sarnel_msg_hbfw_match_t> fromClient = object.Matches();
                if (!fromClient.empty()) {
                    const uint64_t upid = object.Object().UpidOf(client);
                    f.Check(fromClient[0].owner_pid == client, "the client owns its socket");
                    f.Check(upid != 0 && fromClient[0].owner_upid == upid, "the record carries the client's UPID");
                }
                f.Check(manager.Disable() == STATUS_SUCCESS, "disable");
                f.Check(Connects("10.77.71.2", 7101, 3000), "without the firewall the port is reached");
            }
            kill(peer, SIGKILL);
            waitpid(peer, nullptr, 0);
        });
    });
}

} // namespace
