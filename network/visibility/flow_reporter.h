#pragma once
// FlowTransmissionReporter (class 0x4000490, one per process): collects the
// flow helper's records (FlowTransmissionEntry, thrown by the flow module)
// into five size-bounded buffers while flow visibility is on, and sends a
// buffer's records as one FlowTransmissionReport when it is full, when its
// oldest record is 10 minutes old or when nothing was added for 2 minutes.
// The bounding manager decides per record whether it is kept.

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "network/visibility/transmission_buffers.h"
#include "runtime/sync/locks.h"
#include "runtime/work/work_queue.h"

class IBoundingManager;
class IContextCollection;
class IContextCollectionFormatFactory;
class IEventBus;
class IFlowVisibility;
class ITelemetryController;
class ITelemetryCounterArray;
class IThrowEvent;
class IWorkQueueObject;

inline constexpr ULONG CLID_FlowTransmissionReporter = 0x4000490;

// The "Transmission Entries" counters.
enum FlowEntryCounter : ULONG { FLOW_ENTRIES_SAVED = 0, FLOW_ENTRIES_DROPPED = 1 };

class FlowTransmissionReporter : public SharedObjectBase, public IEventReceiver, public ISingletonComponent {
public:
    enum CounterArray : ULONG {
        BufferUsage = 0,
        BufferTotalBytes = 1,
        BufferConsumeCount = 2,
        Entries = 3,
        Arrays = 4
    };

    explicit FlowTransmissionReporter(ComponentContext *context);
    ~FlowTransmissionReporter() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void OnConfigurationCommitted(ComponentContext *) override {}
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // The work-queue callback (tests call it in place of the timer).
    void OnReportTimer();

    bool IsActive() const { return m_Active.load(); }
    // Tests: the clock of the buffers' ages (set before Initialize), and the
    // counters as the telemetry arrays hold them.
    void UseClockForTest(IFlowReportClock *clock) { m_Buffers = TransmissionBuffers(clock); }
    LONG64 CounterForTest(CounterArray array, ULONG index);
    const TransmissionBuffers &Buffers() const { return m_Buffers; }

private:
    void SetActive(IEventBus *bus, bool on);
    void AddEntry(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie);
    NTSTATUS ThrowReport(IEventBus *bus, const TransmissionBuffers::Report &report);
    NTSTATUS BuildList(ULONG64 formatId, const TransmissionBuffers::Report *report, IContextCollection **list);
    void ReleaseRecords(const std::vector<void *> &records);
    NTSTATUS InitializeTelemetry();
    void Count(CounterArray array, ULONG index, bool add, LONG64 value);
    static void TimerRoutine(WORK_ITEM_HANDLE, void *context);

    RecursiveMutex m_ActivationLock;
    bool m_ActivationLockReady = false;
    std::atomic<bool> m_Active{false};
    WORK_ITEM_HANDLE m_ReportWorkItem = nullptr;
    RecursiveMutex m_BuffersLock;
    bool m_BuffersLockReady = false;
    TransmissionBuffers m_Buffers;
    ITelemetryController *m_Controller = nullptr;
    ITelemetryCounterArray *m_Counters[Arrays] = {};
    ULONG m_CounterIndex[Arrays][FLOW_TRANSMISSION_BUFFER_COUNT] = {};
    // The counters' values as this reporter set them: tests read them, and
    // they are all there is where no telemetry is installed.
    std::atomic<LONG64> m_Shadow[Arrays][FLOW_TRANSMISSION_BUFFER_COUNT] = {};
    IThrowEvent *m_ThrowEvent = nullptr;
    IWorkQueueObject *m_WorkQueue = nullptr;
    IBoundingManager *m_BoundingManager = nullptr;
    IContextCollectionFormatFactory *m_Formats = nullptr;
    IFlowVisibility *m_FlowVisibility = nullptr;
};

NTSTATUS CreateFlowTransmissionReporterInstance(ComponentContext *context, IObject **object);
