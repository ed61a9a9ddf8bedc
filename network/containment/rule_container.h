#pragma once
// Rule containers of the policy layer: rules that belong together (the
// containment base rules, the whitelist, one allowance) are committed to the
// NFI in one transaction, held as tokens, and removed together (deny rules
// first) when the container's last reference goes. A container whose rules
// one committed container already holds shares it.

#include "network/containment/nfi.h"

// Pool tag indexes of containers ("NPMc") and their rule copies ("NPMr").
inline constexpr ULONG QV_TAG_NPM_CONTAINER = 910;
inline constexpr ULONG QV_TAG_NPM_RULE = 911;

inline constexpr UCHAR RULE_CONTAINER_KIND_ALLOWANCE = 0;
inline constexpr UCHAR RULE_CONTAINER_KIND_POLICY = 1; // containment and whitelist
// The largest capacity whose allocation size fits in 32 bits.
inline constexpr ULONG RULE_CONTAINER_MAX_CAPACITY = 178956968;

struct RuleContainerEntry {
    NetworkRule *Rule; // the container's own copy
    NfiRuleToken *Token;
    UCHAR Added; // the token stands for a rule active in the NFI
    UCHAR Reserved[7];
};
static_assert(sizeof(RuleContainerEntry) == 24);

// One block: this header, then Capacity entries.
struct RuleContainer {
    RuleContainer *Next; // the committed list
    RuleContainer *Previous;
    LONG RefCount;
    ULONG Capacity;
    ULONG Count;
    UCHAR Kind;
    UCHAR Linked;
    UCHAR Reserved[2];
    NTSTATUS Status; // the first failed append
    UCHAR Identifier[16];
    UCHAR Reserved2[4];
};
static_assert(sizeof(RuleContainer) == 56);

inline RuleContainerEntry *RuleContainerEntries(RuleContainer *container)
{
    return reinterpret_cast<RuleContainerEntry *>(container + 1);
}

// Zero-filled, one reference; null on overflow or allocation failure.
RuleContainer *AllocateRuleContainer(UCHAR kind, ULONG capacity);
// The rule copies move to the clone; the caller frees the source's block
// alone (FreeRuleContainerBlock).
NTSTATUS CloneRuleContainer(RuleContainer *source, ULONG capacity, RuleContainer **clone);
void FreeRuleContainerBlock(RuleContainer *container);

// The four containment base rules (block all, DHCP client, IPv4 loopback,
// IPv6 loopback), in that order.
void BuildContainmentBaseRules(NetworkRule rules[4]);

// The committed containers and the containment slot of one policy manager.
// Every operation runs under the manager's state lock.
class RuleContainerSet : public INfiNotificationSink {
public:
    RuleContainerSet();
    virtual ~RuleContainerSet() = default;
    RuleContainerSet(const RuleContainerSet &) = delete;
    RuleContainerSet &operator=(const RuleContainerSet &) = delete;

    // The NFI the containers commit to; the caller keeps it alive.
    void SetNfi(INfi *nfi) { m_Nfi = nfi; }
    // While set, containers of a non-zero kind keep their rules in force when
    // released (the sensor stops, containment stays).
    void SetDestroying(bool destroying) { m_Destroying = destroying; }

    void AppendRule(RuleContainer *container, const NetworkRule *rule, NfiRuleToken *token);
    void AppendRuleGrowing(const NetworkRule *rule, NfiRuleToken *token, RuleContainer **slot);
    // Consumes the caller's reference on newer: moved to *out on success,
    // dropped on sharing (*out is the shared container with one more
    // reference) and on failure (*out is replaced, still in force).
    NTSTATUS CommitContainer(RuleContainer *newer, RuleContainer *replaced, RuleContainer **out);
    void DestroyContainer(RuleContainer *container, bool keepRules);
    void AddContainerReference(RuleContainer *container) { ++container->RefCount; }
    void ReleaseContainer(RuleContainer *container);

    NTSTATUS OnExistingRule(const NetworkRule *rule, NfiRuleToken *token) override;
    bool IsContainmentBaseRule(const NetworkRule *rule) const;

    RuleContainer *&ContainmentContainer() { return m_Containment; }
    // The committed containers in commit order.
    RuleContainer *FirstCommitted() { return m_Committed.Next == &m_Committed ? nullptr : m_Committed.Next; }
    RuleContainer *NextCommitted(RuleContainer *container)
    {
        return container->Next == &m_Committed ? nullptr : container->Next;
    }

protected:
    // Called when the NFI refuses a rule of a commit; does nothing here.
    virtual void OnRuleAddFailure(ULONG64 ruleId, const UCHAR *identifier, NTSTATUS status);

private:
    void RemoveAndRelease(NfiRuleToken *token);
    bool IsHeldByCommitted(const NetworkRule *rule) const;
    RuleContainer *FindHolder(const NetworkRule *rule);
    void Link(RuleContainer *container);
    void Unlink(RuleContainer *container);

    INfi *m_Nfi = nullptr;
    bool m_Destroying = false;
    RuleContainer *m_Containment = nullptr;
    RuleContainer m_Committed{}; // sentinel of the committed list
    NetworkRule m_BaseRules[4];
};
