// The sensor health reporter; see sensor_health_reporter.h.

#include "health/sensor_health_reporter.h"

#include <cstring>

#include "core/class_table.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "health/reporter_common.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"

namespace {

enum : ULONG {
    kEventError = 239,
    kEventOsVersionInfo = 334,
    kEventChannelVersionRequired = 465,
    kEventSystemTags = 520,
    kEventSensorMetadata = 2712,
    kEventDeploymentRequest = 3940,
    kEventQueueDepthSample = 4071,
};

struct ReportRequest {
    QUEUE_LIST_ENTRY Link;
};
static_assert(sizeof(ReportRequest) == 16);

} // namespace

SensorHealthReporter::SensorHealthReporter(ComponentContext *context, IWorkQueue *workQueue)
    : Actor(context), m_WorkQueue(workQueue)
{
}

SensorHealthReporter::~SensorHealthReporter()
{
    if (m_WorkQueue != nullptr) {
        if (m_EndMonitorItem != nullptr) {
            m_WorkQueue->DeleteWorkItem(m_EndMonitorItem);
        }
        if (m_ReportItem != nullptr) {
            m_WorkQueue->DeleteWorkItem(m_ReportItem);
        }
    }
    // Pending requests are dropped without a report.
    delete m_Queue;
    if (m_Samples != nullptr) {
        ExFreePoolWithTag(m_Samples, QV_TAG_HEALTH_SAMPLES);
    }
    if (m_Errors != nullptr) {
        ExFreePoolWithTag(m_Errors, QV_TAG_HEALTH_ERRORS);
    }
    m_SamplesLock.Destroy();
    m_ReportLock.Destroy();
    ReleaseInterface(m_WorkQueueObject);
}

NTSTATUS SensorHealthReporter::Initialize()
{
    m_Samples = static_cast<ULONG *>(
        ExAllocatePoolWithTag(NonPagedPool, HEALTH_QUEUE_DEPTH_SAMPLES * sizeof(ULONG), QV_TAG_HEALTH_SAMPLES));
    if (m_Samples == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = m_ReportLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize report lock: %!STATUS!", status);
        return status;
    }
    status = m_SamplesLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Queue Depth Samples lock: %!STATUS!", status);
        return status;
    }
    status = m_Channels.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize Channel status module");
        return status;
    }
    status = OpenReporterQueues(m_Context, "shlth", WorkRoutine, this, &m_Queue, &m_WorkQueue, &m_WorkQueueObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateTimer(m_WorkQueue, WorkItemCallback, this, &m_EndMonitorItem,
                         "Failed to create end monitor item: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status =
        CreateTimer(m_WorkQueue, WorkItemCallback, this, &m_ReportItem, "Failed to create log work item: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ScheduleReport(HEALTH_SESSION_PERIOD_S);
    ISettingsReader *reader = QvSettingsReader();
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"CurVerCrsh");
    ULONG crashes = 0;
    ULONG length = sizeof(crashes);
    const NTSTATUS read = reader != nullptr ? reader->SimpleStoreRead(&name, &crashes, &length) : STATUS_NOT_FOUND;
    if (!NT_SUCCESS(read) || length != sizeof(crashes)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No crash count to restore: %!STATUS!",
                 NT_SUCCESS(read) ? STATUS_INFO_LENGTH_MISMATCH : read);
        crashes = 0;
    }
    m_CrashCount.store(crashes);
    return STATUS_SUCCESS;
}

NTSTATUS SensorHealthReporter::CreateWith(ComponentContext *context, IWorkQueue *workQueue,
                                          SensorHealthReporter **reporter)
{
    *reporter = nullptr;
    auto *created = new (QvNonPaged, QV_TAG_OBJECT) SensorHealthReporter(context, workQueue);
    if (created == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate SensorHealthReporter");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = created->Initialize();
    if (!NT_SUCCESS(status)) {
        created->Release();
        return status;
    }
    *reporter = created;
    return STATUS_SUCCESS;
}

// ---- timers ---------------------------------------------------------------------------

void SensorHealthReporter::ScheduleReport(ULONG seconds)
{
    if (seconds > HEALTH_LARGEST_TIMER_S) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid report interval: %u", seconds);
        return;
    }
    (void)ActivateTimer(m_WorkQueue, m_ReportItem, seconds * 1000);
}

void SensorHealthReporter::WorkItemCallback(WORK_ITEM_HANDLE handle, void *context)
{
    auto *self = static_cast<SensorHealthReporter *>(context);
    if (handle == self->m_ReportItem) {
        // A tick due with the session's end ends it instead of reporting.
        if (self->m_CohortId.load() != 0 &&
            self->m_WorkQueue->GetCurrentTime() >= static_cast<LONG64>(self->m_SessionEnd.load())) {
            self->EndMonitoringSession(true);
        } else {
            self->QueueReport();
            self->ScheduleReport(self->m_CohortId.load() != 0 ? HEALTH_SESSION_PERIOD_S : HEALTH_IDLE_PERIOD_S);
        }
        self->m_Ticks.fetch_add(1);
    } else if (handle == self->m_EndMonitorItem) {
        self->EndMonitoringSession(false);
    }
}

void SensorHealthReporter::UpdateStoplight()
{
    m_ReportLock.AcquireExclusive();
    m_PreviousStoplight = m_Stoplight;
    m_Stoplight = 0;
    if (m_RfmState != 0 || m_CrashCount.load() > 3) {
        m_Stoplight = 1;
        QV_TRACE(TRACE_LEVEL_WARNING, "Setting Stoplight State to non-zero");
    }
    m_ReportLock.ReleaseExclusive();
}

void SensorHealthReporter::QueueReport()
{
    UpdateStoplight();
    if (m_CohortId.load() == 0) {
        m_ReportLock.AcquireShared();
        const bool unchanged = m_Stoplight == m_PreviousStoplight;
        m_ReportLock.ReleaseShared();
        if (unchanged) {
            return;
        }
    }
    auto *request =
        static_cast<ReportRequest *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ReportRequest), QV_TAG_HEALTH_REQUEST));
    if (request == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to queue report due to allocation failure.");
        return;
    }
    memset(request, 0, sizeof(*request));
    m_Queued.fetch_add(1);
    const NTSTATUS status = m_Queue->Enqueue(&request->Link);
    if (!NT_SUCCESS(status)) {
        m_Queued.fetch_sub(1);
        ExFreePoolWithTag(request, QV_TAG_HEALTH_REQUEST);
    }
}

void SensorHealthReporter::WorkRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context)
{
    auto *self = static_cast<SensorHealthReporter *>(context);
    ExFreePoolWithTag(CONTAINING_RECORD(item, ReportRequest, Link), QV_TAG_HEALTH_REQUEST);
    if (!discarding) {
        (void)BuildAndThrowHealthReport(self);
    }
    self->m_CompletedRequests.fetch_add(1);
}

void SensorHealthReporter::CancelTimers()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (m_EndMonitorItem != nullptr && !NT_SUCCESS(status = m_WorkQueue->CancelWorkItem(m_EndMonitorItem))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to cancel pending end monitor: %!STATUS!", status);
    }
    if (m_ReportItem != nullptr && !NT_SUCCESS(status = m_WorkQueue->CancelWorkItem(m_ReportItem))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to cancel pending report timers: %!STATUS!", status);
    }
}

void SensorHealthReporter::OnDeploymentRequest(IEvent *event)
{
    if (m_Enabled.load() == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "SensorDeploymentRequest received but sensor health telemetry is not enabled.");
        return;
    }
    const auto *cohort = static_cast<const ULONG64 *>(event->GetFieldData(FIELD_COHORT_ID));
    const auto *value = static_cast<const ULONG *>(event->GetFieldData(FIELD_DEPLOYMENT_VALUE));
    const auto *period = static_cast<const ULONG *>(event->GetFieldData(FIELD_REPORT_PERIOD));
    const auto *delay = static_cast<const ULONG *>(event->GetFieldData(FIELD_REPORT_DELAY));
    if (cohort == nullptr || value == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cohort ID not set on SensorDeploymentRequest");
        return;
    }
    if (period == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot accept new request if reporting period not present");
        return;
    }
    if (delay == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot accept new request if reporting delay not present");
        return;
    }
    ULONG reportPeriod = *period;
    ULONG reportDelay = *delay;
    if (reportPeriod < HEALTH_MINIMUM_REPORT_PERIOD_S) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Requested report period too small; using minimum report period of %u seconds",
                 HEALTH_MINIMUM_REPORT_PERIOD_S);
        reportPeriod = HEALTH_MINIMUM_REPORT_PERIOD_S;
    }
    if (reportDelay > HEALTH_MAXIMUM_REPORT_DELAY_S) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Requested report delay too large; using maximum report delay of %u seconds",
                 HEALTH_MAXIMUM_REPORT_DELAY_S);
        reportDelay = HEALTH_MAXIMUM_REPORT_DELAY_S;
    }
    m_ReportLock.AcquireExclusive();
    m_CohortId.exchange(*cohort);
    m_ReportDelay = reportDelay;
    m_DeploymentValue = *value;
    m_ReportPeriod = reportPeriod;
    m_ReportLock.ReleaseExclusive();
    CancelTimers();
    ScheduleReport(reportDelay + HEALTH_SESSION_PERIOD_S);
    if (m_EndMonitorItem == nullptr) {
        return;
    }
    // The period counts from the session's first report, so that a period
    // shorter than the delay still sees its reports.
    const ULONG64 endS = ULONG64{reportDelay} + HEALTH_SESSION_PERIOD_S + reportPeriod;
    if (endS > HEALTH_LARGEST_TIMER_S) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid report interval: %u", static_cast<ULONG>(endS));
        return;
    }
    m_SessionEnd.store(static_cast<ULONG64>(m_WorkQueue->GetCurrentTime()) + endS * 10000000ull);
    const NTSTATUS status = m_WorkQueue->ActivateWorkItem(m_EndMonitorItem, static_cast<ULONG>(endS) * 1000);
    if (!NT_SUCCESS(status)) {
        m_WorkQueue->DeleteWorkItem(m_EndMonitorItem);
        m_EndMonitorItem = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule end monitor session: %!STATUS!", status);
    }
}

void SensorHealthReporter::EndMonitoringSession(bool fromReportTimer)
{
    if (m_CohortId.load() == 0) {
        return; // ended already by the tick due with it
    }
    if (!fromReportTimer) {
        const NTSTATUS status = m_WorkQueue->CancelWorkItem(m_ReportItem);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to cancel pending report timers: %!STATUS!", status);
        }
    }
    m_ReportLock.AcquireExclusive();
    m_CohortId.exchange(0);
    m_ReportDelay = 0;
    m_DeploymentValue = 0;
    m_ReportPeriod = HEALTH_IDLE_PERIOD_S;
    const NTSTATUS cleared = ClearErrorEvents();
    m_ReportLock.ReleaseExclusive();
    if (!NT_SUCCESS(cleared)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to clear error event map: %!STATUS!", cleared);
    }
    ScheduleReport(HEALTH_IDLE_PERIOD_S);
}

// ---- error events --------------------------------------------------------------------------

NTSTATUS SensorHealthReporter::ClearErrorEvents()
{
    m_ErrorCount = 0;
    return STATUS_SUCCESS;
}

void SensorHealthReporter::OnErrorEvent(IEvent *event)
{
    if (m_CohortId.load() == 0) {
        return;
    }
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(FIELD_ERROR_STATUS));
    const auto *facility = static_cast<const ULONG *>(event->GetFieldData(FIELD_ERROR_FACILITY));
    if (status == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ErrorStatus not set on ErrorEvent");
        return;
    }
    if (facility == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Facility not set on ErrorEvent");
        return;
    }
    const ULONG64 key = static_cast<ULONG64>(*facility) << 32 | *status;
    m_ReportLock.AcquireExclusive();
    for (ULONG i = 0; i < m_ErrorCount; ++i) {
        if (m_Errors[i].Key == key) {
            ++m_Errors[i].Count;
            m_ReportLock.ReleaseExclusive();
            return;
        }
    }
    if (m_ErrorCount == m_ErrorCapacity) {
        const ULONG capacity = m_ErrorCapacity == 0 ? 16 : m_ErrorCapacity * 2;
        auto *records = capacity > 0x100000
                            ? nullptr
                            : static_cast<ErrorEventRecord *>(ExAllocatePoolWithTag(
                                  NonPagedPool, capacity * sizeof(ErrorEventRecord), QV_TAG_HEALTH_ERRORS));
        if (records == nullptr) {
            m_ReportLock.ReleaseExclusive();
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to %s ErrorEvent record facility=%u, status=%u, curCount=%u", "set",
                     *facility, *status, 1u);
            return;
        }
        if (m_ErrorCount != 0) {
            memcpy(records, m_Errors, m_ErrorCount * sizeof(ErrorEventRecord));
        }
        if (m_Errors != nullptr) {
            ExFreePoolWithTag(m_Errors, QV_TAG_HEALTH_ERRORS);
        }
        m_Errors = records;
        m_ErrorCapacity = capacity;
    }
    m_Errors[m_ErrorCount++] = ErrorEventRecord{key, 1};
    m_ReportLock.ReleaseExclusive();
}

NTSTATUS SensorHealthReporter::CopyErrorEvents(ErrorEventRecord **records, ULONG *count)
{
    *records = nullptr;
    *count = 0;
    m_ReportLock.AcquireShared();
    if (m_ErrorCount != 0) {
        *records = static_cast<ErrorEventRecord *>(
            ExAllocatePoolWithTag(NonPagedPool, m_ErrorCount * sizeof(ErrorEventRecord), QV_TAG_HEALTH_ERRORS));
        if (*records == nullptr) {
            m_ReportLock.ReleaseShared();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(*records, m_Errors, m_ErrorCount * sizeof(ErrorEventRecord));
        *count = m_ErrorCount;
    }
    m_ReportLock.ReleaseShared();
    return STATUS_SUCCESS;
}

ULONG SensorHealthReporter::GetErrorCountForTest(ULONG64 key)
{
    ULONG count = 0;
    m_ReportLock.AcquireShared();
    for (ULONG i = 0; i < m_ErrorCount; ++i) {
        if (m_Errors[i].Key == key) {
            count = m_Errors[i].Count;
        }
    }
    m_ReportLock.ReleaseShared();
    return count;
}

// ---- the rest of the state --------------------------------------------------------------

void SensorHealthReporter::GetReportState(USHORT *rfmState, ULONG *rfmReason, ULONG64 *stoplight)
{
    m_ReportLock.AcquireShared();
    *rfmState = m_RfmState;
    *rfmReason = m_RfmReason;
    *stoplight = m_Stoplight;
    m_ReportLock.ReleaseShared();
}

ULONG64 SensorHealthReporter::GetStoplightState()
{
    m_ReportLock.AcquireShared();
    const ULONG64 stoplight = m_Stoplight;
    m_ReportLock.ReleaseShared();
    return stoplight;
}

ULONG SensorHealthReporter::GetReportPeriodForTest()
{
    m_ReportLock.AcquireShared();
    const ULONG period = m_ReportPeriod;
    m_ReportLock.ReleaseShared();
    return period;
}

ULONG SensorHealthReporter::GetReportDelayForTest()
{
    m_ReportLock.AcquireShared();
    const ULONG delay = m_ReportDelay;
    m_ReportLock.ReleaseShared();
    return delay;
}

ULONG64 SensorHealthReporter::RaiseMaximumSmTableCount(ULONG64 count)
{
    ULONG64 seen = m_MaximumSmTableCount.load();
    while (count > seen && !m_MaximumSmTableCount.compare_exchange_weak(seen, count)) {
    }
    return m_MaximumSmTableCount.load();
}

// The bus's deferred queue alone carries only process rundowns, so a sample
// of it alone is 0 nearly always. A sample is the work waiting in every
// queue the sensor's events and timers go through: the bus's three queues
// and the passive work queue, whose live items are the periodic work of the
// eBPF loader, the uprobe scan, the bounding windows and the like.
ULONG SensorHealthReporter::SampleQueueDepth(IEventBus *bus)
{
    ULONG64 depth = 0;
    if (bus != nullptr) {
        for (ULONG index : {EVENT_BUS_QUEUE_DEFER, EVENT_BUS_QUEUE_REAP, EVENT_BUS_QUEUE_NET}) {
            depth += bus->GetQueueDepth(index);
        }
    }
    if (m_WorkQueue != nullptr) {
        depth += m_WorkQueue->GetLength();
    }
    return depth > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(depth);
}

void SensorHealthReporter::TakeQueueDepthSample(IEventBus *bus)
{
    const ULONG depth = SampleQueueDepth(bus);
    m_LastSample.store(depth);
    m_SamplesLock.Acquire();
    if (m_SampleCount < HEALTH_QUEUE_DEPTH_SAMPLES) {
        m_Samples[m_SampleCount++] = depth;
    } else {
        m_Samples[m_NextSample] = depth;
    }
    m_NextSample = (m_NextSample + 1) % HEALTH_QUEUE_DEPTH_SAMPLES;
    m_SamplesLock.Release();
}

NTSTATUS SensorHealthReporter::GetQueueDepthStatistics(ULONG *average, ULONG *maximum)
{
    *average = 0;
    *maximum = 0;
    m_SamplesLock.Acquire();
    if (m_SampleCount == 0) {
        m_SamplesLock.Release();
        QV_TRACE(TRACE_LEVEL_WARNING, "No event bus queue depth samples available");
        return STATUS_INTERNAL_ERROR;
    }
    ULONG64 sum = 0;
    for (ULONG i = 0; i < m_SampleCount; ++i) {
        sum += m_Samples[i];
        if (m_Samples[i] > *maximum) {
            *maximum = m_Samples[i];
        }
    }
    *average = static_cast<ULONG>(sum / m_SampleCount);
    m_SamplesLock.Release();
    return STATUS_SUCCESS;
}

void SensorHealthReporter::OnSystemTags(IEvent *event)
{
    bool enabled = false;
    if (ReadSystemTag(event, HEALTH_TELEMETRY_TAG, &enabled)) {
        m_Enabled.store(enabled ? 1 : 0);
    }
}

void SensorHealthReporter::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    switch (event->GetEventId() & 0xFFFF) {
    case kEventError:
        OnErrorEvent(event);
        return;
    case kEventOsVersionInfo: {
        const auto *state = static_cast<const USHORT *>(event->GetFieldData(FIELD_RFM_STATE));
        if (state != nullptr) {
            m_ReportLock.AcquireExclusive();
            m_RfmState = *state;
            m_ReportLock.ReleaseExclusive();
        }
        return;
    }
    case kEventChannelVersionRequired:
        m_Channels.OnChannelVersionRequired(event);
        return;
    case kEventSystemTags:
        OnSystemTags(event);
        return;
    case kEventSensorMetadata: {
        // The sensor throws this one whenever it enters or leaves RFM, with the
        // state in 997; OSVersionInfo carries no state, so without this the
        // report's RFM state stayed 0 in RFM too.
        const auto *state = static_cast<const USHORT *>(event->GetFieldData(FIELD_RFM_STATE));
        if (state != nullptr) {
            m_ReportLock.AcquireExclusive();
            m_RfmState = *state;
            m_ReportLock.ReleaseExclusive();
        }
        const auto *reason = static_cast<const ULONG *>(event->GetFieldData(FIELD_RFM_REASON));
        if (reason == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RFMReason not set on SensorMetadataUpdate");
            return;
        }
        m_ReportLock.AcquireExclusive();
        m_RfmReason = *reason;
        m_ReportLock.ReleaseExclusive();
        return;
    }
    case kEventDeploymentRequest:
        OnDeploymentRequest(event);
        return;
    case kEventQueueDepthSample:
        TakeQueueDepthSample(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr);
        return;
    default:
        return;
    }
}

NTSTATUS CreateSensorHealthReporterInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    SensorHealthReporter *reporter = nullptr;
    const NTSTATUS status = SensorHealthReporter::CreateWith(context, nullptr, &reporter);
    if (NT_SUCCESS(status)) {
        *object = static_cast<IObject *>(static_cast<IEventReceiver *>(reporter));
    }
    return status;
}
