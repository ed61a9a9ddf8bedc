#pragma once
// TemplateTelemetryActor (class 0x4000499, one per process): health metrics
// of behaviour-template evaluation per registered template channel (a
// source): evaluations, their time, matched instances with their
// dispositions and three counters raised by an event. Each trigger event
// turns every source's period into one report event and starts the next
// period. A system tag switches recording off.

#include <atomic>
#include <vector>

#include "core/object.h"
#include "core/template_telemetry_view.h"
#include "detect/model/system_tag_actor.h"
#include "runtime/sync/locks.h"

class IContextCollection;
class IEventBus;
struct CcFactoryConfig;
struct MigoMatch;

inline constexpr ULONG64 TEMPLATE_TELEMETRY_DISABLE_TAG = 0x1800000008F7;
inline constexpr ULONG TEMPLATE_EVENT_HEALTH_TRIGGER = 0x0F8A;
inline constexpr ULONG TEMPLATE_EVENT_METRICS = 0x0FE0;
inline constexpr ULONG TEMPLATE_EVENT_HEALTH_REPORT = 0x30800F59;
inline constexpr USHORT TEMPLATE_FIELD_REQUEST = 0x258;
inline constexpr USHORT TEMPLATE_FIELD_REASON = 0x19DD;
inline constexpr USHORT TEMPLATE_FIELD_TIME = 0x0001;
inline constexpr USHORT TEMPLATE_FIELD_SINCE_LAST = 0x19BC;
inline constexpr USHORT TEMPLATE_FIELD_METRICS = 0x1AA4;
inline constexpr USHORT TEMPLATE_FIELD_TEMPLATE_ID = 0x1114;
inline constexpr USHORT TEMPLATE_FIELD_METRIC = 0x1B8D;
inline constexpr ULONG64 TEMPLATE_FORMAT_INSTANCE = 352;
inline constexpr ULONG64 TEMPLATE_FORMAT_TYPE = 353;
inline constexpr ULONG64 TEMPLATE_FORMAT_HEALTH = 354;
inline constexpr ULONG TEMPLATE_REPORTED_INSTANCES = 10;

// The formats of the report, for the format factory.
const CcFactoryConfig *GetTemplateTelemetryFormatConfig();

class TemplateTelemetryActor : public SharedObjectBase,
                               public IEventReceiver,
                               public ISystemTagReceiver,
                               public ITemplateTelemetry {
public:
    explicit TemplateTelemetryActor(ComponentContext *context) : SharedObjectBase(context) {}
    ~TemplateTelemetryActor() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;

    NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG kind, TemplateTelemetrySource **handle) override
    {
        return RegisterTemplateTelemetrySource(channelId, 0, kind, handle);
    }
    NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG templateId, ULONG kind,
                                             TemplateTelemetrySource **handle) override;
    void UnregisterTemplateTelemetrySource(TemplateTelemetrySource *handle) override;
    NTSTATUS RecordTemplateEvaluation(TemplateTelemetrySource *handle, bool positive) override;
    NTSTATUS ReportChannelUpdate(TemplateTelemetrySource *handle, ULONG channelId, ULONG contentVersion) override;
    NTSTATUS RecordTemplateMatches(TemplateTelemetrySource *handle, ULONG64 microseconds,
                                   IContextCollection *matches) override;
    NTSTATUS RecordTemplateMatch(TemplateTelemetrySource *handle, ULONG64 microseconds, ULONG instanceId,
                                 ULONG64 dispositionId) override;
    NTSTATUS RecordTemplateMatchList(TemplateTelemetrySource *handle, ULONG64 microseconds, const MigoMatch *matches,
                                     ULONG count) override;

    // The handling of one event and its status (tests).
    NTSTATUS ProcessEvent(IEventBus *bus, IEvent *event);
    bool Enabled() const { return m_Enabled.load(); }

private:
    bool Recording(TemplateTelemetrySource *handle) const
    {
        return m_Initialized && m_Enabled.load() && handle != nullptr;
    }
    NTSTATUS HandleMetricsEvent(IEvent *event);
    NTSTATUS HandleTrigger(IEventBus *bus, IEvent *event);

    bool m_Initialized = false;
    std::atomic<bool> m_Enabled{true};
    RwLock m_SourcesLock;
    bool m_SourcesLockReady = false;
    std::vector<TemplateTelemetrySource *> m_Sources; // by template id, then channel id
    RwLock m_ReportLock;
    bool m_ReportLockReady = false;
    ULONG64 m_LastReport = 0; // raw monotonic, 100 ns; 0 before the first report
    SystemTagNotification m_TagRegistration;
};

NTSTATUS CreateTemplateTelemetryActor(ComponentContext *context, IObject **object);

// Clocks of the periods and reports (null: the real ones).
void TemplateTelemetrySetClocksForTest(ULONG64 (*monotonic)(), ULONG64 (*filetime)());
