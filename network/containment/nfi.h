#pragma once
// The network filter interface: containment rules are added and removed in
// transactions, the resulting active list is handed whole to the rule proxy
// on every commit, and a refresh makes the list equal to what the back end
// holds (the rules persisted before a restart). Host-firewall calls pass
// straight through to the firewall manager.

#include "core/ifirewall_manager.h"
#include "core/object.h"
#include "network/containment/network_rule.h"
#include "runtime/sync/locks.h"

// Pool tag indexes of the lists.
inline constexpr ULONG QV_TAG_NFI_ACTIVE_NODE = 906;
inline constexpr ULONG QV_TAG_NFI_SNAPSHOT = 907;
inline constexpr ULONG QV_TAG_NFI_FLUSH_ARRAY = 908;
inline constexpr ULONG QV_TAG_NFI_MODIFICATION = 909;

// One active rule: a private copy that never changes. Holders own one
// reference each and give it back with INfi::ReleaseRule.
class NfiRuleToken final : public ObjectBase, public IObject {
public:
    // Null when the copy cannot be allocated.
    static NfiRuleToken *Create(const NetworkRule *rule);

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // A token is only ever handled as a token: STATUS_NOT_IMPLEMENTED.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    const NetworkRule *Rule() const { return m_Rule; }

private:
    explicit NfiRuleToken(NetworkRule *rule) : ObjectBase(nullptr), m_Rule(rule) {}
    ~NfiRuleToken() override;

    NetworkRule *m_Rule;
};

struct NfiTransaction;

// Told of every active rule during EnumerateRules; receives one reference on
// the token, which it then owns.
class INfiNotificationSink {
public:
    virtual NTSTATUS OnExistingRule(const NetworkRule *rule, NfiRuleToken *token) = 0;

protected:
    ~INfiNotificationSink() = default;
};

class INfi : public virtual IObject {
public:
    virtual NTSTATUS BeginTransaction(NfiTransaction **transaction) = 0;
    // Applies the modifications in order and flushes the whole active list,
    // all or nothing: on a failure the active list and the back end are given
    // back what they held before. Frees the transaction in every case.
    virtual NTSTATUS CommitTransaction(NfiTransaction *transaction) = 0;
    virtual void AbortTransaction(NfiTransaction *transaction) = 0;
    // Without a transaction the add is committed at once. *token is the
    // caller's reference (null on failure).
    virtual NTSTATUS AddRule(NfiTransaction *transaction, const NetworkRule *rule, const void *context,
                             NfiRuleToken **token) = 0;
    // The caller keeps its reference on the token.
    virtual NTSTATUS RemoveRule(NfiTransaction *transaction, NfiRuleToken *token) = 0;
    virtual void ReleaseRule(NfiRuleToken *token) = 0;
    virtual NTSTATUS EnumerateRules() = 0;
    virtual NTSTATUS RegisterForNotifications() = 0;
    // The firewall manager's operations; without one STATUS_NOT_SUPPORTED
    // (IsSupported and IsInterfaceEligible: false).
    virtual bool IsSupported() = 0;
    virtual NTSTATUS Enable() = 0;
    virtual NTSTATUS AttachInterface(ULONG interfaceIndex, ULONG unused) = 0;
    virtual NTSTATUS Disable() = 0;
    virtual NTSTATUS DetachInterface(ULONG interfaceIndex) = 0;
    virtual NTSTATUS SetRules(const UCHAR policyId[16], const NetworkRuleList *rules) = 0;
    virtual bool IsInterfaceEligible(ULONG interfaceIndex) = 0;
    virtual NTSTATUS WriteLocalRule(const NetworkRule *rule) = 0;
    virtual NTSTATUS RemoveLocalRule(const NetworkRule *rule) = 0;

protected:
    ~INfi() = default;
};

// Creates and initialises an NFI over the rule proxy and the firewall
// manager. A context whose class table has no firewall manager (the
// host-firewall work has not joined, or the kernel-module build) gives an NFI
// without one; any other failure to bind it fails the creation.
NTSTATUS CreateNfi(ComponentContext *context, void *unused, INfiNotificationSink *sink, INfi **nfi);
