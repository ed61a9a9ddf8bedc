#pragma once
// MessageFilter (class 0x2000412): the general event filter. Each instance
// holds one MF_CONFIG record naming an operation (0-20) and up to 22 values;
// per event it resolves the values (event fields, constants, automata, the
// situational model, the correlator, context collections, the bounding
// manager), applies the operation and answers 1 or 0. A failure answers 0
// and is never negated. An instance whose last value is a channel value is
// dynamic: its automaton comes from that channel and is swapped under the
// instance's lock whenever a new file arrives. Every automaton the filter
// holds runs through its run cache, built when the automaton arrives and
// swapped with it; one whose cache cannot be built runs uncached.

#include <atomic>

#include "core/configurable.h"
#include "core/content_channels.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/sync/locks.h"

class ISituationalModel;
class ITemplateTelemetry;
struct TemplateTelemetrySource;

inline constexpr ULONG CLID_MessageFilter = 0x2000412;
inline constexpr ULONG IID_IMessageFilterReserved = 55401;
inline constexpr UCHAR MF_VERSION = 1;
inline constexpr UCHAR MF_MAX_VALUE_COUNT = 22;
inline constexpr UCHAR MF_MAX_OPERATION = 20;
inline constexpr ULONG MF_VALUE_SIZE = 11;
inline constexpr ULONG MF_HEADER_SIZE = 4;
inline constexpr ULONG QV_TAG_MESSAGE_FILTER = 141;

enum : UCHAR {
    MF_SOURCE_SM_QUERY = 0,
    MF_SOURCE_FIELD = 1,
    MF_SOURCE_CONSTANT = 2,
    MF_SOURCE_INLINE = 3,
    MF_SOURCE_CHANNEL = 4,
    MF_SOURCE_FIELD_AS_STRING = 5,
    MF_SOURCE_CM_QUERY = 6,
    MF_SOURCE_CC_QUERY = 7,
    MF_SOURCE_CC_REFERENCE = 8,
    MF_SOURCE_BM_QUERY = 9,
};

// Optional bounds that every reference of a record must fall into (tests
// and fuzzing; the loaded configuration's references are checked when its
// blob is fixed up).
struct MfBounds {
    const UCHAR *Start = nullptr;
    const UCHAR *End = nullptr;
    bool Contains(const UCHAR *address, ULONG64 length) const;
};

struct MfResolved;

class MessageFilter : public SharedObjectBase,
                      public IEventFilter,
                      public IConfigurableTransacted,
                      public IInterfaceReceiver,
                      public IChannelNotificationSink {
public:
    explicit MessageFilter(ComponentContext *context) : SharedObjectBase(context) {}
    ~MessageFilter() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    UCHAR Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event) override;
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    void CommitSetConfiguration(const void *, SIZE_T, ComponentContext *) override {}
    void AbortSetConfiguration() override;
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;

    // The record checked against bounds; register: whether a dynamic
    // instance registers for its channel (tests and fuzzing pass false).
    NTSTATUS Configure(const void *config, SIZE_T size, const MfBounds &bounds, bool registerChannel);
    // The answer and the evaluation's status.
    UCHAR FilterWithStatus(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, NTSTATUS *status);
    // The channel file's handling and its status (tests, fuzzing).
    NTSTATUS AcceptChannelFile(ULONG channel, const void *content, ULONG64 size);
    bool IsDynamic() const { return m_Configured.load(std::memory_order_acquire) && m_Dynamic; }
    ULONG AutomatonLengthForTest();
    // Whether the automaton an evaluation would run now has its cache.
    bool AutomatonCachedForTest();

private:
    NTSTATUS Resolve(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *value, MfResolved *out);
    NTSTATUS ResolveSmQuery(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *payload, MfResolved *out);
    NTSTATUS ResolveCmQuery(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *payload, MfResolved *out);
    NTSTATUS ResolveCcReference(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *payload, MfResolved *out);
    NTSTATUS ResolveBmQuery(const EVENT_DISPATCH_INFO *info, IEvent *event, const UCHAR *payload, MfResolved *out);
    NTSTATUS Evaluate(const EVENT_DISPATCH_INFO *info, MfResolved *values, UCHAR *answer);
    NTSTATUS EvaluateCcQuery(const EVENT_DISPATCH_INFO *info, MfResolved *values, ULONG which, UCHAR *answer);
    void ReleaseChannel();
    const DfaRunCache *CacheOf(const UCHAR *automaton) const;
    ComponentContext *ContextOf(const EVENT_DISPATCH_INFO *info);

    // Written once by the one accepted configuration, then published by
    // m_Configured (release): readers that see it set read them unlocked,
    // and nothing changes them after.
    const UCHAR *m_Record = nullptr;
    UCHAR m_Operation = 0;
    UCHAR m_Count = 0;
    bool m_Negate = false;
    bool m_Dynamic = false;
    std::atomic<bool> m_Configured{false};
    RwLock m_Lock;
    std::atomic<ULONG> m_SwapsWaiting{0};
    bool m_LockReady = false;
    void *m_ChannelCopy = nullptr;
    const UCHAR *m_Automaton = nullptr;
    ULONG m_AutomatonLength = 0;
    // The channel automaton's cache, swapped with it under m_Lock.
    DfaRunCacheHolder m_ChannelCache;
    // The cache of the record's own automaton (inline, or the channel
    // value's default), built with the record and kept as long.
    DfaRunCacheHolder m_RecordCache;
    ISituationalModel *m_Model = nullptr;
    IChannelNotificationRegistration *m_Registration = nullptr;
    CHANNEL_REGISTRATION *m_Handle = nullptr;
    // A dynamic instance's template telemetry source: written with the
    // configuration, before it is published.
    ITemplateTelemetry *m_Telemetry = nullptr;
    TemplateTelemetrySource *m_TelemetrySource = nullptr;
};

NTSTATUS CreateMessageFilter(ComponentContext *context, IObject **object);
