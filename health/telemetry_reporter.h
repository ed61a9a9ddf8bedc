#pragma once
// TelemetryReporter (class 0x4000461): takes the counters of the event bus's
// controllers out of the process, as TelemetryInformation events for the
// cloud (every 30 minutes and on request, while the cloud tag is set) and
// into the counter log while a logging window is open. Both run one at a
// time on the "telem" worker; the two timers only queue work records.

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "health/telemetry.h"
#include "runtime/work/queue.h"
#include "runtime/work/work_queue.h"

inline constexpr ULONG CLID_TelemetryReporter = 0x4000461;

// The system tag that enables cloud reports.
inline constexpr ULONG64 TELEMETRY_CLOUD_REPORT_TAG = 0x00001800000009FCull;

// Work records and the report's collection vector ("Te21": the hexadecimal
// names of the family do not exist in the tag table).
inline constexpr ULONG QV_TAG_TELEMETRY_REPORTER = 1651;

// The pending log request of a report request event.
enum : ULONG {
    TELEMETRY_LOG_REQUEST_NONE = 0,
    TELEMETRY_LOG_REQUEST_OPEN = 1,
    TELEMETRY_LOG_REQUEST_CLOSE = 2,
};

struct TelemetryReporterTimings {
    ULONG CloudPeriodMs = 1800000;
    // The first cloud report comes after Minimum + (r mod Span) seconds, r
    // random: 60 to 1859 seconds.
    ULONG FirstCloudDelayMinimumS = 60;
    ULONG FirstCloudDelaySpanS = 1800;
    ULONG CloudCutoffBytes = 32767;
    ULONG CloudTopN = 255;
    ULONG LogTopN = 128;
};
inline constexpr TelemetryReporterTimings kTelemetryReporterTimings{};

class TelemetryReporter : public Actor {
public:
    ~TelemetryReporter() override;

    // 1000, 1004 and 41000 (its controller, which the bus attaches).
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The factory's construction with other timings and, for tests, a work
    // queue of the caller's (kept, not released; null: class 1073).
    static NTSTATUS CreateWith(ComponentContext *context, const TelemetryReporterTimings &timings,
                               IWorkQueue *workQueue, TelemetryReporter **reporter);

    // What the timers queue (also for tests).
    void QueueLogCounters();
    void QueueCloudReport();

    // State, read for tests.
    ULONG64 GetLogWindowEnd() const { return m_LogWindowEnd.load(); }
    bool AreCloudReportsEnabled() const { return m_CloudEnabled.load() != 0; }
    LONG64 GetQueueDepth() const { return m_Queue != nullptr ? m_Queue->GetDepth() : 0; }
    // Work records run (or discarded) so far.
    ULONG GetCompletedRecords() const { return m_CompletedRecords.load(); }
    // The delay the first cloud report was scheduled with.
    ULONG GetFirstCloudDelayMs() const { return m_FirstCloudDelayMs; }

private:
    struct WorkRecord {
        QUEUE_LIST_ENTRY Link;
        ULONG Kind; // 1 log counters, 2 cloud report
    };

    TelemetryReporter(ComponentContext *context, const TelemetryReporterTimings &timings, IWorkQueue *workQueue);
    NTSTATUS Initialize();
    ULONG ComputeFirstCloudDelayMs() const;
    // Monotonic now in 100-ns units, on the work queue's clock.
    ULONG64 Now();

    static void WorkRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context);
    static void LogTimer(WORK_ITEM_HANDLE handle, void *context);
    static void CloudTimer(WORK_ITEM_HANDLE handle, void *context);
    bool QueueRecord(ULONG kind);

    void LogCountersToFile();
    ULONG TakeLogRequest();
    void PushCountersToCloud();
    NTSTATUS ThrowTelemetryInformationEvents(IEventBus *bus, ULONG64 startTime, IContextCollection **collections,
                                             ULONG count);
    NTSTATUS ThrowPlatformTelemetryInformationEvent(IEventBus *bus, ULONG64 startTime, ULONG total, ULONG index,
                                                    IContextCollection *collection, ULONG64 monotonicMs);
    void OnReportRequest(IEvent *event);
    void OnSystemTags(IEvent *event);

    TelemetryReporterTimings m_Timings;
    TelemetryController *m_Controller = nullptr;
    Queue *m_Queue = nullptr;
    IWorkQueue *m_WorkQueue = nullptr;
    IObject *m_WorkQueueObject = nullptr; // the created queue's reference; null for a caller's queue
    WORK_ITEM_HANDLE m_LogItem = nullptr;
    WORK_ITEM_HANDLE m_CloudItem = nullptr;
    // Shared by the event handler and the "telem" worker.
    std::atomic<ULONG64> m_LogWindowEnd{0};
    std::atomic<UCHAR> m_LogInProgress{0};
    std::atomic<ULONG> m_PendingLogRequest{TELEMETRY_LOG_REQUEST_NONE};
    std::atomic<UCHAR> m_CloudEnabled{0};
    std::atomic<ULONG> m_KernelMajor{0};
    std::atomic<ULONG> m_KernelMinor{0};
    class ISystemInfo *m_SystemInfo = nullptr;
    std::atomic<ULONG> m_ReportedValue{0}; // bit 16: one was received
    ULONG m_FirstCloudDelayMs = 0;
    std::atomic<ULONG> m_CompletedRecords{0};
};

NTSTATUS CreateTelemetryReporterInstance(ComponentContext *context, IObject **object);
