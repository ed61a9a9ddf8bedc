#pragma once
// The policy layer's network rule, its conversion to and from the containment
// back end's single-family, single-direction NfreIpRule records, and the
// checked size arithmetic of rule buffers.

#include <cstddef>

#include "network/containment/nfre_ip_rule.h"
#include "runtime/base/ntstatus.h"

// Pool tag indexes of the rule arrays and work blocks.
inline constexpr ULONG QV_TAG_NETWORK_RULES = 863;      // converted and fetched rule arrays
inline constexpr ULONG QV_TAG_NETWORK_RULE_STORE = 927; // a loaded rule store block
inline constexpr ULONG QV_TAG_NETWORK_RULE_PROXY = 928; // the proxy object

enum : UCHAR {
    NPM_DIRECTION_INBOUND = 1,
    NPM_DIRECTION_OUTBOUND = 2,
    NPM_DIRECTION_BOTH = 3,
};
enum : UCHAR {
    NPM_ACTION_ALLOW = 1,
    NPM_ACTION_DENY = 2,
};
enum : UCHAR {
    NPM_RULE_KIND_LOCAL_FIREWALL = 0x10,
    NPM_RULE_KIND_CONTAINMENT = 0x20,
};
inline constexpr UCHAR NPM_PROTOCOL_ANY = 0xFF;
inline constexpr USHORT NPM_FAMILY_ANY = 0;
inline constexpr USHORT NPM_FAMILY_IPV4 = 2;
inline constexpr USHORT NPM_FAMILY_IPV6 = 10;

inline constexpr ULONG NETWORK_RULE_SIZE = 136;
// More converted records than this are refused before the back end sees them.
inline constexpr ULONG NETWORK_RULE_MAX_NFRE_RULES = 100000;

// One endpoint as laid out twice at the head of the rule (28 bytes).
struct NetworkRuleEndpoint {
    USHORT Family; // 0 any, 2 IPv4, 10 IPv6
    USHORT Port;   // network order; 0 any
    UCHAR Ipv4Address[4];
    UCHAR Ipv6Address[16];
    UCHAR Unused[4];
};
static_assert(sizeof(NetworkRuleEndpoint) == 28);

// The fixed part; a rule whose Size is larger carries extension data behind
// it, which containment copies but never reads.
struct NetworkRule {
    NetworkRuleEndpoint Endpoint1; // local for outbound and both, remote for inbound
    NetworkRuleEndpoint Endpoint2;
    USHORT UpperPort1; // inclusive upper end of the range starting at Port
    USHORT UpperPort2;
    UCHAR PrefixLength1; // 0 any address
    UCHAR PrefixLength2;
    UCHAR IcmpType; // 0xFF any
    UCHAR IcmpCode;
    UCHAR BoundingFlag;
    UCHAR Reserved65[3];
    ULONG BoundingWindow;
    ULONG BoundingLimit;
    ULONG RuleFlags;
    ULONG64 RuleId;
    ULONG Size;
    UCHAR Protocol; // 0xFF any
    UCHAR Direction;
    UCHAR Action;
    UCHAR Kind;
    UCHAR Extension[40];
};
static_assert(sizeof(NetworkRule) == NETWORK_RULE_SIZE);
static_assert(offsetof(NetworkRule, Endpoint2) == 28);
static_assert(offsetof(NetworkRule, UpperPort1) == 56);
static_assert(offsetof(NetworkRule, PrefixLength1) == 60);
static_assert(offsetof(NetworkRule, IcmpType) == 62);
static_assert(offsetof(NetworkRule, BoundingFlag) == 64);
static_assert(offsetof(NetworkRule, BoundingWindow) == 68);
static_assert(offsetof(NetworkRule, RuleId) == 80);
static_assert(offsetof(NetworkRule, Size) == 88);
static_assert(offsetof(NetworkRule, Protocol) == 92);
static_assert(offsetof(NetworkRule, Kind) == 95);

// Zeroes size bytes of the block at rule (which holds at least the fixed
// part and at least size bytes), then sets the size, "any" protocol and ICMP
// values and a zero kind.
void InitializeNetworkRule(NetworkRule *rule, ULONG size);
bool IsNetworkRuleValid(const NetworkRule *rule);
// Equal size fields and equal first size bytes; both blocks hold that many.
bool RulesEqual(const NetworkRule *a, const NetworkRule *b);

// The mask in network order (prefix 0 gives 0, 24 gives FF FF FF 00); a
// prefix above 32 is taken as 32.
ULONG PrefixToIpv4Mask(ULONG prefix);
// A prefix above 128 is taken as 128.
void PrefixToIpv6Mask(ULONG prefix, UCHAR mask[16]);
// Leading one bits across the 16 bytes, up to the first zero bit.
UCHAR MaskToPrefixLength(const UCHAR mask[16]);

// rulesBytes = count * ruleSize and total = rulesBytes + headerSize in 32
// bits; STATUS_INTEGER_OVERFLOW (with the overflowing value at 0xFFFFFFFF)
// when either does not fit.
NTSTATUS CheckedRuleBufferSize(ULONG count, ULONG ruleSize, ULONG headerSize, ULONG *total, ULONG *rulesBytes);

// The split: each rule becomes one to four NfreIpRule records (one family and
// one direction each). *nfreRules is a block of QV_TAG_NETWORK_RULES that the
// caller frees; more than NETWORK_RULE_MAX_NFRE_RULES records give
// STATUS_INVALID_PARAMETER and no block.
NTSTATUS NetworkRulesToNfreIpRules(ULONG count, const NetworkRule *const *rules, NfreIpRule **nfreRules,
                                   ULONG *nfreCount);

// The merge: records that differ only in family or direction become one rule
// again, exact duplicates are dropped. *rules is a block of
// QV_TAG_NETWORK_RULES (count x 136 bytes) that the caller frees, null when
// count is 0.
NTSTATUS NfreIpRulesToNetworkRules(const NfreIpRule *nfreRules, ULONG nfreCount, NetworkRule **rules, ULONG *count);
