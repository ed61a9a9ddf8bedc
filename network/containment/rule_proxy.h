#pragma once
// NetworkRuleProxy: the process-wide object through which the network filter
// interface hands its whole active rule list to the containment back end
// (splitting each rule into single-family, single-direction records) and
// reads the stored set back as network rules.

#include "core/event_components.h"
#include "core/object.h"
#include "network/containment/network_rule.h"

inline constexpr ULONG CLID_NetworkRuleProxy = 0x442;
inline constexpr ULONG CLID_NetworkContainmentActor = 0x4BC;
inline constexpr ULONG IID_INetworkContainmentBackend = 53004;

// The containment back end: stores the rule records and switches enforcement.
class INetworkContainmentBackend : public virtual IObject {
public:
    virtual NTSTATUS Initialize() = 0;
    // Replaces the stored set; rules may be null when count is 0.
    virtual NTSTATUS SetRules(const NfreIpRule *rules, ULONG count) = 0;
    // A new copy of the stored set (QV_TAG_NETWORK_RULES) that the caller
    // frees; null and 0 when empty.
    virtual NTSTATUS FetchRules(NfreIpRule **rules, ULONG *count) = 0;
    virtual NTSTATUS Contain() = 0;
    virtual NTSTATUS Uncontain() = 0;

protected:
    ~INetworkContainmentBackend() = default;
};

class NetworkRuleProxy final : public ObjectBase, public ISingletonComponent {
public:
    explicit NetworkRuleProxy(ComponentContext *context);
    ~NetworkRuleProxy() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // 1000 and 1011, each with a new reference.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void OnConfigurationCommitted(ComponentContext *) override {}

    // An empty list uncontains the host; any rule contains it with the list.
    NTSTATUS SetRules(ULONG count, const NetworkRule *const *rules);
    // *rules (QV_TAG_NETWORK_RULES, count x 136 bytes) belongs to the caller;
    // null and 0 when the back end holds nothing.
    NTSTATUS FetchRules(NetworkRule **rules, ULONG *count);

    NTSTATUS BindBackend();

private:
    INetworkContainmentBackend *m_Backend = nullptr;
};

// The class whose back-end interface the proxy binds: the eBPF build's
// containment actor (0x4BC), or the class the program's main function sets
// before start-up (the kernel-module build's procfs back end).
void SetNetworkContainmentBackendClass(ULONG classId);
ULONG GetNetworkContainmentBackendClass();

// The singleton with a new reference, created (and its back end bound) on the
// first call.
NTSTATUS GetNetworkRuleProxy(ComponentContext *context, NetworkRuleProxy **proxy);
// The class-table factory of CLID_NetworkRuleProxy.
NTSTATUS CreateNetworkRuleProxyInstance(ComponentContext *context, IObject **object);
