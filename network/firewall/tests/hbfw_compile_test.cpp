// Rule compilation: addresses and masks, port ranges and prefix bits, the
// identity that makes two rules duplicates, the order of the compiled
// policy and the report of every rule left out; and the rate limit of match
// reports per rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/firewall/hbfw_compile.h"

namespace {

NetworkRule Rule(ULONG64 id, UCHAR action = NPM_ACTION_DENY)
{
    NetworkRule rule;
    InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
    rule.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
    rule.Direction = NPM_DIRECTION_BOTH;
    rule.Action = action;
    rule.RuleId = id;
    return rule;
}

struct Reports {
    std::vector<std::pair<NTSTATUS, ULONG64>> Items;
};

void Record(void *context, NTSTATUS status, ULONG64 ruleId, const UCHAR *)
{
    static_cast<Reports *>(context)->Items.push_back({status, ruleId});
}

TEST(HbfwCompile, AddressesAndPorts)
{
    NetworkRule rule = Rule(1);
    rule.Endpoint1.Family = rule.Endpoint2.Family = NPM_FAMILY_IPV4;
    const UCHAR local[4] = {192, 168, 7, 99};
    memcpy(rule.Endpoint1.Ipv4Address, local, 4);
    rule.PrefixLength1 = 24;
    rule.Protocol = 6;
    rule.Endpoint1.Port = htons(1000);
    rule.UpperPort1 = htons(2000);
    rule.Endpoint2.Port = htons(443);
    rule.UpperPort2 = htons(443);
    CompiledFirewallRule compiled;
    ASSERT_EQ(ConvertToHbfwRule(5, &rule, &compiled), STATUS_SUCCESS);
    const UCHAR prefix[4] = {192, 168, 7, 0};
    const UCHAR mask[4] = {0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(memcmp(&compiled.Rule.laddr_prefix, prefix, 4), 0);
    EXPECT_EQ(memcmp(&compiled.Rule.laddr_mask, mask, 4), 0);
    EXPECT_EQ(compiled.Rule.raddr_mask.v4, 0u);
    EXPECT_EQ(compiled.Rule.proto.l4.lport_min, 1000);
    EXPECT_EQ(compiled.Rule.proto.l4.lport_max, 2000);
    EXPECT_EQ(compiled.LocalPortBits, 5);
    EXPECT_EQ(compiled.RemotePortBits, 16);
    EXPECT_EQ(compiled.ProtocolBits, 8);
    EXPECT_EQ(compiled.LocalPrefix, 24);
    EXPECT_EQ(compiled.Rule.priority, 5);
    EXPECT_EQ(compiled.Rule.action, 2);
    EXPECT_EQ(compiled.Rule.family, NPM_FAMILY_IPV4);

    rule.UpperPort1 = 0;
    rule.Action = NPM_ACTION_ALLOW;
    ASSERT_EQ(ConvertToHbfwRule(0, &rule, &compiled), STATUS_SUCCESS);
    EXPECT_EQ(compiled.Rule.proto.l4.lport_min, 0);
    EXPECT_EQ(compiled.Rule.proto.l4.lport_max, 0xFFFF);
    EXPECT_EQ(compiled.LocalPortBits, 0);
    EXPECT_EQ(compiled.Rule.action, -1);

    rule.Protocol = 1;
    rule.IcmpType = 8;
    rule.IcmpCode = 0xFF;
    ASSERT_EQ(ConvertToHbfwRule(0, &rule, &compiled), STATUS_SUCCESS);
    EXPECT_EQ(compiled.Rule.proto.icmp.type, 8);
    EXPECT_EQ(compiled.LocalPortBits, 8);
    EXPECT_EQ(compiled.RemotePortBits, 0);

    rule.Protocol = NPM_PROTOCOL_ANY;
    ASSERT_EQ(ConvertToHbfwRule(0, &rule, &compiled), STATUS_SUCCESS);
    EXPECT_EQ(compiled.ProtocolBits, 0);
    EXPECT_EQ(compiled.Rule.proto.l4.lport_max, 0);

    struct Bits {
        USHORT Low, High;
        UCHAR Expected;
    };
    for (const Bits &b :
         {Bits{0, 0, 0}, Bits{443, 443, 16}, Bits{1000, 2000, 5}, Bits{0, 0xFFFF, 0}, Bits{0x8000, 0x80FF, 8}}) {
        EXPECT_EQ(HbfwPortPrefixBits(b.Low, b.High), b.Expected) << b.Low << "-" << b.High;
    }
}

TEST(HbfwCompile, RefusedRules)
{
    CompiledFirewallRule compiled;
    NetworkRule containment = Rule(1);
    containment.Kind = NPM_RULE_KIND_CONTAINMENT;
    EXPECT_EQ(ConvertToHbfwRule(0, &containment, &compiled), STATUS_INVALID_PARAMETER);
    NetworkRule noDirection = Rule(2);
    noDirection.Direction = 0;
    EXPECT_EQ(ConvertToHbfwRule(0, &noDirection, &compiled), STATUS_INVALID_PARAMETER);
    NetworkRule oddFamily = Rule(3);
    oddFamily.Endpoint1.Family = 7;
    EXPECT_EQ(ConvertToHbfwRule(0, &oddFamily, &compiled), STATUS_INVALID_PARAMETER);
}

TEST(HbfwCompile, PolicyOrderDuplicatesAndReports)
{
    NetworkRule first = Rule(10, NPM_ACTION_ALLOW);
    NetworkRule idZero = Rule(0);
    NetworkRule bad = Rule(11);
    bad.Kind = NPM_RULE_KIND_CONTAINMENT;
    NetworkRule other = Rule(12);
    other.Protocol = 17;
    NetworkRule sameAsFirst = Rule(13, NPM_ACTION_DENY); // differs only in action and id
    NetworkRule *list[] = {&first, &idZero, &bad, &other, &sameAsFirst};
    const NetworkRuleList rules{5, 5, list};
    const UCHAR policy[16] = {9};
    Reports reports;
    std::vector<CompiledFirewallRule> compiled;
    ASSERT_EQ(ConvertPolicyRules(policy, &rules, Record, &reports, &compiled), STATUS_SUCCESS);
    ASSERT_EQ(compiled.size(), 2u);
    EXPECT_EQ(compiled[0].Rule.id, 13u);
    EXPECT_EQ(compiled[0].Rule.priority, 4);
    EXPECT_EQ(compiled[1].Rule.id, 12u);
    EXPECT_EQ(compiled[1].Rule.priority, 3);
    EXPECT_EQ(reports.Items, (std::vector<std::pair<NTSTATUS, ULONG64>>{{STATUS_INVALID_PARAMETER, 11},
                                                                        {STATUS_OBJECT_NAME_EXISTS, 10}}));
    // The identity ignores action, kind, bounding, report flags and id.
    NetworkRule a = Rule(1, NPM_ACTION_ALLOW);
    NetworkRule b = Rule(2, NPM_ACTION_DENY);
    b.BoundingFlag = 1;
    b.RuleFlags = 3;
    UCHAR ha[16], hb[16];
    HbfwRuleIdentity(&a, ha);
    HbfwRuleIdentity(&b, hb);
    EXPECT_EQ(memcmp(ha, hb, 16), 0);
    b.Endpoint2.Port = htons(53);
    HbfwRuleIdentity(&b, hb);
    EXPECT_NE(memcmp(ha, hb, 16), 0);
}

ULONG64 g_Now = 0;
ULONG64 FakeClock() { return g_Now; }

TEST(HbfwCompile, RuleBounding)
{
    NetworkRule limited = Rule(5);
    limited.BoundingFlag = 1;
    limited.BoundingWindow = 1000;
    limited.BoundingLimit = 3;
    NetworkRule unlimited = Rule(6);
    unlimited.BoundingFlag = 1;
    NetworkRule repeat = limited;
    repeat.BoundingLimit = 99;
    NetworkRule plain = Rule(7);
    NetworkRule *list[] = {&limited, &unlimited, &repeat, &plain};
    const NetworkRuleList rules{4, 4, list};
    RuleBoundingTable table(FakeClock);
    ASSERT_EQ(table.Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(table.Update(&rules), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(table.Size(), 2u);

    g_Now = 1000;
    std::vector<bool> reported;
    ULONG count = 0, since = 0;
    for (int i = 0; i < 5; ++i) {
        bool report = false;
        table.Check(5, &report, &count, &since);
        reported.push_back(report);
        g_Now += 1000000; // 1 ms
    }
    EXPECT_EQ(reported, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(since, 2u);
    g_Now += 2000000000ull;
    bool report = false;
    table.Check(5, &report, &count, &since);
    EXPECT_TRUE(report);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(since, 3u);

    table.Check(6, &report, &count, &since);
    EXPECT_TRUE(report);
    EXPECT_EQ(count, 1u);
    count = 77;
    table.Check(7, &report, &count, &since);
    EXPECT_FALSE(report);
    EXPECT_EQ(count, 77u);
}

} // namespace
