#pragma once
// FirewallManager (0x435): the host firewall of the eBPF build. It puts the
// main object's two classifiers on clsact qdiscs of the physical interfaces
// (sharing qdiscs with containment: one it did not create is never
// removed), takes off copies an earlier process left attached, compiles
// policies into the two rule sets, keeps local rules, rate-limits match
// reports per rule, sweeps expired connections and fragment entries every
// 60 s and publishes its state under "HBFW".

#include <atomic>
#include <vector>

#include "core/event_components.h"
#include "core/ibpf_loader.h"
#include "core/ibpf_maps.h"
#include "core/ifirewall_manager.h"
#include "core/object.h"
#include "network/containment/bpf_network_interface.h"
#include "network/firewall/hbfw_rule_sets.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

class IThrowEvent;
class IWorkQueueObject;

enum : ULONG {
    HBFW_STATE_DISABLED = 0,
    HBFW_STATE_ENABLED = 1,
    HBFW_STATE_UNAVAILABLE = 2,
    HBFW_STATE_UNSET = 3,
};
inline constexpr ULONG HBFW_RUNDOWN_PERIOD_MS = 60000;
// Results of the traffic-control steps that are not failures: the step had
// been done by this manager already, and a qdisc that was already gone.
inline constexpr NTSTATUS HBFW_STATUS_ALREADY_DONE = 0xFF;
inline constexpr NTSTATUS HBFW_STATUS_QDISC_GONE = 0x122;

// What the manager works with; tests hand their own.
struct FirewallServices {
    IBpfLoader *Loader = nullptr;
    IBpfMaps *Maps = nullptr;
    IThrowEvent *Thrower = nullptr; // may be null: rule failures are then only logged
    IWorkQueueObject *Queue = nullptr;
    // Writes the "HBFW" value; null: the settings store.
    NTSTATUS (*WriteState)(ULONG value) = nullptr;
    // Whether the kernel can run the classifiers; null: its BTF is asked.
    bool (*Supported)() = nullptr;
    // The interface tree; null: the machine's.
    const NetSysfs *Sysfs = nullptr;
    // Not counted: the clock of the rate limits.
    RuleBoundingTable::Clock Clock = nullptr;
};

class FirewallManager final : public ObjectBase,
                              public IFirewallManager,
                              public ISingletonComponent,
                              public IEventReceiver {
public:
    explicit FirewallManager(ComponentContext *context);
    ~FirewallManager() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // 1000, 1004, 1011 and 55201.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void OnConfigurationCommitted(ComponentContext *) override {}
    void HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *, ULONG) override {}

    // The services from the component context.
    NTSTATUS Initialize();
    // References to the given services are taken.
    NTSTATUS Initialize(const FirewallServices &services);

    bool IsSupported() override { return m_Supported; }
    NTSTATUS Enable() override;
    NTSTATUS AttachInterface(ULONG interfaceIndex, ULONG unused) override;
    NTSTATUS Disable() override;
    NTSTATUS DetachInterface(ULONG interfaceIndex) override;
    bool IsInterfaceEligible(ULONG interfaceIndex) override;
    NTSTATUS SetRules(const UCHAR policyId[16], const NetworkRuleList *rules) override;
    NTSTATUS WriteLocalRule(const NetworkRule *rule) override;
    NTSTATUS RemoveLocalRule(const NetworkRule *rule) override;
    NTSTATUS CheckRuleBounding(ULONG64 ruleId, ULONG ruleSet, bool *report, ULONG *windowCount,
                               ULONG *sinceLastReport) override;

    // Removes this object's classifiers that an earlier process left on the
    // physical interfaces (matched by program tag, not by name).
    NTSTATUS CleanUpStaleFirewallPrograms();
    // One run of the periodic work, without re-arming (tests).
    NTSTATUS RunConntrackRundown();

    ULONG HbfwState() const { return m_HbfwState; }
    const UCHAR *PolicyId() const;
    bool IsWorkActive() const { return m_WorkActive.load(); }
    // The interfaces with this manager's qdisc, and its attachments.
    std::vector<ULONG> CreatedQdiscs();
    size_t AttachmentCount();

private:
    struct Attachment {
        ULONG InterfaceIndex;
        ULONG AttachPoint;
        ULONG Handle;
    };

    NTSTATUS SetHbfwState(ULONG value);
    NTSTATUS CreateClsactIfNeeded(ULONG interfaceIndex);
    NTSTATUS AttachTcProgram(ULONG interfaceIndex, int programFd, ULONG attachPoint);
    NTSTATUS DetachTcProgram(ULONG interfaceIndex, ULONG attachPoint, ULONG handle);
    NTSTATUS DetachTcProgramById(ULONG interfaceIndex, ULONG attachPoint, ULONG programId);
    NTSTATUS DestroyClsactQdisc(ULONG interfaceIndex);
    bool HasAnyTcBpfFilter(ULONG interfaceIndex);
    NTSTATUS RemoveStaleProgram(const InterfaceIndexList &interfaces, ULONG programId, ULONG attachPoint);
    NTSTATUS DisableLocked();
    NTSTATUS SweepExpiredConnections();
    NTSTATUS SweepExpiredFragments();
    void CloseCgroupLinks();
    static void ConntrackRundownWork(WORK_ITEM_HANDLE handle, void *context);

    FirewallServices m_Services;
    const NetSysfs *m_Sysfs = nullptr;
    bool m_Supported = false;
    BpfNetworkInterface m_NetworkInterface{10, 0};
    bool m_NetworkInterfaceOpen = false;
    Mutex m_TcLock;
    bool m_TcLockReady = false;
    std::vector<ULONG> m_CreatedQdiscs;    // ascending, unique
    std::vector<Attachment> m_Attachments; // by (interface, attach point)
    HbfwRuleSets *m_RuleSets = nullptr;
    ULONG64 m_ConntrackMap = 0;
    ULONG64 m_FragMap = 0;
    WORK_ITEM_HANDLE m_WorkItem = nullptr;
    std::atomic<bool> m_WorkActive{false};
    int m_CgroupLinkFds[4] = {-1, -1, -1, -1};
    BpfLinkList m_CgroupLinks{m_CgroupLinkFds, 0, 4};
    ULONG m_HbfwState = HBFW_STATE_UNSET;
};

NTSTATUS CreateFirewallManagerInstance(ComponentContext *context, IObject **object);
