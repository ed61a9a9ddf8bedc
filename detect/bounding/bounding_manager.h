#pragma once
// BoundingManager (one per process): keeps the current bounding engine built
// from the component configuration and the bounding channel files 50-53, and
// answers IBoundingManager. BoundingActor hands every routed event to it so
// that the methods count; EventOriginEnhancer writes its verdict into events.

#include "core/configurable.h"
#include "core/content_channels.h"
#include "core/enhancers/generic_enhancers.h"
#include "core/event_components.h"
#include "detect/bounding/bounding.h"
#include "detect/bounding/bounding_engine.h"
#include "runtime/sync/locks.h"

inline constexpr ULONG BM_CHANNEL_MAGIC = 0xAAAAAAAAu;
inline constexpr USHORT BM_CHANNEL_VERSION = 1;
inline constexpr USHORT BM_CHANNEL_CONTENT_TYPE = 11;
inline constexpr ULONG BM_CHANNEL_HEADER_SIZE = 28;
inline constexpr ULONG BM_CHANNEL_FIRST_FIXUP = 20;
inline constexpr ULONG BM_CHANNEL_IDS[BM_SLOT_COUNT] = {50, 51, 52, 53};
inline constexpr NTSTATUS STATUS_BM_CHANNEL_REPORT = static_cast<NTSTATUS>(0xE0120056u);
inline constexpr USHORT BM_EVENT_HOST_TAGS = 0x208;
inline constexpr USHORT BM_FIELD_EVENT_ORIGIN = 0x712;

class BoundingManager : public SharedObjectBase,
                        public IBoundingManager,
                        public IConfigurableTransacted,
                        public IChannelNotificationSink {
public:
    explicit BoundingManager(ComponentContext *context) : SharedObjectBase(context) {}
    ~BoundingManager() override;

    NTSTATUS Initialize();
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS GetBoundingDecision(IEventBus *bus, IEvent *event, ULONG selectorClass, UCHAR selectorFlag,
                                 UCHAR countFlag, BoundingDecision *decision) override;
    NTSTATUS GetMethodMemoryUsage(PCUNICODE_STRING name, ULONG64 *usage) override;
    NTSTATUS SetSituationalModel(ULONG classId, ULONG interfaceId, IObject *model) override;
    NTSTATUS SelectElement(USHORT selectorId, IContextCollection *collection, ComponentContext *context,
                           BoundingSelectedElement *element) override;

    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    void CommitSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx) override;
    void AbortSetConfiguration() override;

    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    // Tests: a reference to the current engine (null without one).
    BoundingEngine *ReferenceCurrentEngine();

private:
    // Caller holds the lock exclusively.
    NTSTATUS RefreshEngineTags(IEvent *event);
    void SetCurrent(BoundingEngine *engine);
    void UnregisterChannelNotifications();
    void ReportChannelError(ULONG channel, ULONG line, ULONG subCode);

    BoundingEngine *m_Current = nullptr;
    BoundingEngine *m_Prepared = nullptr;
    CHANNEL_REGISTRATION *m_Handles[BM_SLOT_COUNT] = {};
    IChannelNotificationRegistration *m_Registration = nullptr;
    // Slots a channel file filled while a change was prepared: the commit
    // carries them into the prepared engine.
    ULONG m_FilledSincePrepare = 0;
    // Changes with every new current engine (threads keep the engine they
    // used last while it stays current).
    std::atomic<ULONG64> m_Generation{0};
    RwLock m_Lock;
};

class BoundingActor final : public Actor, public IInterfaceReceiver {
public:
    explicit BoundingActor(ComponentContext *context) : Actor(context) {}
    ~BoundingActor() override;

    ULONG AddRef() override { return Actor::AddRef(); }
    ULONG Release() override { return Actor::Release(); }
    ULONG GetRefCount() override { return Actor::GetRefCount(); }
    ComponentContext *GetContext() override { return Actor::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;

private:
    IBoundingManager *m_Manager = nullptr;
};

#pragma pack(push, 1)
// The enhancer's record, read in place.
struct EVENT_ORIGIN_ENHANCER_CONFIG {
    USHORT Reserved;
    USHORT KindField;
    USHORT LimitField;
    USHORT ResetIntervalField;
    USHORT ClassCount;
    const USHORT *Classes; // one origin class per event id
};
#pragma pack(pop)
static_assert(sizeof(EVENT_ORIGIN_ENHANCER_CONFIG) == 18);

class EventOriginEnhancer final : public EnhancerBase {
public:
    explicit EventOriginEnhancer(ComponentContext *context) : EnhancerBase(context) {}
    ~EventOriginEnhancer() override;

    NTSTATUS Initialize();
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;

private:
    const EVENT_ORIGIN_ENHANCER_CONFIG *m_Config = nullptr;
    IBoundingManager *m_Manager = nullptr;
    std::atomic<UCHAR> m_HostTagFlags[8] = {};
};

NTSTATUS CreateBoundingManager(ComponentContext *context, IObject **object);
NTSTATUS CreateBoundingActor(ComponentContext *context, IObject **object);
NTSTATUS CreateEventOriginEnhancer(ComponentContext *context, IObject **object);
