#include "network/containment/rule_container.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

bool HasIdentifier(const RuleContainer *container)
{
    static constexpr UCHAR kZero[16] = {};
    return std::memcmp(container->Identifier, kZero, sizeof(kZero)) != 0;
}

// The whitelist's shape: any protocol, both directions, allow, any first
// endpoint and a remote network.
bool IsWhitelistForm(const NetworkRule *rule)
{
    return rule->Protocol == NPM_PROTOCOL_ANY && rule->Direction == NPM_DIRECTION_BOTH &&
           rule->Action == NPM_ACTION_ALLOW && rule->Kind == NPM_RULE_KIND_CONTAINMENT &&
           (rule->Endpoint1.Family == 0 || rule->Endpoint1.Family == rule->Endpoint2.Family) &&
           rule->PrefixLength1 == 0 && rule->PrefixLength2 != 0;
}

// A copy never shorter than the fixed part, so that whatever reads the fixed
// part of it stays inside the block.
size_t CopySize(const NetworkRule *rule) { return rule->Size > NETWORK_RULE_SIZE ? rule->Size : NETWORK_RULE_SIZE; }

} // namespace

RuleContainer *AllocateRuleContainer(UCHAR kind, ULONG capacity)
{
    if (capacity > RULE_CONTAINER_MAX_CAPACITY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Integer overflow computing rule container size");
        return nullptr;
    }
    const size_t size = sizeof(RuleContainer) + size_t{capacity} * sizeof(RuleContainerEntry);
    auto *container = static_cast<RuleContainer *>(ExAllocatePoolWithTag(0, size, QV_TAG_NPM_CONTAINER));
    if (container == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate rule container");
        return nullptr;
    }
    std::memset(container, 0, size);
    container->RefCount = 1;
    container->Kind = kind;
    container->Capacity = capacity;
    return container;
}

NTSTATUS CloneRuleContainer(RuleContainer *source, ULONG capacity, RuleContainer **clone)
{
    *clone = nullptr;
    RuleContainer *copy = capacity >= source->Count ? AllocateRuleContainer(source->Kind, capacity) : nullptr;
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate new rule container");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, source, sizeof(RuleContainer));
    copy->Capacity = capacity;
    std::memcpy(RuleContainerEntries(copy), RuleContainerEntries(source),
                size_t{source->Count} * sizeof(RuleContainerEntry));
    if (source->Linked) {
        // The clone takes the source's place in the committed list.
        copy->Next->Previous = copy;
        copy->Previous->Next = copy;
    }
    *clone = copy;
    return STATUS_SUCCESS;
}

void FreeRuleContainerBlock(RuleContainer *container) { ExFreePoolWithTag(container, QV_TAG_NPM_CONTAINER); }

void BuildContainmentBaseRules(NetworkRule rules[4])
{
    for (int i = 0; i < 4; ++i) {
        InitializeNetworkRule(&rules[i], NETWORK_RULE_SIZE);
        rules[i].Kind = NPM_RULE_KIND_CONTAINMENT;
        rules[i].Direction = NPM_DIRECTION_BOTH;
        rules[i].Action = NPM_ACTION_ALLOW;
    }
    rules[0].Action = NPM_ACTION_DENY;

    NetworkRule &dhcp = rules[1];
    dhcp.Endpoint1.Family = NPM_FAMILY_IPV4;
    dhcp.Endpoint1.Port = __builtin_bswap16(68);
    dhcp.UpperPort1 = __builtin_bswap16(68);
    dhcp.Endpoint2.Family = NPM_FAMILY_IPV4;
    dhcp.Endpoint2.Port = __builtin_bswap16(67);
    dhcp.UpperPort2 = __builtin_bswap16(67);
    dhcp.Protocol = 17;

    NetworkRule &loop4 = rules[2];
    for (NetworkRuleEndpoint *endpoint : {&loop4.Endpoint1, &loop4.Endpoint2}) {
        endpoint->Family = NPM_FAMILY_IPV4;
        endpoint->Ipv4Address[0] = 127;
    }
    loop4.PrefixLength1 = 8;
    loop4.PrefixLength2 = 8;

    NetworkRule &loop6 = rules[3];
    for (NetworkRuleEndpoint *endpoint : {&loop6.Endpoint1, &loop6.Endpoint2}) {
        endpoint->Family = NPM_FAMILY_IPV6;
        endpoint->Ipv6Address[15] = 1;
    }
    loop6.PrefixLength1 = 128;
    loop6.PrefixLength2 = 128;
}

RuleContainerSet::RuleContainerSet()
{
    m_Committed.Next = &m_Committed;
    m_Committed.Previous = &m_Committed;
    BuildContainmentBaseRules(m_BaseRules);
}

void RuleContainerSet::OnRuleAddFailure(ULONG64, const UCHAR *, NTSTATUS) {}

void RuleContainerSet::RemoveAndRelease(NfiRuleToken *token)
{
    const NTSTATUS status = m_Nfi->RemoveRule(nullptr, token);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove rule: %!STATUS!", status);
    }
    m_Nfi->ReleaseRule(token);
}

void RuleContainerSet::AppendRule(RuleContainer *container, const NetworkRule *rule, NfiRuleToken *token)
{
    if (!NT_SUCCESS(container->Status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Earlier rule add failed: %!STATUS!", container->Status);
    } else if (container->Count >= container->Capacity) {
        // A full container is poisoned rather than written past its end.
        QV_TRACE(TRACE_LEVEL_ERROR, "Rule container full: %u rules", container->Capacity);
        container->Status = STATUS_BUFFER_TOO_SMALL;
    } else {
        const size_t size = CopySize(rule);
        auto *copy = static_cast<NetworkRule *>(ExAllocatePoolWithTag(0, size, QV_TAG_NPM_RULE));
        if (copy == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate rule");
            container->Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(copy, rule, size);
            RuleContainerEntry &entry = RuleContainerEntries(container)[container->Count++];
            entry.Rule = copy;
            entry.Token = token;
            entry.Added = token != nullptr;
            return;
        }
    }
    if (token != nullptr) {
        RemoveAndRelease(token);
    }
}

void RuleContainerSet::AppendRuleGrowing(const NetworkRule *rule, NfiRuleToken *token, RuleContainer **slot)
{
    RuleContainer *container = *slot;
    if (container->Count == container->Capacity) {
        const ULONG64 doubled = container->Capacity == 0 ? 1 : ULONG64{container->Capacity} * 2;
        RuleContainer *clone = nullptr;
        const NTSTATUS status = doubled > RULE_CONTAINER_MAX_CAPACITY
                                    ? STATUS_INTEGER_OVERFLOW
                                    : CloneRuleContainer(container, static_cast<ULONG>(doubled), &clone);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clone container: %!STATUS!", status);
            container->Status = status;
            if (token != nullptr) {
                RemoveAndRelease(token);
            }
            return;
        }
        FreeRuleContainerBlock(container);
        *slot = clone;
        if (m_Containment == container) {
            m_Containment = clone;
        }
        container = clone;
    }
    AppendRule(container, rule, token);
}

RuleContainer *RuleContainerSet::FindHolder(const NetworkRule *rule)
{
    for (RuleContainer *c = FirstCommitted(); c != nullptr; c = NextCommitted(c)) {
        RuleContainerEntry *entries = RuleContainerEntries(c);
        for (ULONG i = 0; i < c->Count; ++i) {
            if (RulesEqual(entries[i].Rule, rule)) {
                return c;
            }
        }
    }
    return nullptr;
}

bool RuleContainerSet::IsHeldByCommitted(const NetworkRule *rule) const
{
    return const_cast<RuleContainerSet *>(this)->FindHolder(rule) != nullptr;
}

void RuleContainerSet::Link(RuleContainer *container)
{
    container->Next = &m_Committed;
    container->Previous = m_Committed.Previous;
    m_Committed.Previous->Next = container;
    m_Committed.Previous = container;
    container->Linked = 1;
}

void RuleContainerSet::Unlink(RuleContainer *container)
{
    container->Previous->Next = container->Next;
    container->Next->Previous = container->Previous;
    container->Next = nullptr;
    container->Previous = nullptr;
    container->Linked = 0;
}

NTSTATUS RuleContainerSet::CommitContainer(RuleContainer *newer, RuleContainer *replaced, RuleContainer **out)
{
    *out = nullptr;
    RuleContainerEntry *entries = RuleContainerEntries(newer);
    NTSTATUS status = STATUS_SUCCESS;
    NfiTransaction *transaction = nullptr;

    if (!NT_SUCCESS(newer->Status)) {
        status = newer->Status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failing commit due to rule add failure: %!STATUS!", status);
        goto failed;
    }

    if (replaced == nullptr && newer->Count != 0) {
        RuleContainer *match = nullptr;
        for (ULONG i = 0; i < newer->Count; ++i) {
            RuleContainer *holder = FindHolder(entries[i].Rule);
            if (holder != nullptr) {
                if (match == nullptr && i == 0) {
                    match = holder;
                } else if (holder != match) {
                    status = STATUS_INVALID_PARAMETER;
                    break;
                }
            } else if (match != nullptr) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Container rules partly held by committed containers: %!STATUS!", status);
            goto failed;
        }
        if (match != nullptr) {
            ReleaseContainer(newer);
            AddContainerReference(match);
            *out = match;
            return STATUS_SUCCESS;
        }
    }

    status = m_Nfi->BeginTransaction(&transaction);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to begin transaction: %!STATUS!", status);
        goto failed;
    }
    for (ULONG i = 0; i < newer->Count; ++i) {
        if (entries[i].Added) {
            continue;
        }
        NfiRuleToken *token = nullptr;
        status =
            m_Nfi->AddRule(transaction, entries[i].Rule, HasIdentifier(newer) ? newer->Identifier : nullptr, &token);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add rule: %!STATUS!", status);
            OnRuleAddFailure(entries[i].Rule->RuleId, HasIdentifier(newer) ? newer->Identifier : nullptr, status);
            m_Nfi->AbortTransaction(transaction);
            goto failed;
        }
        entries[i].Token = token;
        entries[i].Added = 1;
    }

    if (replaced != nullptr) {
        RuleContainerEntry *old = RuleContainerEntries(replaced);
        for (ULONG i = 0; i < replaced->Count; ++i) {
            if (!old[i].Added) {
                continue;
            }
            status = m_Nfi->RemoveRule(transaction, old[i].Token);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove rule: %!STATUS!", status);
                m_Nfi->AbortTransaction(transaction);
                goto failed;
            }
        }
    }
    status = m_Nfi->CommitTransaction(transaction);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to commit transaction: %!STATUS!", status);
        goto failed;
    }
    if (replaced != nullptr) {
        RuleContainerEntry *old = RuleContainerEntries(replaced);
        for (ULONG i = 0; i < replaced->Count; ++i) {
            if (old[i].Added) {
                m_Nfi->ReleaseRule(old[i].Token);
                old[i].Token = nullptr;
                old[i].Added = 0;
            }
        }
    }
    Link(newer);
    *out = newer;
    if (replaced != nullptr) {
        ReleaseContainer(replaced);
    }
    return STATUS_SUCCESS;

failed:
    DestroyContainer(newer, true);
    ReleaseContainer(newer);
    *out = replaced;
    return status;
}

void RuleContainerSet::DestroyContainer(RuleContainer *container, bool keepRules)
{
    const bool remove = !keepRules && !(container->Kind != 0 && m_Destroying);
    RuleContainerEntry *entries = RuleContainerEntries(container);
    bool removing = remove;
    // Deny rules go first so that no moment allows what the container denied;
    // the second pass takes every other rule.
    for (int pass = 0; pass < 2; ++pass) {
        auto handled = [&](const RuleContainerEntry &entry) {
            const bool deny = entry.Rule->Action == NPM_ACTION_DENY;
            return entry.Added && (pass == 0 ? deny : !deny);
        };
        bool any = false;
        for (ULONG i = 0; i < container->Count; ++i) {
            any = any || handled(entries[i]);
        }
        if (!any) {
            continue;
        }
        if (!removing) {
            for (ULONG i = 0; i < container->Count; ++i) {
                if (handled(entries[i])) {
                    m_Nfi->ReleaseRule(entries[i].Token);
                    entries[i].Token = nullptr;
                    entries[i].Added = 0;
                }
            }
            continue;
        }
        NfiTransaction *transaction = nullptr;
        NTSTATUS status = m_Nfi->BeginTransaction(&transaction);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to begin transaction: %!STATUS!", status);
            transaction = nullptr;
        }
        for (ULONG i = 0; i < container->Count; ++i) {
            if (!handled(entries[i])) {
                continue;
            }
            status = m_Nfi->RemoveRule(transaction, entries[i].Token);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove rule: %!STATUS!", status);
            }
            m_Nfi->ReleaseRule(entries[i].Token);
            entries[i].Token = nullptr;
            entries[i].Added = 0;
        }
        if (transaction != nullptr) {
            status = m_Nfi->CommitTransaction(transaction);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to commit transaction: %!STATUS!", status);
                removing = false;
            }
        }
    }
    for (ULONG i = container->Count; i > 0; --i) {
        ExFreePoolWithTag(entries[i - 1].Rule, QV_TAG_NPM_RULE);
        entries[i - 1].Rule = nullptr;
    }
    container->Count = 0;
}

void RuleContainerSet::ReleaseContainer(RuleContainer *container)
{
    if (--container->RefCount != 0) {
        return;
    }
    if (container->Linked) {
        Unlink(container);
    }
    if (m_Containment == container) {
        m_Containment = nullptr;
    }
    DestroyContainer(container, false);
    FreeRuleContainerBlock(container);
}

NTSTATUS RuleContainerSet::OnExistingRule(const NetworkRule *rule, NfiRuleToken *token)
{
    if (IsHeldByCommitted(rule)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Received duplicate rule");
        const NTSTATUS status = m_Nfi->RemoveRule(nullptr, token);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove rule: %!STATUS!", status);
        }
        m_Nfi->ReleaseRule(token);
        return status;
    }
    if (IsContainmentBaseRule(rule)) {
        if (m_Containment == nullptr) {
            m_Containment = AllocateRuleContainer(RULE_CONTAINER_KIND_POLICY, 4);
            if (m_Containment == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate containment rule container");
                m_Nfi->ReleaseRule(token);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        AppendRuleGrowing(rule, token, &m_Containment);
        return STATUS_SUCCESS;
    }
    if (IsWhitelistForm(rule)) {
        const NTSTATUS status = m_Nfi->RemoveRule(nullptr, token);
        m_Nfi->ReleaseRule(token);
        return status;
    }
    if (rule->Kind == NPM_RULE_KIND_LOCAL_FIREWALL) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Found existing rule not applicable or supported on the current sensor");
    const NTSTATUS status = m_Nfi->RemoveRule(nullptr, token);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove rule: %!STATUS!", status);
    }
    m_Nfi->ReleaseRule(token);
    return status;
}

bool RuleContainerSet::IsContainmentBaseRule(const NetworkRule *rule) const
{
    for (const NetworkRule &base : m_BaseRules) {
        if (RulesEqual(&base, rule)) {
            return true;
        }
    }
    return false;
}
