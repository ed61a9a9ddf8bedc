// The containment manager and actor against this kernel, inside a network
// namespace of the test's own with a veth pair whose sensor side a sysfs
// fixture tree marks physical: containment blocks all but the allowed
// remote, a process killed while containing leaves the host contained and
// the next one adopts without loading, a deleted clsact is re-attached on
// the qdisc event, a same-named foreign program is not adopted, safe mode
// keeps blocking and uncontainment restores the traffic.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/pkt_cls.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/config/event_ids.h"
#include "core/testing/manifest_bus.h"
#include "network/containment/bpf_netcontain_mgr.h"
#include "network/containment/netcontain_actor.h"
#include "network/containment/testing/child_findings.h"
#include "network/containment/testing/netcontain_frames.h"
#include "runtime/testing/temp_root.h"

namespace {

using netcontain_testing::BlockAll;
using netcontain_testing::Findings;
using netcontain_testing::Rule4;

// An event as the actor reads one: its id and u32 fields.
class FakeEvent final : public qv::testing::TestObject<IEvent> {
public:
    FakeEvent(ULONG id, std::map<USHORT, ULONG> fields) : m_Id(id), m_Fields(std::move(fields)) {}
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }
    ULONG GetEventId() override { return m_Id; }
    const void *GetFieldData(USHORT fieldId) override
    {
        auto found = m_Fields.find(fieldId);
        return found == m_Fields.end() ? nullptr : &found->second;
    }
    NTSTATUS Marshal() override { return STATUS_NOT_SUPPORTED; }
    LONG GetEventKind() override { return 0; }

private:
    ULONG m_Id;
    std::map<USHORT, ULONG> m_Fields;
};

void Deliver(IEventReceiver *receiver, ULONG id, std::map<USHORT, ULONG> fields = {})
{
    FakeEvent event(id, std::move(fields));
    EVENT_DISPATCH_INFO info{nullptr, 0, nullptr};
    receiver->HandleEvent(&info, &event, 0);
}

// A datagram to Address:9; false when the egress hook dropped it.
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
    const bool sent = sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                      static_cast<ssize_t>(sizeof(payload));
    close(fd);
    return sent;
}

ULONG ProgramIdOf(BpfNetContainMgr *manager, const char *name)
{
    for (ULONG i = 0; i < BpfNetContainMgr::kObjectCount; ++i) {
        const auto &entry = manager->Object(i);
        if (std::string(entry.Name) == name && entry.Valid) {
            return entry.ProgramId;
        }
    }
    return 0;
}

const char *EgressName()
{
    return PreferredNetContainVariant() == NetContainVariant::V2 ? "nc_egress_v2" : "nc_egress_v1";
}

// A new actor (and so a new manager) of this process, with the feature on.
NetworkContainmentActor *NewActor(Findings &f)
{
    IObject *object = nullptr;
    if (!NT_SUCCESS(CreateNetworkContainmentActorInstance(nullptr, &object))) {
        f.Check(false, "actor created");
        return nullptr;
    }
    auto *actor = dynamic_cast<NetworkContainmentActor *>(object);
    return actor;
}

void ContainmentLifecycle(Findings &f)
{
    const ULONG a = if_nametoindex("nca0");
    const std::vector<NfreIpRule> rules = [] {
        std::vector<NfreIpRule> r;
        for (UCHAR direction : {NFRE_DIRECTION_INBOUND, NFRE_DIRECTION_OUTBOUND}) {
            r.push_back(Rule4(NFRE_ACTION_ALLOW, direction, 0, 0, 0, 0x0A4D0803, 0xFFFFFFFF, 0, 0));
        }
        for (const NfreIpRule &deny : BlockAll()) {
            r.push_back(deny);
        }
        return r;
    }();

    // A first process contains and is killed with SIGKILL.
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) {
        f.Check(false, "pipe");
        return;
    }
    const pid_t holder = fork();
    if (holder == 0) {
        close(pipes[0]);
        Findings inner;
        NetworkContainmentActor *actor = NewActor(inner);
        ULONG id = 0;
        if (actor != nullptr) {
            actor->SetFeatureEnabledForTest(true);
            inner.Check(actor->SetRules(rules.data(), static_cast<ULONG>(rules.size())) == STATUS_SUCCESS,
                        "rules persisted");
            inner.Check(actor->Contain() == STATUS_SUCCESS, "contained");
            id = ProgramIdOf(actor->Manager(), EgressName());
        }
        const std::string report = std::to_string(id) + " " + inner.Text();
        (void)!write(pipes[1], report.data(), report.size());
        close(pipes[1]);
        pause();
        _exit(0);
    }
    close(pipes[1]);
    std::string report;
    char buffer[512];
    ssize_t got;
    while (report.find(' ') == std::string::npos && (got = read(pipes[0], buffer, sizeof(buffer))) > 0) {
        report.append(buffer, static_cast<size_t>(got));
    }
    close(pipes[0]);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const ULONG firstId = std::stoul(report.substr(0, report.find(' ')));
    f.Check(report.substr(report.find(' ') + 1).empty(), "first process: " + report);
    f.Check(firstId != 0, "first process loaded the programs");

    // Fail closed: nobody holds containment, the kernel still blocks.
    f.Check(!SendsThrough("10.77.8.2"), "blocked while no process holds containment");
    f.Check(SendsThrough("10.77.8.3"), "the allowed remote passes");

    // A new process adopts what it finds, without loading.
    NetworkContainmentActor *actor = NewActor(f);
    if (actor == nullptr) {
        return;
    }
    BpfNetContainMgr *manager = actor->Manager();
    f.Check(manager->WasAdopted() && manager->IsContained(), "adopted and contained at start");
    f.Check(ProgramIdOf(manager, EgressName()) == firstId, "the same programs, not reloaded");
    f.Check(!SendsThrough("10.77.8.2"), "still blocked after adoption");

    // Rules replaced through the adopted maps.
    actor->SetFeatureEnabledForTest(true);
    const std::vector<NfreIpRule> denyOnly = BlockAll();
    f.Check(actor->SetRules(denyOnly.data(), static_cast<ULONG>(denyOnly.size())) == STATUS_SUCCESS,
            "rules replaced while adopted");
    f.Check(!SendsThrough("10.77.8.3"), "the former allowance is gone");
    f.Check(actor->SetRules(rules.data(), static_cast<ULONG>(rules.size())) == STATUS_SUCCESS, "rules back");

    // A deleted clsact comes back on the qdisc event.
    f.Check(system("tc qdisc del dev nca0 clsact") == 0, "clsact deleted behind the sensor's back");
    f.Check(SendsThrough("10.77.8.2"), "nothing blocks without the qdisc");
    Deliver(actor, EVENT_CLSACT_QDISC_DELETED, {{FIELD_INTERFACE_INDEX, a}});
    f.Check(!SendsThrough("10.77.8.2"), "blocked again after the qdisc event");
    // A link event for the peer (virtual in the fixture tree) changes nothing.
    Deliver(actor, EVENT_NETWORK_LINK_CHANGED,
            {{FIELD_INTERFACE_INDEX, if_nametoindex("ncb0")}, {FIELD_LINK_STATUS, 1}});
    ULONG ingress = 0;
    ULONG egress = 0;
    f.Check(!manager->InterfaceHandles(if_nametoindex("ncb0"), &ingress, &egress), "the peer is not tracked");

    // Safe mode keeps enforcing.
    IObject *holderObject = nullptr;
    f.Check(CreateBpfNetContainManagerInstance(nullptr, &holderObject) == STATUS_SUCCESS, "manager component");
    if (holderObject != nullptr) {
        Deliver(dynamic_cast<IEventReceiver *>(holderObject), EVENT_SAFEMODE_ACTIVATED);
        f.Check(!SendsThrough("10.77.8.2"), "still blocked in safe mode");
        holderObject->Release();
    }

    // Uncontain restores; the next containment loads from scratch.
    f.Check(actor->Uncontain() == STATUS_SUCCESS, "uncontained");
    f.Check(SendsThrough("10.77.8.2"), "traffic restored");
    f.Check(!manager->IsLoaded(), "unloaded after uncontain");
    actor->Release();
}

void ForeignProgramIsLeftAlone(Findings &f)
{
    const ULONG a = if_nametoindex("nca0");
    // A classifier of the same name that passes everything.
    const bpf_insn pass[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, TC_ACT_OK},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    const int ingressFd =
        bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS,
                      PreferredNetContainVariant() == NetContainVariant::V2 ? "nc_ingress_v2" : "nc_ingress_v1", "GPL",
                      pass, 2, nullptr);
    const int egressFd = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, EgressName(), "GPL", pass, 2, nullptr);
    if (ingressFd < 0 || egressFd < 0 || system("tc qdisc add dev nca0 clsact") != 0) {
        f.Check(false, "foreign programs loaded");
        return;
    }
    LIBBPF_OPTS(bpf_tc_hook, in, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_INGRESS);
    LIBBPF_OPTS(bpf_tc_hook, out, .ifindex = static_cast<int>(a), .attach_point = BPF_TC_EGRESS);
    LIBBPF_OPTS(bpf_tc_opts, inOpts, .prog_fd = ingressFd, .priority = 1);
    LIBBPF_OPTS(bpf_tc_opts, outOpts, .prog_fd = egressFd, .priority = 1);
    f.Check(bpf_tc_attach(&in, &inOpts) == 0 && bpf_tc_attach(&out, &outOpts) == 0, "foreign programs attached");

    NetworkContainmentActor *actor = NewActor(f);
    if (actor == nullptr) {
        return;
    }
    f.Check(!actor->Manager()->WasAdopted() && !actor->Manager()->IsContained(), "a foreign program is not adopted");
    f.Check(SendsThrough("10.77.8.2"), "the foreign program still runs");
    actor->Release();
    close(ingressFd);
    close(egressFd);
}

// The namespace, its veth pair with static neighbours for two remotes, and
// a sysfs fixture tree in which nca0 is physical and ncb0 absent.
void InNamespace(Findings &f, void (*Body)(Findings &))
{
    if (unshare(CLONE_NEWNET) != 0) {
        f.Skip("unshare(CLONE_NEWNET) failed");
        return;
    }
    if (system("ip link add nca0 type veth peer name ncb0 && ip link set nca0 up && ip link set ncb0 up &&"
               " ip link set ncb0 address 02:00:00:00:08:02 && ip addr add 10.77.8.1/24 dev nca0 &&"
               " ip neigh add 10.77.8.2 lladdr 02:00:00:00:08:02 dev nca0 nud permanent &&"
               " ip neigh add 10.77.8.3 lladdr 02:00:00:00:08:02 dev nca0 nud permanent") != 0) {
        f.Skip("cannot make a veth pair");
        return;
    }
    qv::testing::TempRoot root;
    const std::filesystem::path tree = root.Path() / "sys";
    const std::filesystem::path device = tree / "devices/pci0000:00/0000:00:03.0/net/nca0";
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(tree / "class/net");
    std::ofstream(device / "flags") << "0x1003\n";
    std::filesystem::create_symlink("../../devices/pci0000:00/0000:00:03.0/net/nca0", tree / "class/net/nca0");
    const std::string classNet = (tree / "class/net").string();
    NetSysfs sysfs(classNet.c_str());
    BpfNetContainMgr::SetSysfsForTest(&sysfs);
    Body(f);
    BpfNetContainMgr::SetSysfsForTest(nullptr);
}

void RunInNamespace(void (*Body)(Findings &))
{
    netcontain_testing::RunInChild([Body](Findings &f) { InNamespace(f, Body); });
}

TEST(NetContainManager, ContainAdoptReattachUncontain) { RunInNamespace(ContainmentLifecycle); }

TEST(NetContainManager, ForeignProgramIsNotAdopted) { RunInNamespace(ForeignProgramIsLeftAlone); }

} // namespace
