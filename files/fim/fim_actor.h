#pragma once
// FimActor (class 0x46D, one per process): keeps the file-integrity policy
// of channel 801, follows the FIM and content-monitoring tags, matches each
// operation the processor hands it, lets the bounding manager decide and
// throws FimHelperEvent with the rule and the change details. It keeps the
// policy's kernel prefilter loaded and tells content tracking of policy
// changes.

#include <atomic>

#include "core/content_channels.h"
#include "core/object.h"
#include "detect/model/system_tag_actor.h"
#include "files/fim/fim.h"
#include "files/fim/fim_policy.h"
#include "files/fim/fim_rule_matcher.h"
#include "runtime/sync/locks.h"

class IBoundingManager;
class IBpfMaps;
class IEventBus;
class IEvent;
class IPopulateEvent;

inline constexpr ULONG64 FIM_ENABLED_TAG = 0x0000180000000351ull;
inline constexpr ULONG64 FIM_CONTENT_MONITORING_TAG = 0x0000180000000544ull;
inline constexpr ULONG64 FIM_WATCHED_TAG_3 = 0x00001800000005BBull;
inline constexpr ULONG64 FIM_WATCHED_TAG_4 = 0x000018000000059Bull;
inline constexpr const char *FIM_PREFILTER_NAME = "fim_basepath_prefilter";
inline constexpr ULONG64 FIM_PREFILTER_CAPACITY = 0x1000;
inline constexpr USHORT FIM_EBPF_LOADED_EVENT = 0x0E1A;

class FimActor : public ObjectBase,
                 public IEventReceiver,
                 public IFim,
                 public IChannelNotificationSink,
                 public ISystemTagReceiver,
                 public IFimMatcherOwner {
public:
    explicit FimActor(ComponentContext *context);
    ~FimActor() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS ProcessOperation(FimOperationDetails *details, FimOperationCallback callback, void *context) override;
    bool IsFimActive() override;
    bool IsContentMonitoringEnabled() override;
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;
    void OnInitialSystemTags(ITagCollection *tags) override { OnSystemTagsChanged(tags); }
    bool WantsInitialSystemTags() override { return true; }
    void LookupIdentity(const FimOperationDetails *details, FimOperationIdentity *identity) override;

    // Loads the current policy's prefilter into the kernel maps.
    NTSTATUS UploadFimPrefilter();

    // Tests: what Initialize would get from the component model (not
    // referenced; null keeps the actor without one), with no registrations.
    NTSTATUS InitializeForTest(IEventBus *bus, IBpfMaps *maps, IBoundingManager *bounding);

private:
    // A reference to the current policy, or null.
    FimPolicy *TakePolicy();
    NTSTATUS ThrowConfigurationUpdate();
    NTSTATUS GetBus(IEventBus **bus);
    bool IsBounded(IEventBus *bus, IEvent *event, UCHAR flag);
    NTSTATUS BuildProbe(IEventBus *bus, ULONG eventId, const FimOperationDetails *details, IEvent **event);
    NTSTATUS ReportRuleMatch(IEventBus *bus, const FimOperationDetails *details, const FimPolicy *policy,
                             ULONG64 ruleIndex);
    NTSTATUS InitializeLocks();

    IChannelNotificationRegistration *m_Registration = nullptr;
    CHANNEL_REGISTRATION *m_RegistrationHandle = nullptr;
    SystemTagNotification m_TagRegistration;
    std::atomic<bool> m_PendingUpdate{false};
    RwLock m_PolicyLock;
    bool m_PolicyLockReady = false;
    FimPolicy *m_Policy = nullptr; // under m_PolicyLock
    bool m_HasRules = false;       // under m_PolicyLock
    FimRuleMatcher m_Matcher;
    IBoundingManager *m_Bounding = nullptr;
    Mutex m_PrefilterLock;
    bool m_PrefilterLockReady = false;
    IBpfMaps *m_Maps = nullptr;
    bool m_Initialized = false;
    bool m_Borrowed = false; // test seams: bus, maps and bounding are not referenced
    IEventBus *m_TestBus = nullptr;
    std::atomic<bool> m_FimEnabled{false};
    std::atomic<bool> m_ContentMonitoring{false};
};
