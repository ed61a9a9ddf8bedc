#pragma once
// MigoTemplateEngine (class 0x40004E1, one per process): evaluates behaviour
// templates. Each of twelve template channels gives one compute engine;
// a trigger event reaches HandleEvent with its template id as the routing
// value, runs that template's behaviour, deconflicts the matches, tells
// template telemetry and throws one result event (0x30800970) carrying the
// matches. EvaluateTemplateFilter answers one template's yes/no for the
// template filter. The system tag 0x180000000526 switches the engine off
// and drops every compute engine until the channels deliver again.

#include <atomic>

#include "core/collections/cc_format_cache.h"
#include "core/content_channels.h"
#include "core/object.h"
#include "detect/model/system_tag_actor.h"
#include "detect/templates/migo_compute_engine.h"
#include "detect/templates/migo_matches.h"
#include "detect/templates/template_telemetry.h"
#include "runtime/sync/locks.h"

class IEvent;
class IEventBus;
struct PLANNED_FIELD;

inline constexpr ULONG CLID_MigoTemplateEngine = 0x40004E1;
inline constexpr ULONG IID_IMigoTemplateEngine = 55001;
inline constexpr ULONG IID_IMigoTemplateEngineReserved = 55401;
inline constexpr ULONG64 MIGO_DISABLE_TAG = 0x180000000526;
inline constexpr ULONG MIGO_EVENT_RESULT = 0x30800970;
inline constexpr USHORT MIGO_FIELD_STATUS = 0x0004;
inline constexpr USHORT MIGO_FIELD_MATCHES = 0x10EB;
inline constexpr USHORT MIGO_FIELD_TRIGGER_FIRST = 0x139F;
inline constexpr USHORT MIGO_FIELD_TRIGGER_SECOND = 0x13A0;
inline constexpr ULONG MIGO_ENGINE_COUNT = 12;
inline constexpr ULONG MIGO_TEMPLATE_ID_MIN = 305;
inline constexpr ULONG MIGO_TEMPLATE_ID_MAX = 349;
inline constexpr ULONG MIGO_ERROR_LINE = 1241;

struct MigoTemplateRow {
    ULONG TemplateId;
    ULONG TemplateVersion;
    ULONG EngineIndex;
    ULONG ChannelId;
};

// The template mapping table, in template-id order.
const MigoTemplateRow *MigoTemplateTable();
// Binary search by template id; null outside the table.
const MigoTemplateRow *FindMigoTemplate(ULONG templateId);
// The channel id of each engine index, ascending.
ULONG MigoChannelOfEngine(ULONG engineIndex);

class IMigoTemplateEngine : public virtual IObject {
public:
    virtual UCHAR EvaluateTemplateFilter(IEventBus *bus, IEvent *event, ULONG templateId, ULONG engineIndex) = 0;

protected:
    ~IMigoTemplateEngine() = default;
};

class MigoTemplateEngine : public SharedObjectBase,
                           public IEventReceiver,
                           public IChannelNotificationSink,
                           public ISystemTagReceiver,
                           public IMigoTemplateEngine {
public:
    explicit MigoTemplateEngine(ComponentContext *context) : SharedObjectBase(context), m_Formats(context) {}
    ~MigoTemplateEngine() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG routingValue) override;
    UCHAR EvaluateTemplateFilter(IEventBus *bus, IEvent *event, ULONG templateId, ULONG engineIndex) override;
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;

    // The evaluation of one trigger on a bus (HandleEvent's body).
    void Evaluate(IEventBus *bus, IEvent *event, ULONG templateId);
    bool Enabled() const { return m_Enabled.load(); }
    bool HasEngine(ULONG engineIndex);
    // Whether the channel's content has a filter behaviour for the event's kind.
    bool HasFilterFor(ULONG engineIndex, IEvent *event);

private:
    // Takes the caller's reference to matches (may be null) in every case.
    void ThrowResult(IEventBus *bus, NTSTATUS status, IContextCollection *matches, const ULONG64 *first,
                     const ULONG64 *second);
    // The result event through IPopulateEvent, the class made by the
    // component manager until it has made one for m_Context.
    NTSTATUS PopulateResult(IEventBus *bus, const PLANNED_FIELD *fields, ULONG count, IEvent **event);
    void DestroyEngines();
    // The trigger's collection: through the cache for events of its context;
    // *recyclable: DropTrigger may give it back to the cache.
    NTSTATUS ConvertTrigger(IEvent *event, IContextCollection **converted, bool *recyclable);
    void DropTrigger(IContextCollection *converted, bool recyclable);

    RwLock m_Lock;
    bool m_LockReady = false;
    std::atomic<bool> m_Enabled{true};
    MigoComputeEngine *m_Engines[MIGO_ENGINE_COUNT] = {};
    CHANNEL_REGISTRATION *m_Handles[MIGO_ENGINE_COUNT] = {};
    TemplateTelemetrySource *m_Sources[MIGO_ENGINE_COUNT] = {};
    IChannelNotificationRegistration *m_Registration = nullptr;
    ITemplateTelemetry *m_Telemetry = nullptr;
    SystemTagNotification m_TagRegistration;
    CcFormatCache m_Formats; // triggers and encoded matches of m_Context
    // m_Context enables the populate-event class (its classes never change).
    std::atomic<bool> m_PopulateEventEnabled{false};
};

NTSTATUS CreateMigoTemplateEngine(ComponentContext *context, IObject **object);
