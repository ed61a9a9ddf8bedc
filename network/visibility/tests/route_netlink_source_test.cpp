// The route-netlink event source: the message walk on byte-exact datagrams,
// and the source itself on the notifications of a network namespace of the
// test's own (links, qdiscs, addresses, a receive-buffer overflow).

#include "network/visibility/route_netlink_source.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/eventfd.h>

#include <thread>

#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/throw_event.h"
#include "network/visibility/testing/netlink_records.h"
#include "network/visibility/tests/visibility_test_support.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/backend.h"

namespace {

using namespace netlink_records;
using namespace visibility_testing;

struct Seen {
    std::string What;
    ULONG Index = 0;
    ULONG Value = 0; // link status or address change
    UCHAR Family = 0;
    Bytes Address;
    UCHAR Prefix = 0;
    bool operator==(const Seen &) const = default;
};

class RecordingSink final : public IRouteNetlinkEventSink {
public:
    NTSTATUS OnNewLink(ULONG interfaceIndex, ULONG linkStatus) override
    {
        Events.push_back({"link", interfaceIndex, linkStatus});
        return STATUS_SUCCESS;
    }
    NTSTATUS OnClsactDeleted(ULONG interfaceIndex) override
    {
        Events.push_back({"clsact", interfaceIndex});
        return STATUS_SUCCESS;
    }
    NTSTATUS OnAddress(ULONG change, UCHAR family, const UCHAR *address, ULONG addressLength, ULONG interfaceIndex,
                       UCHAR prefixLength) override
    {
        Events.push_back(
            {"address", interfaceIndex, change, family, Bytes(address, address + addressLength), prefixLength});
        return AddressResult;
    }
    std::vector<Seen> Events;
    NTSTATUS AddressResult = STATUS_SUCCESS;
};

const Bytes kV4{10, 1, 2, 3};
const Bytes kV4Peer{10, 1, 2, 4};
const Bytes kV6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct WalkCase {
    const char *Name;
    Bytes Datagram;
    std::vector<Seen> Expected;
};

TEST(RouteNetlinkWalk, MessagesBecomeWhatTheirTypeAndFlagsSay)
{
    const WalkCase cases[] = {
        {"link down", Link(RTM_NEWLINK, 3, 0), {{"link", 3, LINK_STATUS_DOWN}}},
        {"link up before carrier", Link(RTM_NEWLINK, 3, IFF_UP), {{"link", 3, LINK_STATUS_UP}}},
        {"link running", Link(RTM_NEWLINK, 3, IFF_UP | IFF_RUNNING), {{"link", 3, LINK_STATUS_RUNNING}}},
        {"link deleted is not a new link", Link(RTM_DELLINK, 3, IFF_UP), {}},
        {"clsact deleted", Qdisc(RTM_DELQDISC, 4, "clsact"), {{"clsact", 4}}},
        {"ingress deleted", Qdisc(RTM_DELQDISC, 4, "ingress"), {}},
        {"clsact added", Qdisc(RTM_NEWQDISC, 4, "clsact"), {}},
        {"IPv4 added",
         Address(RTM_NEWADDR, AF_INET, 5, 24, 0, kV4),
         {{"address", 5, IP_CHANGE_ADDED, AF_INET, kV4, 24}}},
        {"point-to-point reports the local end",
         Address(RTM_NEWADDR, AF_INET, 5, 32, 0, kV4Peer, kV4),
         {{"address", 5, IP_CHANGE_ADDED, AF_INET, kV4, 32}}},
        {"IPv6 removed",
         Address(RTM_DELADDR, AF_INET6, 6, 64, 0, kV6),
         {{"address", 6, IP_CHANGE_REMOVED, AF_INET6, kV6, 64}}},
        {"IPv6 tentative", Address(RTM_NEWADDR, AF_INET6, 6, 64, IFA_F_TENTATIVE, kV6), {}},
        {"IPv6 duplicate", Address(RTM_NEWADDR, AF_INET6, 6, 64, IFA_F_DADFAILED, kV6), {}},
        {"IPv4 flags do not matter",
         Address(RTM_NEWADDR, AF_INET, 5, 24, IFA_F_TENTATIVE, kV4),
         {{"address", 5, IP_CHANGE_ADDED, AF_INET, kV4, 24}}},
        {"other family", Address(RTM_NEWADDR, AF_PACKET, 5, 0, 0, kV4), {}},
        {"no address attribute", Address(RTM_NEWADDR, AF_INET, 5, 24, 0, {}), {}},
        {"several messages",
         Join({Link(RTM_NEWLINK, 1, IFF_UP), Qdisc(RTM_DELQDISC, 2, "clsact")}),
         {{"link", 1, LINK_STATUS_UP}, {"clsact", 2}}},
    };
    for (const WalkCase &c : cases) {
        RecordingSink sink;
        NetlinkDatagramOutcome outcome;
        EXPECT_EQ(
            ProcessNetlinkMessage(c.Datagram.data(), static_cast<ULONG>(c.Datagram.size()), false, &sink, &outcome),
            STATUS_SUCCESS)
            << c.Name;
        EXPECT_EQ(sink.Events, c.Expected) << c.Name;
        EXPECT_EQ(outcome.Failed, 0u) << c.Name;
    }
}

// The kernel-module build reports addresses only.
TEST(RouteNetlinkWalk, TheKernelModuleBuildReportsOnlyAddresses)
{
    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    const Bytes datagram =
        Join({Link(RTM_NEWLINK, 1, IFF_UP | IFF_RUNNING), Qdisc(RTM_DELQDISC, 2, "clsact"),
              Address(RTM_NEWADDR, AF_INET, 5, 24, 0, kV4), Address(RTM_DELADDR, AF_INET, 5, 24, 0, kV4)});
    RecordingSink sink;
    NetlinkDatagramOutcome outcome;
    const NTSTATUS status =
        ProcessNetlinkMessage(datagram.data(), static_cast<ULONG>(datagram.size()), false, &sink, &outcome);
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(sink.Events, (std::vector<Seen>{{"address", 5, IP_CHANGE_ADDED, AF_INET, kV4, 24},
                                              {"address", 5, IP_CHANGE_REMOVED, AF_INET, kV4, 24}}));
    EXPECT_EQ(outcome.Failed, 0u);
}

TEST(RouteNetlinkWalk, MalformedDatagramsAreRefusedAndBadMessagesCounted)
{
    qv::testing::TraceCapture trace;
    const Bytes link = Link(RTM_NEWLINK, 1, IFF_UP);
    Bytes overlong = link;
    overlong[0] = static_cast<uint8_t>(link.size() + 4);
    Bytes shortBody = Link(RTM_NEWLINK, 1, IFF_UP);
    shortBody.resize(NLMSG_HDRLEN + 4);
    shortBody[0] = static_cast<uint8_t>(shortBody.size());
    Bytes leftover = link;
    leftover.insert(leftover.end(), {1, 2, 3, 4, 5, 6});
    Bytes badAddress = Address(RTM_NEWADDR, AF_INET, 5, 24, 0, Bytes{10, 1, 2}); // 3-byte IPv4

    struct Case {
        const char *Name;
        Bytes Datagram;
        NTSTATUS Status;
        ULONG Failed;
        size_t Events;
    };
    const Case cases[] = {
        {"shorter than a header", Bytes(12, 0), STATUS_INVALID_PARAMETER, 0, 0},
        {"first length beyond the datagram", overlong, STATUS_INVALID_PARAMETER, 0, 0},
        {"bytes left over", leftover, STATUS_INVALID_PARAMETER, 0, 1},
        {"a link message without its body", Join({shortBody, Qdisc(RTM_DELQDISC, 2, "clsact")}), STATUS_SUCCESS, 1, 1},
        {"an address of the wrong length", badAddress, STATUS_SUCCESS, 1, 0},
    };
    for (const Case &c : cases) {
        RecordingSink sink;
        NetlinkDatagramOutcome outcome;
        EXPECT_EQ(
            ProcessNetlinkMessage(c.Datagram.data(), static_cast<ULONG>(c.Datagram.size()), false, &sink, &outcome),
            c.Status)
            << c.Name;
        EXPECT_EQ(outcome.Failed, c.Failed) << c.Name;
        EXPECT_EQ(sink.Events.size(), c.Events) << c.Name;
    }
    // A truncated datagram's leftover is only a warning's worth.
    RecordingSink sink;
    NetlinkDatagramOutcome outcome;
    EXPECT_EQ(ProcessNetlinkMessage(leftover.data(), static_cast<ULONG>(leftover.size()), true, &sink, &outcome),
              STATUS_NETLINK_TRUNCATED);
    EXPECT_TRUE(trace.Contains("Truncated message"));
    EXPECT_TRUE(trace.Contains("Malformed message: 6 bytes remain"));
}

TEST(RouteNetlinkWalk, DoneAndErrorHeadersEndTheWalk)
{
    RecordingSink sink;
    NetlinkDatagramOutcome outcome;
    const Bytes done = Join({Done(77), Link(RTM_NEWLINK, 1, IFF_UP)});
    EXPECT_EQ(ProcessNetlinkMessage(done.data(), static_cast<ULONG>(done.size()), false, &sink, &outcome),
              STATUS_SUCCESS);
    EXPECT_TRUE(outcome.Done);
    EXPECT_EQ(outcome.DoneSequence, 77u);
    const int32_t error = -EINVAL;
    const Bytes errorFirst = Join({Message(NLMSG_ERROR, &error, sizeof(error)), Link(RTM_NEWLINK, 1, IFF_UP)});
    EXPECT_EQ(ProcessNetlinkMessage(errorFirst.data(), static_cast<ULONG>(errorFirst.size()), false, &sink, &outcome),
              STATUS_SUCCESS);
    EXPECT_FALSE(outcome.Done);
    EXPECT_TRUE(sink.Events.empty());
}

TEST(RouteNetlinkWalk, AnAddressWithoutConsumerIsLoggedAsAFailedMessage)
{
    qv::testing::TraceCapture trace;
    RecordingSink sink;
    sink.AddressResult = STATUS_CANCELLED;
    NetlinkDatagramOutcome outcome;
    const Bytes datagram = Address(RTM_NEWADDR, AF_INET, 5, 24, 0, kV4);
    EXPECT_EQ(ProcessNetlinkMessage(datagram.data(), static_cast<ULONG>(datagram.size()), false, &sink, &outcome),
              STATUS_SUCCESS);
    EXPECT_EQ(outcome.Failed, 1u);
    EXPECT_TRUE(trace.Contains("Call to ProcessRtNetlinkMessage failed"));
}

// ---- The source in a namespace of its own ---------------------------------------

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x4F1 class 0x1000401 class 0x472 class 0x80003EE }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver stamp 0x80003EE
    field 298  InterfaceIndex   type 3      wire 0
    field 5560 LinkStatus       type 3      wire 0
    field 770  IpChange         type 3      wire 0
    field 785  SocketFamily     type 11     wire 0
    field 771  IpChangeAddress  type 0x400F wire 2
    field 4715 PrefixLength     type 12     wire 0
    field 5662 RundownAddresses type 12     wire 0
    field 5663 RundownNeighbors type 12     wire 0
    event 0x30800C5C NetworkAwarenessRundownInternal { RundownAddresses optional RundownNeighbors optional }
    event 0x30800B87 NetworkLinkChanged { InterfaceIndex LinkStatus }
    event 0x30800BFF ClsactQdiscDeleted { InterfaceIndex }
    event 0x310002E3 NetworkIpChange { IpChange SocketFamily IpChangeAddress InterfaceIndex PrefixLength }
    route NetworkIpChange { node never { no { now stamp } } }
)";

class SecurityModuleSourceKernel : public ::testing::Test {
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
            m_Program.Create(CLID_SecurityModuleEventSource, IID_IEventSource, reinterpret_cast<void **>(&m_Source)),
            STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Source != nullptr) {
            EXPECT_EQ(m_Source->Stop(), STATUS_SUCCESS);
            m_Source->Release();
        }
        SecurityModuleEventSource::SetReceiveBufferSizeForTest(0);
        SecurityModuleEventSource::SetStartGateForTest(-1);
        m_Bus.Clear();
    }

    static ULONG IndexOf(const char *name) { return if_nametoindex(name); }
    bool Has(ULONG eventId, const std::function<bool(IEvent *)> &match)
    {
        return m_Bus.WaitFor([&](const std::vector<IEvent *> &events) {
            for (IEvent *event : events) {
                if (event->GetEventId() == eventId && match(event)) {
                    return true;
                }
            }
            return false;
        });
    }
    // Nothing of this id arrives before the marker event does.
    bool NoneBefore(ULONG eventId, const std::function<bool(IEvent *)> &match, const char *marker)
    {
        EXPECT_TRUE(ThreadNetns::Run(std::string("ip link add ") + marker + " type veth peer name " + marker + "p"));
        const ULONG index = IndexOf(marker);
        EXPECT_TRUE(Has(EVENT_NETWORK_LINK_CHANGED,
                        [&](IEvent *e) { return FieldValue<ULONG>(e, FIELD_INTERFACE_INDEX) == index; }));
        for (IEvent *event : m_Bus.Of(eventId)) {
            if (match(event)) {
                return false;
            }
        }
        return true;
    }
    static bool AddressIs(IEvent *event, ULONG change, const Bytes &address)
    {
        return FieldValue<ULONG>(event, FIELD_IP_CHANGE) == change &&
               FieldBytes(event, FIELD_IP_CHANGE_ADDRESS) == address;
    }

    qv::testing::CompiledConfiguration m_Config{kSource};
    CollectingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ActiveBusScope m_Active{&m_Bus};
    qv::testing::ProgramContext m_Program{{CLID_PopulateEvent, CLID_ThrowEvent, CLID_SecurityModuleEventSource}};
    ThreadNetns m_Netns;
    EventSource *m_Source = nullptr;
};

TEST_F(SecurityModuleSourceKernel, LinksComeUpThenRunAndOnlyClsactDeletionIsReported)
{
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    // Listening, it asks for the addresses that predate it (not neighbours).
    auto rundowns = m_Bus.Of(EVENT_NETWORK_AWARENESS_RUNDOWN_INTERNAL);
    ASSERT_EQ(rundowns.size(), 1u);
    EXPECT_EQ(FieldValue<UCHAR>(rundowns[0], FIELD_RUNDOWN_ADDRESSES), 1);
    EXPECT_EQ(rundowns[0]->GetFieldData(FIELD_RUNDOWN_NEIGHBORS), nullptr);
    ASSERT_TRUE(ThreadNetns::Run("ip link add sma0 type veth peer name smb0"));
    const ULONG index = IndexOf("sma0");
    auto status = [&](ULONG wanted) {
        return [=](IEvent *e) {
            return FieldValue<ULONG>(e, FIELD_INTERFACE_INDEX) == index &&
                   FieldValue<ULONG>(e, FIELD_LINK_STATUS) == wanted;
        };
    };
    // The peer is down: administratively up, no carrier.
    ASSERT_TRUE(ThreadNetns::Run("ip link set sma0 up"));
    EXPECT_TRUE(Has(EVENT_NETWORK_LINK_CHANGED, status(LINK_STATUS_UP)));
    ASSERT_TRUE(ThreadNetns::Run("ip link set smb0 up"));
    EXPECT_TRUE(Has(EVENT_NETWORK_LINK_CHANGED, status(LINK_STATUS_RUNNING)));

    ASSERT_TRUE(ThreadNetns::Run("tc qdisc add dev smb0 ingress && tc qdisc del dev smb0 ingress"));
    ASSERT_TRUE(ThreadNetns::Run("tc qdisc add dev sma0 clsact && tc qdisc del dev sma0 clsact"));
    EXPECT_TRUE(Has(EVENT_CLSACT_QDISC_DELETED,
                    [&](IEvent *e) { return FieldValue<ULONG>(e, FIELD_INTERFACE_INDEX) == index; }));
    // The ingress deletion came first and was silent.
    EXPECT_EQ(m_Bus.Of(EVENT_CLSACT_QDISC_DELETED).size(), 1u);
}

TEST_F(SecurityModuleSourceKernel, AddressesAsTheHostSeesThem)
{
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(ThreadNetns::Run("ip link add sma0 type veth peer name smb0 && ip link set smb0 up && "
                                 "ip link set sma0 up"));
    const ULONG index = IndexOf("sma0");
    // Point-to-point: the host's own end, not the peer.
    ASSERT_TRUE(ThreadNetns::Run("ip addr add 10.1.2.3 peer 10.1.2.4 dev sma0"));
    EXPECT_TRUE(Has(EVENT_NETWORK_IP_CHANGE, [&](IEvent *e) {
        return AddressIs(e, IP_CHANGE_ADDED, kV4) && FieldValue<ULONG>(e, FIELD_INTERFACE_INDEX) == index &&
               FieldValue<USHORT>(e, FIELD_SOCKET_FAMILY) == AF_INET && FieldValue<UCHAR>(e, FIELD_PREFIX_LENGTH) == 32;
    }));
    ASSERT_TRUE(ThreadNetns::Run("ip addr del 10.1.2.3 peer 10.1.2.4 dev sma0"));
    EXPECT_TRUE(Has(EVENT_NETWORK_IP_CHANGE, [&](IEvent *e) { return AddressIs(e, IP_CHANGE_REMOVED, kV4); }));

    // Tentative while duplicate detection runs, reported once it is done.
    ASSERT_TRUE(ThreadNetns::Run("sysctl -w net.ipv6.conf.sma0.accept_dad=1 net.ipv6.conf.sma0.dad_transmits=1"));
    ASSERT_TRUE(ThreadNetns::Run("ip addr add fd00::1/64 dev sma0"));
    EXPECT_TRUE(Has(EVENT_NETWORK_IP_CHANGE, [&](IEvent *e) { return AddressIs(e, IP_CHANGE_ADDED, kV6); }));
    size_t reported = 0;
    for (IEvent *event : m_Bus.Of(EVENT_NETWORK_IP_CHANGE)) {
        reported += FieldBytes(event, FIELD_IP_CHANGE_ADDRESS) == kV6 ? 1 : 0;
    }
    EXPECT_EQ(reported, 1u) << "the tentative notification was reported";
}

TEST_F(SecurityModuleSourceKernel, WithoutConsumerAddressesThrowNothing)
{
    qv::testing::TraceCapture trace;
    m_Bus.SetNeeded(EVENT_NETWORK_IP_CHANGE, false);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(ThreadNetns::Run("ip link add sma0 type veth peer name smb0 && ip addr add 10.1.2.3/24 dev sma0"));
    EXPECT_TRUE(NoneBefore(
        EVENT_NETWORK_IP_CHANGE, [](IEvent *) { return true; }, "smmark"));
    EXPECT_TRUE(trace.Contains("Call to ProcessRtNetlinkMessage failed"));
}

TEST_F(SecurityModuleSourceKernel, AnOverflowedReceiveBufferGivesOneAddressDump)
{
    int gate = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(gate, 0);
    SecurityModuleEventSource::SetReceiveBufferSizeForTest(1);
    SecurityModuleEventSource::SetStartGateForTest(gate);
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    // While the worker waits, far more notifications than the buffer holds.
    std::string script = "ip link add sma0 type veth peer name smb0";
    for (int i = 1; i <= 60; ++i) {
        script += " && ip addr add 10.3.0." + std::to_string(i) + "/32 dev sma0";
    }
    ASSERT_TRUE(ThreadNetns::Run(script));
    const uint64_t one = 1;
    ASSERT_EQ(write(gate, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    // The dump reports every address; the last one proves it ran.
    const Bytes last{10, 3, 0, 60};
    EXPECT_TRUE(Has(EVENT_NETWORK_IP_CHANGE, [&](IEvent *e) { return AddressIs(e, IP_CHANGE_ADDED, last); }));
    auto source = static_cast<SecurityModuleEventSource *>(m_Source);
    EXPECT_EQ(source->AddressDumps(), 1u);
    EXPECT_TRUE(source->IsWorkerRunning());
    close(gate);
}

} // namespace
