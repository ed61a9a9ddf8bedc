#pragma once
// The firewall's rule maps: two rule sets, of which the programs use the one
// hbfw_map_index names. A policy is compiled into the other set, linear up
// to 128 rules and as tuple-merge tables above, and only then the index is
// switched; local rules live apart, keyed by their identity.

#include <cstring>

#include "core/ibpf_maps.h"
#include "network/firewall/hbfw_compile.h"
#include "network/firewall/hbfw_tuple_merge.h"

inline constexpr ULONG HBFW_CONFIG_WORD_TUPLE_MERGE = 5;
inline constexpr ULONG HBFW_NO_RULE_SET = 2;

// Creates the inner array of one bucket ("tm_<set>.<table>.<position>")
// holding the rules, and gives its descriptor, which the caller closes.
using HbfwInnerMapFactory = NTSTATUS (*)(void *context, const char *name, const CompiledFirewallRule *rules,
                                         ULONG count, int *fd);
using HbfwInnerMapClose = void (*)(void *context, int fd);
using HbfwConfigWordSetter = void (*)(void *context, ULONG index, ULONG64 value);

struct HbfwRuleSetHooks {
    HbfwInnerMapFactory CreateInnerMap;
    HbfwInnerMapClose CloseInnerMap;
    HbfwConfigWordSetter SetConfigWord;
    void *Context;
    // The map access and the factory may be called from several threads.
    bool ConcurrentWrites = false;
};

class HbfwRuleSets {
public:
    HbfwRuleSets(IBpfMaps *maps, const HbfwRuleSetHooks &hooks, RuleBoundingTable::Clock clock = nullptr);

    // Looks the maps up by name and sets up the locks.
    NTSTATUS Initialize();

    // STATUS_NO_DATA_DETECTED when no rule survives conversion (nothing
    // changes). Rules left out are told to report.
    NTSTATUS SetRules(const UCHAR policyId[16], const NetworkRuleList *rules, HbfwRuleReport report, void *context);
    NTSTATUS WriteLocalRule(const NetworkRule *rule);
    NTSTATUS RemoveLocalRule(const NetworkRule *rule);
    NTSTATUS CheckRuleBounding(ULONG64 ruleId, ULONG ruleSet, bool *report, ULONG *windowCount, ULONG *sinceLastReport);
    NTSTATUS ClearDynamicMaps();

    NTSTATUS GetNextMapIndex(ULONG *next);
    ULONG TupleMergeFlag(ULONG set) const { return m_TupleMerge[set]; }
    const UCHAR *PolicyId() const { return m_PolicyId; }
    void ForgetPolicyId() { memset(m_PolicyId, 0, sizeof m_PolicyId); }

    // The map names, in the order of their ids.
    enum Map { MapIndex, Rules0, Rules1, Tables0, Tables1, Buckets0, Buckets1, LocalRules, Conntracks, Frag, MapCount };
    static const char *const kMapNames[MapCount];

private:
    NTSTATUS ClearRuleSet(ULONG set);
    NTSTATUS WriteLinearRules(const std::vector<CompiledFirewallRule> &rules, ULONG set);
    NTSTATUS WriteTupleMergeRules(const std::vector<CompiledFirewallRule> &rules, ULONG set);
    NTSTATUS InvalidateCachedVerdicts(ULONG next);

    IBpfMaps *m_Maps;
    HbfwRuleSetHooks m_Hooks;
    ULONG64 m_MapIds[MapCount] = {};
    Mutex m_TransactionLock;
    RuleBoundingTable m_Bounding[2];
    ULONG m_TupleMerge[2] = {}; // set 0 low, set 1 high half of the config word
    UCHAR m_PolicyId[16] = {};
};
