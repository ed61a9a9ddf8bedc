// Tuple-merge tables: table masks, buckets of at most eight rules in
// priority order, spilling into further tables, and the 128-table limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/firewall/hbfw_tuple_merge.h"

namespace {

CompiledFirewallRule Tcp(ULONG64 id, UCHAR lastOctet, UCHAR protocol = 6, UCHAR icmpType = 0xFF)
{
    NetworkRule rule;
    InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
    rule.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
    rule.Direction = NPM_DIRECTION_BOTH;
    rule.Action = NPM_ACTION_DENY;
    rule.RuleId = id;
    rule.Endpoint1.Family = rule.Endpoint2.Family = NPM_FAMILY_IPV4;
    const UCHAR local[4] = {10, 0, 0, lastOctet};
    memcpy(rule.Endpoint1.Ipv4Address, local, 4);
    rule.PrefixLength1 = 32;
    rule.PrefixLength2 = 16;
    rule.Protocol = protocol;
    rule.IcmpType = icmpType;
    rule.IcmpCode = 0;
    rule.Endpoint1.Port = rule.UpperPort1 = htons(80);
    CompiledFirewallRule compiled;
    EXPECT_EQ(ConvertToHbfwRule(static_cast<LONG>(1000 - id), &rule, &compiled), STATUS_SUCCESS);
    return compiled;
}

// A rule at every maximum: IPv6 /128 on both sides, single ports, TCP.
CompiledFirewallRule Exact(ULONG64 id)
{
    CompiledFirewallRule compiled = Tcp(id, 1);
    compiled.LocalPrefix = compiled.RemotePrefix = 128;
    compiled.LocalPortBits = compiled.RemotePortBits = 16;
    compiled.ProtocolBits = 8;
    return compiled;
}

size_t Rules(const std::vector<TupleMergeTable> &tables)
{
    size_t total = 0;
    for (const TupleMergeTable &table : tables) {
        for (const TupleMergeBucket &bucket : table.Buckets) {
            EXPECT_LE(bucket.Rules.size(), HBFW_TM_BUCKET_RULES);
            for (size_t i = 1; i < bucket.Rules.size(); ++i) {
                EXPECT_GT(bucket.Rules[i - 1].Rule.priority, bucket.Rules[i].Rule.priority);
            }
            for (const CompiledFirewallRule &rule : bucket.Rules) {
                EXPECT_EQ(rule.Rule.hash, bucket.Hash);
            }
            total += bucket.Rules.size();
        }
    }
    return total;
}

TEST(HbfwTupleMerge, Masks)
{
    const UCHAR lengths[5] = {24, 64, 5, 16, 8};
    net_tuple_t mask;
    ComputeTableMasks(lengths, &mask);
    const auto *bytes = reinterpret_cast<const UCHAR *>(&mask);
    const UCHAR local[16] = {0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(memcmp(bytes, local, 16), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[16 + i], i < 8 ? 0xFF : 0) << i;
    }
    EXPECT_EQ(mask.proto.l4.lport, 0xF800);
    EXPECT_EQ(mask.proto.l4.rport, 0xFFFF);
    EXPECT_EQ(mask.protocol, 0xFF);
    EXPECT_EQ(mask.family, 0);
    const UCHAR none[5] = {};
    ComputeTableMasks(none, &mask);
    const net_tuple_t zero{};
    EXPECT_EQ(memcmp(&mask, &zero, sizeof zero), 0);
}

TEST(HbfwTupleMerge, OneShapeManyAddresses)
{
    std::vector<CompiledFirewallRule> rules;
    for (ULONG64 i = 0; i < 129; ++i) {
        rules.push_back(Tcp(i + 1, static_cast<UCHAR>(i)));
    }
    // Ten more with one masked key: eight join its bucket... of which one
    // already holds address 5; the rest spill into a second table.
    for (ULONG64 i = 0; i < 10; ++i) {
        rules.push_back(Tcp(200 + i, 5));
    }
    std::vector<TupleMergeTable> tables;
    ASSERT_EQ(BuildTupleMergeTables(rules, &tables), STATUS_SUCCESS);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].Lengths[0], 32);
    EXPECT_EQ(tables[0].Lengths[1], 16);
    EXPECT_EQ(tables[0].Lengths[2], 16);
    EXPECT_EQ(tables[0].Buckets.size(), 129u);
    EXPECT_EQ(tables[1].Buckets.size(), 1u);
    EXPECT_EQ(tables[1].Buckets[0].Rules.size(), 3u);
    EXPECT_EQ(Rules(tables), rules.size());
    for (size_t i = 1; i < tables[0].Buckets.size(); ++i) {
        EXPECT_LT(tables[0].Buckets[i - 1].Hash, tables[0].Buckets[i].Hash);
    }
}

TEST(HbfwTupleMerge, MaximaUseTheEmptyTuple)
{
    std::vector<CompiledFirewallRule> rules;
    for (ULONG64 i = 0; i < 20; ++i) {
        rules.push_back(Exact(i + 1));
    }
    std::vector<TupleMergeTable> tables;
    ASSERT_EQ(BuildTupleMergeTables(rules, &tables), STATUS_SUCCESS);
    ASSERT_EQ(tables.size(), 3u);
    for (const TupleMergeTable &table : tables) {
        EXPECT_EQ(table.Buckets.size(), 1u);
        for (UCHAR length : table.Lengths) {
            EXPECT_EQ(length, 0);
        }
    }
    EXPECT_EQ(tables[2].Buckets[0].Rules.size(), 4u);
    EXPECT_EQ(Rules(tables), 20u);

    // 128 full tables are the most there can be.
    rules.clear();
    for (ULONG64 i = 0; i < 8 * 128 + 1; ++i) {
        rules.push_back(Exact(i + 1));
    }
    EXPECT_EQ(BuildTupleMergeTables(rules, &tables), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_TRUE(tables.empty());
    rules.pop_back();
    ASSERT_EQ(BuildTupleMergeTables(rules, &tables), STATUS_SUCCESS);
    EXPECT_EQ(tables.size(), 128u);
}

TEST(HbfwTupleMerge, IcmpTypesShareBuckets)
{
    std::vector<CompiledFirewallRule> rules;
    for (UCHAR type = 0; type < 10; ++type) {
        rules.push_back(Tcp(type + 1, 1, 1, type));
    }
    std::vector<TupleMergeTable> tables;
    ASSERT_EQ(BuildTupleMergeTables(rules, &tables), STATUS_SUCCESS);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].Buckets.size(), 1u);
    EXPECT_EQ(tables[0].Buckets[0].Rules.size(), 8u);
    EXPECT_EQ(tables[1].Buckets[0].Rules.size(), 2u);
}

} // namespace
