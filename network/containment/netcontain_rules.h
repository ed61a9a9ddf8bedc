#pragma once
// The containment rule lists as the classifiers read them: NfreIpRule
// records converted to 104-byte slots, sorted into the IPv4 and IPv6 lists
// in the order the programs walk them.

#include "bpf/gpl/netcontain.h"
#include "network/containment/nfre_ip_rule.h"
#include "runtime/base/ntstatus.h"

inline constexpr ULONG QV_TAG_NETCONTAIN_RULES = 1651;

// A growable array of rule slots (capacity doubling from 1).
class PktInfoRuleList {
public:
    PktInfoRuleList() = default;
    ~PktInfoRuleList();
    PktInfoRuleList(const PktInfoRuleList &) = delete;
    PktInfoRuleList &operator=(const PktInfoRuleList &) = delete;

    NTSTATUS Append(const pkt_info_rule &Rule);
    void Clear() { m_Count = 0; }
    ULONG Count() const { return m_Count; }
    const pkt_info_rule *Data() const { return m_Rules; }
    const pkt_info_rule &operator[](ULONG Index) const { return m_Rules[Index]; }

private:
    pkt_info_rule *m_Rules = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
};

class BpfNetContain {
public:
    // One rule to one slot, all other bytes zero; 0xC000000D for a family
    // other than 2 and 10.
    static NTSTATUS ConvertRule(const NfreIpRule &Rule, pkt_info_rule *Slot);

    // Builds both lists from Rules in order (Rules may be null when Count is
    // 0). IPv4: customer rules (remote address only), then port rules, then
    // deny rules, at most 380 (customer rules that do not fit are dropped
    // with a warning; port and deny rules that do not fit fail with
    // 0xC00000E5). IPv6: allow rules then deny rules, at most 64
    // (0xC000009A). The lists are cleared first.
    static NTSTATUS MapRules(const NfreIpRule *Rules, ULONG Count, PktInfoRuleList *Ipv4, PktInfoRuleList *Ipv6);
};
