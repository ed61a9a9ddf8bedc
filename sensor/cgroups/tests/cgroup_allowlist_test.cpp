// The network allowlist of a sandbox cgroup on this kernel: the main eBPF
// object is loaded once, a task cgroup is made below a cgroup the test
// creates under its own, and a child process moved into it probes loopback
// peers (TCP and UDP through the socket hooks, raw UDP through the packet
// hooks, and datagrams sent to it for the ingress hook).

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "bpf/loader/bpf_loader.h"
#include "bpf/loader/loader_classes.h"
#include "bpf/maps/bpf_maps.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/cgroups/tests/test_cgroups.h"

// This program's class table: core's own and the loader's rows.
constexpr auto kTestClassRows = JoinClassRows(CoreClassRows, LoaderClassRows);
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::TestCgroups;

sockaddr_in Ipv4(const char *address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

sockaddr_in6 Ipv6(const char *address, uint16_t port)
{
    sockaddr_in6 result{};
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &result.sin6_addr);
    return result;
}

ULONG Ipv4Key(const char *address)
{
    in_addr value{};
    inet_pton(AF_INET, address, &value);
    return value.s_addr;
}

CgroupIpv6AllowEntry Ipv6Entry(const char *address)
{
    CgroupIpv6AllowEntry entry{};
    inet_pton(AF_INET6, address, entry.Address);
    return entry;
}

uint16_t BoundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

int Bound(int family, int type, const sockaddr *address, socklen_t length)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, address, length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    if (type == SOCK_STREAM) {
        listen(fd, 16);
    }
    return fd;
}

// 0 or the errno of the connect (child side: system calls only).
int Connect(int family, const sockaddr *address, socklen_t length)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int result = connect(fd, address, length) == 0 ? 0 : errno;
    close(fd);
    return result;
}

int SendTo(int family, const sockaddr *address, socklen_t length, const char *payload)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    const int result = sendto(fd, payload, strlen(payload), 0, address, length) >= 0 ? 0 : errno;
    close(fd);
    return result;
}

// A UDP datagram through a raw socket: no socket-address hook sees it, only
// the egress packet hook.
int RawUdpTo(const sockaddr_in &address, const char *payload)
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return errno;
    }
    char packet[64] = {};
    const size_t length = sizeof(udphdr) + strlen(payload);
    udphdr header{};
    header.source = htons(9);
    header.dest = address.sin_port;
    header.len = htons(static_cast<uint16_t>(length));
    memcpy(packet, &header, sizeof(header));
    memcpy(packet + sizeof(header), payload, strlen(payload));
    const int result =
        sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) >= 0 ? 0 : errno;
    close(fd);
    return result;
}

// What a sandboxed child saw.
struct Probes {
    int Tcp4Allowed = -1;   // 127.0.0.1, in the list
    int Tcp4Other = -1;     // 127.0.0.2, not in the list
    int Udp4Allowed = -1;
    int Udp4Other = -1;
    int Raw4Allowed = -1;
    int Raw4Other = -1;
    int Tcp6Allowed = -1;   // ::1
    int Tcp6Other = -1;     // ::2
    int Mapped4Allowed = -1; // ::ffff:127.0.0.1 from an IPv6 socket
    int Mapped4Other = -1;   // ::ffff:127.0.0.2
    int IngressPort = 0;
    char Ingress[2][8] = {};  // datagrams the child's own socket received, in order
};

// The loopback peers, outside any sandbox: a TCP listener on 127.0.0.1, one
// on ::1 when IPv6 is there, and a UDP receiver on every IPv4 address.
struct Peers {
    int Tcp4 = -1;
    int Tcp6 = -1;
    int Udp = -1;
    uint16_t Tcp4Port = 0;
    uint16_t Tcp6Port = 0;
    uint16_t UdpPort = 0;
    Peers()
    {
        const sockaddr_in tcp = Ipv4("127.0.0.1", 0);
        Tcp4 = Bound(AF_INET, SOCK_STREAM, reinterpret_cast<const sockaddr *>(&tcp), sizeof(tcp));
        const sockaddr_in6 tcp6 = Ipv6("::1", 0);
        Tcp6 = Bound(AF_INET6, SOCK_STREAM, reinterpret_cast<const sockaddr *>(&tcp6), sizeof(tcp6));
        const sockaddr_in udp = Ipv4("0.0.0.0", 0);
        Udp = Bound(AF_INET, SOCK_DGRAM, reinterpret_cast<const sockaddr *>(&udp), sizeof(udp));
        Tcp4Port = Tcp4 >= 0 ? BoundPort(Tcp4) : 0;
        Tcp6Port = Tcp6 >= 0 ? BoundPort(Tcp6) : 0;
        UdpPort = Udp >= 0 ? BoundPort(Udp) : 0;
        timeval wait = {0, 200000};
        setsockopt(Udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~Peers()
    {
        for (int fd : {Tcp4, Tcp6, Udp}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // The payloads that reached the UDP receiver.
    std::set<std::string> Received() const
    {
        std::set<std::string> payloads;
        char buffer[64];
        ssize_t got;
        while ((got = recv(Udp, buffer, sizeof(buffer), 0)) > 0) {
            payloads.insert(std::string(buffer, static_cast<size_t>(got)));
        }
        return payloads;
    }
};

void ChildProbes(const Peers &peers, int go, int report)
{
    char byte = 0;
    if (read(go, &byte, 1) != 1) {
        _exit(2);
    }
    Probes p;
    const sockaddr_in allowed = Ipv4("127.0.0.1", peers.Tcp4Port);
    const sockaddr_in other = Ipv4("127.0.0.2", peers.Tcp4Port);
    const auto *a4 = reinterpret_cast<const sockaddr *>(&allowed);
    const auto *o4 = reinterpret_cast<const sockaddr *>(&other);
    p.Tcp4Allowed = Connect(AF_INET, a4, sizeof(allowed));
    p.Tcp4Other = Connect(AF_INET, o4, sizeof(other));
    const sockaddr_in udpAllowed = Ipv4("127.0.0.1", peers.UdpPort);
    const sockaddr_in udpOther = Ipv4("127.0.0.2", peers.UdpPort);
    p.Udp4Allowed = SendTo(AF_INET, reinterpret_cast<const sockaddr *>(&udpAllowed), sizeof(udpAllowed), "udp1");
    p.Udp4Other = SendTo(AF_INET, reinterpret_cast<const sockaddr *>(&udpOther), sizeof(udpOther), "udp2");
    p.Raw4Allowed = RawUdpTo(udpAllowed, "raw1");
    p.Raw4Other = RawUdpTo(udpOther, "raw2");
    if (peers.Tcp6 >= 0) {
        const sockaddr_in6 allowed6 = Ipv6("::1", peers.Tcp6Port);
        const sockaddr_in6 other6 = Ipv6("::2", peers.Tcp6Port);
        p.Tcp6Allowed = Connect(AF_INET6, reinterpret_cast<const sockaddr *>(&allowed6), sizeof(allowed6));
        p.Tcp6Other = Connect(AF_INET6, reinterpret_cast<const sockaddr *>(&other6), sizeof(other6));
    }
    const sockaddr_in6 mapped = Ipv6("::ffff:127.0.0.1", peers.Tcp4Port);
    const sockaddr_in6 mappedOther = Ipv6("::ffff:127.0.0.2", peers.Tcp4Port);
    p.Mapped4Allowed = Connect(AF_INET6, reinterpret_cast<const sockaddr *>(&mapped), sizeof(mapped));
    p.Mapped4Other = Connect(AF_INET6, reinterpret_cast<const sockaddr *>(&mappedOther), sizeof(mappedOther));

    // Ingress: the parent sends from 127.0.0.2, then from 127.0.0.1.
    const sockaddr_in local = Ipv4("127.0.0.1", 0);
    const int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (own >= 0 && bind(own, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) == 0) {
        timeval wait = {0, 300000};
        setsockopt(own, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        getsockname(own, reinterpret_cast<sockaddr *>(&bound), &length);
        const int port = ntohs(bound.sin_port);
        if (write(report, &port, sizeof(port)) != sizeof(port) || read(go, &byte, 1) != 1) {
            _exit(3);
        }
        for (auto &slot : p.Ingress) {
            const ssize_t got = recv(own, slot, sizeof(slot) - 1, 0);
            if (got > 0) {
                slot[got] = 0;
            }
        }
    } else {
        const int none = 0;
        if (write(report, &none, sizeof(none)) != sizeof(none)) {
            _exit(3);
        }
    }
    _exit(write(report, &p, sizeof(p)) == sizeof(p) ? 0 : 4);
}

class CgroupAllowlistKernelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0) {
            s_Skip = "needs root to load eBPF programs and create cgroups";
            return;
        }
        int root = -1;
        if (!NT_SUCCESS(GetCgroupV2RootFd(&root, false))) {
            s_Skip = "no cgroup v2 hierarchy is mounted";
            return;
        }
        close(root);
        s_Root = new qv::testing::TempRoot();
        s_Program = new qv::testing::ProgramContext({CLID_WorkQueuePassive, CLID_BpfLoader});
        void *object = nullptr;
        if (!NT_SUCCESS(s_Program->Status()) ||
            !NT_SUCCESS(s_Program->Create(CLID_BpfLoader, IID_IBpfLoader, &object))) {
            s_Skip = "the BPF loader cannot be created";
            return;
        }
        s_Loader = static_cast<IBpfLoader *>(object);
        if (!NT_SUCCESS(s_Loader->PrepareForLoad()) || !NT_SUCCESS(s_Loader->Load())) {
            s_Skip = "the main eBPF object does not load here";
            return;
        }
        if (!NT_SUCCESS(s_Program->Create(CLID_BpfLoader, IID_IBpfMaps, &object))) {
            s_Skip = "no map access";
            return;
        }
        s_Maps = static_cast<IBpfMaps *>(object);
    }
    static void TearDownTestSuite()
    {
        ReleaseInterface(s_Maps);
        ReleaseInterface(s_Loader);
        delete s_Program;
        s_Program = nullptr;
        delete s_Root;
        s_Root = nullptr;
    }
    void SetUp() override
    {
        if (!s_Skip.empty()) {
            GTEST_SKIP() << s_Skip;
        }
        if (!m_Cgroups.Ready()) {
            GTEST_SKIP() << "cannot create test cgroups: " << m_Cgroups.Error();
        }
        // The test's own cgroup, found through a process placed in it.
        const pid_t holder = fork();
        if (holder == 0) {
            pause();
            _exit(0);
        }
        ASSERT_TRUE(m_Cgroups.Place(holder));
        m_Parent = SensorCgroup::DiscoverForProcess(holder, false);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        ASSERT_NE(m_Parent, nullptr);
        if (m_Parent->ForType(CGROUP_CONTROLLER_UNIFIED) == nullptr) {
            GTEST_SKIP() << "the test's cgroup has no directory in the v2 hierarchy";
        }
    }
    void TearDown() override
    {
        for (SensorCgroup *task : m_Tasks) {
            task->WaitEmpty(2000);
            task->Remove();
            task->Release();
        }
        if (m_Parent != nullptr) {
            m_Parent->Release();
        }
    }

    SensorCgroup *Task(const char *name)
    {
        SensorCgroup *task = m_Parent->CreateChild(name, CGROUP_SUFFIX, CGROUP_CREATE_NEW);
        if (task != nullptr) {
            m_Tasks.push_back(task);
        }
        return task;
    }

    // Runs the probes in a child moved into task; the parent sends the
    // ingress datagrams.
    Probes Run(SensorCgroup *task)
    {
        int go[2];
        int report[2];
        EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            close(report[0]);
            ChildProbes(m_Peers, go[0], report[1]);
        }
        close(go[0]);
        close(report[1]);
        Probes result;
        EXPECT_EQ(task->AddProcess(child), STATUS_SUCCESS);
        char byte = 1;
        EXPECT_EQ(write(go[1], &byte, 1), 1);
        int port = 0;
        if (read(report[0], &port, sizeof(port)) == sizeof(port) && port != 0) {
            const sockaddr_in target = Ipv4("127.0.0.1", static_cast<uint16_t>(port));
            for (const char *source : {"127.0.0.2", "127.0.0.1"}) {
                const sockaddr_in from = Ipv4(source, 0);
                const int fd = Bound(AF_INET, SOCK_DGRAM, reinterpret_cast<const sockaddr *>(&from), sizeof(from));
                EXPECT_GE(fd, 0);
                const std::string payload = std::string("in") + source[8];
                EXPECT_GT(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&target),
                                 sizeof(target)),
                          0);
                close(fd);
            }
        }
        EXPECT_EQ(write(go[1], &byte, 1), 1);
        EXPECT_EQ(read(report[0], &result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(go[1]);
        close(report[0]);
        result.IngressPort = port;
        return result;
    }

    ULONG64 InodeOf(SensorCgroup *cgroup)
    {
        struct stat info {};
        EXPECT_EQ(fstat(cgroup->ForType(CGROUP_CONTROLLER_UNIFIED)->Fd, &info), 0);
        return info.st_ino;
    }
    // The inner map's id under the cgroup's key, or 0.
    ULONG InnerMapId(const char *outer, SensorCgroup *cgroup)
    {
        ULONG64 id = 0;
        EXPECT_EQ(s_Maps->GetMapIdByName(outer, &id), STATUS_SUCCESS);
        const ULONG64 key = InodeOf(cgroup);
        ULONG inner = 0;
        return NT_SUCCESS(s_Maps->LookupElement(id, &key, sizeof(key), &inner, sizeof(inner))) ? inner : 0;
    }
    static bpf_map_info InnerMapInfo(ULONG id)
    {
        bpf_map_info info{};
        __u32 length = sizeof(info);
        const int fd = bpf_map_get_fd_by_id(id);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(bpf_obj_get_info_by_fd(fd, &info, &length), 0);
        close(fd);
        return info;
    }

    static inline std::string s_Skip;
    static inline qv::testing::TempRoot *s_Root = nullptr;
    static inline qv::testing::ProgramContext *s_Program = nullptr;
    static inline IBpfLoader *s_Loader = nullptr;
    static inline IBpfMaps *s_Maps = nullptr;

    TestCgroups m_Cgroups;
    SensorCgroup *m_Parent = nullptr;
    std::vector<SensorCgroup *> m_Tasks;
    Peers m_Peers;
};

TEST_F(CgroupAllowlistKernelTest, AllowedPeersOnlyAndTheEntriesGoWithTheCgroup)
{
    ASSERT_GE(m_Peers.Tcp4, 0);
    ASSERT_GE(m_Peers.Udp, 0);
    SensorCgroup *task = Task("allow");
    ASSERT_NE(task, nullptr);
    const CgroupIpv4AllowEntry ipv4[] = {{Ipv4Key("127.0.0.1"), htons(m_Peers.Tcp4Port)}};
    const CgroupIpv6AllowEntry ipv6[] = {Ipv6Entry("::1")};
    ASSERT_EQ(task->BuildIpAllowlistMap({ipv4, 1, ipv6, 1}, s_Program->Context()), STATUS_SUCCESS);
    EXPECT_EQ(task->SandboxLinkCount(), CGROUP_SANDBOX_LINK_CAPACITY);
    const ULONG inner4 = InnerMapId("cgroup_ipv4_policy_map", task);
    const ULONG inner6 = InnerMapId("cgroup_ipv6_policy_map", task);
    ASSERT_NE(inner4, 0u);
    ASSERT_NE(inner6, 0u);
    EXPECT_EQ(InnerMapInfo(inner4).key_size, 4u);
    EXPECT_EQ(InnerMapInfo(inner6).key_size, 16u);
    {
        // The entry's value is carried into the inner map, zero-extended.
        const int fd = bpf_map_get_fd_by_id(inner4);
        const ULONG key = Ipv4Key("127.0.0.1");
        ULONG value = 0;
        EXPECT_EQ(bpf_map_lookup_elem(fd, &key, &value), 0);
        EXPECT_EQ(value, ULONG{htons(m_Peers.Tcp4Port)});
        close(fd);
    }

    const Probes p = Run(task);
    EXPECT_EQ(p.Tcp4Allowed, 0);
    EXPECT_EQ(p.Tcp4Other, EPERM);
    EXPECT_EQ(p.Udp4Allowed, 0);
    EXPECT_EQ(p.Udp4Other, EPERM);
    // Raw datagrams pass no socket-address hook: the egress hook alone keeps
    // 127.0.0.2 out. The ingress hook keeps the datagram from 127.0.0.2 out.
    const std::set<std::string> received = m_Peers.Received();
    EXPECT_EQ(received.count("udp1"), 1u);
    EXPECT_EQ(received.count("raw1"), 1u) << "raw send: " << p.Raw4Allowed;
    EXPECT_EQ(received.count("udp2"), 0u);
    EXPECT_EQ(received.count("raw2"), 0u);
    ASSERT_NE(p.IngressPort, 0);
    EXPECT_STREQ(p.Ingress[0], "in1");
    EXPECT_STREQ(p.Ingress[1], "") << "a datagram from 127.0.0.2 got in";

    // Outside the sandbox nothing is touched: 127.0.0.2 has no listener.
    const sockaddr_in other = Ipv4("127.0.0.2", m_Peers.Tcp4Port);
    EXPECT_EQ(Connect(AF_INET, reinterpret_cast<const sockaddr *>(&other), sizeof(other)), ECONNREFUSED);

    // Removing the cgroup deletes both entries.
    task->WaitEmpty(2000);
    ASSERT_EQ(task->Remove(), STATUS_SUCCESS);
    ULONG64 id = 0;
    ULONG value = 0;
    const ULONG64 key = InodeOf(task);
    for (const char *outer : {"cgroup_ipv4_policy_map", "cgroup_ipv6_policy_map"}) {
        ASSERT_EQ(s_Maps->GetMapIdByName(outer, &id), STATUS_SUCCESS);
        EXPECT_EQ(s_Maps->LookupElement(id, &key, sizeof(key), &value, sizeof(value)), STATUS_NOT_FOUND) << outer;
    }
    m_Tasks.clear();
    task->Release();
}

TEST_F(CgroupAllowlistKernelTest, Ipv6PeersAndIpv4MappedAddresses)
{
    if (m_Peers.Tcp6 < 0) {
        GTEST_SKIP() << "no IPv6 listener on ::1 here";
    }
    SensorCgroup *task = Task("allow6");
    ASSERT_NE(task, nullptr);
    const CgroupIpv4AllowEntry ipv4[] = {{Ipv4Key("127.0.0.1"), 0}};
    const CgroupIpv6AllowEntry ipv6[] = {Ipv6Entry("::1")};
    ASSERT_EQ(task->BuildIpAllowlistMap({ipv4, 1, ipv6, 1}, s_Program->Context()), STATUS_SUCCESS);
    const Probes p = Run(task);
    EXPECT_EQ(p.Tcp6Allowed, 0);
    EXPECT_EQ(p.Tcp6Other, EPERM);
    // An IPv6 socket reaches IPv4 peers through mapped addresses: the IPv4
    // list decides for them.
    EXPECT_EQ(p.Mapped4Allowed, 0);
    EXPECT_EQ(p.Mapped4Other, EPERM);

    // Without ::1 in the list the IPv6 peer is refused, the IPv4 one not.
    SensorCgroup *only4 = Task("only4");
    ASSERT_NE(only4, nullptr);
    ASSERT_EQ(only4->BuildIpAllowlistMap({ipv4, 1, nullptr, 0}, s_Program->Context()), STATUS_SUCCESS);
    const Probes q = Run(only4);
    EXPECT_EQ(q.Tcp6Allowed, EPERM);
    EXPECT_EQ(q.Tcp4Allowed, 0);
}

TEST_F(CgroupAllowlistKernelTest, AFailedBuildLeavesTheCgroupWithNoWayOut)
{
    ASSERT_GE(m_Peers.Tcp4, 0);
    SensorCgroup *task = Task("failed");
    ASSERT_NE(task, nullptr);
    const CgroupIpv4AllowEntry ipv4[] = {{Ipv4Key("127.0.0.1"), 0}};
    CgroupIpv6AllowEntry ipv6[] = {Ipv6Entry("::1")};
    ipv6[0].ScopeId = 1;
    {
        qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
        EXPECT_EQ(task->BuildIpAllowlistMap({ipv4, 1, ipv6, 1}, s_Program->Context()), STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(trace.Contains("Failed to build ip allowlist bpf map")) << trace.Text();
    }
    EXPECT_EQ(task->SandboxLinkCount(), CGROUP_SANDBOX_LINK_CAPACITY) << "the programs stay attached";
    EXPECT_EQ(InnerMapId("cgroup_ipv4_policy_map", task), 0u);
    EXPECT_EQ(InnerMapId("cgroup_ipv6_policy_map", task), 0u);
    Probes p = Run(task);
    EXPECT_EQ(p.Tcp4Allowed, EPERM) << "127.0.0.1 was listed, but the build failed";
    EXPECT_EQ(p.Udp4Allowed, EPERM);
    if (m_Peers.Tcp6 >= 0) {
        EXPECT_EQ(p.Mapped4Allowed, EPERM);
    }
    EXPECT_TRUE(m_Peers.Received().empty());
    EXPECT_STREQ(p.Ingress[0], "");

    // A good build opens the listed peer; a failed rebuild closes the
    // cgroup again instead of keeping the previous list.
    ipv6[0].ScopeId = 0;
    ASSERT_EQ(task->BuildIpAllowlistMap({ipv4, 1, ipv6, 1}, s_Program->Context()), STATUS_SUCCESS);
    p = Run(task);
    EXPECT_EQ(p.Tcp4Allowed, 0);
    ipv6[0].FlowInfo = 7;
    EXPECT_EQ(task->BuildIpAllowlistMap({ipv4, 1, ipv6, 1}, s_Program->Context()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(InnerMapId("cgroup_ipv4_policy_map", task), 0u);
    p = Run(task);
    EXPECT_EQ(p.Tcp4Allowed, EPERM);
    EXPECT_EQ(p.Tcp6Allowed, m_Peers.Tcp6 >= 0 ? EPERM : -1) << "the previous IPv6 list stays closed too";
}

TEST_F(CgroupAllowlistKernelTest, NoIpv4EntriesStillMakeAOneSlotMapAndReachNothing)
{
    SensorCgroup *task = Task("empty");
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->BuildIpAllowlistMap({nullptr, 0, nullptr, 0}, s_Program->Context()), STATUS_SUCCESS);
    const ULONG inner4 = InnerMapId("cgroup_ipv4_policy_map", task);
    const ULONG inner6 = InnerMapId("cgroup_ipv6_policy_map", task);
    ASSERT_NE(inner4, 0u);
    ASSERT_NE(inner6, 0u);
    EXPECT_EQ(InnerMapInfo(inner4).max_entries, 1u);
    EXPECT_EQ(InnerMapInfo(inner6).max_entries, 1u);
    const Probes p = Run(task);
    EXPECT_EQ(p.Tcp4Allowed, EPERM);
    EXPECT_EQ(p.Udp4Allowed, EPERM);

    // The inner maps are sized by their entry counts.
    SensorCgroup *sized = Task("sized");
    ASSERT_NE(sized, nullptr);
    const CgroupIpv4AllowEntry ipv4[] = {{Ipv4Key("127.0.0.1"), 0}, {Ipv4Key("127.0.0.3"), 0}, {Ipv4Key("10.1.2.3"), 0}};
    ASSERT_EQ(sized->BuildIpAllowlistMap({ipv4, 3, nullptr, 0}, s_Program->Context()), STATUS_SUCCESS);
    EXPECT_EQ(InnerMapInfo(InnerMapId("cgroup_ipv4_policy_map", sized)).max_entries, 3u);
    EXPECT_EQ(InnerMapInfo(InnerMapId("cgroup_ipv6_policy_map", sized)).max_entries, 1u);
}

} // namespace
