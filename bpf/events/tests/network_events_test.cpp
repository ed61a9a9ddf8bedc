// The network, netlink, socket-filter, flow and firewall handlers on
// byte-exact records through the dispatcher of a BpfSensor on a real bus
// made of ConfigZero's own network block, and the DNS event actor behind it.

#include <gtest/gtest.h>

#include <net/if.h>

#include <memory>
#include <string>

#include "runtime/testing/fake_hash_services.h" // first: it allows the one-shot digests

#include <openssl/sha.h>

#include "bpf/events/builders/network_builders.h"
#include "bpf/events/dns_event_actor.h"
#include "bpf/events/flow_events.h"
#include "bpf/events/network_events.h"
#include "bpf/events/testing/network_test_support.h"
#include "bpf/protocols/protocol_decoders.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/base/services.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG kRing = 1;
constexpr ULONG64 kTimeNs = 1700000000000000100ull;
constexpr ULONG64 kFileTime = kTimeNs / 100 + 116444736000000000ull;

class NetworkEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        m_StartTrace = std::make_unique<TraceCapture>();
        TestLoaderSlot() = &m_Loader;
        QvInstallHashServices(&m_Hash);
        m_Harness = std::make_unique<BusHarness>(NetworkBusSource(),
                                                 std::span<const CLASS_TABLE_ENTRY>(NetworkClassTable()));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        m_Log.Attach(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS) << m_StartTrace->Text();
        m_StartTrace.reset();
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        ASSERT_NE(m_Sensor->ThrowEventService(), nullptr);
        m_Sensor->SetLoaderForTest(&m_Loader, nullptr);
        m_Log.Clear();
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
        QvInstallHashServices(nullptr);
        SetProtocolThrower(nullptr);
    }
    int Push(const std::vector<UCHAR> &record)
    {
        return BpfSensor::HandleBpfMessage(kRing, m_Sensor, record.data(), record.size());
    }
    // The handler's own status (the dispatcher logs and swallows it).
    NTSTATUS Handle(BpfKindHandler handler, const std::vector<UCHAR> &record)
    {
        ULONG kind = 0;
        memcpy(&kind, record.data(), 4);
        return handler(m_Sensor, kRing, record.data() + 8, record.size() - 8, kind);
    }
    IThrowEvent *Thrower() { return m_Sensor->ThrowEventService(); }

    std::unique_ptr<TraceCapture> m_StartTrace;
    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    qv::testing::FakeHashServices m_Hash;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    NetEventLog m_Log;
};

TEST(NetworkKeysTest, FamilyAndProtocolSelectTheTuple)
{
    struct Case {
        USHORT Family;
        USHORT Protocol;
        USHORT Tlv;
    };
    const Case cases[] = {{1, 0, 12},  {2, 1, 13},  {2, 6, 13},  {2, 17, 13}, {10, 6, 14}, {10, 17, 14},
                          {10, 58, 14}, {1, 6, 0},  {10, 1, 0},  {2, 58, 0},  {16, 0, 0},  {2, 255, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(TupleTlvForKey(NetworkTupleKey(c.Family, c.Protocol)), c.Tlv) << c.Family << "/" << c.Protocol;
    }
    EXPECT_EQ(NetworkTupleKey(10, 58), 0x000A003Au);
}

TEST(NetworkKeysTest, ConnectResultsMapToErrorNumbers)
{
    TraceCapture trace;
    struct Case {
        LONG Result;
        ULONG Error;
    };
    const Case cases[] = {{0, 0},     {-115, 0},   {-92, 92},   {-101, 101}, {-102, 102}, {-103, 103},
                          {-106, 106}, {-110, 110}, {-111, 111}, {-113, 113}, {-1, 0},     {-104, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(MapConnectReturnCode(c.Result), c.Error) << c.Result;
    }
    EXPECT_NE(trace.Text().find("Invalid OS return code -1"), std::string::npos);
}

TEST_F(NetworkEventsTest, SocketRecordsBecomeConnectionEvents)
{
    struct Case {
        const char *Name;
        ULONG Kind;
        USHORT Family;
        USHORT Protocol;
        SHORT RetCode;
        UCHAR Flags;
        ULONG EventId;
        ULONG Direction;
        ULONG ConnectError; // ~0: no field 3489
        bool HasFlags;
    };
    const Case cases[] = {
        {"tcp connect refused", 8, 2, 6, -111, 1, EVENT_NETWORK_CONNECT_IP4, 0, 111, true},
        {"tcp connect in progress", 8, 2, 6, -115, 0, EVENT_NETWORK_CONNECT_IP4, 0, 0, true},
        {"tcp connect odd code", 8, 2, 6, -1, 0, EVENT_NETWORK_CONNECT_IP4, 0, 0, true},
        {"udp connect ignores the code", 8, 2, 17, -111, 0, EVENT_NETWORK_CONNECT_IP4, 0, 0, true},
        {"accept", 6, 2, 6, 0, 1, EVENT_NETWORK_ACCEPT_IP4, 1, ~0u, true},
        {"bind", 7, 2, 17, 0, 1, EVENT_NETWORK_BIND_IP4, 2, ~0u, false},
        {"listen", 10, 2, 6, 0, 0, EVENT_NETWORK_LISTEN_IP4, 2, ~0u, false},
        {"ipv6 connect", 8, 10, 6, -111, 1, EVENT_NETWORK_CONNECT_IP6, 0, 111, false},
        {"ipv6 accept", 6, 10, 6, 0, 1, EVENT_NETWORK_ACCEPT_IP6, 1, ~0u, false},
        {"ipv6 listen", 10, 10, 6, 0, 0, EVENT_NETWORK_LISTEN_IP6, 2, ~0u, false},
    };
    for (const Case &c : cases) {
        m_Log.Clear();
        NetRecord record;
        record.Kind = c.Kind;
        record.Family = c.Family;
        record.Protocol = c.Protocol;
        record.RetCode = c.RetCode;
        record.Flags = c.Flags;
        if (c.Family == 10) {
            record.SrcAddr.assign(16, 0);
            record.SrcAddr[15] = 1;
            record.DstAddr.assign(16, 0xFE);
        }
        ASSERT_EQ(Push(record.Build()), 0) << c.Name;
        const std::vector<NetSeen> events = m_Log.Of(c.EventId);
        ASSERT_EQ(events.size(), 1u) << c.Name;
        const NetSeen &e = events[0];
        EXPECT_EQ(e.Number(1), kFileTime) << c.Name;
        EXPECT_EQ(e.Number(2), 0x1234u) << c.Name;
        EXPECT_EQ(e.Number(167), c.Protocol) << c.Name;
        EXPECT_EQ(e.Number(170), c.Direction) << c.Name;
        EXPECT_EQ(e.Number(168), 40000u) << c.Name;
        EXPECT_EQ(e.Number(169), 443u) << c.Name;
        EXPECT_EQ(e.Number(471), 0u) << c.Name;
        EXPECT_EQ(e.Number(3489), c.ConnectError == ~0u ? ~0ull : c.ConnectError) << c.Name;
        EXPECT_EQ(e.Has(7222), c.HasFlags) << c.Name;
        if (c.HasFlags) {
            EXPECT_EQ(e.Number(7222), c.Flags) << c.Name;
        }
        if (c.Family == 2) {
            EXPECT_EQ(e.Number(171), 0xC0A80001u) << c.Name;
            EXPECT_EQ(e.Number(172), 0x0A000002u) << c.Name;
        } else {
            EXPECT_EQ(e.Buffers.at(173), record.SrcAddr) << c.Name;
            EXPECT_EQ(e.Buffers.at(174), record.DstAddr) << c.Name;
        }
    }
}

TEST_F(NetworkEventsTest, RecordsThatNameNoEvent)
{
    TraceCapture trace;
    NetRecord unixTcp;
    unixTcp.Family = 1;
    NetRecord icmpOn6;
    icmpOn6.Family = 10;
    icmpOn6.Protocol = 1;
    NetRecord unixAccept;
    unixAccept.Kind = 6;
    unixAccept.Family = 1;
    unixAccept.Protocol = 0;
    EXPECT_EQ(Handle(HandleNetworkMessage, unixTcp.Build()), STATUS_INVALID_PARAMETER);
    EXPECT_NE(trace.Text().find("Invalid protocol, family pair: (6, 1)."), std::string::npos);
    EXPECT_EQ(Handle(HandleNetworkMessage, icmpOn6.Build()), STATUS_INVALID_PARAMETER);
    EXPECT_NE(trace.Text().find("Invalid protocol, family pair: (1, 10)."), std::string::npos);
    EXPECT_EQ(Handle(HandleNetworkMessage, unixAccept.Build()), STATUS_INVALID_PARAMETER);
    EXPECT_NE(trace.Text().find("Failed to map BPF message 6, family 1 to a network event"), std::string::npos);

    // A tuple cut short, and a TLV size beyond the record.
    std::vector<UCHAR> cut = NetRecord{}.Build();
    cut.resize(cut.size() - 3);
    EXPECT_EQ(Handle(HandleNetworkMessage, cut), STATUS_INVALID_BUFFER_SIZE);
    for (int app : {10, -3}) {
        NetRecord data;
        data.Kind = 9;
        data.App = static_cast<UCHAR>(app);
        data.Data = "x";
        EXPECT_EQ(Handle(HandleNetworkMessage, data.Build()), STATUS_INVALID_HANDLE) << int(app);
    }
    EXPECT_NE(trace.Text().find("ProtocolId (10) out of range."), std::string::npos);
    EXPECT_EQ(m_Log.Count(), 0u);
}

TEST_F(NetworkEventsTest, CapturedDnsReachesTheActor)
{
    // A query for A www.example.test from 127.0.0.1:5353 to 127.0.0.53:53.
    const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                            "\x03www\x07" "example\x04test\x00\x00\x01\x00\x01",
                            34);
    NetRecord record;
    record.Kind = 9;
    record.Protocol = 17;
    record.App = 0;
    record.Direction = 0;
    record.DstPort = {0x00, 0x35};
    record.Data = query;
    ASSERT_EQ(Push(record.Build()), 0);
    const std::vector<NetSeen> data = m_Log.Of(EVENT_NETWORK_DNS_DATA_EVENT_IP4);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(std::string(data[0].Buffers.at(857).begin(), data[0].Buffers.at(857).end()), query);
    EXPECT_EQ(data[0].Number(169), 53u);
    EXPECT_EQ(data[0].Number(170), 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(EVENT_DNS_QUERY_INFO).size() == 1; }));
    const NetSeen info = m_Log.Of(EVENT_DNS_QUERY_INFO)[0];
    EXPECT_EQ(info.Number(2), 0x1234u);
    EXPECT_EQ(info.Number(3), 0u);
    EXPECT_EQ(info.Number(296), 1u);
    EXPECT_EQ(info.Text(297), "www.example.test");
    EXPECT_FALSE(info.Has(1548));

    // The answer: 192.0.2.7, with the name through a pointer.
    std::string response = query;
    response[2] = '\x81';
    response[3] = '\x80';
    response[7] = '\x01';
    response += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02\x07", 16);
    m_Log.Clear();
    NetRecord answer = record;
    answer.Direction = 1;
    answer.Data = response;
    ASSERT_EQ(Push(answer.Build()), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(EVENT_DNS_QUERY_INFO).size() == 1; }));
    const NetSeen reply = m_Log.Of(EVENT_DNS_QUERY_INFO)[0];
    EXPECT_EQ(reply.Text(297), "www.example.test");
    EXPECT_EQ(reply.Text(2227), "192.0.2.7");
    EXPECT_EQ(reply.Number(1548), 0u);
    EXPECT_FALSE(reply.Has(2229));
}

TEST_F(NetworkEventsTest, DecodersReachTheirEventsOnTheRealManifest)
{
    NetRecord http;
    http.Kind = 9;
    http.App = 2;
    http.DstPort = {0x00, 0x50};
    http.Data = "GET /a HTTP/1.1\r\nHost: h.test\r\n\r\n";
    ASSERT_EQ(Push(http.Build()), 0);
    ASSERT_EQ(m_Log.Of(0x318009F5).size(), 1u);
    EXPECT_EQ(m_Log.Of(0x318009F5)[0].Text(4138), "h.test");
    EXPECT_EQ(m_Log.Of(0x318009F5)[0].Number(172), 0x0A000002u);

    NetRecord icmp;
    icmp.Kind = 9;
    icmp.Protocol = 1;
    icmp.SockType = 3;
    icmp.App = 9;
    icmp.IcmpType = 8;
    icmp.IcmpHeader = 8;
    icmp.Data = std::string("\x08\x00\x00\x00\x00\x01\x00\x01ping", 12);
    ASSERT_EQ(Push(icmp.Build()), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(0x30800FE8).size() == 1; }));
    const NetSeen e = m_Log.Of(0x30800FE8)[0];
    EXPECT_EQ(e.Number(194), 8u);
    EXPECT_EQ(e.Number(166), 1u);
    EXPECT_EQ(e.Number(7061), 4u);
}

TEST_F(NetworkEventsTest, CreatedSockets)
{
    struct Case {
        USHORT Family;
        USHORT Type;
        USHORT Protocol;
        ULONG Stored;
    };
    for (const Case &c : {Case{16, 3, 11, 11}, Case{2, 3, 1, 1}, Case{2, 3, 255, 255}, Case{2, 3, 256, 0}}) {
        m_Log.Clear();
        std::vector<UCHAR> tail(8, 0);
        memcpy(tail.data(), &c.Family, 2);
        memcpy(tail.data() + 2, &c.Type, 2);
        memcpy(tail.data() + 4, &c.Protocol, 2);
        ASSERT_EQ(Push(ShortRecord(SARNEL_MSG_CREATE_SOCKET, 77, kTimeNs, tail)), 0);
        const std::vector<NetSeen> events = m_Log.Of(EVENT_SOCKET_CREATED);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Number(785), c.Family);
        EXPECT_EQ(events[0].Number(3731), c.Type);
        EXPECT_EQ(events[0].Number(167), c.Stored);
        EXPECT_EQ(events[0].Number(3), 0u);
        EXPECT_EQ(events[0].Number(1), kFileTime);
    }
}

// ---- Route netlink ----------------------------------------------------------------

std::vector<UCHAR> RouteMessage(USHORT type, UCHAR family, UCHAR table, const std::vector<UCHAR> &dst,
                                const std::vector<UCHAR> &gateway, int oif, USHORT flags = 0)
{
    std::vector<UCHAR> message(28, 0);
    PutAt(message, 4, type);
    PutAt(message, 6, flags);
    message[16] = family;
    message[17] = static_cast<UCHAR>(dst.size() * 8);
    message[20] = table;
    auto attribute = [&](USHORT kind, const void *value, size_t length) {
        const size_t at = message.size();
        message.resize(at + ((4 + length + 3) & ~size_t{3}), 0);
        PutAt(message, at, static_cast<USHORT>(4 + length));
        PutAt(message, at + 2, kind);
        memcpy(message.data() + at + 4, value, length);
    };
    if (!dst.empty()) {
        attribute(1, dst.data(), dst.size());
    }
    if (!gateway.empty()) {
        attribute(5, gateway.data(), gateway.size());
    }
    if (oif >= 0) {
        const ULONG index = static_cast<ULONG>(oif);
        attribute(4, &index, 4);
    }
    PutAt(message, 0, static_cast<ULONG>(message.size()));
    return message;
}

TEST_F(NetworkEventsTest, RouteRequestsBecomeRouteEvents)
{
    TraceCapture trace;
    const int lo = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    struct Case {
        const char *Name;
        std::vector<UCHAR> Buffer;
        USHORT Type;
        NTSTATUS Status;
        ULONG EventId; // 0: none
        const char *Interface;
        const char *Destination;
        const char *Gateway;
    };
    std::vector<UCHAR> two = RouteMessage(24, 2, 254, {10, 1, 0, 0}, {127, 0, 0, 2}, lo);
    const std::vector<UCHAR> second = RouteMessage(24, 10, 254, std::vector<UCHAR>(16, 0x20), {}, lo);
    two.insert(two.end(), second.begin(), second.end());
    const Case cases[] = {
        {"via a gateway", RouteMessage(24, 2, 254, {10, 1, 0, 0}, {127, 0, 0, 2}, lo), 24, 0, EVENT_ROUTE_ADDED, "lo",
         "IPv4=10.1.0.0", "IPv4=127.0.0.2"},
        {"directly connected", RouteMessage(24, 2, 254, {10, 2, 0, 0}, {}, lo), 24, 0, EVENT_ROUTE_ADDED, "lo",
         "IPv4=10.2.0.0", "<absent>"},
        {"deleted", RouteMessage(25, 2, 254, {10, 1, 0, 0}, {127, 0, 0, 2}, lo), 25, 0, EVENT_ROUTE_DELETED, "lo",
         "IPv4=10.1.0.0", "IPv4=127.0.0.2"},
        {"other table", RouteMessage(24, 2, 255, {10, 1, 0, 0}, {127, 0, 0, 2}, lo), 24, 0, 0, nullptr, nullptr,
         nullptr},
        {"not IP", RouteMessage(24, 7, 254, {10, 1, 0, 0}, {}, lo), 24, 0, 0, nullptr, nullptr, nullptr},
        {"netlink error", RouteMessage(2, 2, 254, {10, 1, 0, 0}, {}, lo), 24, STATUS_INVALID_PARAMETER, 0, nullptr,
         nullptr, nullptr},
        {"interrupted dump", RouteMessage(24, 2, 254, {10, 1, 0, 0}, {}, lo, 0x10), 24, STATUS_INVALID_PARAMETER, 0,
         nullptr, nullptr, nullptr},
        {"no attributes", RouteMessage(24, 2, 254, {}, {}, -1), 24, STATUS_RESOURCE_DATA_NOT_FOUND, 0, nullptr,
         nullptr, nullptr},
        {"fifteen bytes", std::vector<UCHAR>(15, 0), 24, 0, 0, nullptr, nullptr, nullptr},
        {"length beyond the buffer", [] {
             std::vector<UCHAR> m = RouteMessage(24, 2, 254, {10, 1, 0, 0}, {}, 1);
             PutAt(m, 0, static_cast<ULONG>(m.size() + 4));
             return m;
         }(),
         24, 0, 0, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        m_Log.Clear();
        const std::vector<UCHAR> record =
            ShortRecord(SARNEL_MSG_NETLINK_SEND, 99, kTimeNs, {static_cast<UCHAR>(c.Type), 0}, 15, c.Buffer);
        EXPECT_EQ(Handle(HandleNetlinkSend, record), c.Status) << c.Name;
        if (c.EventId == 0) {
            EXPECT_EQ(m_Log.Count(), 0u) << c.Name;
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(c.EventId).size() == 1; })) << c.Name;
        const NetSeen e = m_Log.Of(c.EventId)[0];
        EXPECT_EQ(e.Number(2), 99u);
        EXPECT_EQ(e.Text(6770), c.Interface) << c.Name;
        EXPECT_EQ(e.Text(6768), c.Destination) << c.Name;
        EXPECT_EQ(e.Text(6769), c.Gateway) << c.Name;
    }
    EXPECT_NE(trace.Text().find("Failed to extract route from BPF message"), std::string::npos);

    // Two routes in one request: two events, the IPv6 one direct.
    m_Log.Clear();
    EXPECT_EQ(Handle(HandleNetlinkSend, ShortRecord(SARNEL_MSG_NETLINK_SEND, 99, kTimeNs, {24, 0}, 15, two)), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(EVENT_ROUTE_ADDED).size() == 2; }));
    EXPECT_EQ(m_Log.Of(EVENT_ROUTE_ADDED)[1].Text(6768), "IPv6=2020:2020:2020:2020:2020:2020:2020:2020");

    // Link and address requests carry no bytes; other types are not ours.
    m_Log.Clear();
    EXPECT_EQ(Handle(HandleNetlinkSend, ShortRecord(SARNEL_MSG_NETLINK_SEND, 5, kTimeNs, {18, 0})), 0);
    ASSERT_EQ(m_Log.Of(EVENT_NETLINK_GET_LINK).size(), 1u);
    EXPECT_EQ(m_Log.Of(EVENT_NETLINK_GET_LINK)[0].Number(2), 5u);
    EXPECT_EQ(Handle(HandleNetlinkSend, ShortRecord(SARNEL_MSG_NETLINK_SEND, 5, kTimeNs, {16, 0})),
              STATUS_INVALID_FRAME_LENGTH);
    EXPECT_EQ(Handle(HandleNetlinkSend, ShortRecord(SARNEL_MSG_NETLINK_SEND, 5, kTimeNs, {24, 0})),
              STATUS_NOT_FOUND);
}

TEST_F(NetworkEventsTest, SocketFilterDigest)
{
    // ld [12]; jeq #0x800, 0, 1; ret #-1; ret #0
    const std::vector<UCHAR> program = {0x20, 0, 0, 0, 12, 0, 0, 0, 0x15, 0, 0, 1, 0x00, 0x08, 0, 0,
                                        0x06, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0, 0, 0, 0, 0, 0, 0};
    std::vector<UCHAR> tail(8, 0);
    tail[0] = 4;
    ASSERT_EQ(Handle(HandlePacketFilterAttach, ShortRecord(SARNEL_MSG_PKT_FILTER_ATTACH, 3, kTimeNs, tail, 16, program)),
              STATUS_SUCCESS);
    const std::vector<NetSeen> events = m_Log.Of(EVENT_PACKET_FILTER_ATTACH);
    ASSERT_EQ(events.size(), 1u);
    UCHAR digest[32];
    SHA256(program.data(), program.size(), digest);
    EXPECT_EQ(events[0].Buffers.at(46), std::vector<UCHAR>(digest, digest + 32));
    EXPECT_EQ(events[0].Buffers.at(5153), program);
    EXPECT_EQ(events[0].Number(5154), 4u);
    // No filter TLV: nothing.
    EXPECT_EQ(Handle(HandlePacketFilterAttach, ShortRecord(SARNEL_MSG_PKT_FILTER_ATTACH, 3, kTimeNs, tail)),
              STATUS_NOT_FOUND);
}

// ---- Flows and the host firewall ----------------------------------------------------

std::vector<UCHAR> FlowRecord(ULONG kind, USHORT family, UCHAR transmission, bool leader)
{
    const size_t fixed = kind == SARNEL_MSG_FLOW_CONTROL ? 32 : 48;
    std::vector<UCHAR> record(8 + fixed, 0);
    PutAt(record, 0, kind);
    PutAt(record, 8, kTimeNs);
    PutAt(record, 16, family);
    record[18] = transmission;
    PutAt(record, 24, ULONG64{0x77});
    if (kind == SARNEL_MSG_FLOW_DATA) {
        PutAt(record, 32, ULONG{1000});
        PutAt(record, 36, ULONG{2});
        PutAt(record, 40, ULONG{3});
        record[48] = 1;
    }
    if (family == 2) {
        const UCHAR tuple[12] = {0x9C, 0x40, 0x01, 0xBB, 127, 0, 0, 1, 127, 0, 0, 2};
        PutTlv(record, 13, tuple, 12);
    }
    if (kind == SARNEL_MSG_FLOW_DATA) {
        PutTlv(record, 15, "marker", 6);
        PutTlv(record, 31, "worker", 6);
        if (leader) {
            PutTlv(record, 32, "openssl", 7);
        }
    }
    PutAt(record, kind == SARNEL_MSG_FLOW_CONTROL ? 8 + 28 : 8 + 36, static_cast<ULONG>(record.size() - 8 - fixed));
    return record;
}

TEST_F(NetworkEventsTest, FlowRecords)
{
    TraceCapture trace;
    EXPECT_EQ(Handle(HandleFlowControl, FlowRecord(SARNEL_MSG_FLOW_CONTROL, 10, 0, false)), STATUS_NOT_IMPLEMENTED);
    EXPECT_NE(trace.Text().find("Network family not supported: 10"), std::string::npos);
    EXPECT_EQ(Handle(HandleFlowControl, FlowRecord(SARNEL_MSG_FLOW_CONTROL, 2, 3, false)), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Handle(HandleFlowControl, FlowRecord(SARNEL_MSG_FLOW_CONTROL, 2, 9, false)), STATUS_SUCCESS);
    EXPECT_EQ(Handle(HandleFlowControl, FlowRecord(SARNEL_MSG_FLOW_CONTROL, 2, 0, false)), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(EVENT_FLOW_CONTROL_IP4_INTERNAL).size() == 1; }));
    const NetSeen closed = m_Log.Of(EVENT_FLOW_CONTROL_IP4_INTERNAL)[0];
    EXPECT_EQ(closed.Number(6417), 3u);
    EXPECT_EQ(closed.Number(171), 0x7F000001u);
    EXPECT_EQ(closed.Number(169), 443u);

    struct Case {
        USHORT Family;
        UCHAR Transmission;
        bool Leader;
        ULONG Operation;
        const char *LeaderName;
    };
    const Case cases[] = {{2, 5, true, 9, "openssl"},
                          {2, 4, true, 10, "openssl"},
                          {2, 1, false, 4, "worker"},
                          {0, 8, true, 19, "openssl"},
                          {0, 7, true, 18, "openssl"}};
    for (const Case &c : cases) {
        m_Log.Clear();
        EXPECT_EQ(Handle(HandleFlowData, FlowRecord(SARNEL_MSG_FLOW_DATA, c.Family, c.Transmission, c.Leader)), 0);
        ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(EVENT_FLOW_DATA_IP4_INTERNAL).size() == 1; }));
        const NetSeen e = m_Log.Of(EVENT_FLOW_DATA_IP4_INTERNAL)[0];
        EXPECT_EQ(e.Number(6417), c.Operation);
        EXPECT_EQ(std::string(e.Buffers.at(6461).begin(), e.Buffers.at(6461).end()), "marker");
        EXPECT_EQ(std::string(e.Buffers.at(6559).begin(), e.Buffers.at(6559).end()), "worker");
        EXPECT_EQ(std::string(e.Buffers.at(6561).begin(), e.Buffers.at(6561).end()), c.LeaderName);
        EXPECT_EQ(e.Number(171), c.Family == 2 ? 0x7F000001u : 0u);
        EXPECT_EQ(e.Number(107), 1000u);
        EXPECT_EQ(e.Number(6459), 2u);
        EXPECT_EQ(e.Number(6940), 3u);
        EXPECT_EQ(e.Number(6460), 1u);
    }
    EXPECT_NE(trace.Text().find("Unspecified family received, probably FD wasn't found"), std::string::npos);
    EXPECT_EQ(Handle(HandleFlowData, FlowRecord(SARNEL_MSG_FLOW_DATA, 2, 0, true)), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Handle(HandleFlowData, FlowRecord(SARNEL_MSG_FLOW_DATA, 10, 1, true)), STATUS_NOT_IMPLEMENTED);
}

// A firewall manager whose every answer the test sets.
class FakeFirewall final : public IFirewallManager {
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
    bool IsSupported() override { return true; }
    NTSTATUS Enable() override { return STATUS_SUCCESS; }
    NTSTATUS AttachInterface(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Disable() override { return STATUS_SUCCESS; }
    NTSTATUS DetachInterface(ULONG) override { return STATUS_SUCCESS; }
    bool IsInterfaceEligible(ULONG) override { return true; }
    NTSTATUS SetRules(const UCHAR *, const NetworkRuleList *) override { return STATUS_SUCCESS; }
    NTSTATUS WriteLocalRule(const NetworkRule *) override { return STATUS_SUCCESS; }
    NTSTATUS RemoveLocalRule(const NetworkRule *) override { return STATUS_SUCCESS; }
    NTSTATUS CheckRuleBounding(ULONG64 ruleId, ULONG tableIndex, bool *report, ULONG *windowCount,
                               ULONG *sinceLastReport) override
    {
        LastRule = ruleId;
        LastTable = tableIndex;
        *report = Report;
        *windowCount = Window;
        *sinceLastReport = Since;
        return STATUS_SUCCESS;
    }
    bool Report = true;
    ULONG Window = 3;
    ULONG Since = 2;
    ULONG64 LastRule = 0;
    ULONG LastTable = 0;
};

std::vector<UCHAR> HbfwBody(UCHAR family, UCHAR protocol, UCHAR flags, LONG action, ULONG64 upid, LONG pid)
{
    std::vector<UCHAR> body(96, 0);
    PutAt(body, 0, ULONG64{42});
    PutAt(body, 8, kTimeNs);
    body[16] = 0xAB;
    const UCHAR local[4] = {10, 0, 0, 1};
    const UCHAR remote[4] = {10, 0, 0, 9};
    memcpy(body.data() + 32, local, 4);
    memcpy(body.data() + 48, remote, 4);
    body[64] = 1;
    body[65] = family;
    body[66] = protocol;
    body[67] = flags;
    if (protocol == 1 || protocol == 58) {
        body[68] = 8;
        body[69] = 0;
    } else {
        PutAt(body, 68, USHORT{0x5000});
        PutAt(body, 70, USHORT{0xBB01});
    }
    PutAt(body, 72, ULONG{5});
    PutAt(body, 76, action);
    PutAt(body, 80, upid);
    PutAt(body, 88, pid);
    return body;
}

TEST_F(NetworkEventsTest, FirewallMatchesUnderTheRateLimit)
{
    TraceCapture trace;
    FakeFirewall firewall;
    struct Case {
        const char *Name;
        bool Report;
        UCHAR Flags;
        UCHAR Family;
        UCHAR Protocol;
        LONG Action;
        ULONG64 Upid;
        LONG Pid;
        bool Event;
        ULONG RuleAction;
    };
    const Case cases[] = {
        {"reported", true, 0, 2, 6, -1, 7, 100, true, 1},
        {"over the limit", false, 0, 2, 6, 0, 7, 100, false, 0},
        {"over the limit, forced", false, 2, 2, 6, 2, 7, 100, true, 2},
        {"icmp echo, owner unknown", true, 0, 2, 1, 1, 0, -1, true, 0},
        {"ipv6", true, 0, 10, 17, 0, 7, 100, true, 0},
    };
    for (const Case &c : cases) {
        m_Log.Clear();
        firewall.Report = c.Report;
        EXPECT_EQ(HandleHbfwMatchWith(&firewall, Thrower(),
                                      HbfwBody(c.Family, c.Protocol, c.Flags, c.Action, c.Upid, c.Pid).data(), 96),
                  STATUS_SUCCESS)
            << c.Name;
        EXPECT_EQ(firewall.LastRule, 42u);
        EXPECT_EQ(firewall.LastTable, 5u);
        const ULONG id = c.Family == 2 ? EVENT_FIREWALL_RULE_IP4_MATCHED : EVENT_FIREWALL_RULE_IP6_MATCHED;
        if (!c.Event) {
            EXPECT_EQ(m_Log.Count(), 0u) << c.Name;
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(id).size() == 1; })) << c.Name;
        const NetSeen e = m_Log.Of(id)[0];
        EXPECT_EQ(e.Number(1743), 42u);
        EXPECT_EQ(e.Number(1784), c.RuleAction) << c.Name;
        EXPECT_EQ(e.Number(1785), 3u);
        EXPECT_EQ(e.Number(1836), 2u);
        EXPECT_EQ(e.Number(1807), c.Flags);
        EXPECT_EQ(e.Number(170), 1u);
        EXPECT_EQ(e.Buffers.at(1806).size(), 16u);
        EXPECT_EQ(e.Has(1440), !c.Report) << c.Name;
        EXPECT_EQ(e.Has(2), c.Upid != 0) << c.Name;
        EXPECT_EQ(e.Has(44), c.Pid != -1) << c.Name;
        if (c.Protocol == 1) {
            EXPECT_EQ(e.Number(194), 8u);
            EXPECT_EQ(e.Number(195), 0u);
            EXPECT_FALSE(e.Has(168));
        } else {
            EXPECT_TRUE(e.Has(168)) << c.Name;
            EXPECT_FALSE(e.Has(194));
        }
        if (c.Family == 2) {
            EXPECT_EQ(e.Number(171), 0x0A000001u);
            EXPECT_EQ(e.Number(172), 0x0A000009u);
        } else {
            EXPECT_EQ(e.Buffers.at(173).size(), 16u);
        }
    }
    // Without a firewall manager no rule has a bounding context: only
    // forced reports.
    m_Log.Clear();
    EXPECT_EQ(HandleHbfwMatchWith(nullptr, Thrower(), HbfwBody(2, 6, 0, 0, 7, 1).data(), 96), STATUS_SUCCESS);
    EXPECT_EQ(m_Log.Count(), 0u);
    EXPECT_NE(trace.Text().find("Cannot find bounding context for rule ID: 42"), std::string::npos);
    EXPECT_EQ(HandleHbfwMatchWith(nullptr, Thrower(), HbfwBody(2, 6, 2, 0, 7, 1).data(), 96), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Of(EVENT_FIREWALL_RULE_IP4_MATCHED).size() == 1; }));
    EXPECT_EQ(m_Log.Of(EVENT_FIREWALL_RULE_IP4_MATCHED)[0].Number(1440), 1u);
    EXPECT_EQ(HandleHbfwMatchWith(nullptr, Thrower(), HbfwBody(7, 6, 2, 0, 7, 1).data(), 96), STATUS_NOT_SUPPORTED);
}

class FakeFlowVisibility : public IFlowVisibility {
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
    bool IsFlowVisibilityEnabled(ITagCollection *) override { return true; }
    bool GetFlowSecondFlag(ITagCollection *) override { return true; }
    USHORT GetFlowSettingValue(ITagCollection *) override { return 9950; }
};

TEST_F(NetworkEventsTest, FlowSettingsReachTheProgramsConfiguration)
{
    const FlowSettings none = EvaluateFlowSettings(nullptr, nullptr);
    EXPECT_FALSE(none.Enabled);
    EXPECT_FALSE(none.SecondFlag);
    EXPECT_EQ(none.Value, 9900u);
    FakeFlowVisibility flow;
    const FlowSettings on = EvaluateFlowSettings(&flow, nullptr);
    EXPECT_TRUE(on.Enabled);
    EXPECT_TRUE(on.SecondFlag);
    EXPECT_EQ(on.Value, 9950u);
    // Capture follows the decision that also starts the flow helper (a
    // supported installation off Ubuntu 24.04), not the narrower test alone.
    struct InstallationDecision final : FakeFlowVisibility {
        bool IsFlowVisibilityEnabled(ITagCollection *) override { return false; }
        bool UpdateFlowVisibility(ITagCollection *, IEventBus *) override { return true; }
    } installation;
    EXPECT_TRUE(EvaluateFlowSettings(&installation, nullptr).Enabled);

    // This build has no flow-visibility component: flow stays off.
    m_Sensor->RefreshFlowSettings(nullptr);
    m_Loader.ConfigValues[2] = 1;
    m_Loader.ConfigValues[4] = 1;
    m_Sensor->ApplyFlowSettings();
    EXPECT_EQ(m_Loader.ConfigValues[2], 9900u);
    EXPECT_EQ(m_Loader.ConfigValues[4], 0u);
    EXPECT_FALSE(m_Sensor->IsFlowEnabled());
}

} // namespace
