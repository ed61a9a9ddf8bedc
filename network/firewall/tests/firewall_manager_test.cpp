// The firewall manager against this kernel, in network namespaces of the
// test's own (a forked child makes them): qdiscs shared with another
// component, repeated attachment, stale copies told apart by program tag,
// enable and disable with the "HBFW" value, and real connections across a
// veth pair to a second namespace, reported with the socket's owner, and
// fragmented datagrams across it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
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

// ---- Fragmented datagrams across the veth pair ------------------------------

using Bytes = std::vector<uint8_t>;

void Put16At(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t Checksum(const Bytes &b, uint32_t sum)
{
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    }
    if (b.size() % 2 != 0) {
        sum += static_cast<uint32_t>(b.back() << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// The peer's packets to the host, addresses in network order.
struct Path {
    bool V6;
    uint8_t Source[16];
    uint8_t Destination[16];
    size_t AddressSize() const { return V6 ? 16 : 4; }
};

// A UDP datagram or a TCP SYN carrying payload bytes, checksummed.
Bytes Transport(const Path &path, uint8_t protocol, uint16_t sport, uint16_t dport, size_t payload)
{
    Bytes t(protocol == IPPROTO_TCP ? 20 : 8, 0);
    Put16At(t, 0, sport);
    Put16At(t, 2, dport);
    if (protocol == IPPROTO_TCP) {
        t[7] = 1;       // sequence number
        t[12] = 5 << 4; // header length
        t[13] = 0x02;   // SYN
        Put16At(t, 14, 65535);
    } else {
        Put16At(t, 4, static_cast<uint16_t>(8 + payload));
    }
    for (size_t i = 0; i < payload; ++i) {
        t.push_back(static_cast<uint8_t>('a' + i % 26));
    }
    uint32_t sum = protocol + static_cast<uint32_t>(t.size());
    for (size_t i = 0; i < path.AddressSize(); i += 2) {
        sum += static_cast<uint32_t>(path.Source[i] << 8 | path.Source[i + 1]);
        sum += static_cast<uint32_t>(path.Destination[i] << 8 | path.Destination[i + 1]);
    }
    uint16_t check = Checksum(t, sum);
    if (protocol == IPPROTO_UDP && check == 0) {
        check = 0xFFFF;
    }
    Put16At(t, protocol == IPPROTO_TCP ? 16 : 6, check);
    return t;
}

// The IP packets of transport cut into pieces of 400 bytes.
std::vector<Bytes> Fragments(const Path &path, uint8_t protocol, const Bytes &transport, uint32_t id)
{
    constexpr size_t kPiece = 400;
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < transport.size(); at += kPiece) {
        const size_t size = std::min(kPiece, transport.size() - at);
        const bool more = at + size < transport.size();
        Bytes ip;
        if (path.V6) {
            ip.assign(48, 0);
            ip[0] = 0x60;
            Put16At(ip, 4, static_cast<uint16_t>(8 + size));
            ip[6] = 44; // fragment header
            ip[7] = 64;
            std::memcpy(&ip[8], path.Source, 16);
            std::memcpy(&ip[24], path.Destination, 16);
            ip[40] = protocol;
            Put16At(ip, 42, static_cast<uint16_t>((at / 8) << 3 | (more ? 1 : 0)));
            Put16At(ip, 44, static_cast<uint16_t>(id >> 16));
            Put16At(ip, 46, static_cast<uint16_t>(id));
        } else {
            ip.assign(20, 0);
            ip[0] = 0x45;
            Put16At(ip, 2, static_cast<uint16_t>(20 + size));
            Put16At(ip, 4, static_cast<uint16_t>(id));
            Put16At(ip, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | at / 8));
            ip[8] = 64;
            ip[9] = protocol;
            std::memcpy(&ip[12], path.Source, 4);
            std::memcpy(&ip[16], path.Destination, 4);
            Put16At(ip, 10, Checksum(ip, 0));
        }
        ip.insert(ip.end(), transport.begin() + static_cast<long>(at),
                  transport.begin() + static_cast<long>(at + size));
        pieces.push_back(std::move(ip));
    }
    return pieces;
}

// Runs body with the calling thread in the network namespace of pid; the
// descriptors it makes stay in that namespace.
bool InNamespaceOf(pid_t pid, const std::function<void()> &body)
{
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0;
    if (entered) {
        body();
    }
    const bool back = own >= 0 && (!entered || setns(own, CLONE_NEWNET) == 0);
    if (own >= 0) {
        close(own);
    }
    if (other >= 0) {
        close(other);
    }
    return entered && back;
}

int BoundSocket(bool v6, int type, uint16_t port)
{
    const int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage at{};
    socklen_t size;
    if (v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *a = reinterpret_cast<sockaddr_in6 *>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        size = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&at);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        size = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), size) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The size of the next datagram on fd within timeoutMs, -1 without one.
ssize_t Arrives(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
        return -1;
    }
    char buffer[4096];
    return recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
}

// Source ports of the TCP segments the peer's packet socket sees arrive,
// until one from port comes or timeoutMs pass.
std::set<uint16_t> TcpSourcesUntil(int packet, uint16_t port, int timeoutMs)
{
    std::set<uint16_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (seen.count(port) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{packet, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
            break;
        }
        uint8_t frame[2048];
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(packet, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) {
            continue;
        }
        size_t transport = 0;
        if (from.sll_protocol == htons(ETH_P_IP) && got >= 20 && frame[9] == IPPROTO_TCP) {
            transport = (frame[0] & 0x0F) * 4u;
        } else if (from.sll_protocol == htons(ETH_P_IPV6) && got >= 40 && frame[6] == IPPROTO_TCP) {
            transport = 40;
        }
        if (transport != 0 && static_cast<size_t>(got) >= transport + 2) {
            seen.insert(static_cast<uint16_t>(frame[transport] << 8 | frame[transport + 1]));
        }
    }
    return seen;
}

// The peer crafts fragmented UDP datagrams and TCP SYNs to the host's ports
// 7200 (denied) and 7201 (allowed), for both families, on a policy that
// allows nothing else: each allowed datagram is a marker that the denied one
// sent before it would have arrived by then. The host sends its own
// fragmented UDP (cut by its kernel) to the peer's 7300 and 7301 the same way.
TEST(FirewallManagerKernel, FragmentedDatagramsToABlockedPortDoNotArrive)
{
    netcontain_testing::RunInChild([](Findings &findings) {
        InNamespace(findings, [](Findings &f, const std::string &dir) {
            // One CPU: the veth pair then keeps the order of what is sent.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            sched_setaffinity(0, sizeof one, &one);
            int ready[2];
            if (pipe(ready) != 0) {
                f.Check(false, "pipe");
                return;
            }
            const pid_t peer = fork();
            if (peer == 0) {
                close(ready[0]);
                if (unshare(CLONE_NEWNET) == 0) {
                    (void)!write(ready[1], "n", 1);
                }
                pause();
                _exit(0);
            }
            close(ready[1]);
            char step = 0;
            const std::string peerNs = std::to_string(peer);
            const bool made =
                read(ready[0], &step, 1) == 1 &&
                system(("ip link set fwb0 netns " + peerNs + " && nsenter -t " + peerNs +
                        " -n sh -c 'ip link set lo up && ip link set fwb0 up && ip addr add 10.77.72.2/24 dev fwb0 && "
                        "ip -6 addr add fd77:72::2/64 dev fwb0 nodad' && ip addr add 10.77.72.1/24 dev fwa0 && "
                        "ip -6 addr add fd77:72::1/64 dev fwa0 nodad")
                           .c_str()) == 0;
            close(ready[0]);
            // The peer's packet socket and UDP receivers, the host's mac.
            int packet = -1, peerUdp[2][2] = {{-1, -1}, {-1, -1}};
            unsigned peerIndex = 0;
            const bool peerSockets =
                made && InNamespaceOf(peer, [&] {
                    peerIndex = if_nametoindex("fwb0");
                    packet = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
                    sockaddr_ll at{};
                    at.sll_family = AF_PACKET;
                    at.sll_protocol = htons(ETH_P_ALL);
                    at.sll_ifindex = static_cast<int>(peerIndex);
                    if (packet >= 0 && bind(packet, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
                        close(packet);
                        packet = -1;
                    }
                    for (int v6 = 0; v6 < 2; ++v6) {
                        for (int allowed = 0; allowed < 2; ++allowed) {
                            peerUdp[v6][allowed] = BoundSocket(v6, SOCK_DGRAM, static_cast<uint16_t>(7300 + allowed));
                        }
                    }
                });
            ifreq request{};
            std::strncpy(request.ifr_name, "fwa0", IFNAMSIZ - 1);
            const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const bool mac = control >= 0 && ioctl(control, SIOCGIFHWADDR, &request) == 0;
            if (control >= 0) {
                close(control);
            }
            // The host's receivers: [v6][allowed].
            int udp[2][2], tcp[2][2];
            bool hostSockets = true;
            for (int v6 = 0; v6 < 2; ++v6) {
                for (int allowed = 0; allowed < 2; ++allowed) {
                    udp[v6][allowed] = BoundSocket(v6, SOCK_DGRAM, static_cast<uint16_t>(7200 + allowed));
                    tcp[v6][allowed] = BoundSocket(v6, SOCK_STREAM, static_cast<uint16_t>(7200 + allowed));
                    hostSockets = hostSockets && udp[v6][allowed] >= 0 && tcp[v6][allowed] >= 0 &&
                                  peerUdp[v6][allowed] >= 0;
                }
            }
            const std::string tree = PhysicalTree(dir, {"fwa0"});
            const NetSysfs sysfs(tree.c_str());
            FirewallObject object;
            std::string error;
            if (!made || !peerSockets || packet < 0 || !mac || !hostSockets) {
                f.Check(false, "the peer namespace and its sockets");
            } else if (!object.Load(error, &sysfs)) {
                f.Check(false, error);
            } else {
                FirewallManager &manager = object.Manager();
                // Later rules win: nothing passes but ICMPv6 (neighbour
                // discovery) and the allowed ports.
                std::vector<NetworkRule> rules{FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_BOTH),
                                               FirewallRule(2, NPM_ACTION_ALLOW, NPM_DIRECTION_BOTH, 58)};
                for (const uint8_t protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
                    rules.push_back(
                        WithPorts(FirewallRule(10 + protocol, NPM_ACTION_ALLOW, NPM_DIRECTION_INBOUND, protocol), 7201,
                                  7201, 0, 0));
                    rules.push_back(
                        WithPorts(FirewallRule(30 + protocol, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND, protocol), 7200,
                                  7200, 0, 0));
                }
                rules.push_back(WithPorts(FirewallRule(50, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, IPPROTO_UDP), 0, 0,
                                          7301, 7301));
                rules.push_back(WithPorts(FirewallRule(51, NPM_ACTION_DENY, NPM_DIRECTION_OUTBOUND, IPPROTO_UDP), 0, 0,
                                          7300, 7300));
                std::vector<NetworkRule *> pointers;
                for (NetworkRule &rule : rules) {
                    pointers.push_back(&rule);
                }
                const NetworkRuleList list{pointers.size(), pointers.size(), pointers.data()};
                const UCHAR policy[16] = {8};
                f.Check(manager.Enable() == STATUS_SUCCESS, "enable");
                f.Check(manager.SetRules(policy, &list) == STATUS_SUCCESS, "rules applied");

                uint32_t id = 0x5100;
                for (int v6 = 0; v6 < 2; ++v6) {
                    const std::string family = v6 ? "IPv6 " : "IPv4 ";
                    Path path{v6 != 0, {}, {}};
                    if (v6) {
                        inet_pton(AF_INET6, "fd77:72::2", path.Source);
                        inet_pton(AF_INET6, "fd77:72::1", path.Destination);
                    } else {
                        inet_pton(AF_INET, "10.77.72.2", path.Source);
                        inet_pton(AF_INET, "10.77.72.1", path.Destination);
                    }
                    sockaddr_ll to{};
                    to.sll_family = AF_PACKET;
                    to.sll_protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
                    to.sll_ifindex = static_cast<int>(peerIndex);
                    to.sll_halen = ETH_ALEN;
                    std::memcpy(to.sll_addr, request.ifr_hwaddr.sa_data, ETH_ALEN);
                    const auto send = [&](uint8_t protocol, uint16_t port) {
                        const Bytes transport = Transport(path, protocol, 40000, port, 1100);
                        bool sent = true;
                        for (const Bytes &piece : Fragments(path, protocol, transport, ++id)) {
                            sent = sent &&
                                   sendto(packet, piece.data(), piece.size(), 0, reinterpret_cast<sockaddr *>(&to),
                                          sizeof to) == static_cast<ssize_t>(piece.size());
                        }
                        f.Check(sent, family + "the pieces are sent");
                    };
                    // UDP: the denied datagram, then two allowed ones of one
                    // flow (the second decided from its connection entry).
                    send(IPPROTO_UDP, 7200);
                    send(IPPROTO_UDP, 7201);
                    send(IPPROTO_UDP, 7201);
                    f.Check(Arrives(udp[v6][1], 3000) == 1100, family + "UDP to the allowed port arrives");
                    f.Check(Arrives(udp[v6][1], 3000) == 1100, family + "a second datagram of its flow arrives");
                    f.Check(Arrives(udp[v6][0], 0) < 0, family + "UDP to the blocked port does not");
                    // TCP: a fragmented SYN arrives when the host answers it.
                    send(IPPROTO_TCP, 7200);
                    send(IPPROTO_TCP, 7201);
                    const std::set<uint16_t> answered = TcpSourcesUntil(packet, 7201, 3000);
                    f.Check(answered.count(7201) == 1, family + "a SYN to the allowed port is answered");
                    f.Check(answered.count(7200) == 0, family + "a SYN to the blocked port is not");

                    // The host's own datagrams, cut by its kernel.
                    const int sender = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const int dont = v6 ? IPV6_PMTUDISC_DONT : IP_PMTUDISC_DONT;
                    setsockopt(sender, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &dont,
                               sizeof dont);
                    const Bytes large(3000, 'x');
                    for (const uint16_t port : {7300, 7301, 7301}) {
                        sockaddr_storage at{};
                        socklen_t size;
                        if (v6) {
                            auto *a = reinterpret_cast<sockaddr_in6 *>(&at);
                            a->sin6_family = AF_INET6;
                            a->sin6_port = htons(port);
                            std::memcpy(&a->sin6_addr, path.Source, 16);
                            size = sizeof *a;
                        } else {
                            auto *a = reinterpret_cast<sockaddr_in *>(&at);
                            a->sin_family = AF_INET;
                            a->sin_port = htons(port);
                            std::memcpy(&a->sin_addr, path.Source, 4);
                            size = sizeof *a;
                        }
                        f.Check(sendto(sender, large.data(), large.size(), 0, reinterpret_cast<sockaddr *>(&at),
                                       size) == static_cast<ssize_t>(large.size()),
                                family + "the host sends to " + std::to_string(port));
                    }
                    close(sender);
                    f.Check(Arrives(peerUdp[v6][1], 3000) == 3000, family + "the host's datagram to the allowed port");
                    f.Check(Arrives(peerUdp[v6][1], 3000) == 3000, family + "and its second");
                    f.Check(Arrives(peerUdp[v6][0], 0) < 0, family + "the host's datagram to the blocked port stays");
                }
                f.Check(object.Stat(BPF_STATS_HBFW_FRAG_DROP) == 0, "no piece went without its first");
                f.Check(manager.Disable() == STATUS_SUCCESS, "disable");
            }
            for (int v6 = 0; v6 < 2; ++v6) {
                for (int allowed = 0; allowed < 2; ++allowed) {
                    for (const int fd : {udp[v6][allowed], tcp[v6][allowed], peerUdp[v6][allowed]}) {
                        if (fd >= 0) {
                            close(fd);
                        }
                    }
                }
            }
            if (packet >= 0) {
                close(packet);
            }
            kill(peer, SIGKILL);
            waitpid(peer, nullptr, 0);
        });
    });
}

} // namespace
