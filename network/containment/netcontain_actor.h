#pragma once
// The containment back end over the containment object: the network
// containment actor (the INetworkContainmentBackend the rule proxy reaches)
// stores rule sets, writes them into the maps and contains or uncontains
// the host; it follows link and qdisc events so that the classifiers stay
// attached, and the system tags for whether containment is enabled at all.
// BpfNetContainManager holds the manager for the configuration's life.

#include <atomic>

#include "core/event_components.h"
#include "network/containment/rule_proxy.h"

// The containment object's owner (bpf_netcontain_mgr.h); kept out of this
// header so that the class table need not see the object's record types.
class BpfNetContainMgr;

inline constexpr ULONG CLID_BpfNetContainManager = 0x490;
inline constexpr ULONG64 NETCONTAIN_FEATURE_TAG = 0x1800000005A3ULL;
inline constexpr ULONG QV_TAG_NETCONTAIN_ACTOR = 665;

class NetworkContainmentActor final : public Actor, public INetworkContainmentBackend {
public:
    explicit NetworkContainmentActor(ComponentContext *context) : Actor(context) {}
    ~NetworkContainmentActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize() override;
    NTSTATUS SetRules(const NfreIpRule *rules, ULONG count) override;
    NTSTATUS FetchRules(NfreIpRule **rules, ULONG *count) override;
    // Writes the stored rules into the maps before enforcement starts, so
    // that a contained host never runs on empty rule sets.
    NTSTATUS Contain() override;
    NTSTATUS Uncontain() override;

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    bool IsFeatureEnabled() const { return m_FeatureEnabled.load(); }
    void SetFeatureEnabledForTest(bool enabled) { m_FeatureEnabled.store(enabled); }
    BpfNetContainMgr *Manager() const { return m_Manager; }

private:
    void OnInterfaceEvent(IEvent *event, bool qdiscDeleted);

    BpfNetContainMgr *m_Manager = nullptr;
    std::atomic<bool> m_FeatureEnabled{false};
};

// Safe mode leaves the classifiers enforcing the stored rules: a crash loop
// must not open a contained host. Uncontaining stays the cloud's request.
class BpfNetContainManager final : public Actor {
public:
    explicit BpfNetContainManager(ComponentContext *context) : Actor(context) {}
    ~BpfNetContainManager() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    BpfNetContainMgr *m_Manager = nullptr;
};

// The class-table factories of 0x4BC (one instance per process) and 0x490.
NTSTATUS CreateNetworkContainmentActorInstance(ComponentContext *context, IObject **object);
NTSTATUS CreateBpfNetContainManagerInstance(ComponentContext *context, IObject **object);
