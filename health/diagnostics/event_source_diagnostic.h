#pragma once
// EventSourceDiagnostic (class 0x4F4): the diagnostic source that proves the
// event sources still see activity. A run request starts a run and wakes the
// trigger runner; the run watches the bus for the seven events the triggers
// cause and for messages the eBPF programs dropped, and reports its final
// results after all kinds are settled or its wait ends.

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "health/diagnostics/self_diagnostic.h"
#include "runtime/base/list.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"

class IWorkQueue;
class IWorkQueueObject;
class ISystemTagState;
class IDiagnosticTriggerRunner;
class ITelemetryCounterArray;

inline constexpr ULONG DIAGNOSTIC_KIND_COUNT = 7;
inline constexpr ULONG DIAGNOSTIC_WAIT_MS = 30000;
// The host tag that turns self-diagnostics off.
inline constexpr ULONG64 DIAGNOSTICS_DISABLED_TAG = 0x1800000006EEull;
// Pool tag of the run items ("EsBD").
inline constexpr ULONG QV_TAG_DIAG_RUN_ITEM = 2096;

enum : UCHAR {
    DIAGNOSTIC_KIND_NOT_TRIGGERED = 0,
    DIAGNOSTIC_KIND_TRIGGERED = 1,
    DIAGNOSTIC_KIND_FAILED = 2,
    DIAGNOSTIC_KIND_OBSERVED = 3,
};

enum : UCHAR {
    DIAGNOSTIC_REASON_TAG_DISABLED = 1,
    DIAGNOSTIC_REASON_TRIGGER_FAILURE = 2,
    DIAGNOSTIC_REASON_EVENTS_DROPPED = 3,
    DIAGNOSTIC_REASON_CONFIG_UPDATE = 4,
};

struct DiagnosticKind {
    ULONG DiagnosticId;
    USHORT EventNumber;
    ULONG64 Tags[3]; // all must be set; 0 ends the list
};
extern const DiagnosticKind kDiagnosticKinds[DIAGNOSTIC_KIND_COUNT];

struct DiagnosticRunItem {
    LIST_ENTRY Link;
    class EventSourceDiagnostic *Owner;
    ULONG64 CounterCount;
    UCHAR States[DIAGNOSTIC_KIND_COUNT];
    QV_EVENT Completion;
    UCHAR RunId[DIAGNOSTIC_RUN_ID_SIZE];
    ULONG WaitMs;
    UCHAR Reasons[DIAGNOSTIC_KIND_COUNT];
    bool Reported; // its final results went out
};

class EventSourceDiagnostic : public ObjectBase,
                              public IEventReceiver,
                              public ISelfDiagnosticNotify,
                              public ISingletonComponent {
public:
    explicit EventSourceDiagnostic(ComponentContext *context);
    ~EventSourceDiagnostic() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void OnConfigurationCommitted(ComponentContext *context) override { AttachContext(context); }
    void AttachContext(ComponentContext *context);
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS QueueDiagnosticRun(const DiagnosticRunRequest *request, DiagnosticResultVector *results) override;

    // Called by the trigger runner's thread.
    bool MarkTriggered(ULONG kind);
    void MarkFailed(ULONG kind, UCHAR reason);
    // The id of the oldest pending run; false with none.
    bool GetOldestRunId(UCHAR *runId);

    bool IsInitialized() const { return m_Initialized; }
    // The wait of runs started from now on.
    void SetWaitTimeForTest(ULONG milliseconds) { m_WaitMs = milliseconds; }
    ULONG GetPendingRunCountForTest();

private:
    NTSTATUS StartRun(const DiagnosticRunRequest *request);
    void FindDropCountersLate();
    void ObserveKind(ULONG kind);
    static void RunDiagnostic(void *context);
    static void ReportRun(DiagnosticRunItem *item);
    static void ReleaseRun(void *context);
    static NTSTATUS FindDropCounterArray(class ITelemetryController *controller, void *context);
    static bool AllSettled(const DiagnosticRunItem *item);

    SelfDiagnosticRegistration m_Registration;
    IWorkQueueObject *m_WorkQueue = nullptr;
    ISystemTagState *m_SystemTags = nullptr;
    IDiagnosticTriggerRunner *m_Runner = nullptr;
    RwLock m_DropCounterLock;
    ITelemetryCounterArray *m_DropCounters = nullptr;
    std::atomic<bool> m_Initialized{false};
    RwLock m_DiagnosticLock;
    LIST_ENTRY m_Runs;
    std::atomic<ULONG> m_WaitMs{DIAGNOSTIC_WAIT_MS};
};

NTSTATUS CreateEventSourceDiagnosticInstance(ComponentContext *context, IObject **object);
