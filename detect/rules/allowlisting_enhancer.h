#pragma once
// AllowlistingEnhancer (class 0x80003FF): for each event it runs the
// allowlisting behaviour that the event's key selects over the event's
// input collection and adds the first collection the behaviour publishes
// (or a default verdict) as field 2166. Its behaviours come from five
// allowlisting channels, one configuration each, swapped under the writer
// lock while events run under the reader lock.

#include "core/collections/cc_format_cache.h"
#include "core/content_channels.h"
#include "core/object.h"
#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/darozazozu_config.h"
#include "runtime/base/referenced.h"
#include "runtime/sync/locks.h"

class IEnhanceEvent;

inline constexpr ULONG CLID_AllowlistingEnhancer = 0x80003FF;
inline constexpr ULONG ALLOWLISTING_ENGINE_VERSION = 6;
inline constexpr ULONG ALLOWLISTING_CHANNEL_COUNT = 5;
inline constexpr ULONG ALLOWLISTING_CHANNELS[ALLOWLISTING_CHANNEL_COUNT] = {125, 129, 128, 127, 126};
inline constexpr USHORT ALLOWLISTING_FIELD_INPUT = 2193;
inline constexpr USHORT ALLOWLISTING_FIELD_FIRST_KEY = 2192;
inline constexpr USHORT ALLOWLISTING_FIELD_THIRD_KEY = 1953;
inline constexpr USHORT ALLOWLISTING_FIELD_RESULT = 2166;
inline constexpr ULONG64 ALLOWLISTING_FORMAT_RESULT = 35;
inline constexpr ULONG64 ALLOWLISTING_FORMAT_COUNTS = 34;
inline constexpr ULONG ALLOWLISTING_TAG_FILTER_STRING = 285;
// The report lines of a refused channel file: its size, then its load.
inline constexpr ULONG ALLOWLISTING_LINE_SIZE = 506;
inline constexpr ULONG ALLOWLISTING_LINE_LOAD = 526;

// The formats the enhancer builds (34, 35), for the format factory.
struct CcFactoryConfig;
const CcFactoryConfig *GetAllowlistingFormatConfig();

class AllowlistingEnhancer final : public ObjectBase, public IEventReceiver, public IChannelNotificationSink {
public:
    explicit AllowlistingEnhancer(ComponentContext *context) : ObjectBase(context), m_Formats(context) {}
    ~AllowlistingEnhancer() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG) override
    {
        EnhanceEvent(dispatchInfo, event);
    }
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event);
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    NTSTATUS OnChannelFile(IEventBus *, ULONG, const void *, ULONG64) override { return STATUS_NOT_IMPLEMENTED; }
    void OnChannelNotification(IEventBus *, ULONG, ULONG) override {}

    // The configuration of a channel slot (tests); null before its first file.
    const DarozazozuConfigObject *ConfigOfSlot(ULONG slot) const
    {
        return m_List != nullptr && slot < m_List->SlotCount() ? m_List->GetConfig(slot) : nullptr;
    }

    // What runs the behaviours; tests put a stand-in here to give statuses
    // that no stored program produces.
    using ProcessRoutine = NTSTATUS (*)(const ComputeEngine *engine, const DarozazozuBehaviorKey *key,
                                        IContextCollection *incoming, void *publishContext, IDzExecutionTrace *trace);
    static void SetProcessRoutineForTest(ProcessRoutine routine);

    static NTSTATUS Publish(IContextCollection *collection, void *publishContext, const DarozazozuPublishMapping *);

private:
    void WriteDefaultResult(IEventBus *bus, IEnhanceEvent *target, ULONG first, ULONG third);
    void ReportLoadError(ULONG line, ULONG channel, ULONG64 second, ULONG64 third);

    DarozazozuConfigList *m_List = nullptr;
    ComputeEngine *m_Engine = nullptr;
    CHANNEL_REGISTRATION *m_Handles[ALLOWLISTING_CHANNEL_COUNT] = {};
    IChannelNotificationRegistration *m_Registration = nullptr;
    RwLock m_Lock;
    bool m_LockReady = false;
    ReferencedUnicodeString *m_FilterString = nullptr;
    CcFormatCache m_Formats; // the behaviours' collections, for every configuration loaded
};

NTSTATUS CreateAllowlistingEnhancer(ComponentContext *context, IObject **object);
