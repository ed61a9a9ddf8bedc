// The policy manager over the real proxy, actor, manager and containment
// object, in a network namespace whose veth reaches a peer namespace with an
// echo server: a sensor that contains and is killed with SIGKILL leaves the
// host blocked but for the whitelist; the next one adopts, re-contains at
// start, keeps the link's connection up and lets through the whitelist and
// the DNS allowance (to the name server only) while blocking everything
// else across the veth; an uncontain restores the traffic.
#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/populate_event.h"
#include "network/containment/bpf_netcontain_mgr.h"
#include "network/containment/netcontain_actor.h"
#include "network/containment/testing/child_findings.h"
#include "network/containment/tests/policy_fakes.h"
#include "network/policy/network_policy.h"
#include "runtime/testing/temp_root.h"
#include "sim/content/whitelist_source.h"

namespace {

using netcontain_testing::Findings;

// No firewall manager: its calls are skipped, as in a build without one.
constexpr CLASS_TABLE_ENTRY kClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_ChannelManager, qv::testing::CreateFakeChannelRegistration},
    {CLID_NetworkPolicyManager, CreateNetworkPolicyManagerInstance},
    {CLID_NetworkRuleProxy, CreateNetworkRuleProxyInstance},
    {CLID_NetworkContainmentActor, CreateNetworkContainmentActorInstance},
};

constexpr const char *kSensor = "10.77.9.1";
constexpr const char *kCloud = "10.77.9.2";       // the link's end and everything else
constexpr const char *kWhitelisted = "10.77.9.3"; // the channel-12 list's one address
constexpr const char *kNameServer = "10.77.9.4";  // resolv.conf's one name server
constexpr USHORT kLinkPort = 7000;
constexpr USHORT kOtherPort = 7001;

// Bounds only a failing wait; a passing one returns as soon as data is back.
constexpr int kEchoWaitMs = 5000;
// A connection the classifiers let through comes up on a veth within
// milliseconds; a refused one is given this long before it counts as
// refused (its SYN dropped at egress, connect just waits).
constexpr int kRefusedWaitMs = 500;

sockaddr_in Address(const char *address, USHORT port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// The peer: TCP echo on both ports of every address, UDP echo on the name
// server's port 53; tells the sensor side once it listens and runs until
// killed.
[[noreturn]] void Serve(int ready)
{
    std::vector<pollfd> fds;
    for (USHORT port : {kLinkPort, kOtherPort}) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in any = Address("0.0.0.0", port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0 || listen(fd, 8) != 0) {
            _exit(2);
        }
        fds.push_back({fd, POLLIN, 0});
    }
    const size_t listeners = fds.size();
    // Bound to the name server's own address, so that answers come from it.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dns = Address(kNameServer, 53);
    if (bind(udp, reinterpret_cast<sockaddr *>(&dns), sizeof(dns)) != 0) {
        _exit(2);
    }
    fds.push_back({udp, POLLIN, 0});
    (void)!write(ready, "s", 1);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0) {
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[256];
            if (i < listeners) {
                const int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    fds.push_back({client, POLLIN, 0});
                }
            } else if (fds[i].fd == udp) {
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                const ssize_t got =
                    recvfrom(udp, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &length);
                if (got > 0) {
                    sendto(udp, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&from), length);
                }
            } else {
                const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
                if (got <= 0) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    break;
                }
                (void)!write(fds[i].fd, buffer, static_cast<size_t>(got));
            }
        }
    }
}

// A TCP connection to the peer, or -1 when it does not come up in time.
int Connect(const char *address, USHORT port, int waitMs = kEchoWaitMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to = Address(address, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (poll(&p, 1, waitMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Echoes(int fd)
{
    static constexpr char kText[] = "ping";
    if (write(fd, kText, sizeof(kText)) != static_cast<ssize_t>(sizeof(kText))) {
        return false;
    }
    char back[sizeof(kText)] = {};
    size_t got = 0;
    while (got < sizeof(back) && WaitReadable(fd, kEchoWaitMs)) {
        const ssize_t n = read(fd, back + got, sizeof(back) - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return got == sizeof(back) && std::memcmp(back, kText, sizeof(kText)) == 0;
}

bool DnsAnswers()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Address(kNameServer, 53);
    char query[12] = {1, 2};
    char answer[12] = {};
    const bool ok = sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                        static_cast<ssize_t>(sizeof(query)) &&
                    WaitReadable(fd, kEchoWaitMs) && recv(fd, answer, sizeof(answer), 0) == sizeof(answer);
    close(fd);
    return ok;
}

// A datagram to the address and port; false when the egress hook dropped it
// (the send fails at once, so no wait is needed to see a block).
bool SendsThrough(const char *address, USHORT port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    sockaddr_in to = Address(address, port);
    char payload[8] = {};
    const bool sent = sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                      static_cast<ssize_t>(sizeof(payload));
    close(fd);
    return sent;
}

USHORT LocalPort(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

// One sensor's containment pieces: the component context, the actor with
// the containment feature tag on (as the tags event would set it) and the
// policy manager.
class Sensor {
public:
    explicit Sensor(Findings &f)
    {
        f.Check(m_Program.Status() == STATUS_SUCCESS, "component context");
        IObject *actorObject = nullptr;
        f.Check(CreateNetworkContainmentActorInstance(m_Program.Context(), &actorObject) == STATUS_SUCCESS, "actor");
        m_Actor = dynamic_cast<NetworkContainmentActor *>(actorObject);
        void *view = nullptr;
        f.Check(m_Program.Create(CLID_NetworkPolicyManager, IID_INetworkPolicyManager, &view) == STATUS_SUCCESS,
                "policy manager");
        m_Manager = static_cast<NetworkPolicyManager *>(static_cast<INetPolicyManager *>(view));
        if (m_Actor != nullptr) {
            m_Actor->SetFeatureEnabledForTest(true);
        }
    }
    ~Sensor()
    {
        if (m_Manager != nullptr) {
            static_cast<INetPolicyManager *>(m_Manager)->Release();
        }
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
    }
    Sensor(const Sensor &) = delete;
    Sensor &operator=(const Sensor &) = delete;

    bool Ok() const { return m_Actor != nullptr && m_Manager != nullptr; }
    NetworkPolicyManager *Manager() const { return m_Manager; }
    BpfNetContainMgr *Programs() const { return m_Actor->Manager(); }

private:
    qv::testing::ProgramContext m_Program{{CLID_PopulateEvent, CLID_ChannelManager, CLID_NetworkPolicyManager,
                                           CLID_NetworkRuleProxy, CLID_NetworkContainmentActor}};
    NetworkContainmentActor *m_Actor = nullptr;
    NetworkPolicyManager *m_Manager = nullptr;
};

// A first sensor process contains with the whitelist and is killed with
// SIGKILL; false when it did not get that far.
bool ContainAndDie(Findings &f, qv::testing::FakeChannelRegistration *registration,
                   const std::vector<uint8_t> &whitelist)
{
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) {
        f.Check(false, "pipe");
        return false;
    }
    const pid_t holder = fork();
    if (holder == 0) {
        close(pipes[0]);
        Findings inner;
        {
            Sensor sensor(inner);
            if (sensor.Ok()) {
                registration->Deliver(IP_WHITELIST_CHANNEL, whitelist.data(), whitelist.size());
                inner.Check(sensor.Manager()->Contain() == STATUS_SUCCESS, "contained");
            }
            const std::string report = "." + inner.Text();
            (void)!write(pipes[1], report.data(), report.size());
            pause();
        }
        _exit(0);
    }
    close(pipes[1]);
    std::string report;
    char buffer[512];
    ssize_t got;
    while (report.empty() && (got = read(pipes[0], buffer, sizeof(buffer))) > 0) {
        report.append(buffer, static_cast<size_t>(got));
    }
    close(pipes[0]);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    f.Check(report == ".", "first sensor: " + report);
    return report == ".";
}

void ContainRestartUncontain(Findings &f, const std::filesystem::path &root)
{
    const std::filesystem::path resolv = root / "resolv.conf";
    std::ofstream(resolv) << "search example\nnameserver " << kNameServer << "\n";
    NetworkPolicyManager::SetResolvConfPathForTest(resolv.c_str());
    std::vector<uint8_t> whitelist;
    std::string error;
    f.Check(qvsim::BuildWhitelistChannel(std::string("ipv4 ") + kWhitelisted + "/32\n", &whitelist, &error),
            "whitelist file: " + error);
    auto *registration = new (QvNonPaged, QV_TAG_OBJECT) qv::testing::FakeChannelRegistration();
    qv::testing::g_FakeRegistration = registration;

    // The link is up before containment; once contained it asks for its
    // port, as the cloud link does.
    const int link = Connect(kCloud, kLinkPort);
    f.Check(link >= 0 && Echoes(link), "the link connects before containment");
    f.Check(SendsThrough(kCloud, 9), "open before containment");

    if (ContainAndDie(f, registration, whitelist)) {
        // Fail closed: no process holds containment, the kernel enforces
        // what was stored, whitelist included.
        f.Check(!SendsThrough(kCloud, 9), "blocked while no sensor runs");
        const int listed = Connect(kWhitelisted, kOtherPort);
        f.Check(listed >= 0 && Echoes(listed), "the whitelist passes while no sensor runs");
        if (listed >= 0) {
            close(listed);
        }

        // The next sensor adopts the programs and re-contains at start.
        Sensor sensor(f);
        if (sensor.Ok()) {
            NetworkPolicyManager *manager = sensor.Manager();
            f.Check(sensor.Programs()->WasAdopted(), "the programs are adopted, not reloaded");
            f.Check(manager->EnsureNfiReady() == STATUS_SUCCESS && manager->IsContained(), "re-contained at start");
            f.Check(!SendsThrough(kCloud, 9), "still blocked after the restart");
            registration->Deliver(IP_WHITELIST_CHANNEL, whitelist.data(), whitelist.size());

            NET_ALLOWANCE_HANDLE linkToken = 0;
            NET_ALLOWANCE_HANDLE dnsToken = 0;
            f.Check(manager->AllowLocalTcpPort(LocalPort(link), AF_INET, &linkToken) == STATUS_SUCCESS && linkToken > 1,
                    "the link's allowance");
            f.Check(manager->AllowDns(&dnsToken) == STATUS_SUCCESS && dnsToken > 1, "the DNS allowance");

            f.Check(link >= 0 && Echoes(link), "the link's connection stays up while contained");
            f.Check(!SendsThrough(kCloud, 9), "other traffic to the link's host is blocked");
            f.Check(!SendsThrough(kCloud, 53), "port 53 is open only to the name server");
            const int other = Connect(kCloud, kOtherPort, kRefusedWaitMs);
            f.Check(other < 0, "a new connection off the allowances is refused");
            if (other >= 0) {
                close(other);
            }
            f.Check(DnsAnswers(), "the name server answers");
            const int whitelisted = Connect(kWhitelisted, kOtherPort);
            f.Check(whitelisted >= 0 && Echoes(whitelisted), "the whitelisted address is reachable");
            if (whitelisted >= 0) {
                close(whitelisted);
            }

            manager->ReleaseAllowance(linkToken);
            manager->ReleaseAllowance(dnsToken);
            f.Check(manager->Uncontain() == STATUS_SUCCESS, "uncontained");
            f.Check(!sensor.Programs()->IsContained(), "the programs are detached");
            f.Check(SendsThrough(kCloud, 9), "traffic restored");
            const int again = Connect(kCloud, kOtherPort);
            f.Check(again >= 0 && Echoes(again), "new connections come up again");
            if (again >= 0) {
                close(again);
            }
        }
    }
    if (link >= 0) {
        close(link);
    }
    qv::testing::g_FakeRegistration = nullptr;
    registration->Release();
    NetworkPolicyManager::SetResolvConfPathForTest(nullptr);
}

// The sensor's namespace and the peer's, the veth between them with fixed
// neighbours, and a sysfs fixture tree in which the sensor's side is
// physical.
void InNamespaces(Findings &f)
{
    if (unshare(CLONE_NEWNET) != 0) {
        f.Skip("unshare(CLONE_NEWNET) failed");
        return;
    }
    int ready[2];
    int go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        f.Check(false, "pipes");
        return;
    }
    const pid_t peer = fork();
    if (peer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte = 0;
        if (unshare(CLONE_NEWNET) != 0 || write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        const std::string setup = std::string("ip link set lo up && ip link set npb0 address 02:00:00:00:09:02 &&") +
                                  " ip addr add " + kCloud + "/24 dev npb0 && ip addr add " + kWhitelisted +
                                  "/24 dev npb0 && ip addr add " + kNameServer + "/24 dev npb0 &&" +
                                  " ip link set npb0 up && ip neigh add " + kSensor +
                                  " lladdr 02:00:00:00:09:01 dev npb0 nud permanent";
        if (system(setup.c_str()) != 0) {
            _exit(1);
        }
        Serve(ready[1]);
    }
    char byte = 0;
    if (peer < 0 || read(ready[0], &byte, 1) != 1) {
        f.Skip("no peer namespace");
        return;
    }
    std::string setup = "ip link add npa0 address 02:00:00:00:09:01 type veth peer name npb0 netns " +
                        std::to_string(peer) + " && ip addr add " + kSensor + "/24 dev npa0 && ip link set npa0 up";
    for (const char *address : {kCloud, kWhitelisted, kNameServer}) {
        setup += std::string(" && ip neigh add ") + address + " lladdr 02:00:00:00:09:02 dev npa0 nud permanent";
    }
    if (system(setup.c_str()) != 0 || write(go[1], "g", 1) != 1 || read(ready[0], &byte, 1) != 1) {
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
        f.Skip("cannot make the veth pair across namespaces");
        return;
    }
    {
        qv::testing::TempRoot root;
        const std::filesystem::path tree = root.Path() / "sys";
        const std::filesystem::path device = tree / "devices/pci0000:00/0000:00:03.0/net/npa0";
        std::filesystem::create_directories(device);
        std::filesystem::create_directories(tree / "class/net");
        std::ofstream(device / "flags") << "0x1003\n";
        std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:03.0/net/npa0", tree / "class/net/npa0");
        const std::string classNet = (tree / "class/net").string();
        NetSysfs sysfs(classNet.c_str());
        BpfNetContainMgr::SetSysfsForTest(&sysfs);
        ContainRestartUncontain(f, root.Path());
        BpfNetContainMgr::SetSysfsForTest(nullptr);
    }
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
}

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

TEST(NetPolicyKernel, ContainSurvivesRestartAndKeepsTheLinkWhitelistAndDns)
{
    netcontain_testing::RunInChild(InNamespaces);
}
