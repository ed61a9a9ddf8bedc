// The containment classifiers in this kernel: one table of crafted frames
// run through BPF_PROG_TEST_RUN on both variants, the map writes and the
// set flips, and the verifier's instruction counts against the baseline.
// Regenerate the baseline (when a program changed on purpose) with
//   QV_BPF_WRITE_VERIFIER_BASELINE=1 build/network/containment/tests/network_containment_test
//   --gtest_filter='NetContainKernel.VerifierCountsMatchTheBaseline'
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/skeleton/testing/verifier_baseline.h"
#include "network/containment/netcontain_maps.h"
#include "network/containment/netcontain_object.h"
#include "network/containment/testing/netcontain_frames.h"
#include "runtime/host/btf_probe.h"
#include "runtime/testing/trace_capture.h"

using namespace netcontain_testing;

namespace {

constexpr int kPass = -1; // TC_ACT_UNSPEC
constexpr int kDrop = 2;  // TC_ACT_SHOT

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

int TestRun(int program, const Bytes &frame)
{
    Bytes out(frame.size() + 256);
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = out.data(),
                .data_size_in = static_cast<__u32>(frame.size()), .data_size_out = static_cast<__u32>(out.size()),
                .repeat = 1);
    if (bpf_prog_test_run_opts(program, &opts) != 0) {
        return -1000 - errno;
    }
    return static_cast<int>(opts.retval);
}

control_value Control(INetContainMaps &maps)
{
    int fd = -1;
    control_value value{};
    EXPECT_EQ(maps.FindMap(NETCONTAIN_CONTROL_MAP_NAME, &fd), STATUS_SUCCESS);
    EXPECT_EQ(GetControlMapContent(fd, &value), STATUS_SUCCESS);
    return value;
}

std::vector<pkt_info_rule> ReadArray(INetContainMaps &maps, const char *name, ULONG slots)
{
    int fd = -1;
    EXPECT_EQ(maps.FindMap(name, &fd), STATUS_SUCCESS);
    std::vector<pkt_info_rule> rules(slots);
    for (__u32 i = 0; i < slots; ++i) {
        EXPECT_EQ(bpf_map_lookup_elem(fd, &i, &rules[i]), 0);
    }
    return rules;
}

bool IsZero(const pkt_info_rule &rule)
{
    static const pkt_info_rule zero{};
    return memcmp(&rule, &zero, sizeof(rule)) == 0;
}

class NetContainKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { libbpf_set_print(QuietLibbpf); }

    // The variants this kernel can load; v2 needs bpf_for_each_map_elem.
    static std::vector<NetContainVariant> Variants()
    {
        std::vector<NetContainVariant> variants = {NetContainVariant::V1};
        if (IsForEachMapElemSupported()) {
            variants.push_back(NetContainVariant::V2);
        }
        return variants;
    }

    static std::unique_ptr<NetContainObject> Load(NetContainVariant variant)
    {
        auto object = std::make_unique<NetContainObject>();
        NTSTATUS status = object->Load(variant);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) {
            return nullptr;
        }
        EXPECT_EQ(SetNCState(*object, NC_ENABLED), STATUS_SUCCESS);
        return object;
    }
};

struct FrameCase {
    const char *Name;
    bool Egress;
    Bytes Frame;
    int Expected;
};

struct RuleSetCase {
    const char *Name;
    std::vector<NfreIpRule> Rules;
    std::vector<FrameCase> Frames;
};

const uint32_t kLocal = Ip4(192, 168, 1, 10);
const uint32_t kRemote = Ip4(10, 1, 2, 3);
const Ip6Address kLocal6 = Ip6(0xfd00, 1);
const Ip6Address kRemote6 = Ip6(0x2001, 0x53);

Bytes Frame4Out(uint8_t protocol, uint16_t remotePort, uint32_t remote = kRemote)
{
    return Ipv4Frame(protocol, kLocal, remote, 40000, remotePort);
}

Bytes Frame4In(uint8_t protocol, uint16_t localPort, uint32_t remote = kRemote)
{
    return Ipv4Frame(protocol, remote, kLocal, 40000, localPort);
}

Bytes ArpFrame()
{
    Bytes b = Ethernet(0x0806);
    Pad(b, 60);
    return b;
}

Bytes NonIpFrame() // LLDP
{
    Bytes b = Ethernet(0x88CC);
    Pad(b, 60);
    return b;
}

Bytes TaggedFrame(std::initializer_list<uint16_t> tags, uint16_t type = 0x0800)
{
    if (type == 0x0806) {
        Bytes b = Ethernet(0x0806, tags);
        Pad(b, 64);
        return b;
    }
    return Ipv4Frame(17, kLocal, kRemote, 40000, 53, tags);
}

Bytes LaterFragment4(uint16_t remotePort)
{
    Bytes b = Ethernet(0x0800);
    Ipv4Header(b, 17, kLocal, kRemote, 185); // offset 1480 bytes
    Transport(b, 40000, remotePort, 8);      // payload bytes that only look like ports
    Pad(b, 64);
    return b;
}

Bytes FirstFragment4(uint16_t remotePort)
{
    Bytes b = Ethernet(0x0800);
    Ipv4Header(b, 17, kLocal, kRemote, 0x2000); // more fragments, offset 0
    Transport(b, 40000, remotePort, 8);
    Pad(b, 64);
    return b;
}

Bytes Truncated4(uint8_t protocol, uint16_t remotePort, size_t transportBytes)
{
    Bytes b = Ethernet(0x0800);
    Ipv4Header(b, protocol, kLocal, kRemote);
    Transport(b, 40000, remotePort, transportBytes);
    return b;
}

// IPv6 behind a hop-by-hop and a fragment header (a first fragment: ports
// present).
Bytes Ipv6HopFragment(uint16_t remotePort, uint16_t fragmentOffset = 0)
{
    Bytes b = Ethernet(0x86DD);
    Ipv6Header(b, 0, kLocal6, kRemote6);
    Ipv6Option(b, 44);
    Ipv6Fragment(b, 17, fragmentOffset, fragmentOffset == 0);
    Transport(b, 40000, remotePort, 8);
    return b;
}

// Seven extension headers: more than are walked.
Bytes Ipv6LongChain(uint16_t remotePort)
{
    Bytes b = Ethernet(0x86DD);
    Ipv6Header(b, 60, kLocal6, kRemote6);
    for (int i = 0; i < 6; ++i) {
        Ipv6Option(b, 60);
    }
    Ipv6Option(b, 17);
    Transport(b, 40000, remotePort, 8);
    return b;
}

std::vector<RuleSetCase> Matrix()
{
    const auto out = NFRE_DIRECTION_OUTBOUND;
    const auto in = NFRE_DIRECTION_INBOUND;
    std::vector<NfreIpRule> dnsThenDeny = {Rule4(NFRE_ACTION_ALLOW, out, 17, 0, 0, 0, 0, 0, 53)};
    for (const auto &r : BlockAll()) {
        dnsThenDeny.push_back(r);
    }
    std::vector<NfreIpRule> anyProtocolPort = {Rule4(NFRE_ACTION_ALLOW, out, 0, 0, 0, 0, 0, 0, 53),
                                               Rule6(NFRE_ACTION_ALLOW, out, 0, Ip6(0, 0), 0, 53)};
    for (const auto &r : BlockAll()) {
        anyProtocolPort.push_back(r);
    }
    std::vector<NfreIpRule> masks = {
        Rule4(NFRE_ACTION_ALLOW, out, 0, 0, 0, Ip4(10, 1, 0, 0), 0xFFFF0000, 0, 0),
        Rule4(NFRE_ACTION_ALLOW, in, 0, 0, 0, Ip4(172, 16, 5, 5), 0, 0, 0), // exact, no mask
        Rule4(NFRE_ACTION_ALLOW, out, 6, Ip4(192, 168, 0, 0), 0xFFFF0000, Ip4(10, 9, 0, 0), 0xFFFF0000, 0, 0),
        Rule6(NFRE_ACTION_ALLOW, out, 0, Ip6(0x2001, 0), 16, 0)};
    for (const auto &r : BlockAll()) {
        masks.push_back(r);
    }

    return {
        {"empty set",
         {},
         {{"IPv4 TCP", true, Frame4Out(6, 443), kPass},
          {"IPv6 UDP", true, Ipv6Frame(17, kLocal6, kRemote6, 40000, 53), kPass},
          {"VLAN", true, TaggedFrame({0x8100}), kPass},
          {"non-IP", false, NonIpFrame(), kPass},
          {"later fragment", true, LaterFragment4(53), kPass},
          {"long IPv6 chain", true, Ipv6LongChain(53), kPass}}},
        {"block all",
         BlockAll(),
         {{"ARP out", true, ArpFrame(), kPass},
          {"ARP in", false, ArpFrame(), kPass},
          {"ARP behind a tag", false, TaggedFrame({0x8100}, 0x0806), kPass},
          {"IPv4 TCP out", true, Frame4Out(6, 443), kDrop},
          {"IPv4 UDP in", false, Frame4In(17, 53), kDrop},
          {"IPv4 ICMP", true, Frame4Out(1, 0), kDrop},
          {"IPv6 UDP out", true, Ipv6Frame(17, kLocal6, kRemote6, 40000, 53), kDrop},
          {"IPv6 TCP in", false, Ipv6Frame(6, kRemote6, kLocal6, 443, 40000), kDrop},
          {"802.1Q tagged", true, TaggedFrame({0x8100}), kDrop},
          {"802.1ad tagged", false, TaggedFrame({0x88A8}), kDrop},
          {"QinQ", true, TaggedFrame({0x88A8, 0x8100}), kDrop},
          {"three tags", true, TaggedFrame({0x88A8, 0x8100, 0x8100}), kDrop},
          {"later fragment", true, LaterFragment4(53), kDrop},
          {"IPv6 hop-by-hop and fragment", true, Ipv6HopFragment(53), kDrop},
          {"IPv6 later fragment", true, Ipv6HopFragment(53, 100), kDrop},
          {"long IPv6 chain", true, Ipv6LongChain(53), kDrop},
          {"truncated TCP", true, Truncated4(6, 443, 10), kDrop},
          // Behind a tag: the test run itself refuses an untagged cut header.
          {"truncated IPv4 header", true,
           [] {
               Bytes b = Ethernet(0x0800, {0x8100});
               b.resize(28, 0x45);
               return b;
           }(),
           kDrop},
          {"non-IP", false, NonIpFrame(), kDrop}}},
        {"DNS allowed before deny",
         dnsThenDeny,
         {{"UDP to 53", true, Frame4Out(17, 53), kPass},
          {"UDP to 53 behind QinQ", true, TaggedFrame({0x88A8, 0x8100}), kPass},
          {"first fragment to 53", true, FirstFragment4(53), kPass},
          {"UDP to 54", true, Frame4Out(17, 54), kDrop},
          {"TCP to 53", true, Frame4Out(6, 53), kDrop},
          {"UDP from 53 inbound", false, Frame4In(17, 40000), kDrop},
          {"later fragment to 53", true, LaterFragment4(53), kDrop},
          {"truncated UDP to 53", true, Truncated4(17, 53, 6), kDrop},
          {"non-IP", true, NonIpFrame(), kDrop}}},
        {"port rules only for TCP and UDP",
         anyProtocolPort,
         {{"UDP to 53", true, Frame4Out(17, 53), kPass},
          {"TCP to 53", true, Frame4Out(6, 53), kPass},
          {"TCP to 80", true, Frame4Out(6, 80), kDrop},
          {"ICMP: ports not compared", true, Frame4Out(1, 0), kPass},
          {"IPv6 UDP to 53", true, Ipv6Frame(17, kLocal6, kRemote6, 40000, 53), kPass},
          {"IPv6 UDP to 54", true, Ipv6Frame(17, kLocal6, kRemote6, 40000, 54), kDrop},
          {"IPv6 first fragment to 53", true, Ipv6HopFragment(53), kPass},
          {"IPv6 later fragment", true, Ipv6HopFragment(53, 100), kDrop},
          {"long IPv6 chain", true, Ipv6LongChain(53), kDrop},
          {"later IPv4 fragment", true, LaterFragment4(53), kDrop}}},
        {"masks",
         masks,
         {{"remote inside /16", true, Frame4Out(17, 9, Ip4(10, 1, 200, 7)), kPass},
          {"remote outside /16", true, Frame4Out(17, 9, Ip4(10, 2, 0, 1)), kDrop},
          {"inbound rule, egress frame", true, Frame4Out(17, 9, Ip4(172, 16, 5, 5)), kDrop},
          {"exact remote inbound", false, Frame4In(17, 9, Ip4(172, 16, 5, 5)), kPass},
          {"exact remote, other address", false, Frame4In(17, 9, Ip4(172, 16, 5, 6)), kDrop},
          {"both sides masked, TCP", true, Frame4Out(6, 22, Ip4(10, 9, 1, 1)), kPass},
          {"both sides masked, UDP", true, Frame4Out(17, 22, Ip4(10, 9, 1, 1)), kDrop},
          {"IPv6 inside /16", true, Ipv6Frame(17, kLocal6, Ip6(0x2001, 7), 1, 2), kPass},
          {"IPv6 outside /16", true, Ipv6Frame(17, kLocal6, Ip6(0x2002, 7), 1, 2), kDrop}}},
    };
}

TEST_F(NetContainKernel, FrameMatrixOnBothVariants)
{
    for (NetContainVariant variant : Variants()) {
        SCOPED_TRACE(variant == NetContainVariant::V2 ? "v2" : "v1");
        auto object = Load(variant);
        ASSERT_NE(object, nullptr);
        ASSERT_GE(object->EgressFd(), 0);
        ASSERT_GE(object->IngressFd(), 0);
        for (const auto &set : Matrix()) {
            SCOPED_TRACE(set.Name);
            ASSERT_EQ(ReplaceNetContainRules(*object, set.Rules.data(), static_cast<ULONG>(set.Rules.size())),
                      STATUS_SUCCESS);
            for (const auto &frame : set.Frames) {
                int program = frame.Egress ? object->EgressFd() : object->IngressFd();
                EXPECT_EQ(TestRun(program, frame.Frame), frame.Expected) << frame.Name;
            }
        }
    }
}

TEST_F(NetContainKernel, DisabledOrMissingControlPassesEverything)
{
    for (NetContainVariant variant : Variants()) {
        auto object = Load(variant);
        ASSERT_NE(object, nullptr);
        auto rules = BlockAll();
        ASSERT_EQ(ReplaceNetContainRules(*object, rules.data(), static_cast<ULONG>(rules.size())), STATUS_SUCCESS);
        ASSERT_EQ(TestRun(object->EgressFd(), Frame4Out(6, 443)), kDrop);
        ASSERT_EQ(SetNCState(*object, NC_DISABLED), STATUS_SUCCESS);
        EXPECT_EQ(Control(*object).active_map_set, 1) << "the state change keeps the active set";
        EXPECT_EQ(TestRun(object->EgressFd(), Frame4Out(6, 443)), kPass);
        EXPECT_EQ(TestRun(object->IngressFd(), NonIpFrame()), kPass);
        int fd = -1;
        ASSERT_EQ(object->FindMap(NETCONTAIN_CONTROL_MAP_NAME, &fd), STATUS_SUCCESS);
        __u32 key = NETCONTAIN_CONTROL_KEY;
        ASSERT_EQ(bpf_map_delete_elem(fd, &key), 0);
        EXPECT_EQ(TestRun(object->EgressFd(), Frame4Out(6, 443)), kPass);
    }
}

TEST_F(NetContainKernel, ReplacementFlipsSetsAndLeavesNoStaleSlots)
{
    auto object = Load(NetContainVariant::V1);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Control(*object).active_map_set, 0);
    std::vector<NfreIpRule> many;
    for (uint32_t i = 0; i < 50; ++i) {
        many.push_back(Rule4(NFRE_ACTION_ALLOW, NFRE_DIRECTION_OUTBOUND, 6, 0, 0, Ip4(10, 0, 0, 1) + i, 0, 0, 0));
    }
    std::vector<NfreIpRule> six(10, Rule6(NFRE_ACTION_DENY, NFRE_DIRECTION_INBOUND, 0, Ip6(0x2001, 1), 128, 0));
    std::vector<NfreIpRule> first = many;
    first.insert(first.end(), six.begin(), six.end());
    ASSERT_EQ(ReplaceNetContainRules(*object, first.data(), static_cast<ULONG>(first.size())), STATUS_SUCCESS);
    EXPECT_EQ(Control(*object).active_map_set, 1);
    auto blockAll = BlockAll();
    ASSERT_EQ(ReplaceNetContainRules(*object, blockAll.data(), static_cast<ULONG>(blockAll.size())), STATUS_SUCCESS);
    EXPECT_EQ(Control(*object).active_map_set, 0);
    // Set 1 again, now with one IPv4 and no IPv6 rule.
    auto one = Rule4(NFRE_ACTION_DENY, NFRE_DIRECTION_OUTBOUND, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(ReplaceNetContainRules(*object, &one, 1), STATUS_SUCCESS);
    control_value control = Control(*object);
    EXPECT_EQ(control.active_map_set, 1);
    EXPECT_EQ(control.lookup_allowed, NC_ENABLED);
    EXPECT_EQ(control.initialized, 1);
    EXPECT_EQ(control.netcontain_version, 1u);

    auto ipv4 = ReadArray(*object, "ipv4_map_1", NETCONTAIN_IPV4_SLOTS);
    EXPECT_EQ(ipv4[0].controls, 1u);
    EXPECT_EQ(ipv4[0].info.action, ACTION_DENY);
    EXPECT_EQ(ipv4[0].info.direction, CONN_DIR_OUTBOUND);
    EXPECT_EQ(ipv4[0].info.eth_protocol, 0x0800);
    for (ULONG i = 1; i < NETCONTAIN_IPV4_SLOTS; ++i) {
        ASSERT_TRUE(IsZero(ipv4[i])) << "slot " << i;
    }
    for (const auto &slot : ReadArray(*object, "ipv6_map_1", NETCONTAIN_IPV6_SLOTS)) {
        ASSERT_TRUE(IsZero(slot));
    }
    EXPECT_EQ(TestRun(object->EgressFd(), Frame4Out(6, 443)), kDrop);
    EXPECT_EQ(TestRun(object->IngressFd(), Frame4In(6, 443)), kPass);
}

TEST_F(NetContainKernel, RefusedReplacementsLeaveTheActiveSetAlone)
{
    auto object = Load(NetContainVariant::V1);
    ASSERT_NE(object, nullptr);
    auto blockAll = BlockAll();
    ASSERT_EQ(ReplaceNetContainRules(*object, blockAll.data(), static_cast<ULONG>(blockAll.size())), STATUS_SUCCESS);
    const control_value before = Control(*object);
    const auto active4 = ReadArray(*object, "ipv4_map_1", NETCONTAIN_IPV4_SLOTS);
    const auto inactive4 = ReadArray(*object, "ipv4_map_0", NETCONTAIN_IPV4_SLOTS);
    const auto inactive6 = ReadArray(*object, "ipv6_map_0", NETCONTAIN_IPV6_SLOTS);

    std::vector<NfreIpRule> ports;
    for (uint16_t i = 0; i < 381; ++i) {
        ports.push_back(Rule4(NFRE_ACTION_ALLOW, NFRE_DIRECTION_OUTBOUND, 6, 0, 0, 0, 0, 0, 1000 + i));
    }
    std::vector<NfreIpRule> six(65, Rule6(NFRE_ACTION_ALLOW, NFRE_DIRECTION_OUTBOUND, 0, Ip6(0x2001, 1), 128, 0));
    struct {
        const char *Name;
        const std::vector<NfreIpRule> &Rules;
        NTSTATUS Expected;
    } cases[] = {{"381 IPv4 port rules", ports, STATUS_INTERNAL_ERROR},
                 {"65 IPv6 rules", six, STATUS_INSUFFICIENT_RESOURCES}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReplaceNetContainRules(*object, c.Rules.data(), static_cast<ULONG>(c.Rules.size())), c.Expected);
        control_value after = Control(*object);
        EXPECT_EQ(memcmp(&after, &before, sizeof(after)), 0);
        EXPECT_EQ(memcmp(ReadArray(*object, "ipv4_map_1", NETCONTAIN_IPV4_SLOTS).data(), active4.data(),
                         active4.size() * sizeof(pkt_info_rule)),
                  0);
        EXPECT_EQ(memcmp(ReadArray(*object, "ipv4_map_0", NETCONTAIN_IPV4_SLOTS).data(), inactive4.data(),
                         inactive4.size() * sizeof(pkt_info_rule)),
                  0)
            << "nothing is written";
        EXPECT_EQ(memcmp(ReadArray(*object, "ipv6_map_0", NETCONTAIN_IPV6_SLOTS).data(), inactive6.data(),
                         inactive6.size() * sizeof(pkt_info_rule)),
                  0);
        EXPECT_EQ(TestRun(object->EgressFd(), Frame4Out(6, 1000)), kDrop);
    }
}

TEST_F(NetContainKernel, MapWritesCheckTheMapBeforeTouchingIt)
{
    auto object = Load(NetContainVariant::V1);
    ASSERT_NE(object, nullptr);
    PktInfoRuleList rules;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(PushRulesToMap(*object, "no_such_map", rules, 1), STATUS_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("Failed to find BPF map name=\"no_such_map\""));
    EXPECT_EQ(PushRulesToMap(*object, NETCONTAIN_CONTROL_MAP_NAME, rules, 1), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Map \"nc_control\" not MMapable"));
    // More slots than the map has: refused, nothing mapped past its end.
    EXPECT_EQ(PushRulesToMap(*object, "ipv6_map_0", rules, NETCONTAIN_IPV4_SLOTS), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(PushRulesToMapSet(*object, 2, rules, rules), STATUS_INTERNAL_ERROR);
}

// The object's maps, with the names asked for recorded in order and chosen
// ones hidden.
class RecordingMaps final : public INetContainMaps {
public:
    explicit RecordingMaps(INetContainMaps &inner) : m_Inner(inner) {}
    NTSTATUS FindMap(const char *name, int *fd) override
    {
        Names.push_back(name);
        if (Hidden == name) {
            *fd = -1;
            return STATUS_NOT_FOUND;
        }
        return m_Inner.FindMap(name, fd);
    }
    std::vector<std::string> Names;
    std::string Hidden;

private:
    INetContainMaps &m_Inner;
};

TEST_F(NetContainKernel, TheGracePeriodFollowsTheFlip)
{
    auto object = Load(NetContainVariant::V1);
    ASSERT_NE(object, nullptr);
    RecordingMaps maps(*object);
    auto rules = BlockAll();
    ASSERT_EQ(ReplaceNetContainRules(maps, rules.data(), static_cast<ULONG>(rules.size())), STATUS_SUCCESS);
    EXPECT_EQ(maps.Names, (std::vector<std::string>{"nc_control", "ipv4_map_1", "ipv6_map_1", "nc_grace"}));
    EXPECT_EQ(Control(*object).active_map_set, 1);

    // Without the grace map the flip has happened and stays, but the caller
    // hears that the former set may still be walked.
    maps.Names.clear();
    maps.Hidden = NETCONTAIN_GRACE_MAP_NAME;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(ReplaceNetContainRules(maps, rules.data(), static_cast<ULONG>(rules.size())), STATUS_NOT_FOUND);
    EXPECT_EQ(maps.Names, (std::vector<std::string>{"nc_control", "ipv4_map_0", "ipv6_map_0", "nc_grace"}));
    EXPECT_EQ(Control(*object).active_map_set, 0);
    EXPECT_TRUE(trace.Contains("The new rules are active, but the former set may still be in use"));
    EXPECT_EQ(TestRun(object->EgressFd(), Frame4Out(6, 443)), kDrop);
    EXPECT_EQ(WaitForNetContainGrace(*object), STATUS_SUCCESS);
}

TEST_F(NetContainKernel, VerifierCountsMatchTheBaseline)
{
    std::map<std::string, unsigned> counts;
    for (NetContainVariant variant : Variants()) {
        auto object = Load(variant);
        ASSERT_NE(object, nullptr);
        const bool v2 = variant == NetContainVariant::V2;
        for (const auto &[name, fd] : {std::pair{v2 ? "nc_egress_v2" : "nc_egress_v1", object->EgressFd()},
                                       std::pair{v2 ? "nc_ingress_v2" : "nc_ingress_v1", object->IngressFd()}}) {
            bpf_prog_info info{};
            __u32 length = sizeof(info);
            ASSERT_EQ(bpf_obj_get_info_by_fd(fd, &info, &length), 0);
            counts[name] = info.verified_insns;
        }
    }
    qv::testing::ExpectVerifierBaseline(QV_NETCONTAIN_VERIFIER_BASELINE, "program of sarnel_netcontain_bpf",
                                        "network/containment/tests/netcontain_kernel_test.cpp", counts, true);
}

} // namespace
