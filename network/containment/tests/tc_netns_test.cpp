// Traffic-control helpers against the kernel, always inside a network
// namespace of the test's own with a veth pair and its own sysfs mount: a
// forked child makes both, runs the helpers and reports what failed.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "network/containment/bpf_network_interface.h"
#include "network/containment/netcontain_maps.h"
#include "network/containment/netcontain_object.h"
#include "network/containment/tc_filters.h"
#include "network/containment/testing/child_findings.h"
#include "network/containment/testing/netcontain_frames.h"

namespace {

using netcontain_testing::Findings;

ULONG ProgramId(int fd)
{
    bpf_prog_info info{};
    __u32 length = sizeof(info);
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.id : 0;
}

// A datagram to Address:9; false when the stack reports it dropped (with
// IP_RECVERR a UDP socket hears of a drop on the egress hook as ENOBUFS).
bool SendsThrough(const char *address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, address, &to.sin_addr);
    char payload[8] = {};
    bool sent = sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                static_cast<ssize_t>(sizeof(payload));
    close(fd);
    return sent;
}

// The egress classifier on nca0 under block-all and under an empty set, for
// datagrams sent untagged, through a VLAN device on nca0 (whose tag the
// kernel may hand over offloaded) and through a VLAN device stacked on that
// one (one tag offloaded, one in the frame). Static neighbours keep ARP out
// of the way, so each verdict reaches the sender. Without VLAN devices only
// the untagged sends run and the test reports a skip.
void TaggedEgress(Findings &f)
{
    NetContainObject object;
    const ULONG a = if_nametoindex("nca0");
    LIBBPF_OPTS(bpf_tc_hook, egress, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_EGRESS);
    if (object.Load(NetContainVariant::V1) != STATUS_SUCCESS || CreateClsactQdisc(a) != STATUS_SUCCESS) {
        f.Check(false, "object load and clsact");
        return;
    }
    LIBBPF_OPTS(bpf_tc_opts, out, .prog_fd = object.EgressFd(), .priority = 1);
    if (bpf_tc_attach(&egress, &out) != 0 ||
        system("ip link set ncb0 address 02:00:00:00:05:02 && ip addr add 10.77.4.1/24 dev nca0 &&"
               " ip neigh add 10.77.4.2 lladdr 02:00:00:00:05:02 dev nca0 nud permanent") != 0) {
        f.Check(false, "attach and addresses");
        return;
    }
    const bool vlan = system("ip link add link nca0 name nca0.5 type vlan id 5 2>/dev/null") == 0;
    if (vlan && system("ip link set nca0.5 up && ip addr add 10.77.5.1/24 dev nca0.5 &&"
                       " ip link add link nca0.5 name nca0.5.6 type vlan id 6 && ip link set nca0.5.6 up &&"
                       " ip addr add 10.77.6.1/24 dev nca0.5.6 &&"
                       " ip neigh add 10.77.5.2 lladdr 02:00:00:00:05:02 dev nca0.5 nud permanent &&"
                       " ip neigh add 10.77.6.2 lladdr 02:00:00:00:05:02 dev nca0.5.6 nud permanent") != 0) {
        f.Check(false, "VLAN devices on the veth");
        return;
    }
    struct {
        const char *Address;
        const char *Name;
        bool Tagged;
    } sends[] = {{"10.77.4.2", "untagged", false}, {"10.77.5.2", "802.1Q", true}, {"10.77.6.2", "stacked VLAN", true}};
    auto blockAll = netcontain_testing::BlockAll();
    f.Check(SetNCState(object, NC_ENABLED) == STATUS_SUCCESS, "containment enabled");
    for (int round = 0; round < 2; ++round) {
        const bool blocking = round == 0;
        f.Check(ReplaceNetContainRules(object, blocking ? blockAll.data() : nullptr,
                                       blocking ? static_cast<ULONG>(blockAll.size()) : 0) == STATUS_SUCCESS,
                "rules replaced");
        for (const auto &send : sends) {
            if (send.Tagged && !vlan) {
                continue;
            }
            f.Check(SendsThrough(send.Address) != blocking,
                    std::string(send.Name) +
                        (blocking ? " datagram dropped by block-all" : " datagram passes an empty set"));
        }
    }
    if (!vlan) {
        f.Skip("this kernel has no VLAN devices (CONFIG_VLAN_8021Q): only untagged frames were sent");
    }
}

// Makes the namespace with its veth pair and sysfs mount, then runs Body
// with the class/net path of that mount.
void InNamespace(Findings &f, void (*Body)(Findings &, const std::string &))
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        f.Skip("unshare(CLONE_NEWNET | CLONE_NEWNS) failed");
        return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        f.Skip("cannot make the mounts private");
        return;
    }
    char dir[] = "/tmp/qvncsys.XXXXXX";
    if (mkdtemp(dir) == nullptr || mount("sysfs", dir, "sysfs", 0, nullptr) != 0) {
        f.Skip("cannot mount sysfs");
        return;
    }
    const std::string classNet = std::string(dir) + "/class/net";
    if (system("ip link add nca0 type veth peer name ncb0 && ip link set nca0 up && ip link set ncb0 up") != 0) {
        f.Skip("cannot make a veth pair");
    } else {
        Body(f, classNet);
    }
    umount2(dir, MNT_DETACH);
    rmdir(dir);
}

void FiltersByProgramId(Findings &f, const std::string &classNet)
{
    const ULONG a = if_nametoindex("nca0");
    const ULONG b = if_nametoindex("ncb0");
    f.Check(a != 0 && b != 0, "veth indexes");

    // The namespace's own sysfs: its veth pair, not the machine's eth0.
    NetSysfs sysfs(classNet.c_str());
    f.Check(std::filesystem::exists(classNet + "/nca0"), "nca0 in the namespace's sysfs");
    f.Check(!std::filesystem::exists(classNet + "/eth0"), "no eth0 in the namespace's sysfs");
    BOOLEAN isVirtual = FALSE;
    f.Check(IsVirtInterface(a, &isVirtual, sysfs) == STATUS_SUCCESS && isVirtual, "a veth is virtual");
    InterfaceIndexList physical;
    f.Check(ListPhysicalInterfaces(&physical, sysfs) == STATUS_SUCCESS && physical.Count() == 0,
            "no physical interface in the namespace");

    f.Check(CreateClsactQdisc(a) == STATUS_SUCCESS, "clsact created");
    f.Check(CreateClsactQdisc(a) == STATUS_OBJECT_NAME_EXISTS, "clsact already there");
    f.Check(CreateClsactQdisc(999999) == STATUS_UNSUCCESSFUL, "clsact on a missing interface");

    NetContainObject object;
    if (object.Load(NetContainVariant::V1) != STATUS_SUCCESS) {
        f.Check(false, "object load");
        return;
    }
    const ULONG ingressId = ProgramId(object.IngressFd());
    const ULONG egressId = ProgramId(object.EgressFd());
    f.Check(ingressId != 0 && egressId != 0 && ingressId != egressId, "program ids");

    LIBBPF_OPTS(bpf_tc_hook, ingress, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_INGRESS);
    LIBBPF_OPTS(bpf_tc_hook, egress, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_EGRESS);
    LIBBPF_OPTS(bpf_tc_opts, in, .prog_fd = object.IngressFd(), .priority = 1);
    LIBBPF_OPTS(bpf_tc_opts, out, .prog_fd = object.EgressFd(), .priority = 1);
    if (bpf_tc_attach(&ingress, &in) != 0 || bpf_tc_attach(&egress, &out) != 0) {
        f.Check(false, "attach");
        return;
    }

    ULONG handle = 0xDEAD;
    f.Check(QueryTcFilterHandle(a, TC_ATTACH_INGRESS, ingressId, &handle) == STATUS_SUCCESS && handle == in.handle,
            "ingress handle by program id");
    handle = 0xDEAD;
    f.Check(QueryTcFilterHandle(a, TC_ATTACH_EGRESS, egressId, &handle) == STATUS_SUCCESS && handle == out.handle,
            "egress handle by program id");
    handle = 0xDEAD;
    f.Check(QueryTcFilterHandle(a, TC_ATTACH_INGRESS, egressId, &handle) == STATUS_SUCCESS && handle == 0xDEAD,
            "another program's id leaves the handle alone");

    BOOLEAN found = FALSE;
    f.Check(HasTcFilter(a, TC_ATTACH_EGRESS, nullptr, &found) == STATUS_SUCCESS && found, "any filter on egress");
    f.Check(HasTcFilter(a, TC_ATTACH_EGRESS, &egressId, &found) == STATUS_SUCCESS && found, "egress filter by id");
    f.Check(HasTcFilter(a, TC_ATTACH_INGRESS, &egressId, &found) == STATUS_SUCCESS && !found,
            "no ingress filter with the egress id");
    f.Check(CreateClsactQdisc(b) == STATUS_SUCCESS, "clsact on the peer");
    f.Check(HasTcFilter(b, TC_ATTACH_INGRESS, nullptr, &found) == STATUS_SUCCESS && !found, "a hook without filters");

    in.flags = in.prog_fd = in.prog_id = 0;
    bpf_tc_detach(&ingress, &in);
    found = TRUE;
    f.Check(HasTcFilter(a, TC_ATTACH_INGRESS, &ingressId, &found) == STATUS_SUCCESS && !found, "gone after the detach");
}

void RunInNamespace(void (*Body)(Findings &, const std::string &))
{
    netcontain_testing::RunInChild([Body](Findings &f) { InNamespace(f, Body); });
}

TEST(TcNamespace, ClsactAndFiltersByProgramId) { RunInNamespace(FiltersByProgramId); }

TEST(TcNamespace, TaggedFramesAreJudgedOnEgress)
{
    RunInNamespace([](Findings &f, const std::string &) { TaggedEgress(f); });
}

} // namespace
