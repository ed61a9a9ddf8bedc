#pragma once
// HbfwChannelProcessor keeps the validated, fixed-up copy of the last
// channel-161 file and turns it into the in-memory policy on demand: one
// HbfwRuleRecord per selected rule, the network profiles and the common FQDN
// data. The rule list goes to the firewall manager; the rest is released
// after the hand-over.

#include "core/ifirewall_manager.h"
#include "network/containment/network_rule.h"
#include "network/firewall/hbfw_channel.h"

// Pool tag indexes.
inline constexpr ULONG QV_TAG_HBFW_COPY = 2050;     // "NPMf": the kept channel copy
inline constexpr ULONG QV_TAG_HBFW_RULE = 2051;     // "NPMt": one rule record
inline constexpr ULONG QV_TAG_HBFW_RULES = 2052;    // "NPr0": the rule pointer array
inline constexpr ULONG QV_TAG_HBFW_PROFILES = 2053; // "NPMv": the profile array
inline constexpr ULONG QV_TAG_HBFW_PROFILE = 2054;  // "NPrv", "NPp0".."NPp9": profile lists
inline constexpr ULONG QV_TAG_HBFW_FQDN = 2055;     // "NPf1", "NPf3": common data lists

// The host-firewall fields of the record behind the common rule part.
inline constexpr SIZE_T HBFW_REC_RULE_FLAGS = 96;
inline constexpr SIZE_T HBFW_REC_SID_OFFSET = 100;
inline constexpr SIZE_T HBFW_REC_IMAGE_OFFSET = 104;
inline constexpr SIZE_T HBFW_REC_IMAGE_LENGTH = 108;
inline constexpr SIZE_T HBFW_REC_DFA_OFFSET = 112;
inline constexpr SIZE_T HBFW_REC_DFA_LENGTH = 116;
inline constexpr SIZE_T HBFW_REC_MASKS_OFFSET = 120;
inline constexpr SIZE_T HBFW_REC_MASKS_COUNT = 128;

// A rule record is a NetworkRule of kind 0x10 whose Size covers its tail.
using HbfwRuleRecord = NetworkRule;

struct HbfwBuffer {
    ULONG Length;
    UCHAR *Data;
};

template <typename T>
struct HbfwList {
    ULONG Count = 0;
    T *Items = nullptr;
};

struct HbfwHttpsCheck {
    USHORT Value;
    HbfwBuffer Domain;
};

struct HbfwDnsLookup {
    HbfwBuffer Name;
    ULONG ExpectedCount;
    UCHAR *ExpectedMatches; // ExpectedCount x 18 bytes
};

// Address elements (17 and 18 bytes) are kept as they came.
struct NetworkProfileRecord {
    UCHAR ProfileId[16];
    HbfwList<ULONG64> RuleIds;
    HbfwList<UCHAR> HostIps;  // Count elements of 18 bytes
    HbfwList<UCHAR> Gateways; // 17 bytes each, as the next three
    HbfwList<UCHAR> DhcpServers;
    HbfwList<UCHAR> DnsServers;
    HbfwList<UCHAR> WinsServers;
    USHORT ProfileValue;
    bool ProfileSwitch;
    HbfwList<HbfwBuffer> Ssids;
    ULONG HttpsValue;
    HbfwList<HbfwHttpsCheck> HttpsChecks;
    ULONG IcmpValue;
    HbfwList<UCHAR> IcmpIpChecks; // 17 bytes each
    HbfwList<HbfwBuffer> IcmpDomainChecks;
    ULONG DnsValue;
    HbfwList<HbfwDnsLookup> DnsLookups;
};

struct HbfwCommonData {
    HbfwList<HbfwBuffer> FqdnDfas;
    USHORT RegularStringCount = 0;
    HbfwList<HbfwBuffer> FqdnStrings; // Length excludes the stored NUL
};

struct HbfwProfileList {
    ULONG64 Count = 0;
    ULONG64 Capacity = 0;
    NetworkProfileRecord **Profiles = nullptr;
};

void FreeHbfwRuleList(NetworkRuleList *rules);
void FreeHbfwProfileList(HbfwProfileList *profiles);
void FreeHbfwCommonData(HbfwCommonData *common);
void FreeNetworkProfile(NetworkProfileRecord *profile);

class HbfwChannelProcessor {
public:
    explicit HbfwChannelProcessor(const HbfwLimits &limits = HBFW_DEFAULT_LIMITS);
    ~HbfwChannelProcessor();
    HbfwChannelProcessor(const HbfwChannelProcessor &) = delete;
    HbfwChannelProcessor &operator=(const HbfwChannelProcessor &) = delete;

    // Validates a private copy and keeps it; on failure the kept copy (if
    // any) is unchanged.
    NTSTATUS Initialize(const void *content, SIZE_T size);

    bool HasNoHbfwRules() const;
    USHORT SelectedVersion() const { return m_SelectedVersion; }
    ULONG ChannelVersion() const { return m_ChannelVersion; }

    // Out lists are emptied first; on failure nothing is handed out.
    NTSTATUS ProcessHbfwPolicy(UCHAR policyId[16], NetworkRuleList *rules, HbfwProfileList *profiles,
                               HbfwCommonData *common) const;

    NTSTATUS ConvertHbfwRule(const UCHAR *entry, HbfwRuleRecord **record) const;

private:
    USHORT m_MaxRuleVersion;
    USHORT m_SelectedVersion = 0;
    USHORT m_MaxProfileVersion;
    USHORT m_MaxCommonVersion;
    ULONG m_ChannelVersion = 0;
    UCHAR *m_Copy = nullptr;
    ULONG64 m_Size = 0;
};

NTSTATUS ConvertNetworkProfile(const UCHAR *entry, NetworkProfileRecord **profile);
NTSTATUS ConvertCommonDataSection(const UCHAR *entry, HbfwCommonData *common);

// Conditions this firewall cannot evaluate: process image (name or DFA),
// service SID and FQDN masks. Matching such a rule for every process and
// address would turn an allow into a hole, so allow rules carrying one are
// taken out of the list (each reported with STATUS_NOT_SUPPORTED); deny
// rules keep applying, widened, and are counted in *widened.
bool HbfwRuleHasUnevaluableCondition(const HbfwRuleRecord *record);
using HbfwRuleRejected = void (*)(void *context, NTSTATUS status, ULONG64 ruleId, const UCHAR policyId[16]);
void ScreenHbfwRules(NetworkRuleList *rules, const UCHAR policyId[16], HbfwRuleRejected reject, void *context,
                     ULONG *widened);
