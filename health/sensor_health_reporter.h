#pragma once
// SensorHealthReporter (class 0x4000484): the sensor's stoplight, its
// reduced-functionality state, crash count, failing channels, queue depths
// and, during a monitoring session, its error events, turned into a
// SensorHealthReport by a timer: every 900 s when the stoplight changed, or
// in a session every 300 s after its first report. Reports are built one at
// a time on the "shlth" worker.

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "health/channel_status.h"
#include "runtime/sync/locks.h"
#include "runtime/work/queue.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_SensorHealthReporter = 0x4000484;
inline constexpr ULONG64 HEALTH_TELEMETRY_TAG = 0x00001800000009C2ull;
inline constexpr ULONG HEALTH_QUEUE_DEPTH_SAMPLES = 60;
inline constexpr ULONG HEALTH_MINIMUM_REPORT_PERIOD_S = 600;
inline constexpr ULONG HEALTH_MAXIMUM_REPORT_DELAY_S = 900;
inline constexpr ULONG HEALTH_IDLE_PERIOD_S = 900;
inline constexpr ULONG HEALTH_SESSION_PERIOD_S = 300;

// Pool tags ("ShW0", "ShQS", "ShEt").
enum : ULONG {
    QV_TAG_HEALTH_REQUEST = 2097,
    QV_TAG_HEALTH_SAMPLES = 2098,
    QV_TAG_HEALTH_ERRORS = 2099,
};

// Error events of a session by facility (high half) and status (low half).
struct ErrorEventRecord {
    ULONG64 Key;
    ULONG Count;
};

class SensorHealthReporter : public Actor {
public:
    ~SensorHealthReporter() override;

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The factory's construction with, for tests, a work queue of the
    // caller's (kept, not released; null: the passive queue).
    static NTSTATUS CreateWith(ComponentContext *context, IWorkQueue *workQueue, SensorHealthReporter **reporter);

    // What the report timer does (also for tests).
    void QueueReport();
    NTSTATUS GetQueueDepthStatistics(ULONG *average, ULONG *maximum);

    // Read by the report's assembly.
    bool IsHealthTelemetryEnabled() const { return m_Enabled.load() != 0; }
    ULONG64 GetCohortId() const { return m_CohortId.load(); }
    ULONG TakeCrashCount() { return m_CrashCount.exchange(0); }
    void GiveBackCrashCount(ULONG count) { m_CrashCount.fetch_add(count); }
    void GetReportState(USHORT *rfmState, ULONG *rfmReason, ULONG64 *stoplight);
    ULONG64 GetStoplightState();
    ULONG GetLastQueueDepthSample() const { return m_LastSample.load(); }
    ULONG64 RaiseMaximumSmTableCount(ULONG64 count);
    ChannelStatusModule &GetChannelStatusModule() { return m_Channels; }
    // Copies the error events under the report lock (shared); the caller
    // frees the array (tag "ShEt").
    NTSTATUS CopyErrorEvents(ErrorEventRecord **records, ULONG *count);

    // State, for tests.
    ULONG GetCrashCountForTest() const { return m_CrashCount.load(); }
    void SetCrashCountForTest(ULONG count) { m_CrashCount.store(count); }
    ULONG GetReportPeriodForTest();
    ULONG GetReportDelayForTest();
    ULONG GetErrorCountForTest(ULONG64 key);
    // Requests built (or dropped) so far, and reports thrown.
    ULONG GetCompletedRequestsForTest() const { return m_CompletedRequests.load(); }
    ULONG GetReportsThrownForTest() const { return m_ReportsThrown.load(); }
    // Report timer ticks run so far.
    ULONG GetTicksForTest() const { return m_Ticks.load(); }
    ULONG GetQueuedRequestsForTest() const { return m_Queued.load(); }
    void CountThrownReport() { m_ReportsThrown.fetch_add(1); }

private:
    SensorHealthReporter(ComponentContext *context, IWorkQueue *workQueue);
    NTSTATUS Initialize();

    static void WorkItemCallback(WORK_ITEM_HANDLE handle, void *context);
    static void WorkRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context);
    void ScheduleReport(ULONG seconds);
    void UpdateStoplight();
    void OnDeploymentRequest(IEvent *event);
    void CancelTimers();
    void EndMonitoringSession(bool fromReportTimer);
    void OnErrorEvent(IEvent *event);
    void OnSystemTags(IEvent *event);
    ULONG SampleQueueDepth(IEventBus *bus);
    void TakeQueueDepthSample(IEventBus *bus);
    NTSTATUS ClearErrorEvents();

    Queue *m_Queue = nullptr;
    IWorkQueue *m_WorkQueue = nullptr;
    IObject *m_WorkQueueObject = nullptr; // the created queue's reference
    WORK_ITEM_HANDLE m_ReportItem = nullptr;
    WORK_ITEM_HANDLE m_EndMonitorItem = nullptr;
    std::atomic<UCHAR> m_Enabled{0};
    std::atomic<ULONG64> m_MaximumSmTableCount{0};
    std::atomic<ULONG64> m_CohortId{0};
    std::atomic<ULONG64> m_SessionEnd{0}; // on the work queue's clock
    std::atomic<ULONG> m_CrashCount{0};
    RwLock m_ReportLock;
    // Under the report lock.
    ULONG m_DeploymentValue = 0;
    ULONG m_ReportPeriod = HEALTH_IDLE_PERIOD_S;
    ULONG m_ReportDelay = 0;
    USHORT m_RfmState = 0;
    ULONG m_RfmReason = 0;
    ULONG64 m_Stoplight = 0;
    ULONG64 m_PreviousStoplight = 0;
    ErrorEventRecord *m_Errors = nullptr;
    ULONG m_ErrorCount = 0;
    ULONG m_ErrorCapacity = 0;
    // The queue-depth ring, under its mutex.
    Mutex m_SamplesLock;
    ULONG *m_Samples = nullptr;
    ULONG m_SampleCount = 0;
    ULONG m_NextSample = 0;
    std::atomic<ULONG> m_LastSample{0};
    ChannelStatusModule m_Channels;
    std::atomic<ULONG> m_CompletedRequests{0};
    std::atomic<ULONG> m_ReportsThrown{0};
    std::atomic<ULONG> m_Ticks{0};
    std::atomic<ULONG> m_Queued{0};
};

// Builds the report from the reporter's state and the bus's counters and
// throws it; runs on the "shlth" worker.
NTSTATUS BuildAndThrowHealthReport(SensorHealthReporter *reporter);

// The counter readers of the report, over report collections (format 283).
NTSTATUS ReadCounterValue(IContextCollection *collection, PCUNICODE_STRING arrayName, PCUNICODE_STRING counterName,
                          ULONG64 *value);
NTSTATUS SumCounterValues(IContextCollection *collection, PCUNICODE_STRING arrayName, ULONG64 *sum);

// The error-event list and record formats (380 and 379).
inline constexpr ULONG64 CC_FORMAT_ERROR_EVENT_LIST = 380;
inline constexpr ULONG64 CC_FORMAT_ERROR_EVENT_RECORD = 379;
inline constexpr ULONG64 CC_INTERFACE_ERROR_EVENT = 256;
const CcFactoryConfig *GetHealthReportFormatConfig();

NTSTATUS CreateSensorHealthReporterInstance(ComponentContext *context, IObject **object);
