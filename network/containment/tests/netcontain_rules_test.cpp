// Rule lists as the classifiers read them: conversion of one rule and the
// sorting and limits of the two lists. No kernel needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/containment/netcontain_rules.h"
#include "network/containment/testing/netcontain_frames.h"
#include "runtime/testing/trace_capture.h"

using namespace netcontain_testing;

namespace {

const auto kOut = NFRE_DIRECTION_OUTBOUND;
const auto kIn = NFRE_DIRECTION_INBOUND;

NfreIpRule PortRule(uint16_t port)
{
    return Rule4(NFRE_ACTION_ALLOW, kOut, 6, Ip4(192, 168, 1, 1), 0, Ip4(10, 0, 0, 1), 0, 0, port);
}
NfreIpRule BothAddressRule(uint32_t i)
{
    return Rule4(NFRE_ACTION_ALLOW, kOut, 0, Ip4(192, 168, 1, 1), 0, Ip4(10, 0, 0, 1) + i, 0, 0, 0);
}
NfreIpRule CustomerRule(uint32_t i) { return Rule4(NFRE_ACTION_ALLOW, kIn, 0, 0, 0, Ip4(172, 16, 0, 0) + i, 0, 0, 0); }
NfreIpRule DenyRule(uint32_t i) { return Rule4(NFRE_ACTION_DENY, kOut, 17, 0, 0, Ip4(8, 8, 0, 0) + i, 0, 0, 0); }

uint32_t Remote(const pkt_info_rule &slot) { return ntohl(slot.info.ip4.daddr); }

TEST(NetContainConvert, FieldsOfBothFamilies)
{
    NfreIpRule four =
        Rule4(NFRE_ACTION_DENY, kOut, 17, Ip4(192, 168, 1, 10), 0xFFFFFF00, Ip4(10, 1, 2, 3), 0xFFFF0000, 5353, 53);
    pkt_info_rule slot;
    memset(&slot, 0xAA, sizeof(slot));
    ASSERT_EQ(BpfNetContain::ConvertRule(four, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot.info.family, 2);
    EXPECT_EQ(slot.info.eth_protocol, 0x0800);
    EXPECT_EQ(slot.info.ip_protocol, 17);
    EXPECT_EQ(slot.info.action, ACTION_DENY);
    EXPECT_EQ(slot.info.direction, CONN_DIR_OUTBOUND);
    EXPECT_EQ(ntohs(slot.info.ip4.sport), 5353);
    EXPECT_EQ(ntohs(slot.info.ip4.dport), 53);
    EXPECT_EQ(ntohl(slot.info.ip4.saddr), Ip4(192, 168, 1, 10));
    EXPECT_EQ(ntohl(slot.info.ip4.daddr), Ip4(10, 1, 2, 3));
    EXPECT_EQ(ntohl(slot.ip4_mask.saddr), 0xFFFFFF00u);
    EXPECT_EQ(ntohl(slot.ip4_mask.daddr), 0xFFFF0000u);
    EXPECT_EQ(slot.ip4_mask.sport, 0);
    EXPECT_EQ(slot.ip4_mask.dport, 0);
    EXPECT_EQ(slot.controls, 1u);
    EXPECT_EQ(slot.info.ip_proto_udp_or_tcp, 0);
    // Every byte not named is zero: the 6 bytes behind the IPv4 tuple's
    // addresses in both unions and all pads.
    const auto *bytes = reinterpret_cast<const UCHAR *>(&slot);
    for (size_t i : {12ul, 20ul, 39ul, 49ul, 55ul, 60ul, 63ul, 76ul, 103ul}) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }

    NfreIpRule six = Rule6(NFRE_ACTION_ALLOW, kIn, 6, Ip6(0x2001, 0x53), 64, 443);
    memcpy(six.Address1, Ip6(0xfd00, 1).Bytes, 16);
    six.Mask1[0] = 0xFF; // local /8
    ASSERT_EQ(BpfNetContain::ConvertRule(six, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot.info.family, 10);
    EXPECT_EQ(slot.info.eth_protocol, 0x86DD);
    EXPECT_EQ(slot.info.action, ACTION_ALLOW);
    EXPECT_EQ(slot.info.direction, CONN_DIR_INBOUND);
    EXPECT_EQ(ntohs(slot.info.ip6.dport), 443);
    EXPECT_EQ(memcmp(slot.info.ip6.daddr, six.Address2, 16), 0);
    EXPECT_EQ(memcmp(slot.info.ip6.saddr, six.Address1, 16), 0);
    EXPECT_EQ(memcmp(slot.ip6_mask.daddr, six.Mask2, 16), 0);
    // The IPv6 local mask lies at 72, the remote one at 88.
    EXPECT_EQ(bytes[72], 0xFF);
    EXPECT_EQ(bytes[73], 0);
    EXPECT_EQ(bytes[88], 0xFF);
    EXPECT_EQ(bytes[95], 0xFF);
    EXPECT_EQ(bytes[96], 0);
}

TEST(NetContainConvert, OddValuesAreLoggedAndMapped)
{
    struct {
        const char *Name;
        UCHAR Action;
        UCHAR Direction;
        USHORT Family;
        NTSTATUS Expected;
        UCHAR ExpectedAction;
        UCHAR ExpectedDirection;
        const char *Message;
    } cases[] = {
        {"action 7", 7, kOut, 2, STATUS_SUCCESS, ACTION_DENY, CONN_DIR_OUTBOUND, "Invalid Nfre Ip action: 7"},
        {"invalid action", NFRE_INVALID, kIn, 10, STATUS_SUCCESS, ACTION_DENY, CONN_DIR_INBOUND,
         "Invalid Nfre Ip action: 255"},
        {"both directions", 0, NFRE_DIRECTION_BOTH, 2, STATUS_SUCCESS, ACTION_ALLOW, CONN_DIR_NEITHER,
         "Invalid Nfre Ip direction: 2"},
        {"family 0", 0, kOut, 0, STATUS_INVALID_PARAMETER, 0, 0,
         "Unsupported address family in rule conversion: family=0"},
        {"family 17", 0, kOut, 17, STATUS_INVALID_PARAMETER, 0, 0, "family=17"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        NfreIpRule rule{};
        rule.Action = c.Action;
        rule.Direction = c.Direction;
        rule.Family = c.Family;
        pkt_info_rule slot;
        EXPECT_EQ(BpfNetContain::ConvertRule(rule, &slot), c.Expected);
        EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        if (c.Expected == STATUS_SUCCESS) {
            EXPECT_EQ(slot.info.action, c.ExpectedAction);
            EXPECT_EQ(slot.info.direction, c.ExpectedDirection);
        }
    }
}

TEST(NetContainMapRules, ListsAreOrderedCustomerPortDeny)
{
    std::vector<NfreIpRule> rules = {
        DenyRule(1),        CustomerRule(1), PortRule(80), Rule6(NFRE_ACTION_DENY, kOut, 0, Ip6(0x2001, 1), 128, 0),
        BothAddressRule(7), CustomerRule(2), DenyRule(2),  Rule6(NFRE_ACTION_ALLOW, kOut, 0, Ip6(0x2001, 2), 128, 0)};
    NfreIpRule bad{};
    bad.Family = 3;
    rules.push_back(bad);
    PktInfoRuleList v4, v6;
    ASSERT_EQ(BpfNetContain::MapRules(rules.data(), static_cast<ULONG>(rules.size()), &v4, &v6), STATUS_SUCCESS);
    ASSERT_EQ(v4.Count(), 6u);
    EXPECT_EQ(Remote(v4[0]), Ip4(172, 16, 0, 1));
    EXPECT_EQ(Remote(v4[1]), Ip4(172, 16, 0, 2));
    EXPECT_EQ(ntohs(v4[2].info.ip4.dport), 80);
    EXPECT_EQ(Remote(v4[3]), Ip4(10, 0, 0, 8)) << "both addresses, no port: the port list";
    EXPECT_EQ(Remote(v4[4]), Ip4(8, 8, 0, 1));
    EXPECT_EQ(Remote(v4[5]), Ip4(8, 8, 0, 2));
    ASSERT_EQ(v6.Count(), 2u);
    EXPECT_EQ(v6[0].info.action, ACTION_ALLOW);
    EXPECT_EQ(v6[1].info.action, ACTION_DENY);

    // A second call starts from empty lists.
    ASSERT_EQ(BpfNetContain::MapRules(nullptr, 0, &v4, &v6), STATUS_SUCCESS);
    EXPECT_EQ(v4.Count(), 0u);
    EXPECT_EQ(v6.Count(), 0u);
}

TEST(NetContainMapRules, AllowRulesWithoutRemoteOrPortAreDropped)
{
    qv::testing::TraceCapture trace;
    std::vector<NfreIpRule> rules = {Rule4(NFRE_ACTION_ALLOW, kOut, 0, Ip4(192, 168, 1, 1), 0, 0, 0, 0, 0),
                                     Rule4(NFRE_ACTION_ALLOW, kIn, 6, 0, 0, 0, 0, 0, 0)};
    PktInfoRuleList v4, v6;
    ASSERT_EQ(BpfNetContain::MapRules(rules.data(), 2, &v4, &v6), STATUS_SUCCESS);
    EXPECT_EQ(v4.Count(), 0u);
    std::string text = trace.Text();
    size_t first = text.find("Unsupported rule. Dropping it.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Unsupported rule. Dropping it.", first + 1), std::string::npos);
}

std::vector<NfreIpRule> Mix(ULONG ports, ULONG denies, ULONG customers, ULONG ipv6)
{
    std::vector<NfreIpRule> rules;
    for (ULONG i = 0; i < customers; ++i) {
        rules.push_back(CustomerRule(i));
    }
    for (ULONG i = 0; i < ports; ++i) {
        rules.push_back(i % 2 ? PortRule(static_cast<uint16_t>(1000 + i)) : BothAddressRule(i));
    }
    for (ULONG i = 0; i < denies; ++i) {
        rules.push_back(DenyRule(i));
    }
    for (ULONG i = 0; i < ipv6; ++i) {
        rules.push_back(Rule6(i % 2 ? NFRE_ACTION_DENY : NFRE_ACTION_ALLOW, kOut, 0,
                              Ip6(0x2001, static_cast<uint16_t>(i)), 128, 0));
    }
    return rules;
}

TEST(NetContainMapRules, Limits)
{
    struct {
        const char *Name;
        ULONG Ports, Denies, Customers, Ipv6;
        NTSTATUS Expected;
        ULONG Ipv4Count;
        ULONG CustomersKept;
        const char *Message; // null: none at warning or above
    } cases[] = {
        {"300 port, 20 deny, 100 customer", 300, 20, 100, 0, STATUS_SUCCESS, 380, 60,
         "Discarding extra entries. Customer IPv4 list size = 100"},
        {"exactly full", 300, 20, 60, 64, STATUS_SUCCESS, 380, 60, nullptr},
        {"no room for customers", 370, 10, 5, 0, STATUS_SUCCESS, 380, 0, "Customer IPv4 list size = 5"},
        {"381 port rules", 381, 0, 0, 0, STATUS_INTERNAL_ERROR, 0, 0,
         "No more room for customer network containment IPv4 allowlist entries"},
        {"361 port and 20 deny", 361, 20, 0, 0, STATUS_INTERNAL_ERROR, 0, 0, "No more room"},
        {"65 IPv6 rules", 0, 0, 0, 65, STATUS_INSUFFICIENT_RESOURCES, 0, 0,
         "Failed to add some IPv6 entries to the network containment allowlist. Too many entries."},
        {"1000 customers", 0, 0, 1000, 0, STATUS_SUCCESS, 380, 380, "Customer IPv4 list size = 1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
        auto rules = Mix(c.Ports, c.Denies, c.Customers, c.Ipv6);
        PktInfoRuleList v4, v6;
        ASSERT_EQ(BpfNetContain::MapRules(rules.data(), static_cast<ULONG>(rules.size()), &v4, &v6), c.Expected);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        } else {
            EXPECT_EQ(trace.Text(), "");
        }
        if (c.Expected != STATUS_SUCCESS) {
            continue;
        }
        ASSERT_EQ(v4.Count(), c.Ipv4Count);
        EXPECT_EQ(v6.Count(), c.Ipv6);
        // The first customers in input order, then every port rule, then
        // every deny rule.
        for (ULONG i = 0; i < c.CustomersKept; ++i) {
            ASSERT_EQ(Remote(v4[i]), Ip4(172, 16, 0, 0) + i);
        }
        for (ULONG i = 0; i < c.Ports; ++i) {
            ASSERT_NE(v4[c.CustomersKept + i].info.ip4.saddr, 0u) << i;
        }
        for (ULONG i = 0; i < c.Denies; ++i) {
            ASSERT_EQ(v4[c.CustomersKept + c.Ports + i].info.action, ACTION_DENY);
        }
    }
}

} // namespace
