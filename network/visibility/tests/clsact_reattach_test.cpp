// The containment actor keeps its classifiers through the real route-netlink
// source: in a network namespace of its own (in a forked child) with a veth
// pair whose sensor side a sysfs fixture tree marks physical, the host is
// contained, the clsact qdisc is deleted behind the sensor's back, and the
// source's ClsactQdiscDeleted, handed to the actor, attaches it again.

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/throw_event.h"
#include "network/containment/bpf_netcontain_mgr.h"
#include "network/containment/netcontain_actor.h"
#include "network/containment/testing/child_findings.h"
#include "network/containment/testing/netcontain_frames.h"
#include "network/visibility/route_netlink_source.h"
#include "network/visibility/tests/visibility_test_support.h"
#include "runtime/testing/temp_root.h"

namespace {

using netcontain_testing::BlockAll;
using netcontain_testing::Findings;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x4F1 class 0x1000401 class 0x4BC class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver netcontain 0x4BC
    field 298  InterfaceIndex   type 3      wire 0
    field 5560 LinkStatus       type 3      wire 0
    field 5662 RundownAddresses type 12     wire 0
    event 0x30800C5C NetworkAwarenessRundownInternal { RundownAddresses optional }
    event 0x30800B87 NetworkLinkChanged { InterfaceIndex LinkStatus }
    event 0x30800BFF ClsactQdiscDeleted { InterfaceIndex }
    route ClsactQdiscDeleted { node never { no { now netcontain } } }
)";

// Hands what the source throws to the containment actor, as the route does.
class ForwardingBus final : public visibility_testing::CollectingBus {
public:
    using CollectingBus::CollectingBus;
    void ThrowEventNow(IEvent *event) override
    {
        // Kept first (the bus holds the reference while the actor reads it),
        // so a test that sees the effect also finds the event.
        const ULONG id = event->GetEventId();
        CollectingBus::ThrowEventNow(event);
        if (Receiver != nullptr && (id == EVENT_CLSACT_QDISC_DELETED || id == EVENT_NETWORK_LINK_CHANGED)) {
            const EVENT_DISPATCH_INFO info{this, 0, nullptr};
            Receiver->HandleEvent(&info, event, 0);
        }
    }
    IEventReceiver *Receiver = nullptr;
};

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

bool BlockedWithin(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!SendsThrough("10.77.9.2")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Reattach(Findings &f)
{
    if (unshare(CLONE_NEWNET) != 0) {
        f.Skip("unshare(CLONE_NEWNET) failed");
        return;
    }
    if (system("ip link set lo up && ip link add nca0 type veth peer name ncb0 && ip link set nca0 up && "
               "ip link set ncb0 up && ip link set ncb0 address 02:00:00:00:09:02 && "
               "ip addr add 10.77.9.1/24 dev nca0 && "
               "ip neigh add 10.77.9.2 lladdr 02:00:00:00:09:02 dev nca0 nud permanent") != 0) {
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

    qv::testing::CompiledConfiguration config(kSource);
    f.Check(config.Ok(), "configuration: " + config.Error());
    if (!config.Ok()) {
        return;
    }
    ForwardingBus bus(&config.Sub()->Manifest);
    visibility_testing::ActiveBusScope active(&bus);
    qv::testing::ProgramContext program({CLID_PopulateEvent, CLID_ThrowEvent, CLID_SecurityModuleEventSource});
    bus.SetContext(program.Context());

    IObject *object = nullptr;
    f.Check(CreateNetworkContainmentActorInstance(nullptr, &object) == STATUS_SUCCESS, "containment actor");
    auto *actor = dynamic_cast<NetworkContainmentActor *>(object);
    if (actor == nullptr) {
        return;
    }
    actor->SetFeatureEnabledForTest(true);
    const std::vector<NfreIpRule> rules = BlockAll();
    f.Check(actor->SetRules(rules.data(), static_cast<ULONG>(rules.size())) == STATUS_SUCCESS, "rules stored");
    f.Check(actor->Contain() == STATUS_SUCCESS, "contained");
    f.Check(!SendsThrough("10.77.9.2"), "blocked while contained");
    bus.Receiver = actor;

    EventSource *source = nullptr;
    f.Check(program.Create(CLID_SecurityModuleEventSource, IID_IEventSource, reinterpret_cast<void **>(&source)) ==
                STATUS_SUCCESS,
            "route-netlink source");
    if (source != nullptr) {
        f.Check(source->Start() == STATUS_SUCCESS, "source started");
        f.Check(system("tc qdisc del dev nca0 clsact") == 0, "clsact deleted behind the sensor's back");
        // The source's event attaches the classifiers again.
        f.Check(BlockedWithin(std::chrono::milliseconds(10000)), "blocked again through the source's event");
        f.Check(!bus.Of(EVENT_CLSACT_QDISC_DELETED).empty(), "the source reported the deletion");
        (void)source->Stop();
        source->Release();
    }
    bus.Receiver = nullptr;
    f.Check(actor->Uncontain() == STATUS_SUCCESS, "uncontained");
    actor->Release();
    bus.Clear();
    BpfNetContainMgr::SetSysfsForTest(nullptr);
}

TEST(ClsactReattachKernel, TheRealSourceKeepsContainmentAttached) { netcontain_testing::RunInChild(Reattach); }

} // namespace
