#include "network/containment/network_rule.h"

#include <cstring>
#include <utility>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// The work entry of the merge: a rule and whether it was folded into an
// earlier one.
struct MergeEntry {
    NetworkRule Rule;
    bool Merged;
};

// Inbound rules name the remote endpoint first; the back end's records name
// the local one first.
void SwapEndpoints(NetworkRule *rule)
{
    std::swap(rule->Endpoint1, rule->Endpoint2);
    std::swap(rule->PrefixLength1, rule->PrefixLength2);
}

USHORT CombinedFamily(const NetworkRule &rule)
{
    return rule.Endpoint1.Family != 0 ? rule.Endpoint1.Family : rule.Endpoint2.Family;
}

void ConvertToNfre(const NetworkRule &rule, NfreIpRule *out)
{
    std::memset(out, 0, sizeof(*out));
    const USHORT family = CombinedFamily(rule);
    out->Family = family;
    if (family == NPM_FAMILY_IPV4) {
        std::memcpy(out->Address1, rule.Endpoint1.Ipv4Address, 4);
        std::memcpy(out->Address2, rule.Endpoint2.Ipv4Address, 4);
        const ULONG mask1 = PrefixToIpv4Mask(rule.PrefixLength1);
        const ULONG mask2 = PrefixToIpv4Mask(rule.PrefixLength2);
        std::memcpy(out->Mask1, &mask1, 4);
        std::memcpy(out->Mask2, &mask2, 4);
    } else if (family == NPM_FAMILY_IPV6) {
        std::memcpy(out->Address1, rule.Endpoint1.Ipv6Address, 16);
        std::memcpy(out->Address2, rule.Endpoint2.Ipv6Address, 16);
        PrefixToIpv6Mask(rule.PrefixLength1, out->Mask1);
        PrefixToIpv6Mask(rule.PrefixLength2, out->Mask2);
    }
    out->Port1 = rule.Endpoint1.Port;
    out->Port2 = rule.Endpoint2.Port;

    switch (rule.Action) {
    case NPM_ACTION_ALLOW:
        out->Action = NFRE_ACTION_ALLOW;
        break;
    case NPM_ACTION_DENY:
        out->Action = NFRE_ACTION_DENY;
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid NpmAction: %u", rule.Action);
        out->Action = NFRE_INVALID;
        break;
    }
    switch (rule.Direction) {
    case NPM_DIRECTION_INBOUND:
    case NPM_DIRECTION_OUTBOUND:
    case NPM_DIRECTION_BOTH:
        out->Direction = static_cast<UCHAR>(rule.Direction - 1);
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid NpmDirection: %u", rule.Direction);
        out->Direction = NFRE_INVALID;
        break;
    }
    out->Protocol = rule.Protocol == NPM_PROTOCOL_ANY ? 0 : rule.Protocol;
}

// The expansion of one rule in list order: families split before directions,
// so family-any both-directions gives v4 in, v6 in, v4 out, v6 out.
ULONG ExpandRule(const NetworkRule &source, NetworkRule list[4])
{
    list[0] = source;
    if (list[0].Direction == NPM_DIRECTION_INBOUND) {
        SwapEndpoints(&list[0]);
    }
    const USHORT family = CombinedFamily(list[0]);
    list[0].Endpoint1.Family = family;
    list[0].Endpoint2.Family = family;

    ULONG count = 1;
    ULONG current = 0;
    while (current < count) {
        NetworkRule &entry = list[current];
        if (entry.Endpoint1.Family == 0 && entry.Endpoint2.Family == 0) {
            entry.Endpoint1.Family = NPM_FAMILY_IPV4;
            entry.Endpoint2.Family = NPM_FAMILY_IPV4;
            list[count] = entry;
            list[count].Endpoint1.Family = NPM_FAMILY_IPV6;
            list[count].Endpoint2.Family = NPM_FAMILY_IPV6;
            ++count;
            continue; // the same entry again, now with a family
        }
        if (entry.Direction == NPM_DIRECTION_BOTH) {
            entry.Direction = NPM_DIRECTION_INBOUND;
            list[count] = entry;
            list[count].Direction = NPM_DIRECTION_OUTBOUND;
            ++count;
        }
        ++current;
    }
    return count;
}

void ConvertFromNfre(const NfreIpRule &nfre, NetworkRule *rule)
{
    InitializeNetworkRule(rule, NETWORK_RULE_SIZE);
    rule->Kind = NPM_RULE_KIND_CONTAINMENT;
    if (nfre.Protocol != 0) {
        rule->Protocol = nfre.Protocol;
    }
    switch (nfre.Action) {
    case NFRE_ACTION_ALLOW:
        rule->Action = NPM_ACTION_ALLOW;
        break;
    case NFRE_ACTION_DENY:
        rule->Action = NPM_ACTION_DENY;
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Nfre Ip action: %u", nfre.Action);
        rule->Action = 0xFF;
        break;
    }
    if (nfre.Direction <= NFRE_DIRECTION_BOTH) {
        rule->Direction = static_cast<UCHAR>(nfre.Direction + 1);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Nfre Ip direction: %u", nfre.Direction);
        rule->Direction = 0xFF;
    }
    rule->PrefixLength1 = MaskToPrefixLength(nfre.Mask1);
    rule->PrefixLength2 = MaskToPrefixLength(nfre.Mask2);
    rule->Endpoint1.Port = nfre.Port1;
    rule->UpperPort1 = nfre.Port1;
    rule->Endpoint2.Port = nfre.Port2;
    rule->UpperPort2 = nfre.Port2;
    if (nfre.Family == NPM_FAMILY_IPV4) {
        std::memcpy(rule->Endpoint1.Ipv4Address, nfre.Address1, 4);
        std::memcpy(rule->Endpoint2.Ipv4Address, nfre.Address2, 4);
    } else if (nfre.Family == NPM_FAMILY_IPV6) {
        std::memcpy(rule->Endpoint1.Ipv6Address, nfre.Address1, 16);
        std::memcpy(rule->Endpoint2.Ipv6Address, nfre.Address2, 16);
    }
    rule->Endpoint1.Family = nfre.Family;
    rule->Endpoint2.Family = nfre.Family;
}

bool EndpointMatches(const NetworkRuleEndpoint &k, const NetworkRuleEndpoint &l, UCHAR lPrefix)
{
    if (lPrefix == 0) {
        return true;
    }
    if (k.Family != l.Family) {
        return false;
    }
    if (l.Family == NPM_FAMILY_IPV4) {
        return std::memcmp(k.Ipv4Address, l.Ipv4Address, 4) == 0;
    }
    return std::memcmp(k.Ipv6Address, l.Ipv6Address, 16) == 0;
}

bool CanMerge(const NetworkRule &k, const NetworkRule &l)
{
    return k.Action == l.Action && k.BoundingFlag == l.BoundingFlag && k.Protocol == l.Protocol && k.Kind == l.Kind &&
           k.IcmpType == l.IcmpType && k.IcmpCode == l.IcmpCode && k.Endpoint1.Port == l.Endpoint1.Port &&
           k.Endpoint2.Port == l.Endpoint2.Port && std::memcmp(&k.UpperPort1, &l.UpperPort1, 6) == 0 &&
           EndpointMatches(k.Endpoint1, l.Endpoint1, l.PrefixLength1) &&
           EndpointMatches(k.Endpoint2, l.Endpoint2, l.PrefixLength2);
}

bool IsPair(UCHAR a, UCHAR b, UCHAR x, UCHAR y) { return (a == x && b == y) || (a == y && b == x); }

} // namespace

void InitializeNetworkRule(NetworkRule *rule, ULONG size)
{
    std::memset(rule, 0, size);
    rule->Size = size;
    rule->Protocol = NPM_PROTOCOL_ANY;
    rule->IcmpType = 0xFF;
    rule->IcmpCode = 0xFF;
    rule->Kind = 0;
    // The extension layout's id and count words start cleared.
    std::memset(reinterpret_cast<UCHAR *>(rule) + 100, 0, 8);
    std::memset(reinterpret_cast<UCHAR *>(rule) + 108, 0, 2);
}

bool IsNetworkRuleValid(const NetworkRule *rule)
{
    if (rule->Size <= NETWORK_RULE_SIZE - 1) {
        return false;
    }
    if (rule->Endpoint1.Family != 0 && rule->Endpoint2.Family != 0 &&
        rule->Endpoint1.Family != rule->Endpoint2.Family) {
        return false;
    }
    if ((rule->UpperPort1 == 0) != (rule->Endpoint1.Port == 0) ||
        (rule->UpperPort2 == 0) != (rule->Endpoint2.Port == 0)) {
        return false;
    }
    return rule->Direction != 0 && rule->Action != 0 && rule->Kind != 0;
}

bool RulesEqual(const NetworkRule *a, const NetworkRule *b)
{
    return a->Size == b->Size && std::memcmp(a, b, a->Size) == 0;
}

ULONG PrefixToIpv4Mask(ULONG prefix)
{
    if (prefix > 32) {
        prefix = 32;
    }
    const ULONG hostOrder = static_cast<ULONG>(0xFFFFFFFF00000000ull >> prefix);
    return __builtin_bswap32(hostOrder);
}

void PrefixToIpv6Mask(ULONG prefix, UCHAR mask[16])
{
    if (prefix > 128) {
        prefix = 128;
    }
    std::memset(mask, 0, 16);
    const ULONG whole = prefix / 8;
    std::memset(mask, 0xFF, whole);
    const ULONG remainder = prefix % 8;
    if (remainder != 0) {
        mask[whole] = static_cast<UCHAR>(0xFF << (8 - remainder));
    }
}

UCHAR MaskToPrefixLength(const UCHAR mask[16])
{
    UCHAR length = 0;
    for (int i = 0; i < 16; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            if ((mask[i] & (1u << bit)) == 0) {
                return length;
            }
            ++length;
        }
    }
    return length;
}

NTSTATUS CheckedRuleBufferSize(ULONG count, ULONG ruleSize, ULONG headerSize, ULONG *total, ULONG *rulesBytes)
{
    ULONG product = 0;
    if (__builtin_mul_overflow(count, ruleSize, &product)) {
        *rulesBytes = 0xFFFFFFFF;
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Integer overflow in rule size calculation. Rule count: %u, Rule size: %u, %!STATUS!", count, ruleSize,
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *rulesBytes = product;
    ULONG sum = 0;
    if (__builtin_add_overflow(product, headerSize, &sum)) {
        *total = 0xFFFFFFFF;
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Integer overflow in buffer size calculation. Header size: %u, Rule size: %u, %!STATUS!", headerSize,
                 ruleSize, STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *total = sum;
    return STATUS_SUCCESS;
}

NTSTATUS NetworkRulesToNfreIpRules(ULONG count, const NetworkRule *const *rules, NfreIpRule **nfreRules,
                                   ULONG *nfreCount)
{
    *nfreRules = nullptr;
    *nfreCount = 0;
    // Four records at most per rule; 64-bit so that no count wraps.
    const ULONG64 bytes = ULONG64{count} * 4 * sizeof(NfreIpRule);
    auto *out = static_cast<NfreIpRule *>(ExAllocatePoolWithTag(0, bytes, QV_TAG_NETWORK_RULES));
    if (out == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for NFRE IP rules");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(out, 0, bytes);

    ULONG total = 0;
    for (ULONG i = 0; i < count; ++i) {
        NetworkRule list[4];
        const ULONG expanded = ExpandRule(*rules[i], list);
        for (ULONG j = 0; j < expanded; ++j) {
            ConvertToNfre(list[j], &out[total++]);
        }
    }
    if (total > NETWORK_RULE_MAX_NFRE_RULES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Excessive rule count detected: %u (max allowed: %u)", total,
                 NETWORK_RULE_MAX_NFRE_RULES);
        ExFreePoolWithTag(out, QV_TAG_NETWORK_RULES);
        return STATUS_INVALID_PARAMETER;
    }
    *nfreRules = out;
    *nfreCount = total;
    return STATUS_SUCCESS;
}

NTSTATUS NfreIpRulesToNetworkRules(const NfreIpRule *nfreRules, ULONG nfreCount, NetworkRule **rules, ULONG *count)
{
    *rules = nullptr;
    *count = 0;
    if (nfreCount == 0) {
        return STATUS_SUCCESS;
    }
    auto *work = static_cast<MergeEntry *>(
        ExAllocatePoolWithTag(0, ULONG64{nfreCount} * sizeof(MergeEntry), QV_TAG_NETWORK_RULES));
    if (work == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG j = 0; j < nfreCount; ++j) {
        ConvertFromNfre(nfreRules[j], &work[j].Rule);
        work[j].Merged = false;
    }

    ULONG survivors = 0;
    for (ULONG k = 0; k < nfreCount; ++k) {
        if (work[k].Merged) {
            continue;
        }
        ++survivors;
        NetworkRule &kept = work[k].Rule;
        for (ULONG l = k + 1; l < nfreCount; ++l) {
            if (work[l].Merged || !CanMerge(kept, work[l].Rule)) {
                continue;
            }
            const NetworkRule &other = work[l].Rule;
            if (IsPair(kept.Direction, other.Direction, NPM_DIRECTION_INBOUND, NPM_DIRECTION_OUTBOUND)) {
                kept.Direction = NPM_DIRECTION_BOTH;
            }
            if ((kept.Endpoint1.Family == NPM_FAMILY_IPV4 && other.Endpoint1.Family == NPM_FAMILY_IPV6) ||
                (kept.Endpoint1.Family == NPM_FAMILY_IPV6 && other.Endpoint1.Family == NPM_FAMILY_IPV4)) {
                kept.Endpoint1.Family = NPM_FAMILY_ANY;
                kept.Endpoint2.Family = NPM_FAMILY_ANY;
            }
            work[l].Merged = true;
        }
    }

    auto *out = static_cast<NetworkRule *>(
        ExAllocatePoolWithTag(0, ULONG64{survivors} * sizeof(NetworkRule), QV_TAG_NETWORK_RULES));
    if (out == nullptr) {
        ExFreePoolWithTag(work, QV_TAG_NETWORK_RULES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG next = 0;
    for (ULONG k = 0; k < nfreCount; ++k) {
        if (work[k].Merged) {
            continue;
        }
        out[next] = work[k].Rule;
        if (out[next].Direction == NPM_DIRECTION_INBOUND) {
            SwapEndpoints(&out[next]);
        }
        ++next;
    }
    ExFreePoolWithTag(work, QV_TAG_NETWORK_RULES);
    *rules = out;
    *count = survivors;
    return STATUS_SUCCESS;
}
