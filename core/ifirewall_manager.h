#pragma once
// The host firewall manager's interface. It lives here so that the policy
// layer (through the NFI) and the eBPF decoder of match messages can both
// reach the one manager without depending on each other.

#include "core/object.h"

struct NetworkRule;

inline constexpr ULONG CLID_FirewallManagerClass = 0x435;
inline constexpr ULONG IID_IFirewallManager = 55201;

// The host-firewall rule list the firewall manager compiles.
struct NetworkRuleList {
    ULONG64 Count;
    ULONG64 Capacity;
    NetworkRule **Rules;
};

// Operations in their fixed order.
class IFirewallManager : public virtual IObject {
public:
    virtual bool IsSupported() = 0;
    virtual NTSTATUS Enable() = 0;
    // The second argument is not read.
    virtual NTSTATUS AttachInterface(ULONG interfaceIndex, ULONG unused) = 0;
    virtual NTSTATUS Disable() = 0;
    virtual NTSTATUS DetachInterface(ULONG interfaceIndex) = 0;
    virtual bool IsInterfaceEligible(ULONG interfaceIndex) = 0;
    virtual NTSTATUS SetRules(const UCHAR policyId[16], const NetworkRuleList *rules) = 0;
    virtual NTSTATUS WriteLocalRule(const NetworkRule *rule) = 0;
    virtual NTSTATUS RemoveLocalRule(const NetworkRule *rule) = 0;
    // Whether this match of the rule in the given rule set is to be reported,
    // the matches of the current window and those since the last report. A
    // rule without a bounding context answers no and writes neither count.
    virtual NTSTATUS CheckRuleBounding(ULONG64 ruleId, ULONG ruleSet, bool *report, ULONG *windowCount,
                                       ULONG *sinceLastReport) = 0;

protected:
    ~IFirewallManager() = default;
};
