#include "network/firewall/hbfw_compile.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <set>

#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace {

USHORT HostOrder(USHORT port) { return static_cast<USHORT>(port >> 8 | port << 8); }

ULONG64 MonotonicRawNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
}

void CopyAddress(const NetworkRuleEndpoint &endpoint, hbfw_addr_t *address)
{
    if (endpoint.Family == NPM_FAMILY_IPV4) {
        std::memcpy(address, endpoint.Ipv4Address, 4);
    } else if (endpoint.Family == NPM_FAMILY_IPV6) {
        std::memcpy(address, endpoint.Ipv6Address, 16);
    }
}

void ApplyMask(hbfw_addr_t *prefix, const hbfw_addr_t &mask)
{
    prefix->val[0] &= mask.val[0];
    prefix->val[1] &= mask.val[1];
}

} // namespace

void HbfwRuleIdentity(const NetworkRule *rule, UCHAR hash[16])
{
    UCHAR image[136] = {};
    const auto *bytes = reinterpret_cast<const UCHAR *>(rule);
    std::memcpy(image, bytes, 64);
    std::memcpy(image + 88, bytes + 88, 6);
    ULONG64 out[2];
    MurmurHash3_x64_128(image, sizeof image, HBFW_IDENTITY_SEED, out);
    std::memcpy(hash, out, 16);
}

UCHAR HbfwPortPrefixBits(USHORT low, USHORT high)
{
    if (low == high) {
        return low != 0 ? 16 : 0;
    }
    UCHAR bits = 0;
    for (int bit = 15; bit >= 0 && ((low ^ high) & (1u << bit)) == 0; --bit) {
        ++bits;
    }
    return bits;
}

NTSTATUS ConvertToHbfwRule(LONG priority, const NetworkRule *rule, CompiledFirewallRule *compiled)
{
    if (rule->Kind != NPM_RULE_KIND_LOCAL_FIREWALL || rule->Direction < 1 || rule->Direction > 3) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT family = rule->Endpoint1.Family;
    if (family != NPM_FAMILY_ANY && family != NPM_FAMILY_IPV4 && family != NPM_FAMILY_IPV6) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(compiled, 0, sizeof *compiled);
    hbfw_rule_t &out = compiled->Rule;
    out.family = family;
    CopyAddress(rule->Endpoint1, &out.laddr_prefix);
    CopyAddress(rule->Endpoint2, &out.raddr_prefix);
    if (family == NPM_FAMILY_IPV4) {
        out.laddr_mask.v4 = PrefixToIpv4Mask(rule->PrefixLength1);
        out.raddr_mask.v4 = PrefixToIpv4Mask(rule->PrefixLength2);
    } else if (family == NPM_FAMILY_IPV6) {
        PrefixToIpv6Mask(rule->PrefixLength1, reinterpret_cast<UCHAR *>(&out.laddr_mask));
        PrefixToIpv6Mask(rule->PrefixLength2, reinterpret_cast<UCHAR *>(&out.raddr_mask));
    }
    ApplyMask(&out.laddr_prefix, out.laddr_mask);
    ApplyMask(&out.raddr_prefix, out.raddr_mask);
    compiled->LocalPrefix = rule->PrefixLength1;
    compiled->RemotePrefix = rule->PrefixLength2;

    out.protocol = rule->Protocol;
    if (rule->Protocol != NPM_PROTOCOL_ANY) {
        compiled->ProtocolBits = 8;
        if (rule->Protocol == 6 || rule->Protocol == 17) {
            auto range = [](USHORT port, USHORT upper, __u16 *low, __u16 *high) {
                if (upper == 0) {
                    *low = 0;
                    *high = 0xFFFF;
                } else {
                    *low = HostOrder(port);
                    *high = HostOrder(upper);
                }
            };
            range(rule->Endpoint1.Port, rule->UpperPort1, &out.proto.l4.lport_min, &out.proto.l4.lport_max);
            range(rule->Endpoint2.Port, rule->UpperPort2, &out.proto.l4.rport_min, &out.proto.l4.rport_max);
            compiled->LocalPortBits = HbfwPortPrefixBits(out.proto.l4.lport_min, out.proto.l4.lport_max);
            compiled->RemotePortBits = HbfwPortPrefixBits(out.proto.l4.rport_min, out.proto.l4.rport_max);
        } else if (rule->Protocol == 1 || rule->Protocol == 58) {
            out.proto.icmp.type = rule->IcmpType;
            out.proto.icmp.code = rule->IcmpCode;
            compiled->LocalPortBits = rule->IcmpType == 0xFF ? 0 : 8;
            compiled->RemotePortBits = rule->IcmpCode == 0xFF ? 0 : 8;
        }
    }
    out.direction = rule->Direction;
    out.flags = rule->RuleFlags;
    out.priority = priority;
    out.action = rule->Action == NPM_ACTION_DENY ? 2 : -1;
    out.id = rule->RuleId;
    HbfwRuleIdentity(rule, compiled->IdentityHash);
    return STATUS_SUCCESS;
}

NTSTATUS ConvertPolicyRules(const UCHAR policyId[16], const NetworkRuleList *rules, HbfwRuleReport report,
                            void *context, std::vector<CompiledFirewallRule> *compiled)
{
    compiled->clear();
    std::set<std::array<UCHAR, 16>> seen;
    try {
        for (ULONG64 i = rules->Count; i-- > 0;) {
            const NetworkRule *rule = rules->Rules[i];
            if (rule == nullptr || rule->RuleId == 0) {
                continue;
            }
            CompiledFirewallRule one;
            if (!NT_SUCCESS(ConvertToHbfwRule(static_cast<LONG>(i), rule, &one))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Incorrect rule (%!GUID! %d) detected.", policyId,
                         static_cast<int>(rule->RuleId));
                if (report != nullptr) {
                    report(context, STATUS_INVALID_PARAMETER, rule->RuleId, policyId);
                }
                continue;
            }
            std::array<UCHAR, 16> key;
            std::memcpy(key.data(), one.IdentityHash, 16);
            if (!seen.insert(key).second) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Duplicated firewall rule (%!GUID! %d) detected.", policyId,
                         static_cast<int>(rule->RuleId));
                if (report != nullptr) {
                    report(context, STATUS_OBJECT_NAME_EXISTS, rule->RuleId, policyId);
                }
                continue;
            }
            compiled->push_back(one);
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert TM rule %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        compiled->clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

RuleBoundingTable::RuleBoundingTable(Clock clock) : m_Clock(clock != nullptr ? clock : MonotonicRawNs) {}

NTSTATUS RuleBoundingTable::Update(const NetworkRuleList *rules)
{
    NTSTATUS result = STATUS_SUCCESS;
    m_Lock.Acquire();
    m_Entries.clear();
    for (ULONG64 i = 0; i < rules->Count; ++i) {
        const NetworkRule *rule = rules->Rules[i];
        if (rule == nullptr || rule->BoundingFlag == 0) {
            continue;
        }
        auto at = std::lower_bound(m_Entries.begin(), m_Entries.end(), rule->RuleId,
                                   [](const RuleBoundingEntry &e, ULONG64 id) { return e.RuleId < id; });
        if (at != m_Entries.end() && at->RuleId == rule->RuleId) {
            result = STATUS_OBJECT_NAME_EXISTS;
            continue;
        }
        try {
            m_Entries.insert(at,
                             RuleBoundingEntry{rule->RuleId, static_cast<ULONG64>(rule->BoundingWindow) * 1000000ull,
                                               rule->BoundingLimit, 0, 0, 0});
        } catch (const std::bad_alloc &) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add %lu to bounding: %!STATUS!",
                     static_cast<unsigned long>(rule->RuleId), STATUS_INSUFFICIENT_RESOURCES);
            m_Lock.Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    m_Lock.Release();
    return result;
}

void RuleBoundingTable::Check(ULONG64 ruleId, bool *report, ULONG *windowCount, ULONG *sinceLastReport)
{
    m_Lock.Acquire();
    auto at = std::lower_bound(m_Entries.begin(), m_Entries.end(), ruleId,
                               [](const RuleBoundingEntry &e, ULONG64 id) { return e.RuleId < id; });
    if (at == m_Entries.end() || at->RuleId != ruleId) {
        m_Lock.Release();
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot find bounding context for rule ID: %lu",
                 static_cast<unsigned long>(ruleId));
        *report = false;
        return;
    }
    if (at->Limit == 0) {
        m_Lock.Release();
        *report = true;
        *windowCount = 1;
        *sinceLastReport = 1;
        return;
    }
    const ULONG64 now = m_Clock();
    at->SinceLastReport += 1;
    bool give = true;
    if (at->Count == 0) {
        at->WindowStart = now;
        at->Count = 1;
    } else {
        at->Count += 1;
        if (at->Count > at->Limit) {
            if (now - at->WindowStart <= at->WindowNs) {
                give = false;
            } else {
                at->WindowStart = now;
                at->Count = 1;
            }
        }
    }
    *report = give;
    *windowCount = at->Count;
    *sinceLastReport = at->SinceLastReport;
    if (give) {
        at->SinceLastReport = 0;
    }
    m_Lock.Release();
}
