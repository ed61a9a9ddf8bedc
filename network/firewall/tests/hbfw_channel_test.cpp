// Channel-161 files written by the simulator's builder: validation with the
// fix-up walk, version selection, the rule records and the profile and
// common data built from a file, and the screening of rules whose
// conditions the firewall cannot evaluate.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/firewall/hbfw_processor.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/hbfw_source.h"

namespace {

using qvsim::HbfwChannelSpec;
using qvsim::HbfwCommonSpec;
using qvsim::HbfwProfileSpec;
using qvsim::HbfwRuleSpec;

std::vector<uint8_t> Build(const std::string &source)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::BuildHbfwChannel(source, &bytes, &error)) << error;
    return bytes;
}

NTSTATUS Validate(std::vector<uint8_t> bytes)
{
    return ValidateHbfwChannel(&HBFW_DEFAULT_LIMITS, bytes.data(), bytes.size());
}

template <typename T>
T At(const NetworkRule *rule, size_t offset)
{
    T value;
    memcpy(&value, reinterpret_cast<const UCHAR *>(rule) + offset, sizeof(T));
    return value;
}

TEST(HbfwChannelValidator, FileCases)
{
    struct Case {
        const char *Name;
        const char *Source;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"empty policy", "", STATUS_SUCCESS},
        {"format 12", "header format 12", STATUS_INVALID_PARAMETER_3},
        {"channel 160", "header channel 160", STATUS_INVALID_PARAMETER_3},
        {"header version 2", "header version 2", STATUS_INVALID_PARAMETER_3},
        {"total size 45", "header total 45", STATUS_INVALID_PARAMETER_2},
        {"count beyond the header", "header count 1", STATUS_INVALID_PARAMETER_4},
        {"v1 rule", "rule 1 id=5", STATUS_SUCCESS},
        {"v1 rule sized 92", "entry 1 92", STATUS_INVALID_PARAMETER_4},
        {"entry size below 4", "entry 7 4\nheader count 2", STATUS_INVALID_PARAMETER_4},
        {"unknown version skipped", "entry 7 10\nrule 1", STATUS_SUCCESS},
        {"v3 masks, direction both", "rule 3 masks=2 dir=3", STATUS_INVALID_PARAMETER_7},
        {"v3 masks, outbound", "rule 3 masks=2 dir=2 family=2", STATUS_SUCCESS},
        {"v3 masks with remote", "rule 3 masks=2 dir=2 family=2 remote=10.0.0.1", STATUS_INVALID_PARAMETER_7},
        {"v3 masks with remote v6", "rule 3 masks=1 dir=2 family=10 remote=fe800000000000000000000000000001",
         STATUS_INVALID_PARAMETER_7},
        {"v2 image and dfa", "rule 2 image=a.exe dfa=0102", STATUS_INVALID_PARAMETER_6},
        {"v2 dfa", "rule 2 dfa=01020304", STATUS_SUCCESS},
        {"profile 6+5 icmp", "profile icmpips=6 icmpdomains=a,b,c,d,e\nrule 1", STATUS_INVALID_PARAMETER_10},
        {"profile 5+5 icmp", "profile icmpips=5 icmpdomains=a,b,c,d,e\nrule 1", STATUS_SUCCESS},
        {"profile 11 https", "profile https=a,b,c,d,e,f,g,h,i,j,k\nrule 1", STATUS_INVALID_PARAMETER_10},
        {"profile 11 lookups", "profile lookups=11\nrule 1", STATUS_INVALID_PARAMETER_10},
        {"full profile",
         "profile rules=3 hostips=2 gateways=1 dns=2 dhcp=1 wins=1 ssids=home,work https=x.example "
         "icmpips=1 icmpdomains=y.example lookups=2\nrule 1",
         STATUS_SUCCESS},
        {"two common sections", "common dfas=1\ncommon", STATUS_INVALID_PARAMETER},
        {"regular above total", "common strings=a,b regular=3", STATUS_INVALID_PARAMETER_12},
        {"common section", "common dfas=2 strings=a.example,b.example regular=1\nrule 3 masks=1 dir=2", STATUS_SUCCESS},
        {"chain distance 4", "profile rules=1\nchain-distance 4", STATUS_UNSUCCESSFUL},
        {"chain from a v3 rule", "rule 3 masks=2 dir=2\nprofile ssids=a\ncommon dfas=1", STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Validate(Build(c.Source)), c.Expected) << c.Name;
    }
}

TEST(HbfwChannelValidator, EntrySizes)
{
    struct Case {
        USHORT Version;
        USHORT Size;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {1, 84, STATUS_SUCCESS},
        {1, 92, STATUS_INFO_LENGTH_MISMATCH},
        {2, 92, STATUS_SUCCESS},
        {3, 102, STATUS_SUCCESS},
        {3, 101, STATUS_INFO_LENGTH_MISMATCH},
        {225, 165, STATUS_SUCCESS},
        {225, 166, STATUS_INFO_LENGTH_MISMATCH},
        {0x8001, 26, STATUS_SUCCESS},
        {0x8001, 200, STATUS_SUCCESS},
        {0x8001, 25, STATUS_INFO_LENGTH_MISMATCH},
        {7, 10, STATUS_UNKNOWN_REVISION},
    };
    for (const Case &c : cases) {
        UCHAR entry[4];
        memcpy(entry, &c.Version, 2);
        memcpy(entry + 2, &c.Size, 2);
        EXPECT_EQ(CheckHbfwEntrySize(entry), c.Expected) << c.Version << "/" << c.Size;
    }
}

TEST(HbfwChannelValidator, MessagesAndFixup)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Validate(Build("entry 7 10\nrule 1")), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("HbfwChannelValidator found unknown Hbfw channel entry;entry-version 7, entry-size 10"));
    EXPECT_EQ(Validate(Build("profile rules=1\nchain-distance 4")), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("FIXUP underrun"));
    EXPECT_TRUE(trace.Contains("HbfwChannelValidator failed to fix up network profile buffer"));
    EXPECT_EQ(ValidateHbfwChannel(&HBFW_DEFAULT_LIMITS, nullptr, 0), STATUS_INVALID_PARAMETER_MIX);

    // A valid profile's references become pointers into the copy.
    std::vector<uint8_t> bytes = Build("profile rules=2\nrule 1");
    ASSERT_EQ(ValidateHbfwChannel(&HBFW_DEFAULT_LIMITS, bytes.data(), bytes.size()), STATUS_SUCCESS);
    const auto rules = HbfwRead<ULONG64>(bytes.data(), 44 + HBFW_P_RULES + 2);
    ASSERT_GE(rules, reinterpret_cast<ULONG64>(bytes.data()));
    ASSERT_LE(rules + 16, reinterpret_cast<ULONG64>(bytes.data() + bytes.size()));
    EXPECT_EQ(HbfwRead<ULONG64>(reinterpret_cast<const UCHAR *>(rules), 8), 2u);
    EXPECT_EQ(HbfwRead<ULONG64>(bytes.data(), 44 + HBFW_P_GATEWAYS + 2), 0u);
}

TEST(HbfwChannelValidator, ArrayBounds)
{
    UCHAR content[64] = {};
    const auto base = reinterpret_cast<ULONG64>(content);
    EXPECT_TRUE(ValidateHbfwArray(content, 64, base, 8, 8));
    EXPECT_FALSE(ValidateHbfwArray(content, 64, base + 1, 8, 8));
    EXPECT_FALSE(ValidateHbfwArray(content, 64, base - 1, 1, 1));
    EXPECT_FALSE(ValidateHbfwArray(content, 64, 0, 1, 1));
    EXPECT_FALSE(ValidateHbfwArray(content, 64, base, 0x100000000ull, 1));
    EXPECT_FALSE(ValidateHbfwArray(content, 64, ~0ull - 4, 1, 8));
}

TEST(HbfwChannelProcessor, VersionSelectionAndKeeping)
{
    struct Case {
        const char *Name;
        const char *Source;
        NTSTATUS Expected;
        USHORT Selected;
        ULONG64 Rules;
    };
    const Case cases[] = {
        {"v1 and v3", "rule 1 id=1\nrule 3 id=3", STATUS_SUCCESS, 3, 1},
        {"only v1", "rule 1 id=1\nrule 1 id=2\nrule 1 id=3", STATUS_SUCCESS, 1, 3},
        {"v1, v2 and v3", "rule 1 id=1\nrule 2 id=2\nrule 3 id=3", STATUS_SUCCESS, 3, 2},
        {"profile only", "profile rules=1", STATUS_NOT_SUPPORTED, 0, 0},
        {"empty", "", STATUS_SUCCESS, 0, 0},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> bytes = Build(c.Source);
        HbfwChannelProcessor processor;
        ASSERT_EQ(processor.Initialize(bytes.data(), bytes.size()), c.Expected) << c.Name;
        if (!NT_SUCCESS(c.Expected)) {
            EXPECT_TRUE(processor.HasNoHbfwRules()) << c.Name;
            continue;
        }
        EXPECT_EQ(processor.SelectedVersion(), c.Selected) << c.Name;
        UCHAR policyId[16] = {};
        NetworkRuleList rules{};
        HbfwProfileList profiles{};
        HbfwCommonData common{};
        ASSERT_EQ(processor.ProcessHbfwPolicy(policyId, &rules, &profiles, &common), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(rules.Count, c.Rules) << c.Name;
        EXPECT_EQ(policyId[0], 1) << c.Name;
        EXPECT_EQ(policyId[15], 16) << c.Name;
        if (c.Selected == 3) {
            EXPECT_EQ(rules.Rules[rules.Count - 1]->RuleId, 3u) << c.Name;
        }
        FreeHbfwRuleList(&rules);
        FreeHbfwProfileList(&profiles);
        FreeHbfwCommonData(&common);
    }

    // A file that fails leaves the kept copy as it was; the input is never
    // written.
    HbfwChannelProcessor processor;
    const std::vector<uint8_t> good = Build("rule 1 id=1");
    ASSERT_EQ(processor.Initialize(good.data(), good.size()), STATUS_SUCCESS);
    std::vector<uint8_t> bad = Build("profile rules=1\nrule 1\nchain-distance 4");
    const std::vector<uint8_t> before = bad;
    EXPECT_FALSE(NT_SUCCESS(processor.Initialize(bad.data(), bad.size())));
    EXPECT_EQ(bad, before);
    EXPECT_FALSE(processor.HasNoHbfwRules());
    EXPECT_EQ(processor.SelectedVersion(), 1);
    EXPECT_EQ(processor.Initialize(nullptr, 0), STATUS_INVALID_PARAMETER_MIX);
}

TEST(HbfwChannelProcessor, RuleRecords)
{
    HbfwChannelSpec spec;
    HbfwRuleSpec named;
    named.RuleId = 0x1122334455667788ull;
    named.Image = "ten_bytes!";
    named.Sid = true;
    named.Flags = 0x03;
    named.ReportFlags = 1;
    named.Window = 5000;
    named.Limit = 7;
    named.LocalPort = 80;
    named.LocalPortEnd = 90;
    named.RemotePort = 443;
    named.Protocol = 6;
    named.Direction = 2;
    named.Action = 1;
    named.LocalPrefix = 24;
    named.RemotePrefix = 32;
    const uint8_t local[4] = {192, 168, 1, 0};
    memcpy(named.Local, local, 4);
    spec.Add(named);
    HbfwRuleSpec v6;
    v6.Family = 23;
    v6.Remote[15] = 1;
    v6.Local[0] = 0xFE;
    v6.Direction = 9;
    v6.Action = 5;
    v6.ReportFlags = 2;
    v6.Window = 11;
    v6.Flags = 0x0C;
    spec.Add(v6);
    const std::vector<uint8_t> bytes = qvsim::WriteHbfwChannel(spec);

    qv::testing::PoolCounters counters;
    {
        HbfwChannelProcessor processor;
        ASSERT_EQ(processor.Initialize(bytes.data(), bytes.size()), STATUS_SUCCESS);
        UCHAR policyId[16];
        NetworkRuleList rules{};
        HbfwProfileList profiles{};
        HbfwCommonData common{};
        ASSERT_EQ(processor.ProcessHbfwPolicy(policyId, &rules, &profiles, &common), STATUS_SUCCESS);
        ASSERT_EQ(rules.Count, 2u);
        const NetworkRule *r = rules.Rules[0];
        EXPECT_EQ(r->Size, 166u);
        EXPECT_EQ(At<ULONG>(r, HBFW_REC_SID_OFFSET), 136u);
        EXPECT_EQ(At<ULONG>(r, HBFW_REC_IMAGE_OFFSET), 156u);
        EXPECT_EQ(At<USHORT>(r, HBFW_REC_IMAGE_LENGTH), 10u);
        EXPECT_EQ(memcmp(reinterpret_cast<const UCHAR *>(r) + 156, "ten_bytes!", 10), 0);
        EXPECT_EQ(reinterpret_cast<const UCHAR *>(r)[136], 0xA0);
        EXPECT_EQ(At<UCHAR>(r, HBFW_REC_RULE_FLAGS), 0x05);
        EXPECT_EQ(r->Kind, NPM_RULE_KIND_LOCAL_FIREWALL);
        EXPECT_EQ(r->RuleId, 0x1122334455667788ull);
        EXPECT_EQ(r->BoundingFlag, 1);
        EXPECT_EQ(r->BoundingWindow, 5000u);
        EXPECT_EQ(r->BoundingLimit, 7u);
        EXPECT_EQ(r->RuleFlags, 1u);
        EXPECT_EQ(r->Endpoint1.Family, NPM_FAMILY_IPV4);
        EXPECT_EQ(r->Endpoint2.Family, NPM_FAMILY_IPV4);
        EXPECT_EQ(r->Endpoint1.Port, htons(80));
        EXPECT_EQ(r->UpperPort1, htons(90));
        EXPECT_EQ(r->Endpoint2.Port, htons(443));
        EXPECT_EQ(memcmp(r->Endpoint1.Ipv4Address, local, 4), 0);
        EXPECT_EQ(r->PrefixLength1, 24);
        EXPECT_EQ(r->PrefixLength2, 32);
        EXPECT_EQ(r->Protocol, 6);
        EXPECT_EQ(r->Direction, NPM_DIRECTION_OUTBOUND);
        EXPECT_EQ(r->Action, NPM_ACTION_ALLOW);
        EXPECT_TRUE(HbfwRuleHasUnevaluableCondition(r));

        const NetworkRule *s = rules.Rules[1];
        EXPECT_EQ(s->Size, NETWORK_RULE_SIZE);
        EXPECT_EQ(s->Endpoint1.Family, NPM_FAMILY_IPV6);
        EXPECT_EQ(s->Endpoint2.Family, NPM_FAMILY_IPV6);
        EXPECT_EQ(s->Endpoint1.Ipv6Address[0], 0xFE);
        EXPECT_EQ(s->Endpoint2.Ipv6Address[15], 1);
        EXPECT_EQ(s->Direction, 0);
        EXPECT_EQ(s->Action, 0);
        EXPECT_EQ(s->BoundingFlag, 1);
        EXPECT_EQ(s->BoundingWindow, 0u);
        EXPECT_EQ(At<UCHAR>(s, HBFW_REC_RULE_FLAGS), 0x0A);
        EXPECT_EQ(At<ULONG>(s, HBFW_REC_SID_OFFSET), 0u);
        EXPECT_FALSE(HbfwRuleHasUnevaluableCondition(s));
        FreeHbfwRuleList(&rules);
        FreeHbfwProfileList(&profiles);
        FreeHbfwCommonData(&common);
    }
    for (ULONG tag : {QV_TAG_HBFW_COPY, QV_TAG_HBFW_RULE, QV_TAG_HBFW_RULES}) {
        EXPECT_EQ(counters.Objects(tag), 0) << tag;
    }
}

TEST(HbfwChannelProcessor, V3TailProfilesAndCommonData)
{
    const std::vector<uint8_t> bytes =
        Build("rule 3 id=9 masks=3 dir=2 dfa=0a0b0c\nrule 1 id=1\n"
              "profile rules=2 hostips=1 gateways=2 ssids=home,cafe https=a.example icmpips=1 icmpdomains=b.example "
              "lookups=2\ncommon dfas=2 strings=x.example,yy.example regular=1");
    qv::testing::PoolCounters counters;
    {
        HbfwChannelProcessor processor;
        ASSERT_EQ(processor.Initialize(bytes.data(), bytes.size()), STATUS_SUCCESS);
        UCHAR policyId[16];
        NetworkRuleList rules{};
        HbfwProfileList profiles{};
        HbfwCommonData common{};
        ASSERT_EQ(processor.ProcessHbfwPolicy(policyId, &rules, &profiles, &common), STATUS_SUCCESS);
        ASSERT_EQ(rules.Count, 1u);
        const NetworkRule *r = rules.Rules[0];
        EXPECT_EQ(r->Size, 136u + 3 + 24);
        EXPECT_EQ(At<ULONG>(r, HBFW_REC_DFA_OFFSET), 136u);
        EXPECT_EQ(At<ULONG>(r, HBFW_REC_DFA_LENGTH), 3u);
        EXPECT_EQ(At<ULONG64>(r, HBFW_REC_MASKS_OFFSET), 139u);
        EXPECT_EQ(At<ULONG64>(r, HBFW_REC_MASKS_COUNT), 3u);
        EXPECT_EQ(At<ULONG64>(r, 139 + 16), 3u);

        ASSERT_EQ(profiles.Count, 1u);
        const NetworkProfileRecord *p = profiles.Profiles[0];
        EXPECT_EQ(p->RuleIds.Count, 2u);
        EXPECT_EQ(p->RuleIds.Items[1], 2u);
        EXPECT_EQ(p->HostIps.Count, 1u);
        EXPECT_EQ(p->Gateways.Count, 2u);
        EXPECT_EQ(p->Gateways.Items[0], 0x20);
        ASSERT_EQ(p->Ssids.Count, 2u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p->Ssids.Items[1].Data), p->Ssids.Items[1].Length), "cafe");
        ASSERT_EQ(p->HttpsChecks.Count, 1u);
        EXPECT_EQ(p->HttpsChecks.Items[0].Domain.Length, 9u);
        EXPECT_EQ(p->IcmpIpChecks.Count, 1u);
        EXPECT_EQ(p->IcmpDomainChecks.Count, 1u);
        ASSERT_EQ(p->DnsLookups.Count, 2u);
        EXPECT_EQ(p->DnsLookups.Items[1].ExpectedCount, 2u);
        EXPECT_EQ(p->HttpsValue, 93u);

        ASSERT_EQ(common.FqdnDfas.Count, 2u);
        EXPECT_EQ(common.FqdnDfas.Items[1].Length, 9u);
        ASSERT_EQ(common.FqdnStrings.Count, 2u);
        EXPECT_EQ(common.FqdnStrings.Items[1].Length, 10u);
        EXPECT_EQ(common.RegularStringCount, 1);
        FreeHbfwRuleList(&rules);
        FreeHbfwProfileList(&profiles);
        FreeHbfwCommonData(&common);
    }
    for (ULONG tag : {QV_TAG_HBFW_COPY, QV_TAG_HBFW_RULE, QV_TAG_HBFW_RULES, QV_TAG_HBFW_PROFILES, QV_TAG_HBFW_PROFILE,
                      QV_TAG_HBFW_FQDN}) {
        EXPECT_EQ(counters.Objects(tag), 0) << tag;
    }
}

struct Rejected {
    std::vector<ULONG64> Ids;
    NTSTATUS Status = STATUS_SUCCESS;
};

void Reject(void *context, NTSTATUS status, ULONG64 ruleId, const UCHAR *)
{
    auto *rejected = static_cast<Rejected *>(context);
    rejected->Ids.push_back(ruleId);
    rejected->Status = status;
}

// An allow rule whose process or FQDN condition cannot be evaluated must not
// become an allow for everyone; a deny rule keeps applying, widened.
TEST(HbfwChannelProcessor, UnevaluableConditions)
{
    const std::vector<uint8_t> bytes = Build("rule 3 id=1 action=1 image=a.exe\n"
                                             "rule 3 id=2 action=1\n"
                                             "rule 3 id=3 action=2 sid=1\n"
                                             "rule 3 id=4 action=1 dir=2 masks=1\n"
                                             "rule 3 id=5 action=1 dfa=0102\n"
                                             "rule 3 id=6 action=2 dir=2 masks=2\n");
    HbfwChannelProcessor processor;
    ASSERT_EQ(processor.Initialize(bytes.data(), bytes.size()), STATUS_SUCCESS);
    UCHAR policyId[16];
    NetworkRuleList rules{};
    HbfwProfileList profiles{};
    HbfwCommonData common{};
    ASSERT_EQ(processor.ProcessHbfwPolicy(policyId, &rules, &profiles, &common), STATUS_SUCCESS);
    ASSERT_EQ(rules.Count, 6u);
    Rejected rejected;
    ULONG widened = 0;
    ScreenHbfwRules(&rules, policyId, Reject, &rejected, &widened);
    EXPECT_EQ(rejected.Ids, (std::vector<ULONG64>{1, 4, 5}));
    EXPECT_EQ(rejected.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(widened, 2u);
    ASSERT_EQ(rules.Count, 3u);
    EXPECT_EQ(rules.Rules[0]->RuleId, 2u);
    EXPECT_EQ(rules.Rules[1]->RuleId, 3u);
    EXPECT_EQ(rules.Rules[2]->RuleId, 6u);
    FreeHbfwRuleList(&rules);
    FreeHbfwProfileList(&profiles);
    FreeHbfwCommonData(&common);
}

} // namespace
