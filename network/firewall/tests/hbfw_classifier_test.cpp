// The classifiers of the main object in this kernel, driven by test runs of
// crafted frames with rules applied through the firewall manager: frames
// that are not classified, fragments, ICMP pairing, TCP establishment,
// policy switches, IPv6 extension headers, tuple-merge tables, the match
// record and the connection sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "network/firewall/testing/firewall_object.h"
#include "network/firewall/testing/hbfw_frames.h"

namespace {

using namespace qv::hbfw_testing;

constexpr int kPass = -1;
constexpr int kDrop = 2;

class HbfwClassifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Object = new FirewallObject();
        if (!s_Object->Load(s_Failure)) {
            delete s_Object;
            s_Object = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_Object;
        s_Object = nullptr;
    }

    void SetUp() override
    {
        if (s_Object == nullptr) {
            GTEST_SKIP() << "the main object does not load here: " << s_Failure;
        }
        // Every case starts without policy, connections or local rules.
        for (const char *map : {"conntracks", "hbfw_frag", "hbfw_local_rules", "hbfw_map_index"}) {
            Clear(map);
        }
        s_Object->ClearMatches();
    }

    static void Clear(const char *map)
    {
        const int fd = s_Object->MapFd(map);
        std::vector<uint8_t> key(64), next(64);
        while (bpf_map_get_next_key(fd, nullptr, next.data()) == 0) {
            bpf_map_delete_elem(fd, next.data());
        }
    }

    static ULONG Count(const char *map)
    {
        const int fd = s_Object->MapFd(map);
        std::vector<uint8_t> key(64), next(64);
        ULONG count = 0;
        bool first = true;
        while (bpf_map_get_next_key(fd, first ? nullptr : key.data(), next.data()) == 0) {
            key = next;
            first = false;
            ++count;
        }
        return count;
    }

    static int Run(const char *program, const Frame &frame)
    {
        LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = frame.data(),
                    .data_size_in = static_cast<__u32>(frame.size()), .repeat = 1);
        if (bpf_prog_test_run_opts(s_Object->ProgramFd(program), &options) != 0) {
            ADD_FAILURE() << "test run of " << program << ": " << strerror(errno);
            return 0;
        }
        return static_cast<int>(options.retval);
    }
    static int Egress(const Frame &frame) { return Run("hbfw_egress", frame); }
    static int Ingress(const Frame &frame) { return Run("hbfw_ingress", frame); }

    static NTSTATUS Apply(std::vector<NetworkRule> rules, UCHAR policyByte = 1)
    {
        std::vector<NetworkRule *> pointers;
        for (NetworkRule &rule : rules) {
            pointers.push_back(&rule);
        }
        const NetworkRuleList list{pointers.size(), pointers.size(), pointers.data()};
        UCHAR policy[16] = {policyByte};
        return s_Object->Manager().SetRules(policy, &list);
    }

    static ct_entry_t OnlyConnection()
    {
        const int fd = s_Object->MapFd("conntracks");
        net_tuple_t key{};
        ct_entry_t entry{};
        EXPECT_EQ(bpf_map_get_next_key(fd, nullptr, &key), 0);
        EXPECT_EQ(bpf_map_lookup_elem(fd, &key, &entry), 0);
        return entry;
    }

    static FirewallObject *s_Object;
    static std::string s_Failure;
};

FirewallObject *HbfwClassifierTest::s_Object = nullptr;
std::string HbfwClassifierTest::s_Failure;

TEST_F(HbfwClassifierTest, FramesOutsideAPolicyOrOutsideIpPass)
{
    const ULONG64 noIndex = s_Object->Stat(BPF_STATS_HBFW_NO_MAP_INDEX);
    EXPECT_EQ(Egress(Ipv4(false, 6, Tcp(40000, 80, kTcpSyn))), kPass);
    EXPECT_EQ(Ingress(Ipv4(true, 17, Udp(53, 40000))), kPass);
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_NO_MAP_INDEX), noIndex + 2);
    EXPECT_EQ(Count("conntracks"), 0u);

    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_BOTH)}), STATUS_SUCCESS);
    const Frame arp = Ethernet(0x0806, Frame(28, 0));
    EXPECT_EQ(Egress(arp), kPass);
    EXPECT_EQ(Ingress(arp), kPass);
    EXPECT_EQ(Egress(Ipv4(false, 6, Tcp(40000, 80, kTcpSyn))), kDrop);
}

TEST_F(HbfwClassifierTest, MalformedAndMismatchedProtocolsAreDropped)
{
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_ALLOW, NPM_DIRECTION_BOTH)}), STATUS_SUCCESS);
    struct Case {
        const char *Name;
        Frame Packet;
        int Verdict;
    } cases[] = {
        {"icmpv6 inside ipv4", Ipv4(false, 58, Icmp(128, 0, 1)), kDrop},
        {"icmp inside ipv6", Ipv6(false, 1, Icmp(8, 0, 1)), kDrop},
        {"tcp header cut short", Ipv4(false, 6, Frame(12, 0)), kDrop},
        {"udp without its ports", Ipv4(false, 17, Frame(2, 0)), kDrop},
        {"seven extension headers", Ipv6(false, 6, Tcp(1, 443, kTcpSyn), {60, 60, 60, 60, 60, 60, 60}), kDrop},
        {"six extension headers", Ipv6(false, 6, Tcp(1, 443, kTcpSyn), {0, 60, 60, 60, 60, 60}), kPass},
        {"allowed icmp echo", Ipv4(false, 1, Icmp(8, 0, 1)), kPass},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Egress(c.Packet), c.Verdict) << c.Name;
    }
}

TEST_F(HbfwClassifierTest, FragmentsFollowTheirFirstFragment)
{
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_ALLOW, NPM_DIRECTION_BOTH),
                     WithPorts(FirewallRule(2, NPM_ACTION_DENY, NPM_DIRECTION_OUTBOUND, 17), 0, 0, 53, 53)}),
              STATUS_SUCCESS);
    const ULONG64 fragDrops = s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP);
    // A middle fragment before any first one: nothing to judge it by.
    EXPECT_EQ(Egress(Ipv4(false, 17, Frame(16, 0), {.Id = 7, .FragmentOffset = 4, .MoreFragments = true})), kDrop);
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP), fragDrops + 1);

    // An allowed datagram in three pieces; the last one forgets it.
    EXPECT_EQ(Egress(Ipv4(false, 17, Udp(5000, 5353, 24), {.Id = 8, .MoreFragments = true})), kPass);
    EXPECT_EQ(Count("hbfw_frag"), 1u);
    EXPECT_EQ(Egress(Ipv4(false, 17, Frame(32, 0), {.Id = 8, .FragmentOffset = 4, .MoreFragments = true})), kPass);
    EXPECT_EQ(Egress(Ipv4(false, 17, Frame(32, 0), {.Id = 8, .FragmentOffset = 8})), kPass);
    EXPECT_EQ(Count("hbfw_frag"), 0u);

    // A denied one: the later pieces carry no ports, yet are dropped by them.
    EXPECT_EQ(Egress(Ipv4(false, 17, Udp(5000, 53, 24), {.Id = 9, .MoreFragments = true})), kDrop);
    EXPECT_EQ(Egress(Ipv4(false, 17, Frame(32, 0), {.Id = 9, .FragmentOffset = 4, .MoreFragments = true})), kDrop);
}

// One fragmented datagram's pieces in either family: the first carries the
// transport header, the others only payload.
struct Pieces {
    bool V6;
    bool Inbound;
    uint32_t Id;

    Frame First(uint8_t protocol, const Frame &transport) const
    {
        return V6 ? Ipv6(Inbound, protocol, transport, Ipv6Fragment{Id, 0, true})
                  : Ipv4(Inbound, protocol, transport, {static_cast<uint16_t>(Id), 0, true});
    }
    // offset in 8-byte units; last: no more fragments follow.
    Frame Later(uint8_t protocol, uint16_t offset, bool last) const
    {
        return V6 ? Ipv6(Inbound, protocol, Frame(32, 0), Ipv6Fragment{Id, offset, !last})
                  : Ipv4(Inbound, protocol, Frame(32, 0), {static_cast<uint16_t>(Id), offset, !last});
    }
};

// Nothing but the allowed port passes, so a piece judged without its
// datagram's ports is dropped.
std::vector<NetworkRule> DefaultDenyWithPorts()
{
    return {FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_BOTH),
            WithPorts(FirewallRule(2, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 17), 0, 0, 5353, 5353),
            WithPorts(FirewallRule(3, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 443, 443)};
}

// Entries older than the fragment time-out can be written on the monotonic
// clock only once the host has been up that long.
bool UpLongerThanTheFragmentTimeOut()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull > 2 * HBFW_FRAG_TIMEOUT_NS;
}

TEST_F(HbfwClassifierTest, FragmentsOfBothFamiliesAreJudgedByTheirFirstFragment)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Clear("conntracks");
        Clear("hbfw_frag");
        ASSERT_EQ(Apply(DefaultDenyWithPorts()), STATUS_SUCCESS);
        const ULONG64 fragDrops = s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP);
        const auto drops = [&] { return s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP) - fragDrops; };

        // A piece before any first one is dropped, whatever the policy.
        EXPECT_EQ(Egress(Pieces{v6, false, 7}.Later(17, 4, false)), kDrop);
        EXPECT_EQ(drops(), 1u);

        // Two datagrams of one allowed flow, the second decided from the
        // connection's cached verdict; the last piece forgets each.
        for (const uint32_t id : {8u, 9u}) {
            const Pieces d{v6, false, id};
            EXPECT_EQ(Egress(d.First(17, Udp(5000, 5353, 24))), kPass) << id;
            EXPECT_EQ(Count("hbfw_frag"), 1u) << id;
            EXPECT_EQ(Egress(d.Later(17, 4, false)), kPass) << id;
            EXPECT_EQ(Egress(d.Later(17, 8, true)), kPass) << id;
            EXPECT_EQ(Count("hbfw_frag"), 0u) << id;
        }
        // The answer, fragmented too, passes as the flow's reply.
        const Pieces answer{v6, true, 10};
        EXPECT_EQ(Ingress(answer.First(17, Udp(5353, 5000, 24))), kPass);
        EXPECT_EQ(Ingress(answer.Later(17, 4, true)), kPass);

        // TCP to the allowed port, and a datagram to a port nothing allows.
        const Pieces segment{v6, false, 11};
        EXPECT_EQ(Egress(segment.First(6, Tcp(40000, 443, kTcpSyn))), kPass);
        EXPECT_EQ(Egress(segment.Later(6, 4, true)), kPass);
        const Pieces denied{v6, false, 12};
        EXPECT_EQ(Egress(denied.First(17, Udp(5000, 53, 24))), kDrop);
        EXPECT_EQ(Egress(denied.Later(17, 4, false)), kDrop);
        EXPECT_EQ(drops(), 1u);

        // The same identification the other way is another datagram: it
        // finds no entry of the outbound one.
        EXPECT_EQ(Egress(Pieces{v6, false, 13}.First(17, Udp(5000, 5353, 24))), kPass);
        EXPECT_EQ(Ingress(Pieces{v6, true, 13}.Later(17, 4, true)), kDrop);
        EXPECT_EQ(drops(), 2u);
    }
}

TEST_F(HbfwClassifierTest, Ipv6FragmentHeadersOfEveryShape)
{
    ASSERT_EQ(Apply(DefaultDenyWithPorts()), STATUS_SUCCESS);
    // Offset 0 without more fragments: the whole datagram, not tracked.
    EXPECT_EQ(Egress(Ipv6(false, 17, Udp(5000, 5353), Ipv6Fragment{20, 0, false})), kPass);
    EXPECT_EQ(Egress(Ipv6(false, 17, Udp(5000, 53), Ipv6Fragment{21, 0, false})), kDrop);
    EXPECT_EQ(Count("hbfw_frag"), 0u);
    // Behind a hop-by-hop header, and with destination options inside the
    // fragmentable part: the later pieces carry the options' number, the
    // entry the transport.
    EXPECT_EQ(Egress(Ipv6(false, 17, Udp(5000, 5353), Ipv6Fragment{22, 0, true}, {0})), kPass);
    EXPECT_EQ(Egress(Ipv6(false, 17, Frame(32, 0), Ipv6Fragment{22, 4, false}, {0})), kPass);
    Frame options(8, 0);
    options[0] = 17;
    const Frame udp = Udp(5000, 5353);
    options.insert(options.end(), udp.begin(), udp.end());
    EXPECT_EQ(Egress(Ipv6(false, 60, options, Ipv6Fragment{23, 0, true})), kPass);
    EXPECT_EQ(Egress(Ipv6(false, 60, Frame(32, 0), Ipv6Fragment{23, 4, false})), kPass);
    // A fragment header inside a fragment is refused.
    Frame inner(8, 0);
    inner[0] = 17;
    inner[3] = 1;
    inner.insert(inner.end(), udp.begin(), udp.end());
    EXPECT_EQ(Egress(Ipv6(false, 44, inner, Ipv6Fragment{24, 0, true})), kDrop);
}

TEST_F(HbfwClassifierTest, AFragmentEntryJudgesForItsTimeOnly)
{
    if (!UpLongerThanTheFragmentTimeOut()) {
        GTEST_SKIP() << "the host has been up less than twice the fragment time-out";
    }
    ASSERT_EQ(Apply(DefaultDenyWithPorts()), STATUS_SUCCESS);
    const int fd = s_Object->MapFd("hbfw_frag");
    const Pieces stale{true, false, 30}, fresh{true, false, 31};
    ASSERT_EQ(Egress(stale.First(17, Udp(5000, 5353, 24))), kPass);
    ASSERT_EQ(Egress(fresh.First(17, Udp(5000, 5353, 24))), kPass);
    frag_key_t key{}, next{};
    frag_value_t value{};
    // Age the first datagram just past the time-out.
    bool aged = false;
    for (bool first = true; bpf_map_get_next_key(fd, first ? nullptr : &key, &next) == 0; first = false) {
        key = next;
        ASSERT_EQ(bpf_map_lookup_elem(fd, &key, &value), 0);
        if (ntohl(key.id) == stale.Id) {
            value.first_seen -= HBFW_FRAG_TIMEOUT_NS + 1000000000ull;
            ASSERT_EQ(bpf_map_update_elem(fd, &key, &value, BPF_EXIST), 0);
            aged = true;
        }
    }
    ASSERT_TRUE(aged);
    const ULONG64 fragDrops = s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP);
    EXPECT_EQ(Egress(stale.Later(17, 4, false)), kDrop);
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP), fragDrops + 1);
    // The sweep takes the aged entry and leaves the other.
    EXPECT_EQ(s_Object->Manager().RunConntrackRundown(), STATUS_SUCCESS);
    EXPECT_EQ(Count("hbfw_frag"), 1u);
    EXPECT_EQ(Egress(fresh.Later(17, 4, true)), kPass);
}

TEST_F(HbfwClassifierTest, AFullFragmentTableRefusesNewDatagrams)
{
    if (!UpLongerThanTheFragmentTimeOut()) {
        GTEST_SKIP() << "the host has been up less than twice the fragment time-out";
    }
    ASSERT_EQ(Apply(DefaultDenyWithPorts()), STATUS_SUCCESS);
    const int fd = s_Object->MapFd("hbfw_frag");
    bpf_map_info info{};
    __u32 length = sizeof info;
    ASSERT_EQ(bpf_obj_get_info_by_fd(fd, &info, &length), 0);
    // One datagram in flight, the rest of the table filled by entries old
    // enough for the sweep.
    const Pieces inFlight{false, false, 40};
    ASSERT_EQ(Egress(inFlight.First(17, Udp(5000, 5353, 24))), kPass);
    frag_value_t old{};
    for (uint32_t i = 1; i < info.max_entries; ++i) {
        frag_key_t key{};
        key.family = 10;
        key.protocol = 17;
        key.id = i;
        ASSERT_EQ(bpf_map_update_elem(fd, &key, &old, BPF_NOEXIST), 0) << i;
    }
    const ULONG64 failed = s_Object->Stat(BPF_STATS_HBFW_FRAG_MAP_UPDATE_FAILED);
    const ULONG64 fragDrops = s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP);
    // A new datagram does not start, and is counted; its pieces find nothing.
    for (const bool v6 : {false, true}) {
        const Pieces refused{v6, false, 41};
        EXPECT_EQ(Egress(refused.First(17, Udp(5000, 5353, 24))), kDrop) << v6;
        EXPECT_EQ(Egress(refused.Later(17, 4, true)), kDrop) << v6;
    }
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_FRAG_MAP_UPDATE_FAILED), failed + 2);
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_FRAG_DROP), fragDrops + 2);
    // The datagram already tracked goes on: its first piece sent again
    // rewrites its own entry.
    EXPECT_EQ(Egress(inFlight.First(17, Udp(5000, 5353, 24))), kPass);
    EXPECT_EQ(Egress(inFlight.Later(17, 4, false)), kPass);
    // Once the sweep has emptied the table, new datagrams start again.
    EXPECT_EQ(s_Object->Manager().RunConntrackRundown(), STATUS_SUCCESS);
    EXPECT_EQ(Count("hbfw_frag"), 1u);
    const Pieces later{true, false, 42};
    EXPECT_EQ(Egress(later.First(17, Udp(5000, 5353, 24))), kPass);
    EXPECT_EQ(Egress(later.Later(17, 4, true)), kPass);
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_FRAG_MAP_UPDATE_FAILED), failed + 2);
}

TEST_F(HbfwClassifierTest, IcmpEchoAndItsReplyShareOneEntry)
{
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND),
                     FirewallRule(2, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 1)}),
              STATUS_SUCCESS);
    EXPECT_EQ(Egress(Ipv4(false, 1, Icmp(8, 0, 77))), kPass);
    EXPECT_EQ(Ingress(Ipv4(true, 1, Icmp(0, 0, 77))), kPass);
    EXPECT_EQ(Count("conntracks"), 1u);
    EXPECT_EQ(OnlyConnection().state, CT_ST_ESTABLISHED);
    // Another identifier is another exchange: the remote's own echo is
    // denied, and so is a reply nobody asked for.
    EXPECT_EQ(Ingress(Ipv4(true, 1, Icmp(8, 0, 78))), kDrop);
    EXPECT_EQ(Ingress(Ipv4(true, 1, Icmp(0, 0, 79))), kDrop);
    EXPECT_EQ(Count("conntracks"), 3u);
}

TEST_F(HbfwClassifierTest, AnAllowedTcpConnectionIsAnsweredFromItsEntry)
{
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND),
                     WithPorts(FirewallRule(2, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 80, 80)}),
              STATUS_SUCCESS);
    EXPECT_EQ(Egress(Ipv4(false, 6, Tcp(40000, 80, kTcpSyn))), kPass);
    ct_entry_t entry = OnlyConnection();
    EXPECT_EQ(entry.state, CT_ST_TRACKED);
    EXPECT_EQ(entry.flows[0], CT_FLOW_ALLOW);
    EXPECT_EQ(entry.flows[1], CT_FLOW_REPLY);
    EXPECT_EQ(entry.dir, CONN_DIR_OUTBOUND);
    EXPECT_TRUE(entry.tcp_bits & CT_ENTRY_TCP_SYN);

    const ULONG64 noMatch = s_Object->Stat(BPF_STATS_HBFW_NO_MATCH);
    EXPECT_EQ(Ingress(Ipv4(true, 6, Tcp(80, 40000, kTcpSyn | kTcpAck))), kPass);
    entry = OnlyConnection();
    EXPECT_EQ(entry.state, CT_ST_ESTABLISHED);
    EXPECT_EQ(entry.tcp_bits & (CT_ENTRY_TCP_SYN | CT_ENTRY_TCP_EXISTING), 0u);
    EXPECT_EQ(Ingress(Ipv4(true, 6, Tcp(80, 40000, kTcpAck))), kPass);
    EXPECT_EQ(Egress(Ipv4(false, 6, Tcp(40000, 80, kTcpAck | kTcpFin))), kPass);
    EXPECT_EQ(OnlyConnection().tcp_bits & CT_ENTRY_TCP_FIN_MASK, 1u << CT_ENTRY_TCP_FIN_SHIFT);
    EXPECT_EQ(s_Object->Stat(BPF_STATS_HBFW_NO_MATCH), noMatch);
    EXPECT_EQ(Count("conntracks"), 1u);

    // The remote side opening a connection of its own is denied.
    EXPECT_EQ(Ingress(Ipv4(true, 6, Tcp(50000, 22, kTcpSyn))), kDrop);
}

TEST_F(HbfwClassifierTest, APolicySwitchJudgesEstablishedConnectionsAgain)
{
    const NetworkRule web = WithPorts(FirewallRule(2, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 80, 80);
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND), web}), STATUS_SUCCESS);
    ASSERT_EQ(Egress(Ipv4(false, 6, Tcp(40000, 80, kTcpSyn))), kPass);
    ASSERT_EQ(Ingress(Ipv4(true, 6, Tcp(80, 40000, kTcpSyn | kTcpAck))), kPass);
    const ULONG first = OnlyConnection().map_index;

    // Same rules in the other set: the connection still passes, re-judged as
    // outbound from either side.
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND), web}, 2), STATUS_SUCCESS);
    EXPECT_EQ(Ingress(Ipv4(true, 6, Tcp(80, 40000, kTcpAck))), kPass);
    EXPECT_NE(OnlyConnection().map_index, first);

    ASSERT_EQ(Apply({WithPorts(FirewallRule(3, NPM_ACTION_DENY, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 80, 80)}, 3),
              STATUS_SUCCESS);
    EXPECT_EQ(Ingress(Ipv4(true, 6, Tcp(80, 40000, kTcpAck))), kDrop);
    EXPECT_EQ(Egress(Ipv4(false, 6, Tcp(40000, 80, kTcpAck))), kDrop);
}

TEST_F(HbfwClassifierTest, Ipv6PortsBehindExtensionHeadersMeetTheirRules)
{
    ASSERT_EQ(Apply({WithPorts(FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_OUTBOUND, 6), 0, 0, 443, 443)}),
              STATUS_SUCCESS);
    struct Case {
        const char *Name;
        std::vector<uint8_t> Extensions;
        uint16_t Port;
        int Verdict;
    } cases[] = {
        {"plain", {}, 443, kDrop},
        {"destination options", {60}, 443, kDrop},
        {"hop-by-hop and routing", {0, 43}, 443, kDrop},
        {"destination options, other port", {60}, 444, kPass},
    };
    for (const Case &c : cases) {
        Clear("conntracks");
        EXPECT_EQ(Egress(Ipv6(false, 6, Tcp(40001, c.Port, kTcpSyn), c.Extensions)), c.Verdict) << c.Name;
    }
}

TEST_F(HbfwClassifierTest, LargePoliciesUseTupleMergeTablesAndLocalRulesComeFirst)
{
    std::vector<NetworkRule> rules;
    for (uint16_t port = 1000; port < 1200; ++port) {
        rules.push_back(WithPorts(FirewallRule(port, NPM_ACTION_DENY, NPM_DIRECTION_OUTBOUND, 17), 0, 0, port, port));
    }
    rules.push_back(WithPorts(FirewallRule(5000, NPM_ACTION_DENY, NPM_DIRECTION_INBOUND, 6), 22, 22, 0, 0));
    ASSERT_EQ(Apply(rules), STATUS_SUCCESS);
    EXPECT_GT(Count("tm_tables0") + Count("tm_tables1"), 0u);
    struct Case {
        Frame Packet;
        bool Ingress;
        int Verdict;
    } cases[] = {
        {Ipv4(false, 17, Udp(5000, 1150)), false, kDrop},      {Ipv4(false, 17, Udp(5000, 1000)), false, kDrop},
        {Ipv4(false, 17, Udp(5000, 1199)), false, kDrop},      {Ipv4(false, 17, Udp(5000, 1200)), false, kPass},
        {Ipv4(true, 6, Tcp(50000, 22, kTcpSyn)), true, kDrop}, {Ipv4(true, 6, Tcp(50000, 23, kTcpSyn)), true, kPass},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Clear("conntracks");
        EXPECT_EQ(cases[i].Ingress ? Ingress(cases[i].Packet) : Egress(cases[i].Packet), cases[i].Verdict)
            << "case " << i;
    }
    NetworkRule local = WithPorts(FirewallRule(9, NPM_ACTION_ALLOW, NPM_DIRECTION_OUTBOUND, 17), 0, 0, 1150, 1150);
    ASSERT_EQ(s_Object->Manager().WriteLocalRule(&local), STATUS_SUCCESS);
    Clear("conntracks");
    EXPECT_EQ(Egress(Ipv4(false, 17, Udp(5000, 1150))), kPass);
    EXPECT_EQ(s_Object->Manager().RemoveLocalRule(&local), STATUS_SUCCESS);
}

TEST_F(HbfwClassifierTest, AReportingRuleWritesItsMatchRecord)
{
    NetworkRule rule = WithPorts(FirewallRule(0x1234, NPM_ACTION_ALLOW, NPM_DIRECTION_INBOUND, 6), 8080, 8080, 0, 0);
    rule.RuleFlags = 1;
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_DENY, NPM_DIRECTION_BOTH), rule}, 0x5A), STATUS_SUCCESS);
    timespec before{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    ASSERT_EQ(Ingress(Ipv4(true, 6, Tcp(50000, 8080, kTcpSyn))), kPass);
    // Answered from the entry: no second record.
    ASSERT_EQ(Egress(Ipv4(false, 6, Tcp(8080, 50000, kTcpSyn | kTcpAck))), kPass);
    ASSERT_TRUE(s_Object->WaitMatches(1, 5000));
    const std::vector<sarnel_msg_hbfw_match_t> matches = s_Object->Matches();
    ASSERT_EQ(matches.size(), 1u);
    const sarnel_msg_hbfw_match_t &m = matches[0];
    const uint8_t local[4] = {10, 0, 0, 1}, remote[4] = {10, 0, 0, 2};
    EXPECT_EQ(m.header.kind, SARNEL_MSG_HBFW_MATCH);
    EXPECT_EQ(m.rule_id, 0x1234u);
    EXPECT_EQ(m.policy_id[0], 0x5A);
    EXPECT_EQ(memcmp(m.laddr, local, 4), 0);
    EXPECT_EQ(memcmp(m.raddr, remote, 4), 0);
    EXPECT_EQ(m.direction, CONN_DIR_INBOUND);
    EXPECT_EQ(m.family, 2);
    EXPECT_EQ(m.protocol, 6);
    EXPECT_EQ(m.rule_flags, 1);
    EXPECT_EQ(m.lport, 8080);
    EXPECT_EQ(m.rport, 50000);
    EXPECT_EQ(m.action, -1);
    bool reportNow = false;
    ULONG window = 0, since = 0;
    EXPECT_EQ(s_Object->Manager().CheckRuleBounding(m.rule_id, m.table_index, &reportNow, &window, &since),
              STATUS_SUCCESS);
    // A test run's socket is no process's.
    EXPECT_EQ(m.owner_pid, -1);
    EXPECT_EQ(m.owner_upid, 0u);
    const uint64_t beforeNs = static_cast<uint64_t>(before.tv_sec) * 1000000000ull + before.tv_nsec;
    EXPECT_GE(m.time_ns, beforeNs + s_Object->Object().Record().bss->g_config.cells[0]);
}

TEST_F(HbfwClassifierTest, TheSweepRemovesIdleConnectionsOnly)
{
    ASSERT_EQ(Apply({FirewallRule(1, NPM_ACTION_ALLOW, NPM_DIRECTION_BOTH)}), STATUS_SUCCESS);
    ASSERT_EQ(Egress(Ipv4(false, 17, Udp(5000, 53))), kPass);
    ASSERT_EQ(Egress(Ipv4(false, 17, Udp(5001, 53))), kPass);
    // Age one of them past the 30 s of an unanswered datagram.
    const int fd = s_Object->MapFd("conntracks");
    net_tuple_t key{};
    ct_entry_t entry{};
    ASSERT_EQ(bpf_map_get_next_key(fd, nullptr, &key), 0);
    ASSERT_EQ(bpf_map_lookup_elem(fd, &key, &entry), 0);
    entry.last_seen[0] -= 31ull * 1000000000ull;
    ASSERT_EQ(bpf_map_update_elem(fd, &key, &entry, BPF_EXIST), 0);
    EXPECT_EQ(s_Object->Manager().RunConntrackRundown(), STATUS_SUCCESS);
    EXPECT_EQ(Count("conntracks"), 1u);
    EXPECT_NE(bpf_map_lookup_elem(fd, &key, &entry), 0);
}

TEST_F(HbfwClassifierTest, SweepTimeOutsFollowProtocolAndState)
{
    struct Case {
        const char *Name;
        uint8_t Protocol;
        uint8_t State;
        uint32_t TcpBits;
        uint64_t TimeoutSeconds;
    } cases[] = {
        {"tcp established", 6, CT_ST_ESTABLISHED, 0, 7200},
        {"tcp opening", 6, CT_ST_TRACKED, CT_ENTRY_TCP_SYN, 60},
        {"tcp established, fin seen", 6, CT_ST_ESTABLISHED, 1u << CT_ENTRY_TCP_FIN_SHIFT, 60},
        {"tcp established, rst seen", 6, CT_ST_ESTABLISHED, CT_ENTRY_TCP_RST, 60},
        {"icmp answered", 1, CT_ST_ESTABLISHED, 0, 30},
        {"icmpv6 unanswered", 58, CT_ST_TRACKED, 0, 20},
        {"udp answered", 17, CT_ST_ESTABLISHED, 0, 120},
        {"other protocol unanswered", 47, CT_ST_TRACKED, 0, 30},
    };
    const int fd = s_Object->MapFd("conntracks");
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec;
    // An entry older than the host's uptime cannot be written on the monotonic clock.
    const auto fits = [&](size_t i, int past) {
        return (cases[i].TimeoutSeconds + (past ? 5 : 0)) * 1000000000ull < nowNs;
    };
    // Per case one entry a few seconds inside its time-out, one a few past.
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (int past = 0; past < 2; ++past) {
            if (!fits(i, past)) {
                continue;
            }
            net_tuple_t key{};
            key.family = 2;
            key.protocol = cases[i].Protocol;
            key.proto.l4.lport = static_cast<uint16_t>(i);
            key.proto.l4.rport = static_cast<uint16_t>(past);
            ct_entry_t entry{};
            entry.state = cases[i].State;
            entry.tcp_bits = cases[i].TcpBits;
            const uint64_t age = (cases[i].TimeoutSeconds + (past ? 5 : -5)) * 1000000000ull;
            entry.last_seen[1] = nowNs - age;
            entry.last_seen[0] = entry.last_seen[1] - 1000000000ull;
            entry.first_seen = entry.last_seen[0];
            ASSERT_EQ(bpf_map_update_elem(fd, &key, &entry, BPF_ANY), 0);
        }
    }
    ASSERT_EQ(s_Object->Manager().RunConntrackRundown(), STATUS_SUCCESS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (int past = 0; past < 2; ++past) {
            if (!fits(i, past)) {
                std::cout << "[ NOTE ] " << cases[i].Name << ": the host has been up less than its time-out\n";
                continue;
            }
            net_tuple_t key{};
            key.family = 2;
            key.protocol = cases[i].Protocol;
            key.proto.l4.lport = static_cast<uint16_t>(i);
            key.proto.l4.rport = static_cast<uint16_t>(past);
            ct_entry_t entry{};
            EXPECT_EQ(bpf_map_lookup_elem(fd, &key, &entry) == 0, past == 0)
                << cases[i].Name << (past ? ": past its time-out" : ": inside its time-out");
        }
    }
}

} // namespace
