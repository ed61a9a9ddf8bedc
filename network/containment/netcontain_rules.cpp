#include "network/containment/netcontain_rules.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

bool HasPort(const pkt_info_rule &Rule) { return Rule.info.ip4.sport != 0 || Rule.info.ip4.dport != 0; }

NTSTATUS AppendAll(PktInfoRuleList *To, const PktInfoRuleList &From, ULONG Limit)
{
    for (ULONG i = 0; i < From.Count() && i < Limit; ++i) {
        NTSTATUS status = To->Append(From[i]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

PktInfoRuleList::~PktInfoRuleList()
{
    if (m_Rules != nullptr) {
        ExFreePoolWithTag(m_Rules, QV_TAG_NETCONTAIN_RULES);
    }
}

NTSTATUS PktInfoRuleList::Append(const pkt_info_rule &Rule)
{
    if (m_Count == m_Capacity) {
        ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        auto *rules = static_cast<pkt_info_rule *>(
            ExAllocatePoolWithTag(1, size_t{capacity} * sizeof(pkt_info_rule), QV_TAG_NETCONTAIN_RULES));
        if (rules == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Rules != nullptr) {
            memcpy(rules, m_Rules, size_t{m_Count} * sizeof(pkt_info_rule));
            ExFreePoolWithTag(m_Rules, QV_TAG_NETCONTAIN_RULES);
        }
        m_Rules = rules;
        m_Capacity = capacity;
    }
    m_Rules[m_Count++] = Rule;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContain::ConvertRule(const NfreIpRule &Rule, pkt_info_rule *Slot)
{
    memset(Slot, 0, sizeof(*Slot));
    if (Rule.Family != 2 && Rule.Family != 10) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported address family in rule conversion: family=%u", Rule.Family);
        return STATUS_INVALID_PARAMETER;
    }
    Slot->info.ip_protocol = Rule.Protocol;
    Slot->info.family = Rule.Family;
    if (Rule.Action != NFRE_ACTION_ALLOW && Rule.Action != NFRE_ACTION_DENY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Nfre Ip action: %u", Rule.Action);
    }
    Slot->info.action = Rule.Action != NFRE_ACTION_ALLOW ? ACTION_DENY : ACTION_ALLOW;
    if (Rule.Direction == NFRE_DIRECTION_INBOUND) {
        Slot->info.direction = CONN_DIR_INBOUND;
    } else if (Rule.Direction == NFRE_DIRECTION_OUTBOUND) {
        Slot->info.direction = CONN_DIR_OUTBOUND;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Nfre Ip direction: %u", Rule.Direction);
        Slot->info.direction = CONN_DIR_NEITHER;
    }
    if (Rule.Family == 2) {
        Slot->info.ip4.sport = Rule.Port1;
        Slot->info.ip4.dport = Rule.Port2;
        Slot->info.eth_protocol = 0x0800;
        memcpy(&Slot->info.ip4.saddr, Rule.Address1, 4);
        memcpy(&Slot->info.ip4.daddr, Rule.Address2, 4);
        memcpy(&Slot->ip4_mask.saddr, Rule.Mask1, 4);
        memcpy(&Slot->ip4_mask.daddr, Rule.Mask2, 4);
    } else {
        Slot->info.ip6.sport = Rule.Port1;
        Slot->info.ip6.dport = Rule.Port2;
        Slot->info.eth_protocol = 0x86DD;
        memcpy(Slot->info.ip6.saddr, Rule.Address1, 16);
        memcpy(Slot->info.ip6.daddr, Rule.Address2, 16);
        memcpy(Slot->ip6_mask.saddr, Rule.Mask1, 16);
        memcpy(Slot->ip6_mask.daddr, Rule.Mask2, 16);
    }
    Slot->controls |= NETCONTAIN_SLOT_IN_USE;
    return STATUS_SUCCESS;
}

NTSTATUS BpfNetContain::MapRules(const NfreIpRule *Rules, ULONG Count, PktInfoRuleList *Ipv4, PktInfoRuleList *Ipv6)
{
    Ipv4->Clear();
    Ipv6->Clear();
    PktInfoRuleList deny, port, customer, allow6, deny6;
    for (ULONG i = 0; i < Count; ++i) {
        pkt_info_rule slot;
        if (!NT_SUCCESS(ConvertRule(Rules[i], &slot))) {
            continue;
        }
        PktInfoRuleList *list;
        if (slot.info.family == 10) {
            list = slot.info.action == ACTION_DENY ? &deny6 : &allow6;
        } else if (slot.info.action == ACTION_DENY) {
            list = &deny;
        } else if (HasPort(slot)) {
            list = &port;
        } else if (slot.info.ip4.daddr == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported rule. Dropping it.");
            continue;
        } else if (slot.info.ip4.saddr != 0) {
            list = &port;
        } else {
            list = &customer;
        }
        NTSTATUS status = list->Append(slot);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    if (size_t{port.Count()} + deny.Count() > NETCONTAIN_IPV4_SLOTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No more room for customer network containment IPv4 allowlist entries");
        return STATUS_INTERNAL_ERROR;
    }
    ULONG room = NETCONTAIN_IPV4_SLOTS - port.Count() - deny.Count();
    if (customer.Count() > room) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Failed to add some of the customer IPv4 entries to the network containment allowlist. Discarding "
                 "extra entries. Customer IPv4 list size = %zu",
                 size_t{customer.Count()});
    }
    NTSTATUS status = AppendAll(Ipv4, customer, room);
    if (NT_SUCCESS(status)) {
        status = AppendAll(Ipv4, port, port.Count());
    }
    if (NT_SUCCESS(status)) {
        status = AppendAll(Ipv4, deny, deny.Count());
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Ipv4->Count() > NETCONTAIN_IPV4_SLOTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IPv4 allowlist too large.");
        return STATUS_INTERNAL_ERROR;
    }

    if (size_t{allow6.Count()} + deny6.Count() > NETCONTAIN_IPV6_SLOTS) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to add some IPv6 entries to the network containment allowlist. Too many entries.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = AppendAll(Ipv6, allow6, allow6.Count());
    if (NT_SUCCESS(status)) {
        status = AppendAll(Ipv6, deny6, deny6.Count());
    }
    return status;
}
