// The rule model: masks, checked sizes, the split into back-end records and
// the merge back, and the proxy's calls into the back end.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "network/containment/network_rule.h"
#include "network/containment/rule_proxy.h"
#include "network/containment/tests/containment_fakes.h"
#include "runtime/base/pool.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::MakeRule;

struct Ipv4MaskCase {
    ULONG Prefix;
    UCHAR Bytes[4];
};

TEST(NetworkRuleMasks, Ipv4InNetworkOrder)
{
    const Ipv4MaskCase cases[] = {
        {0, {0, 0, 0, 0}},
        {8, {0xFF, 0, 0, 0}},
        {12, {0xFF, 0xF0, 0, 0}},
        {24, {0xFF, 0xFF, 0xFF, 0}},
        {31, {0xFF, 0xFF, 0xFF, 0xFE}},
        {32, {0xFF, 0xFF, 0xFF, 0xFF}},
        {200, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Ipv4MaskCase &c : cases) {
        const ULONG mask = PrefixToIpv4Mask(c.Prefix);
        EXPECT_EQ(std::memcmp(&mask, c.Bytes, 4), 0) << c.Prefix;
    }
}

TEST(NetworkRuleMasks, Ipv6AndBackToPrefix)
{
    for (ULONG prefix : {0u, 1u, 8u, 12u, 64u, 127u, 128u}) {
        UCHAR mask[16];
        PrefixToIpv6Mask(prefix, mask);
        EXPECT_EQ(MaskToPrefixLength(mask), prefix);
        if (prefix == 12) {
            const UCHAR expected[16] = {0xFF, 0xF0};
            EXPECT_EQ(std::memcmp(mask, expected, 16), 0);
        }
    }
    UCHAR mask[16];
    PrefixToIpv6Mask(255, mask); // clamped, never past the 16 bytes
    EXPECT_EQ(MaskToPrefixLength(mask), 128);
    // Leading ones only: a hole ends the count.
    const UCHAR holed[16] = {0xFF, 0x7F, 0xFF};
    EXPECT_EQ(MaskToPrefixLength(holed), 8);
}

struct SizeCase {
    ULONG Count, RuleSize, HeaderSize;
    NTSTATUS Status;
    ULONG Total, RulesBytes;
};

TEST(NetworkRuleSizes, CheckedRuleBufferSize)
{
    const SizeCase cases[] = {
        {0, 96, 8, STATUS_SUCCESS, 8, 0},
        {3, 96, 8, STATUS_SUCCESS, 296, 288},
        {0x02000000, 128, 8, STATUS_INTEGER_OVERFLOW, 0x12345678, 0xFFFFFFFF},
        {44739242, 96, 8, STATUS_SUCCESS, 44739242u * 96 + 8, 44739242u * 96},
        {44739242, 96, 0xFFFF, STATUS_INTEGER_OVERFLOW, 0xFFFFFFFF, 44739242u * 96},
        {44739243, 96, 8, STATUS_INTEGER_OVERFLOW, 0x12345678, 0xFFFFFFFF},
    };
    for (const SizeCase &c : cases) {
        ULONG total = 0x12345678;
        ULONG rulesBytes = 0x12345678;
        EXPECT_EQ(CheckedRuleBufferSize(c.Count, c.RuleSize, c.HeaderSize, &total, &rulesBytes), c.Status) << c.Count;
        EXPECT_EQ(total, c.Total) << c.Count;
        EXPECT_EQ(rulesBytes, c.RulesBytes) << c.Count;
    }
}

TEST(NetworkRuleRecord, InitializeAndValidity)
{
    NetworkRule rule;
    std::memset(&rule, 0xAB, sizeof(rule));
    InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
    EXPECT_EQ(rule.Size, 136u);
    EXPECT_EQ(rule.Protocol, 0xFF);
    EXPECT_EQ(rule.IcmpType, 0xFF);
    EXPECT_EQ(rule.IcmpCode, 0xFF);
    EXPECT_EQ(rule.Kind, 0);
    EXPECT_FALSE(IsNetworkRuleValid(&rule)); // no direction, action or kind

    NetworkRule valid = MakeRule(2, NPM_DIRECTION_OUTBOUND, NPM_ACTION_ALLOW);
    EXPECT_TRUE(IsNetworkRuleValid(&valid));
    NetworkRule mixed = valid;
    mixed.Endpoint2.Family = 10;
    EXPECT_FALSE(IsNetworkRuleValid(&mixed));
    NetworkRule portWithoutUpper = valid;
    portWithoutUpper.Endpoint1.Port = htons(80);
    EXPECT_FALSE(IsNetworkRuleValid(&portWithoutUpper));
    portWithoutUpper.UpperPort1 = htons(80);
    EXPECT_TRUE(IsNetworkRuleValid(&portWithoutUpper));

    NetworkRule other = valid;
    EXPECT_TRUE(RulesEqual(&valid, &other));
    other.Extension[39] = 1; // inside Size bytes
    EXPECT_FALSE(RulesEqual(&valid, &other));
}

std::vector<NfreIpRule> Split(const std::vector<NetworkRule> &rules, NTSTATUS expected = STATUS_SUCCESS)
{
    std::vector<const NetworkRule *> pointers;
    for (const NetworkRule &rule : rules) {
        pointers.push_back(&rule);
    }
    NfreIpRule *nfre = nullptr;
    ULONG count = 0;
    EXPECT_EQ(NetworkRulesToNfreIpRules(static_cast<ULONG>(pointers.size()), pointers.data(), &nfre, &count), expected);
    std::vector<NfreIpRule> out(nfre, nfre + count);
    if (nfre != nullptr) {
        ExFreePoolWithTag(nfre, QV_TAG_NETWORK_RULES);
    }
    return out;
}

std::vector<NetworkRule> Merge(const std::vector<NfreIpRule> &nfre)
{
    NetworkRule *rules = nullptr;
    ULONG count = 0;
    EXPECT_EQ(NfreIpRulesToNetworkRules(nfre.data(), static_cast<ULONG>(nfre.size()), &rules, &count), STATUS_SUCCESS);
    std::vector<NetworkRule> out(rules, rules + count);
    if (rules != nullptr) {
        ExFreePoolWithTag(rules, QV_TAG_NETWORK_RULES);
    }
    return out;
}

TEST(NetworkRuleSplit, AnyFamilyBothDirectionsIsFourRecordsAndBack)
{
    const NetworkRule rule = MakeRule(0, NPM_DIRECTION_BOTH, NPM_ACTION_DENY);
    const std::vector<NfreIpRule> nfre = Split({rule});
    ASSERT_EQ(nfre.size(), 4u);
    const std::pair<USHORT, UCHAR> order[] = {{2, NFRE_DIRECTION_INBOUND},
                                              {10, NFRE_DIRECTION_INBOUND},
                                              {2, NFRE_DIRECTION_OUTBOUND},
                                              {10, NFRE_DIRECTION_OUTBOUND}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(nfre[i].Family, order[i].first) << i;
        EXPECT_EQ(nfre[i].Direction, order[i].second) << i;
        EXPECT_EQ(nfre[i].Action, NFRE_ACTION_DENY);
        EXPECT_EQ(nfre[i].Protocol, 0); // "any" is 0 in the record
    }
    const std::vector<NetworkRule> back = Merge(nfre);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(RulesEqual(&back[0], &rule));
}

TEST(NetworkRuleSplit, InboundPrefixEightMovesToTheRemoteSide)
{
    NetworkRule rule = MakeRule(2, NPM_DIRECTION_INBOUND, NPM_ACTION_ALLOW);
    rule.Endpoint1.Ipv4Address[0] = 10;
    rule.PrefixLength1 = 8;
    const std::vector<NfreIpRule> nfre = Split({rule});
    ASSERT_EQ(nfre.size(), 1u);
    const UCHAR address[4] = {10, 0, 0, 0};
    const UCHAR mask[4] = {0xFF, 0, 0, 0};
    const UCHAR zero[16] = {};
    EXPECT_EQ(std::memcmp(nfre[0].Address2, address, 4), 0);
    EXPECT_EQ(std::memcmp(nfre[0].Mask2, mask, 4), 0);
    EXPECT_EQ(std::memcmp(nfre[0].Mask1, zero, 16), 0);
    EXPECT_EQ(nfre[0].Direction, NFRE_DIRECTION_INBOUND);
    const std::vector<NetworkRule> back = Merge(nfre);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(RulesEqual(&back[0], &rule));
}

// Rules that come back byte for byte; an inbound rule with ports comes back
// with its upper-port words exchanged.
TEST(NetworkRuleSplit, RoundTrips)
{
    NetworkRule outboundPort = MakeRule(2, NPM_DIRECTION_OUTBOUND, NPM_ACTION_ALLOW);
    outboundPort.Endpoint2.Port = htons(53);
    outboundPort.UpperPort2 = htons(53);
    outboundPort.Protocol = 17;
    NetworkRule loop6 = MakeRule(10, NPM_DIRECTION_BOTH, NPM_ACTION_ALLOW);
    loop6.Endpoint1.Ipv6Address[15] = 1;
    loop6.Endpoint2.Ipv6Address[15] = 1;
    loop6.PrefixLength1 = 128;
    loop6.PrefixLength2 = 128;
    NetworkRule inboundPort = MakeRule(2, NPM_DIRECTION_INBOUND, NPM_ACTION_DENY);
    inboundPort.Endpoint1.Port = htons(1000);
    inboundPort.UpperPort1 = htons(1000);
    inboundPort.Endpoint2.Port = htons(22);
    inboundPort.UpperPort2 = htons(22);
    inboundPort.Protocol = 6;

    const std::vector<NetworkRule> rules = {outboundPort, loop6, inboundPort};
    const std::vector<NetworkRule> back = Merge(Split(rules));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(RulesEqual(&back[0], &outboundPort));
    EXPECT_TRUE(RulesEqual(&back[1], &loop6));
    NetworkRule exchanged = inboundPort;
    std::swap(exchanged.UpperPort1, exchanged.UpperPort2);
    EXPECT_TRUE(RulesEqual(&back[2], &exchanged));
}

TEST(NetworkRuleMerge, DuplicatesAndInvalidValues)
{
    const NetworkRule rule = MakeRule(2, NPM_DIRECTION_OUTBOUND, NPM_ACTION_ALLOW);
    std::vector<NfreIpRule> nfre = Split({rule});
    nfre.push_back(nfre[0]);
    EXPECT_EQ(Merge(nfre).size(), 1u);

    qv::testing::TraceCapture trace;
    NetworkRule invalid = MakeRule(2, 9, 7);
    const std::vector<NfreIpRule> bad = Split({invalid});
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].Action, NFRE_INVALID);
    EXPECT_EQ(bad[0].Direction, NFRE_INVALID);
    EXPECT_TRUE(trace.Contains("Invalid NpmAction: 7"));
    EXPECT_TRUE(trace.Contains("Invalid NpmDirection: 9"));
    const std::vector<NetworkRule> back = Merge(bad);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Action, 0xFF);
    EXPECT_EQ(back[0].Direction, 0xFF);
}

class NetworkRuleProxyTest : public qv::testing::BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        ASSERT_EQ(GetNetworkRuleProxy(m_Program.Context(), &m_Proxy), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Proxy != nullptr) {
            m_Proxy->Release();
        }
        BackendFixture::TearDown();
    }
    NetworkRuleProxy *m_Proxy = nullptr;
};

TEST_F(NetworkRuleProxyTest, SingletonAndInterfaces)
{
    NetworkRuleProxy *again = nullptr;
    ASSERT_EQ(GetNetworkRuleProxy(m_Program.Context(), &again), STATUS_SUCCESS);
    EXPECT_EQ(again, m_Proxy);
    again->Release();
    void *view = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_NetworkRuleProxy, IID_ISingletonComponent, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<ISingletonComponent *>(view), static_cast<ISingletonComponent *>(m_Proxy));
    static_cast<ISingletonComponent *>(view)->Release();
    EXPECT_EQ(m_Proxy->QueryInterface(53004, &view), STATUS_NOINTERFACE);
    EXPECT_EQ(view, nullptr);
}

TEST_F(NetworkRuleProxyTest, EmptyUncontainsAnyRuleContains)
{
    const NetworkRule rule = MakeRule(0, NPM_DIRECTION_BOTH, NPM_ACTION_DENY);
    const NetworkRule *list[] = {&rule};
    ASSERT_EQ(m_Proxy->SetRules(1, list), STATUS_SUCCESS);
    EXPECT_EQ(m_Backend->Stored.size(), 4u);
    EXPECT_TRUE(m_Backend->Contained);
    ASSERT_EQ(m_Proxy->SetRules(0, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(m_Backend->Stored.empty());
    EXPECT_FALSE(m_Backend->Contained);
    EXPECT_EQ(m_Backend->UncontainCalls, 1);
    EXPECT_EQ(m_Backend->ContainCalls, 1);

    NetworkRule *fetched = nullptr;
    ULONG count = 7;
    ASSERT_EQ(m_Proxy->FetchRules(&fetched, &count), STATUS_SUCCESS);
    EXPECT_EQ(fetched, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(NetworkRuleProxyTest, TooManyRecordsNeverReachTheBackend)
{
    const NetworkRule rule = MakeRule(0, NPM_DIRECTION_BOTH, NPM_ACTION_ALLOW);
    std::vector<const NetworkRule *> list(25001, &rule);
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Proxy->SetRules(25001, list.data()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Excessive rule count detected: 100004 (max allowed: 100000)"));
    EXPECT_EQ(m_Backend->SetCalls, 0);
    EXPECT_EQ(m_Backend->ContainCalls, 0);
    // 25,000 such rules are exactly the bound.
    EXPECT_EQ(m_Proxy->SetRules(25000, list.data()), STATUS_SUCCESS);
    EXPECT_EQ(m_Backend->Stored.size(), 100000u);
}

TEST_F(NetworkRuleProxyTest, BackendFailuresAreReturned)
{
    const NetworkRule rule = MakeRule(2, NPM_DIRECTION_OUTBOUND, NPM_ACTION_ALLOW);
    const NetworkRule *list[] = {&rule};
    m_Backend->SetStatus = STATUS_CANCELLED;
    EXPECT_EQ(m_Proxy->SetRules(1, list), STATUS_CANCELLED);
    EXPECT_EQ(m_Proxy->SetRules(0, nullptr), STATUS_CANCELLED);
    EXPECT_EQ(m_Backend->ContainCalls + m_Backend->UncontainCalls, 0);
    m_Backend->FetchStatus = STATUS_XZ_FILE_CORRUPT;
    NetworkRule *fetched = nullptr;
    ULONG count = 0;
    EXPECT_EQ(m_Proxy->FetchRules(&fetched, &count), STATUS_XZ_FILE_CORRUPT);
}

TEST_F(NetworkRuleProxyTest, FetchMergesTheStoredSet)
{
    const NetworkRule rule = MakeRule(0, NPM_DIRECTION_BOTH, NPM_ACTION_DENY);
    const NetworkRule *list[] = {&rule, &rule};
    ASSERT_EQ(m_Proxy->SetRules(2, list), STATUS_SUCCESS);
    ASSERT_EQ(m_Backend->Stored.size(), 8u);
    NetworkRule *fetched = nullptr;
    ULONG count = 0;
    ASSERT_EQ(m_Proxy->FetchRules(&fetched, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(RulesEqual(&fetched[0], &rule));
    ExFreePoolWithTag(fetched, QV_TAG_NETWORK_RULES);
}

TEST(NetworkRuleProxyBind, MissingBackendFailsTheCreation)
{
    // No back end instance: the factory fails and no proxy stays published.
    qv::testing::ProgramContext program({CLID_NetworkRuleProxy, CLID_NetworkContainmentActor});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    qv::testing::TraceCapture trace;
    NetworkRuleProxy *proxy = nullptr;
    EXPECT_EQ(GetNetworkRuleProxy(program.Context(), &proxy), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_TRUE(trace.Contains("Failed to initialize NetworkRuleProxy"));
    // The next request tries again.
    EXPECT_EQ(GetNetworkRuleProxy(program.Context(), &proxy), STATUS_UNSUCCESSFUL);
}

} // namespace
