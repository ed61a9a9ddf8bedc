// The telemetry reporter; see telemetry_reporter.h.

#include "health/telemetry_reporter.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_throw.h"
#include "health/counter_processor.h"
#include "health/reporter_common.h"
#include "health/telemetry_file_logger.h"
#include "health/telemetry_log_settings.h"
#include "health/telemetry_serializer.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "sensor/state/backend.h"
#include "sensor/state/state_records.h"
#include "sensor/stores/settings_store.h"
#include "visibility/host/hw_feature_manager.h"
#include "visibility/host/system_info.h"

namespace {

constexpr ULONG64 kFiletimeUnixOffset = 116444736000000000ull;
constexpr ULONG kEventReportRequest = 1766;
constexpr ULONG kEventSensorMetadata = 2712;
constexpr ULONG kEventSystemTags = 520;
constexpr ULONG kRecordLogCounters = 1;
constexpr ULONG kRecordCloudReport = 2;
constexpr ULONG kReportedValueFlag = 0x10000;

ULONG64 WallTime100ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<ULONG64>(now.tv_sec) * 10000000ull + static_cast<ULONG64>(now.tv_nsec) / 100 +
           kFiletimeUnixOffset;
}

// The processor figures every TelemetryInformation event carries.
struct StaticEventData {
    LONG Vendor;
    ULONG Signature;
    ULONG64 FeatureMask;
    ULONG CpuCount;
};
StaticEventData g_StaticData{};
std::once_flag g_StaticOnce;
NTSTATUS g_StaticStatus = STATUS_SUCCESS;

void InitializeStaticTelemetryInformationEventData()
{
    LONG vendor = -1;
    ULONG64 microcode = 0;
    LONG signature = 0;
    ULONG64 mask = 0;
    void *features = nullptr;
    UCHAR flags[7] = {};
    const NTSTATUS status = ExtractCpuData(&vendor, &microcode, &signature, &mask, &features, &flags[0], &flags[1],
                                           &flags[2], &flags[3], &flags[4], &flags[5], &flags[6]);
    FreeProcessorFeatureBuffer(features);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ExtractCpuData() failed: %!STATUS!", status);
        g_StaticData = {};
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeStaticTelemetryInformationEventData() failed: %!STATUS!", status);
        g_StaticStatus = status;
        return;
    }
    g_StaticData.Vendor = vendor;
    g_StaticData.Signature = static_cast<ULONG>(signature);
    g_StaticData.FeatureMask = mask;
    g_StaticData.CpuCount = ReadCpuPresentCount();
}

// Eight random bytes, or the time-stamp counter when /dev/urandom is missing.
ULONG64 RandomNumber()
{
    ULONG64 value = 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't open /dev/urandom: %!ERRNO!", errno);
        return __rdtsc();
    }
    if (read(fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        value = __rdtsc();
    }
    close(fd);
    return value;
}

// An ASCII text as a UTF-16 string in the caller's buffer.
void WidenInto(const char *text, WCHAR *buffer, USHORT capacity, UNICODE_STRING *string)
{
    USHORT length = 0;
    while (text[length] != '\0' && length + 1 < capacity) {
        buffer[length] = static_cast<WCHAR>(static_cast<unsigned char>(text[length]));
        ++length;
    }
    buffer[length] = 0;
    string->Buffer = buffer;
    string->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(capacity * sizeof(WCHAR));
}

// Both walks take each controller's non-empty arrays under its path; the
// step stops the controller's walk by failing.
template <typename Step>
NTSTATUS ForEachNonEmptyArray(ITelemetryController *view, Step step)
{
    auto *controller = static_cast<TelemetryController *>(view);
    CounterArrayList list;
    NTSTATUS status = EnumerateCounterArrays(controller, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate counters: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    if (list.GetCount() == 0) {
        return STATUS_SUCCESS;
    }
    ReferencedUnicodeString *path = nullptr;
    status = BuildControllerPath(controller, &path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build controller path: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    ITelemetryCounterArray *array = nullptr;
    while (list.Next(&array)) {
        if (array->GetCounterCount() == 0) {
            continue;
        }
        if (!NT_SUCCESS(step(array, path))) {
            break;
        }
    }
    ReleaseInterface(array);
    ReferencedUnicodeString::Release(path);
    return STATUS_SUCCESS;
}

struct LogWalk {
    TelemetryFileLogger *Logger;
    ICounterProcessor *Processor;
};

NTSTATUS LogController(ITelemetryController *view, void *context)
{
    auto *walk = static_cast<LogWalk *>(context);
    return ForEachNonEmptyArray(view, [walk](ITelemetryCounterArray *array, ReferencedUnicodeString *path) {
        const NTSTATUS status =
            walk->Logger->WriteCounterArray(ReferencedUnicodeString::GetString(path), array, walk->Processor);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not write counters to logger: %!STATUS!", status);
        }
        return status;
    });
}

// The report's collections: a growing array, each held with a reference.
struct CollectionVector {
    IContextCollection **Items = nullptr;
    ULONG Count = 0;
    ULONG Capacity = 0;

    ~CollectionVector()
    {
        for (ULONG i = 0; i < Count; ++i) {
            Items[i]->Release();
        }
        if (Items != nullptr) {
            ExFreePoolWithTag(Items, QV_TAG_TELEMETRY_REPORTER);
        }
    }
    // Takes over the collection's reference, or releases it on failure.
    NTSTATUS Append(IContextCollection *collection)
    {
        if (Count == Capacity) {
            const ULONG capacity = Capacity == 0 ? 1 : Capacity * 2;
            auto *items = static_cast<IContextCollection **>(ExAllocatePoolWithTag(
                NonPagedPool, capacity * sizeof(IContextCollection *), QV_TAG_TELEMETRY_REPORTER));
            if (items == nullptr) {
                collection->Release();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (Count != 0) {
                memcpy(items, Items, Count * sizeof(IContextCollection *));
            }
            if (Items != nullptr) {
                ExFreePoolWithTag(Items, QV_TAG_TELEMETRY_REPORTER);
            }
            Items = items;
            Capacity = capacity;
        }
        Items[Count++] = collection;
        return STATUS_SUCCESS;
    }
};

struct CloudWalk {
    TelemetrySerializer *Serializer;
    ICounterProcessor *Processor;
    CollectionVector *Collections;
};

NTSTATUS SerializeController(ITelemetryController *view, void *context)
{
    auto *walk = static_cast<CloudWalk *>(context);
    return ForEachNonEmptyArray(view, [walk](ITelemetryCounterArray *array, ReferencedUnicodeString *path) {
        NTSTATUS status = walk->Serializer->AddCounters(array, walk->Processor, path);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add counters to serializer: %!STATUS!", status);
        } else {
            bool reached = false;
            status = walk->Serializer->IsCutoffReached(&reached);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check if cutoff size reached: %!STATUS!", status);
            } else if (reached) {
                IContextCollection *collection = nullptr;
                status = walk->Serializer->TakeContextCollection(&collection);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to take context collection: %!STATUS!", status);
                } else {
                    status = walk->Collections->Append(collection);
                    if (!NT_SUCCESS(status)) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push back context collection: %!STATUS!", status);
                    }
                }
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to serialize counter array: %!STATUS!", status);
        }
        return status;
    });
}

} // namespace

TelemetryReporter::TelemetryReporter(ComponentContext *context, const TelemetryReporterTimings &timings,
                                     IWorkQueue *workQueue)
    : Actor(context), m_Timings(timings), m_WorkQueue(workQueue)
{
}

TelemetryReporter::~TelemetryReporter()
{
    if (m_WorkQueue != nullptr) {
        if (m_CloudItem != nullptr) {
            m_WorkQueue->DeleteWorkItem(m_CloudItem);
        }
        if (m_LogItem != nullptr) {
            m_WorkQueue->DeleteWorkItem(m_LogItem);
        }
    }
    if (m_Queue != nullptr) {
        delete m_Queue;
    }
    if (m_Controller != nullptr) {
        m_Controller->Deactivate();
        m_Controller->Release();
    }
    ReleaseInterface(m_SystemInfo);
    ReleaseInterface(m_WorkQueueObject);
}

NTSTATUS TelemetryReporter::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId != IID_ITelemetryController) {
        return Actor::QueryInterface(interfaceId, object);
    }
    // The telemetry view is the reporter's own controller.
    if (m_Controller != nullptr) {
        m_Controller->AddRef();
        *object = static_cast<ITelemetryComponent *>(m_Controller);
        return STATUS_SUCCESS;
    }
    return RefuseInterface(object);
}

ULONG TelemetryReporter::ComputeFirstCloudDelayMs() const
{
    const ULONG64 span = m_Timings.FirstCloudDelaySpanS == 0 ? 1 : m_Timings.FirstCloudDelaySpanS;
    const ULONG64 seconds = RandomNumber() % span + m_Timings.FirstCloudDelayMinimumS;
    if (seconds > HEALTH_LARGEST_TIMER_S) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid clouding interval: %u", static_cast<ULONG>(seconds));
        return HEALTH_LARGEST_TIMER_S * 1000u;
    }
    return static_cast<ULONG>(seconds * 1000);
}

ULONG64 TelemetryReporter::Now() { return static_cast<ULONG64>(m_WorkQueue->GetCurrentTime()); }

NTSTATUS TelemetryReporter::Initialize()
{
    std::call_once(g_StaticOnce, InitializeStaticTelemetryInformationEventData);
    if (!NT_SUCCESS(g_StaticStatus)) {
        return g_StaticStatus;
    }
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_SystemInfo, IID_ISystemInfo, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate ISystemInfo: %!STATUS!", status);
        return status;
    }
    m_SystemInfo = static_cast<ISystemInfo *>(view);
    status = OpenReporterQueues(m_Context, "telem", WorkRoutine, this, &m_Queue, &m_WorkQueue, &m_WorkQueueObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"TelemetryController");
    status = Telemetry::MakeTelemetryController(&name, &m_Controller);
    if (!NT_SUCCESS(status)) {
        m_Controller = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create controller: %!STATUS!", status);
        return status;
    }
    status = CreateTimer(m_WorkQueue, LogTimer, this, &m_LogItem, "Failed to create log work item: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ActivateTimer(m_WorkQueue, m_LogItem, GetTelemetryLogIntervalMs());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status =
        CreateTimer(m_WorkQueue, CloudTimer, this, &m_CloudItem, "Failed to create cloud push work item: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_FirstCloudDelayMs = ComputeFirstCloudDelayMs();
    status = ActivateTimer(m_WorkQueue, m_CloudItem, m_FirstCloudDelayMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TelemetryReporter::CreateWith(ComponentContext *context, const TelemetryReporterTimings &timings,
                                       IWorkQueue *workQueue, TelemetryReporter **reporter)
{
    *reporter = nullptr;
    auto *created = new (QvNonPaged, QV_TAG_OBJECT) TelemetryReporter(context, timings, workQueue);
    if (created == nullptr) {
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

// ---- timers and the "telem" queue -------------------------------------------------

void TelemetryReporter::LogTimer(WORK_ITEM_HANDLE handle, void *context)
{
    auto *self = static_cast<TelemetryReporter *>(context);
    // Re-armed before the record is queued, so the next tick counts from
    // this one however long the record waits.
    (void)ActivateTimer(self->m_WorkQueue, handle, GetTelemetryLogIntervalMs());
    self->QueueLogCounters();
}

void TelemetryReporter::CloudTimer(WORK_ITEM_HANDLE handle, void *context)
{
    auto *self = static_cast<TelemetryReporter *>(context);
    (void)ActivateTimer(self->m_WorkQueue, handle, self->m_Timings.CloudPeriodMs);
    self->QueueCloudReport();
}

bool TelemetryReporter::QueueRecord(ULONG kind)
{
    auto *record =
        static_cast<WorkRecord *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkRecord), QV_TAG_TELEMETRY_REPORTER));
    if (record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry work item");
        return false;
    }
    record->Kind = kind;
    InitializeListHead(&record->Link);
    if (kind == kRecordLogCounters) {
        m_LogInProgress.store(1);
    }
    const NTSTATUS status = m_Queue->Enqueue(&record->Link);
    if (!NT_SUCCESS(status)) {
        if (kind == kRecordLogCounters) {
            m_LogInProgress.store(0);
        }
        ExFreePoolWithTag(record, QV_TAG_TELEMETRY_REPORTER);
        return false;
    }
    return true;
}

void TelemetryReporter::QueueLogCounters()
{
    if (m_LogInProgress.load() != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Log counters already in progress. Request dropped.");
        return;
    }
    QueueRecord(kRecordLogCounters);
}

void TelemetryReporter::QueueCloudReport() { QueueRecord(kRecordCloudReport); }

void TelemetryReporter::WorkRoutine(QUEUE_LIST_ENTRY *item, BOOLEAN discarding, void *context)
{
    auto *self = static_cast<TelemetryReporter *>(context);
    auto *record = CONTAINING_RECORD(item, WorkRecord, Link);
    if (!discarding) {
        if (record->Kind == kRecordLogCounters) {
            self->LogCountersToFile();
        } else if (record->Kind == kRecordCloudReport) {
            self->PushCountersToCloud();
        }
    }
    if (record->Kind == kRecordLogCounters) {
        self->m_LogInProgress.store(0);
    }
    ExFreePoolWithTag(record, QV_TAG_TELEMETRY_REPORTER);
    self->m_CompletedRecords.fetch_add(1);
}

// ---- the counter log ------------------------------------------------------------------

ULONG TelemetryReporter::TakeLogRequest()
{
    const ULONG pending = m_PendingLogRequest.exchange(TELEMETRY_LOG_REQUEST_NONE);
    if (pending != TELEMETRY_LOG_REQUEST_NONE) {
        return pending;
    }
    ISettingsReader *reader = QvSettingsReader();
    if (reader == nullptr) {
        return TELEMETRY_LOG_REQUEST_NONE;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"LogCounters");
    ULONG value = 0;
    ULONG length = sizeof(value);
    const NTSTATUS status = reader->SimpleStoreRead(&name, &value, &length);
    if (status == STATUS_NOT_FOUND) {
        return TELEMETRY_LOG_REQUEST_NONE;
    }
    // One-shot: the key goes whatever it held.
    (void)SimpleStoreDelete(&name);
    return NT_SUCCESS(status) && length == sizeof(value) && value == 1 ? TELEMETRY_LOG_REQUEST_OPEN
                                                                       : TELEMETRY_LOG_REQUEST_CLOSE;
}

void TelemetryReporter::LogCountersToFile()
{
    const ULONG request = TakeLogRequest();
    const ULONG64 now = Now();
    if (request == TELEMETRY_LOG_REQUEST_OPEN) {
        m_LogWindowEnd.store(now + GetTelemetryLogDuration100ns());
    } else if (request == TELEMETRY_LOG_REQUEST_CLOSE) {
        m_LogWindowEnd.store(0);
        return;
    } else if (m_LogWindowEnd.load() < now) {
        return;
    }
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get current bus: %!STATUS!", status);
        return;
    }
    auto *bus = static_cast<IEventBus *>(view);
    ICounterProcessor *processor = nullptr;
    TelemetryFileLogger *logger = nullptr;
    status = MakeTopNCounterProcessor(m_Timings.LogTopN, &processor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make top N processor: %!STATUS!", status);
    } else {
        const std::string path = QvLogPath("sarnel-qvtel_um.log");
        status = MakeTelemetryFileLogger(path.c_str(), &logger);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make logger %s", path.c_str());
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to setup log: %!STATUS!", status);
        } else {
            LogWalk walk{logger, processor};
            status = EnumerateEventBusControllers(static_cast<IObject *>(bus), LogController, &walk);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to log controllers: %!STATUS!", status);
            }
            TelemetryFileLogger::Destroy(logger);
        }
        DestroyCounterProcessor(processor);
    }
    bus->Release();
}

// ---- cloud reports ------------------------------------------------------------------------

void TelemetryReporter::PushCountersToCloud()
{
    if (m_CloudEnabled.load() == 0) {
        return;
    }
    const ULONG64 startTime = WallTime100ns();
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get current bus: %!STATUS!", status);
        return;
    }
    auto *bus = static_cast<IEventBus *>(view);
    ICounterProcessor *processor = nullptr;
    TelemetrySerializer *serializer = nullptr;
    CollectionVector collections;
    status = MakeTopNCounterProcessor(m_Timings.CloudTopN, &processor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make top N processor: %!STATUS!", status);
        bus->Release();
        return;
    }
    status = MakeTelemetrySerializer(bus->GetContext(), &serializer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make serializer instance: %!STATUS!", status);
    } else if (status = serializer->SetCutoffSize(m_Timings.CloudCutoffBytes); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set serializer cutoff size: %!STATUS!", status);
    } else {
        CloudWalk walk{serializer, processor, &collections};
        status = EnumerateEventBusControllers(static_cast<IObject *>(bus), SerializeController, &walk);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate controllers: %!STATUS!", status);
        }
        IContextCollection *rest = nullptr;
        status = serializer->TakeContextCollection(&rest);
        if (NT_SUCCESS(status) && rest != nullptr) {
            status = collections.Append(rest);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push context collection to vector: %!STATUS!", status);
            }
        } else if (status != STATUS_NO_DATA_DETECTED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to take context collection: %!STATUS!", status);
        }
        status = ThrowTelemetryInformationEvents(bus, startTime, collections.Items, collections.Count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw TelemetryInformation event(s): %!STATUS!", status);
        }
    }
    if (serializer != nullptr) {
        TelemetrySerializer::Destroy(serializer);
    }
    DestroyCounterProcessor(processor);
    bus->Release();
}

NTSTATUS TelemetryReporter::ThrowTelemetryInformationEvents(IEventBus *bus, ULONG64 startTime,
                                                            IContextCollection **collections, ULONG count)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const ULONG64 monotonicMs = static_cast<ULONG64>(now.tv_sec) * 1000 + static_cast<ULONG64>(now.tv_nsec) / 1000000;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG total = i + 1 == count ? count : 0;
        const NTSTATUS status =
            ThrowPlatformTelemetryInformationEvent(bus, startTime, total, i, collections[i], monotonicMs);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ThrowPlatformTelemetryInformationEvent() failed: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw TelemetryInformation event: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS TelemetryReporter::ThrowPlatformTelemetryInformationEvent(IEventBus *bus, ULONG64 startTime, ULONG total,
                                                                   ULONG index, IContextCollection *collection,
                                                                   ULONG64 monotonicMs)
{
    const ULONG64 eventTime = WallTime100ns();
    struct utsname name {};
    if (uname(&name) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "error calling uname: %!ERRNO!", errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "GetUname failed: %!STATUS!", STATUS_INVALID_USER_BUFFER);
        return STATUS_INVALID_USER_BUFFER;
    }
    if (m_KernelMajor.load() == 0) {
        unsigned major = 0;
        unsigned minor = 0;
        if (sscanf(name.release, "%u.%u", &major, &minor) != 2) {
            QV_TRACE(TRACE_LEVEL_WARNING, "error calling sscanf: %!ERRNO!", errno);
            QV_TRACE(TRACE_LEVEL_WARNING, "Unable to get major.minor from (%s)", name.release);
            major = 0;
            minor = 0;
        }
        // Minor first: a reader that sees the major sees its minor too.
        m_KernelMinor.store(minor);
        m_KernelMajor.store(major);
    }
    const ULONG major = m_KernelMajor.load();
    const ULONG minor = m_KernelMinor.load();
    struct sysinfo memory {};
    ULONG64 totalMemory = 0;
    ULONG64 freeMemory = 0;
    if (sysinfo(&memory) == 0) {
        totalMemory = static_cast<ULONG64>(memory.totalram) * memory.mem_unit;
        freeMemory = static_cast<ULONG64>(memory.freeram) * memory.mem_unit;
    }
    UNICODE_STRING baseImage{};
    UNICODE_STRING releaseName{};
    SYSTEM_INFO_BUFFER release{};
    UNICODE_STRING version{};
    UNICODE_STRING bootArgs{};
    m_SystemInfo->GetBaseImage(&baseImage);
    m_SystemInfo->GetOsReleaseFile(&releaseName, &release);
    NTSTATUS status = m_SystemInfo->GetVersionString(&name, &version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetVersionString failed: %!STATUS!", status);
    } else if (status = m_SystemInfo->GetBootArgs(&bootArgs); !NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetBootArgs failed: %!STATUS!", status);
    } else {
        WCHAR sensorBuffer[64];
        UNICODE_STRING sensorVersion{};
        WidenInto(GetSensorVersionText(), sensorBuffer, 64, &sensorVersion);
        const ULONG zero = 0;
        const ULONG one = 1;
        const USHORT eight = 8;
        const ULONG namespaced = IsNamespacedSensor() ? 1 : 0;
        const UCHAR backend = GetRunningSensorBuild() == SENSOR_BUILD_BPF ? 1 : 0;
        const ULONG reported = m_ReportedValue.load();
        const USHORT reportedValue = static_cast<USHORT>(reported & 0xFFFF);
        SIZED_BUFFER releaseBytes{static_cast<ULONG>(release.Size), release.Data};
        const ULONG vendor = static_cast<ULONG>(g_StaticData.Vendor);
        status = FastPopulateAndThrowEvent(
            THROW_EVENT_QUEUED, EVENT_TELEMETRY_INFORMATION, bus, ULONG{FIELD_TELEMETRY_START_TIME}, &startTime,
            ULONG{FIELD_TELEMETRY_EVENT_TIME}, &eventTime, ULONG{FIELD_TELEMETRY_EVENT_COUNT}, &total,
            ULONG{FIELD_TELEMETRY_EVENT_INDEX}, &index, ULONG{FIELD_TELEMETRY_RESERVED5730}, &zero, ULONG{FIELD_STATUS},
            &zero, ULONG{FIELD_TELEMETRY_REPORT}, &collection, ULONG{FIELD_TELEMETRY_REPORT_FORMAT}, &one,
            ULONG{FIELD_SENSOR_VERSION_TEXT}, &sensorVersion, ULONG{FIELD_PROCESSOR_FEATURE_MASK},
            &g_StaticData.FeatureMask, ULONG{FIELD_PROCESSOR_SIGNATURE}, &g_StaticData.Signature,
            ULONG{FIELD_PROCESSOR_VENDOR}, &vendor, ULONG{FIELD_CPU_PRESENT_COUNT}, &g_StaticData.CpuCount,
            ULONG{FIELD_OS_RELEASE_CONTENT}, release.Data != nullptr ? &releaseBytes : nullptr,
            ULONG{FIELD_UNAME_VERSION}, version.Length != 0 ? &version : nullptr, ULONG{FIELD_BOOT_ARGUMENTS},
            bootArgs.Length != 0 ? &bootArgs : nullptr, ULONG{FIELD_NAMESPACED_SENSOR}, &namespaced,
            ULONG{FIELD_SENSOR_BACKEND}, &backend, ULONG{FIELD_RFM_STATE},
            (reported & kReportedValueFlag) != 0 ? &reportedValue : nullptr, ULONG{FIELD_BASE_IMAGE},
            baseImage.Length != 0 ? &baseImage : nullptr, ULONG{FIELD_KERNEL_MAJOR_VERSION}, &major,
            ULONG{FIELD_KERNEL_MINOR_VERSION}, &minor, ULONG{FIELD_MONOTONIC_TIME_MS}, &monotonicMs,
            ULONG{FIELD_FREE_PHYSICAL_MEMORY}, &freeMemory, ULONG{FIELD_TOTAL_PHYSICAL_MEMORY}, &totalMemory,
            ULONG{FIELD_TELEMETRY_RESERVED187}, &eight, ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent() failed: %!STATUS!", status);
        }
    }
    RtlFreeUnicodeString(&baseImage);
    RtlFreeUnicodeString(&releaseName);
    FreeSystemInfoBuffer(&release);
    RtlFreeUnicodeString(&version);
    RtlFreeUnicodeString(&bootArgs);
    return status;
}

// ---- events ---------------------------------------------------------------------------------

void TelemetryReporter::OnReportRequest(IEvent *event)
{
    const ULONG id = event->GetEventId();
    const ULONG version = (id & 0x10000) != 0 ? (id >> 17) & 0xFF : (id >> 23) & 0x1F;
    if (version == 1) {
        return;
    }
    const auto *type = static_cast<const USHORT *>(event->GetFieldData(FIELD_REPORT_REQUEST_TYPE));
    const auto *value = static_cast<const USHORT *>(event->GetFieldData(FIELD_REPORT_REQUEST_VALUE));
    const auto *environment = static_cast<const USHORT *>(event->GetFieldData(FIELD_REPORT_ENVIRONMENT));
    const USHORT env = environment != nullptr ? *environment : 0;
    if (env != 0 && env != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid report environment: %d", static_cast<int>(env));
        return;
    }
    const USHORT requestType = type != nullptr ? *type : 0xFFFF;
    const USHORT requestValue = value != nullptr ? *value : 0;
    if (requestType == 0) {
        // Taken by the next log tick.
        m_PendingLogRequest.store(requestValue == 1 ? TELEMETRY_LOG_REQUEST_OPEN : TELEMETRY_LOG_REQUEST_CLOSE);
    } else if (requestType == 1 && requestValue == 1) {
        QueueCloudReport();
    }
}

void TelemetryReporter::OnSystemTags(IEvent *event)
{
    bool enabled = false;
    if (ReadSystemTag(event, TELEMETRY_CLOUD_REPORT_TAG, &enabled)) {
        m_CloudEnabled.exchange(enabled ? 1 : 0);
    }
}

void TelemetryReporter::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    switch (event->GetEventId() & 0xFFFF) {
    case kEventReportRequest:
        OnReportRequest(event);
        return;
    case kEventSensorMetadata: {
        const auto *value = static_cast<const USHORT *>(event->GetFieldData(FIELD_RFM_STATE));
        if (value != nullptr) {
            m_ReportedValue.exchange(kReportedValueFlag | *value);
        }
        return;
    }
    case kEventSystemTags:
        OnSystemTags(event);
        return;
    default:
        return;
    }
}

NTSTATUS CreateTelemetryReporterInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    TelemetryReporter *reporter = nullptr;
    const NTSTATUS status = TelemetryReporter::CreateWith(context, kTelemetryReporterTimings, nullptr, &reporter);
    if (NT_SUCCESS(status)) {
        *object = static_cast<IObject *>(static_cast<IEventReceiver *>(reporter));
    }
    return status;
}
