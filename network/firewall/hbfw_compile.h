#pragma once
// Compilation of host-firewall rules into the record the traffic-control
// programs read, the rule identity, and the per-set rate limit of match
// reports. The map writes that use these live with the firewall manager.

#include <vector>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/ifirewall_manager.h"
#include "network/containment/network_rule.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG HBFW_IDENTITY_SEED = 0x12345678;
inline constexpr ULONG HBFW_LINEAR_SLOTS = 128;

// The compiled rule: the map record, the identity hash and the prefix
// lengths the tuple-merge builder groups by.
struct CompiledFirewallRule {
    hbfw_rule_t Rule;
    UCHAR IdentityHash[16];
    UCHAR LocalPrefix;
    UCHAR RemotePrefix;
    UCHAR LocalPortBits;  // ICMP: type bits
    UCHAR RemotePortBits; // ICMP: code bits
    UCHAR ProtocolBits;
    UCHAR Reserved[3];
};
static_assert(sizeof(CompiledFirewallRule) == 152);
static_assert(offsetof(CompiledFirewallRule, IdentityHash) == 128);
static_assert(offsetof(CompiledFirewallRule, LocalPrefix) == 144);

// The 16-byte identity of a rule: action, kind, bounding, report flags and
// id are not part of it.
void HbfwRuleIdentity(const NetworkRule *rule, UCHAR hash[16]);

// Leading bits two 16-bit port bounds share; 16 for one non-zero port, 0
// for the full range from 0.
UCHAR HbfwPortPrefixBits(USHORT low, USHORT high);

NTSTATUS ConvertToHbfwRule(LONG priority, const NetworkRule *rule, CompiledFirewallRule *compiled);

// Told of each rule left out: 0xC000000D incorrect, 0x40000000 duplicate.
using HbfwRuleReport = void (*)(void *context, NTSTATUS status, ULONG64 ruleId, const UCHAR policyId[16]);

// Walks the list from its end so that later rules win; the result is in
// descending priority.
NTSTATUS ConvertPolicyRules(const UCHAR policyId[16], const NetworkRuleList *rules, HbfwRuleReport report,
                            void *context, std::vector<CompiledFirewallRule> *compiled);

// One bounded rule of a set.
struct RuleBoundingEntry {
    ULONG64 RuleId;
    ULONG64 WindowNs;
    ULONG64 Limit;
    ULONG64 WindowStart;
    ULONG Count;
    ULONG SinceLastReport;
};
static_assert(sizeof(RuleBoundingEntry) == 40);

// The rate limit of one rule set, sorted by rule id, under its own lock.
class RuleBoundingTable {
public:
    using Clock = ULONG64 (*)();
    explicit RuleBoundingTable(Clock clock = nullptr);
    NTSTATUS Initialize() { return m_Lock.Initialize(); }

    // STATUS_OBJECT_NAME_EXISTS when a rule id repeats (the
    // first entry stays).
    NTSTATUS Update(const NetworkRuleList *rules);
    // A rule without an entry answers no and leaves the counts alone.
    void Check(ULONG64 ruleId, bool *report, ULONG *windowCount, ULONG *sinceLastReport);
    size_t Size() const { return m_Entries.size(); }

private:
    Mutex m_Lock;
    Clock m_Clock;
    std::vector<RuleBoundingEntry> m_Entries;
};
