// The network awareness actor against the kernel, in a network namespace of
// the test's own: local addresses with their context, removals, the address
// and neighbour rundowns; and the neighbour text on its own.

#include "network/visibility/network_awareness.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "core/config/event_ids.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "network/visibility/tests/visibility_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace visibility_testing;

TEST(NeighborText, EntriesAreMacAddressAndGatewayMark)
{
    NeighborEntry v4;
    v4.AddressLength = 4;
    const UCHAR address4[4] = {10, 5, 0, 254};
    memcpy(v4.Address, address4, 4);
    const UCHAR mac[6] = {0x02, 0xab, 0, 0, 0, 0xfe};
    memcpy(v4.HardwareAddress, mac, 6);
    char text[134];
    ASSERT_EQ(FormatNeighborEntry(AF_INET, v4, true, text, 74), STATUS_SUCCESS);
    EXPECT_STREQ(text, "02-AB-00-00-00-FE|10.5.0.254|1|");
    // The longest IPv6 entry fits its 134 bytes.
    NeighborEntry v6;
    v6.AddressLength = 16;
    memset(v6.Address, 0xff, 16);
    ASSERT_EQ(FormatNeighborEntry(AF_INET6, v6, false, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_STREQ(text, "00-00-00-00-00-00|ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff|0|");
}

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x431 class 0x400042C class 0x472 class 0x80003EE }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver stamp 0x80003EE
    field 298  InterfaceIndex            type 3      wire 0
    field 770  IpChange                  type 3      wire 0
    field 785  SocketFamily              type 11     wire 0
    field 771  IpChangeAddress           type 0x400F wire 2
    field 4715 PrefixLength              type 12     wire 0
    field 4235 AwarenessOperation        type 3      wire 0
    field 171  NetLocalAddressIP4        type 3      wire 0
    field 173  NetLocalAddressIP6        type 0x400F wire 2
    field 806  HardwareType              type 3      wire 0
    field 807  InterfacePhysicalAddress  type 0x400F wire 2
    field 818  InterfaceMacAddress       type 0x400F wire 2
    field 803  InterfaceName             type 0x2006 wire 2
    field 5577 InterfaceKind             type 0x2006 wire 2
    field 900  GatewayAddressIP4         type 3      wire 0
    field 901  GatewayAddressIP6         type 0x400F wire 2
    field 907  GatewayPhysicalAddress    type 0x400F wire 2
    field 772  AddressTime               type 1      wire 0
    field 842  NeighborList              type 0x2006 wire 2
    field 5662 RundownAddresses          type 12     wire 0
    field 5663 RundownNeighbors          type 12     wire 0
    event 0x310002E3 NetworkIpChange { IpChange SocketFamily IpChangeAddress InterfaceIndex PrefixLength }
    event 0x330002E5 LocalIpAddressIP4 {
        InterfaceIndex AwarenessOperation NetLocalAddressIP4 HardwareType InterfacePhysicalAddress InterfaceMacAddress
        InterfaceName InterfaceKind optional GatewayAddressIP4 optional GatewayPhysicalAddress optional AddressTime
        PrefixLength optional
    }
    event 0x330002E6 LocalIpAddressIP6 {
        InterfaceIndex AwarenessOperation NetLocalAddressIP6 HardwareType InterfacePhysicalAddress InterfaceMacAddress
        InterfaceName InterfaceKind optional GatewayAddressIP6 optional GatewayPhysicalAddress optional AddressTime
        PrefixLength optional
    }
    event 0x310002E8 LocalIpAddressRemovedIP4 { InterfaceIndex AwarenessOperation NetLocalAddressIP4 }
    event 0x310002E9 LocalIpAddressRemovedIP6 { InterfaceIndex AwarenessOperation NetLocalAddressIP6 }
    event 0x308002F1 NeighborInformationIP4 { InterfaceIndex NeighborList }
    event 0x308002F2 NeighborInformationIP6 { InterfaceIndex NeighborList }
    event 0x30800C5C NetworkAwarenessRundownInternal { RundownAddresses optional RundownNeighbors optional }
    route NetworkIpChange { node never { no { now stamp } } }
)";

ULONG Ip4(const char *text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

class NetworkAwarenessKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        if (!m_Netns.Ok()) {
            GTEST_SKIP() << "needs a network namespace of its own (root) and the ip command";
        }
        m_Bus.SetContext(m_Program.Context());
        ASSERT_EQ(
            m_Program.Create(CLID_NetworkAwarenessActor, IID_IEventReceiver, reinterpret_cast<void **>(&m_Receiver)),
            STATUS_SUCCESS);
        m_Actor = static_cast<NetworkAwarenessActor *>(m_Receiver);
        ASSERT_TRUE(m_Actor->IsInitialized());
        ASSERT_TRUE(ThreadNetns::Run("ip link add sma0 type veth peer name smb0 && "
                                     "ip link set sma0 address 02:00:00:00:0a:01 && ip link set smb0 up && "
                                     "ip link set sma0 up && ip addr add 10.5.0.1/24 dev sma0"));
        m_Index = if_nametoindex("sma0");
    }
    void TearDown() override
    {
        if (m_Receiver != nullptr) {
            m_Receiver->Release();
        }
        NetworkAwarenessActor::SetRundownGateForTest(-1);
        m_Bus.Clear();
    }

    IEvent *Populate(ULONG eventId, const std::function<void(IPopulateEvent *)> &fill)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        EXPECT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        fill(populate);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->CompleteEvent(&event, 0), STATUS_SUCCESS);
        populate->Release();
        return event;
    }
    void Change(ULONG change, const char *address, ULONG index, UCHAR prefix)
    {
        UCHAR bytes[16] = {};
        const USHORT family = strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
        inet_pton(family, address, bytes);
        const SIZED_BUFFER buffer{family == AF_INET ? 4u : 16u, bytes};
        IEvent *event = Populate(EVENT_NETWORK_IP_CHANGE, [&](IPopulateEvent *p) {
            p->SetFieldData(FIELD_IP_CHANGE, &change);
            p->SetFieldData(FIELD_SOCKET_FAMILY, &family);
            p->SetFieldData(FIELD_IP_CHANGE_ADDRESS, &buffer);
            p->SetFieldData(FIELD_INTERFACE_INDEX, &index);
            p->SetFieldData(FIELD_PREFIX_LENGTH, &prefix);
        });
        Deliver(event, 1);
    }
    void Rundown(UCHAR addresses, UCHAR neighbors, ULONG cookie)
    {
        IEvent *event = Populate(EVENT_NETWORK_AWARENESS_RUNDOWN_INTERNAL, [&](IPopulateEvent *p) {
            p->SetFieldData(FIELD_RUNDOWN_ADDRESSES, &addresses);
            p->SetFieldData(FIELD_RUNDOWN_NEIGHBORS, &neighbors);
        });
        Deliver(event, cookie);
    }
    void Deliver(IEvent *event, ULONG cookie)
    {
        const EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Receiver->HandleEvent(&info, event, cookie);
        event->Release();
    }
    size_t CountAll(ULONG eventId, size_t atLeast)
    {
        m_Bus.WaitFor(
            [&](const std::vector<IEvent *> &events) {
                return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](IEvent *e) {
                           return e->GetEventId() == eventId;
                       })) >= atLeast;
            },
            std::chrono::milliseconds(atLeast == 0 ? 0 : 10000));
        return m_Bus.Of(eventId).size();
    }

    qv::testing::CompiledConfiguration m_Config{kSource};
    CollectingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ActiveBusScope m_Active{&m_Bus};
    qv::testing::ProgramContext m_Program{{CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_NetworkAwarenessActor}};
    ThreadNetns m_Netns;
    IEventReceiver *m_Receiver = nullptr;
    NetworkAwarenessActor *m_Actor = nullptr;
    ULONG m_Index = 0;
};

TEST_F(NetworkAwarenessKernel, AnAddedAddressCarriesItsInterfaceAndGateway)
{
    ASSERT_TRUE(ThreadNetns::Run("ip route add default via 10.5.0.254 dev sma0 && "
                                 "ip neigh replace 10.5.0.254 lladdr 02:00:00:00:0a:fe dev sma0 nud reachable"));
    Change(1, "10.5.0.1", m_Index, 24);
    auto events = m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_IP4);
    ASSERT_EQ(events.size(), 1u);
    IEvent *event = events[0];
    EXPECT_EQ(FieldValue<ULONG>(event, FIELD_INTERFACE_INDEX), m_Index);
    EXPECT_EQ(FieldValue<ULONG>(event, FIELD_AWARENESS_OPERATION), AWARENESS_OPERATION_CHANGE);
    EXPECT_EQ(FieldValue<ULONG>(event, FIELD_NET_LOCAL_ADDRESS_IP4), Ip4("10.5.0.1"));
    EXPECT_EQ(FieldValue<ULONG>(event, FIELD_HARDWARE_TYPE), 1u);
    const std::vector<UCHAR> mac{0x02, 0, 0, 0, 0x0a, 0x01};
    EXPECT_EQ(FieldBytes(event, FIELD_INTERFACE_PHYSICAL_ADDRESS), mac);
    EXPECT_EQ(FieldBytes(event, FIELD_INTERFACE_MAC_ADDRESS), mac);
    EXPECT_EQ(FieldText(event, FIELD_INTERFACE_NAME), "sma0");
    EXPECT_EQ(FieldText(event, FIELD_INTERFACE_KIND), "veth");
    EXPECT_EQ(FieldValue<ULONG>(event, FIELD_GATEWAY_ADDRESS_IP4), Ip4("10.5.0.254"));
    EXPECT_EQ(FieldBytes(event, FIELD_GATEWAY_PHYSICAL_ADDRESS), (std::vector<UCHAR>{2, 0, 0, 0, 0x0a, 0xfe}));
    ASSERT_NE(event->GetFieldData(FIELD_PREFIX_LENGTH), nullptr);
    EXPECT_EQ(FieldValue<UCHAR>(event, FIELD_PREFIX_LENGTH), 24);
    EXPECT_GT(FieldValue<ULONG64>(event, FIELD_ADDRESS_TIME), 130000000000000000ULL); // after 2012
}

TEST_F(NetworkAwarenessKernel, OptionalPartsAreLeftOutWhenUnknownOrInvalid)
{
    // No default route through the interface: no gateway at all.
    Change(1, "10.5.0.1", m_Index, 33);
    // A gateway without a usable neighbour entry: its address, no hardware.
    ASSERT_TRUE(ThreadNetns::Run("ip route add default via 10.5.0.254 dev sma0"));
    Change(1, "10.5.0.1", m_Index, 24);
    auto events = m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_IP4);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->GetFieldData(FIELD_PREFIX_LENGTH), nullptr) << "prefix 33 of an IPv4 address";
    EXPECT_EQ(events[0]->GetFieldData(FIELD_GATEWAY_ADDRESS_IP4), nullptr);
    EXPECT_EQ(events[0]->GetFieldData(FIELD_GATEWAY_PHYSICAL_ADDRESS), nullptr);
    EXPECT_EQ(FieldValue<ULONG>(events[1], FIELD_GATEWAY_ADDRESS_IP4), Ip4("10.5.0.254"));
    EXPECT_EQ(events[1]->GetFieldData(FIELD_GATEWAY_PHYSICAL_ADDRESS), nullptr);
}

TEST_F(NetworkAwarenessKernel, AnIpv6AddressCarriesItsBytesAndItsDefaultGateway)
{
    ASSERT_TRUE(ThreadNetns::Run("ip -6 addr add fd00::1/64 dev sma0 nodad && "
                                 "ip -6 route add default via fd00::fe dev sma0 && "
                                 "ip -6 neigh replace fd00::fe lladdr 02:00:00:00:0a:fe dev sma0 nud reachable"));
    Change(1, "fd00::1", m_Index, 64);
    Change(1, "fd00::1", m_Index, 129);
    auto events = m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_IP6);
    ASSERT_EQ(events.size(), 2u);
    const std::vector<UCHAR> address{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<UCHAR> gateway{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe};
    EXPECT_EQ(FieldBytes(events[0], FIELD_NET_LOCAL_ADDRESS_IP6), address);
    EXPECT_EQ(FieldBytes(events[0], FIELD_GATEWAY_ADDRESS_IP6), gateway);
    EXPECT_EQ(FieldBytes(events[0], FIELD_GATEWAY_PHYSICAL_ADDRESS), (std::vector<UCHAR>{2, 0, 0, 0, 0x0a, 0xfe}));
    EXPECT_EQ(FieldValue<UCHAR>(events[0], FIELD_PREFIX_LENGTH), 64);
    EXPECT_EQ(events[1]->GetFieldData(FIELD_PREFIX_LENGTH), nullptr) << "prefix 129 of an IPv6 address";
}

TEST_F(NetworkAwarenessKernel, LoopbackNonEthernetAndVanishedInterfacesAreSilent)
{
    qv::testing::TraceCapture trace;
    ASSERT_TRUE(ThreadNetns::Run("ip tuntap add mode tun name smt0 && ip addr add 10.6.0.1/24 dev smt0"));
    Change(1, "127.0.0.1", if_nametoindex("lo"), 8);
    Change(1, "10.6.0.1", if_nametoindex("smt0"), 24);
    EXPECT_TRUE(trace.Contains("Skipping hardware device type 65534 != ARPHRD_ETHER"));
    Change(2, "10.5.0.9", 9999, 24);
    EXPECT_TRUE(trace.Contains("Failed to get interface 9999 name"));
    EXPECT_EQ(m_Bus.Count(), 0u);
}

TEST_F(NetworkAwarenessKernel, RemovalsCarryTheAddress)
{
    Change(2, "10.5.0.7", m_Index, 24);
    Change(2, "fd00::7", m_Index, 64);
    auto v4 = m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_REMOVED_IP4);
    auto v6 = m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_REMOVED_IP6);
    ASSERT_EQ(v4.size(), 1u);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(FieldValue<ULONG>(v4[0], FIELD_NET_LOCAL_ADDRESS_IP4), Ip4("10.5.0.7"));
    EXPECT_EQ(FieldValue<ULONG>(v4[0], FIELD_AWARENESS_OPERATION), AWARENESS_OPERATION_CHANGE);
    const std::vector<UCHAR> expected{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(FieldBytes(v6[0], FIELD_NET_LOCAL_ADDRESS_IP6), expected);
    EXPECT_EQ(m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_IP4).size(), 0u);
}

TEST_F(NetworkAwarenessKernel, TheAddressRundownReportsEveryEthernetAddress)
{
    ASSERT_TRUE(ThreadNetns::Run("ip addr add 10.5.1.1/16 dev sma0 && ip addr add 10.7.0.1/24 dev smb0"));
    Rundown(1, 0, 0);
    ASSERT_EQ(CountAll(EVENT_LOCAL_IP_ADDRESS_IP4, 3), 3u);
    std::set<ULONG> addresses;
    for (IEvent *event : m_Bus.Of(EVENT_LOCAL_IP_ADDRESS_IP4)) {
        EXPECT_EQ(FieldValue<ULONG>(event, FIELD_AWARENESS_OPERATION), AWARENESS_OPERATION_RUNDOWN);
        addresses.insert(FieldValue<ULONG>(event, FIELD_NET_LOCAL_ADDRESS_IP4));
    }
    EXPECT_EQ(addresses, (std::set<ULONG>{Ip4("10.5.0.1"), Ip4("10.5.1.1"), Ip4("10.7.0.1")}));
}

// A batch file of neighbours 10.5.A.B in state stale on one interface.
bool AddNeighbors(const char *device, int count, int thirdOctet)
{
    char path[] = "/tmp/neighbors-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    {
        std::ofstream batch(path);
        for (int i = 0; i < count; ++i) {
            char line[128];
            snprintf(line, sizeof(line), "neigh replace 10.%d.%d.%d lladdr 02:00:00:%02x:%02x:%02x dev %s nud stale\n",
                     thirdOctet, 100 + i / 250, 1 + i % 250, thirdOctet, i / 250, i % 250, device);
            batch << line;
        }
    }
    const bool ok = ThreadNetns::Run(std::string("ip -batch ") + path);
    unlink(path);
    return ok;
}

TEST_F(NetworkAwarenessKernel, NeighboursComeInBatchesPerInterfaceWithTheGatewayMarked)
{
    ASSERT_TRUE(ThreadNetns::Run("ip addr add 10.5.0.2/8 dev sma0 && ip route add default via 10.5.100.1 dev sma0"));
    ASSERT_TRUE(AddNeighbors("sma0", 1000, 5));
    // Two more interfaces with a neighbour each.
    ASSERT_TRUE(ThreadNetns::Run("ip link add smc0 type veth peer name smd0 && ip link set smc0 up && "
                                 "ip link set smd0 up && ip addr add 10.8.0.1/24 dev smc0 && "
                                 "ip addr add 10.9.0.1/24 dev smb0"));
    ASSERT_TRUE(ThreadNetns::Run("ip neigh replace 10.8.0.2 lladdr 02:00:00:00:08:02 dev smc0 nud reachable && "
                                 "ip neigh replace 10.9.0.2 lladdr 02:00:00:00:09:02 dev smb0 nud stale"));
    Rundown(0, 1, 1);
    ASSERT_EQ(CountAll(EVENT_NEIGHBOR_INFORMATION_IP4, 4), 4u);
    std::map<ULONG, std::vector<size_t>> byInterface;
    bool gatewayMarked = false;
    for (IEvent *event : m_Bus.Of(EVENT_NEIGHBOR_INFORMATION_IP4)) {
        const std::string text = FieldText(event, FIELD_NEIGHBOR_LIST);
        size_t entries = 0;
        for (size_t at = 0; (at = text.find("|", at)) != std::string::npos; at += 1) {
            ++entries;
        }
        byInterface[FieldValue<ULONG>(event, FIELD_INTERFACE_INDEX)].push_back(entries / 3);
        gatewayMarked = gatewayMarked || text.find("|10.5.100.1|1|") != std::string::npos;
        EXPECT_EQ(text.find("|10.5.100.2|1|"), std::string::npos) << "a neighbour that is no gateway";
    }
    EXPECT_EQ(byInterface[m_Index], (std::vector<size_t>{910, 90}));
    EXPECT_EQ(byInterface[if_nametoindex("smc0")], (std::vector<size_t>{1}));
    EXPECT_EQ(byInterface[if_nametoindex("smb0")], (std::vector<size_t>{1}));
    EXPECT_TRUE(gatewayMarked);
}

TEST_F(NetworkAwarenessKernel, OneRundownOfAKindAtATimeAndNeighboursOnlyForDispatchValueOne)
{
    qv::testing::TraceCapture trace;
    ASSERT_TRUE(ThreadNetns::Run("ip neigh replace 10.5.0.9 lladdr 02:00:00:00:0a:09 dev sma0 nud stale"));
    Rundown(0, 1, 2);
    Rundown(0, 0, 1);
    const int gate = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(gate, 0);
    NetworkAwarenessActor::SetRundownGateForTest(gate);
    Rundown(0, 1, 1);
    Rundown(0, 1, 1);
    for (int i = 0; i < 10000 && !trace.Contains("Neighbor information rundown already in progress"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(trace.Contains("Neighbor information rundown already in progress"));
    const uint64_t one = 1;
    ASSERT_EQ(write(gate, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    ASSERT_EQ(CountAll(EVENT_NEIGHBOR_INFORMATION_IP4, 1), 1u);
    // The held one and nothing from the dropped one or the others.
    m_Receiver->Release();
    m_Receiver = nullptr;
    EXPECT_EQ(m_Bus.Of(EVENT_NEIGHBOR_INFORMATION_IP4).size(), 1u);
    close(gate);
}

} // namespace
