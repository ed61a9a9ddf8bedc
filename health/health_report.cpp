// The health report's assembly; see sensor_health_reporter.h.

#include <cstring>

#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/context_collection.h"
#include "core/correlator_query.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "health/counter_processor.h"
#include "health/sensor_health_reporter.h"
#include "health/sensor_process_info.h"
#include "health/telemetry.h"
#include "health/telemetry_serializer.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kWinU32 = 5;
constexpr USHORT kWinU64 = 16;
constexpr ULONG kTypeCount = 5;
constexpr ULONG kCutoffBytes = 16383;

constexpr CcLabelConfig kListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_ERROR_EVENT_RECORD, CcLabelFormatCollection},
};
constexpr CcLabelConfig kRecordLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU64, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {
    {CC_FORMAT_ERROR_EVENT_LIST, 1, kListLabels},
    {CC_FORMAT_ERROR_EVENT_RECORD, 3, kRecordLabels},
};
const CcFactoryConfig kConfig = {0, 2, kFormats, 0, nullptr, 0, nullptr};

// The five counter collections: the controller path and the one array a
// type takes (null: all of the controller's own).
struct CounterType {
    const char16_t *Path;
    const char16_t *Array;
};
constexpr CounterType kTypes[kTypeCount] = {
    {u"QVT/EventBus/SensorProcess/", u"Memory and CPU Usage"},
    {u"QVT/EventBus/HostResourceUtilization/", nullptr},
    {u"QVT/EventBus/", nullptr},
    {u"QVT/EventBus/Comms/", u"Comms Counters"},
    {u"QVT/EventBus/SM/", u"Record Counters"},
};

UNICODE_STRING View(const char16_t *text)
{
    USHORT length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return UNICODE_STRING{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2), const_cast<WCHAR *>(text)};
}

bool SameText(PCUNICODE_STRING a, PCUNICODE_STRING b)
{
    return a->Length == b->Length && (a->Length == 0 || memcmp(a->Buffer, b->Buffer, a->Length) == 0);
}

struct CollectWalk {
    ULONG Type;
    ICounterProcessor *Processor;
    TelemetrySerializer *Serializer;
    IContextCollection **Result;
};

NTSTATUS AddArray(CollectWalk *walk, ITelemetryCounterArray *array, ReferencedUnicodeString *path)
{
    if (array->GetCounterCount() == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = walk->Serializer->AddCounters(array, walk->Processor, path);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add counters to serializer: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    bool reached = false;
    status = walk->Serializer->IsCutoffReached(&reached);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check if cutoff size reached: %!STATUS!", status);
        return status;
    }
    if (reached) {
        // A type's collection ends at the cutoff: what fits is kept, the
        // arrays after it are left out (the report carries one per type).
        IContextCollection *taken = nullptr;
        status = walk->Serializer->TakeContextCollection(&taken);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to take context collection: %!STATUS!", status);
            return status;
        }
        if (*walk->Result == nullptr) {
            *walk->Result = taken;
        } else {
            taken->Release();
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CollectController(ITelemetryController *view, void *context)
{
    auto *walk = static_cast<CollectWalk *>(context);
    if (walk->Type >= kTypeCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid collection type: %d", static_cast<int>(walk->Type));
        return STATUS_SUCCESS;
    }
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
    const CounterType &type = kTypes[walk->Type];
    const UNICODE_STRING wanted = View(type.Path);
    if (TelemetryEqualPaths(ReferencedUnicodeString::GetString(path), &wanted)) {
        const UNICODE_STRING arrayName = type.Array != nullptr ? View(type.Array) : UNICODE_STRING{};
        ITelemetryCounterArray *array = nullptr;
        while (list.Next(&array)) {
            if (type.Array != nullptr) {
                ReferencedUnicodeString *name = array->GetName();
                if (name == nullptr || !SameText(ReferencedUnicodeString::GetString(name), &arrayName)) {
                    continue;
                }
            }
            if (status = AddArray(walk, array, path); !NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to serialize counter array: %!STATUS!", status);
                break;
            }
            if (type.Array != nullptr) {
                break;
            }
        }
        ReleaseInterface(array);
    }
    ReferencedUnicodeString::Release(path);
    return STATUS_SUCCESS;
}

void ReleaseCollections(IContextCollection **collections)
{
    for (ULONG t = 0; t < kTypeCount; ++t) {
        ReleaseInterface(collections[t]);
        collections[t] = nullptr;
    }
}

// Results by type: 0 sensor process, 1 host, 2 bus, 3 comms, 4 records.
NTSTATUS CollectCounters(IEventBus *bus, IContextCollection **results)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG t = 0; t < kTypeCount && NT_SUCCESS(status); ++t) {
        ICounterProcessor *processor = nullptr;
        TelemetrySerializer *serializer = nullptr;
        status = MakeTopNCounterProcessor(TOP_N_MAX, &processor);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make top N processor: %!STATUS!", status);
        } else if (status = MakeTelemetrySerializer(bus->GetContext(), &serializer); !NT_SUCCESS(status)) {
            serializer = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make serializer instance: %!STATUS!", status);
        } else if (status = serializer->SetCutoffSize(kCutoffBytes); !NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set serializer cutoff size: %!STATUS!", status);
        } else {
            CollectWalk walk{t, processor, serializer, &results[t]};
            status = EnumerateEventBusControllers(static_cast<IObject *>(bus), CollectController, &walk);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enumerate controllers: %!STATUS!", status);
            } else if (results[t] == nullptr) {
                const NTSTATUS taken = serializer->TakeContextCollection(&results[t]);
                if (!NT_SUCCESS(taken)) {
                    results[t] = nullptr;
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to take context collection for type %d: %!STATUS!",
                             static_cast<int>(t), taken);
                }
            }
        }
        if (serializer != nullptr) {
            TelemetrySerializer::Destroy(serializer);
        }
        if (processor != nullptr) {
            DestroyCounterProcessor(processor);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CollectCounters failed with status : %!STATUS!", status);
        ReleaseCollections(results);
    }
    return status;
}

// The array of a report with the name, or null (status as the readers give it).
NTSTATUS ArrayCount(IContextCollection *collection, ULONG *count)
{
    NTSTATUS status = collection->GetElementCount(TELEMETRY_ARRAY_COUNTERS, count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the counter array from the context collection: %!STATUS!", status);
        return status;
    }
    if (*count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No counter arrays to search");
        return STATUS_NO_DATA_DETECTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ArrayAt(IContextCollection *collection, ULONG index, IContextCollection **array, bool *named,
                 PCUNICODE_STRING arrayName)
{
    CC_ELEMENT element{};
    NTSTATUS status = collection->GetElement(0, index, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC element of counter array: %!STATUS!", status);
        return status;
    }
    if (element.Kind != CcElementCollection) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CCElement should hold IContextCollection");
        return STATUS_INVALID_LOCAL_PORT;
    }
    if (element.Collection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Counter array unexpectedly null");
        return STATUS_INVALID_LOCAL_PORT;
    }
    CC_ELEMENT name{};
    status = element.Collection->GetElement(TELEMETRY_ARRAY_NAME, 0, &name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::GetElementAt: %!STATUS!", status);
        return status;
    }
    *named = name.Kind == CcElementUnicodeString && name.String != nullptr &&
             SameText(ReferencedUnicodeString::GetString(name.String), arrayName);
    *array = element.Collection;
    return STATUS_SUCCESS;
}

NTSTATUS CheckCounter(IContextCollection *counter, PCUNICODE_STRING counterName, ULONG64 *value)
{
    if (counter == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    CC_ELEMENT type{};
    NTSTATUS status = counter->GetElement(TELEMETRY_COUNTER_CONTEXT_TYPE, 0, &type);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::GetElementAt(value_context_type): %!STATUS!", status);
        return status;
    }
    if (type.UInt16 != REFERENCED_VALUE_STRING) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Counter does not have a string context");
        return STATUS_UNSUCCESSFUL;
    }
    CC_ELEMENT name{};
    status = counter->GetElement(TELEMETRY_COUNTER_STRING, 0, &name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::GetElementAt: %!STATUS!", status);
        return status;
    }
    if (name.String == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to retrieve counter name");
        return STATUS_UNSUCCESSFUL;
    }
    if (!SameText(ReferencedUnicodeString::GetString(name.String), counterName)) {
        return STATUS_NAMESPACE_NOT_FOUND;
    }
    CC_ELEMENT number{};
    status = counter->GetElement(TELEMETRY_COUNTER_VALUE, 0, &number);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve the value of the specified counter: %!STATUS!", status);
        return status;
    }
    *value = number.UInt64;
    return STATUS_SUCCESS;
}

} // namespace

const CcFactoryConfig *GetHealthReportFormatConfig() { return &kConfig; }

NTSTATUS ReadCounterValue(IContextCollection *collection, PCUNICODE_STRING arrayName, PCUNICODE_STRING counterName,
                          ULONG64 *value)
{
    if (collection == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (value == nullptr) {
        return STATUS_INVALID_PARAMETER_4;
    }
    ULONG arrays = 0;
    NTSTATUS status = ArrayCount(collection, &arrays);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < arrays; ++i) {
        IContextCollection *array = nullptr;
        bool named = false;
        status = ArrayAt(collection, i, &array, &named, arrayName);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!named) {
            continue;
        }
        ULONG counters = 0;
        status = array->GetElementCount(TELEMETRY_ARRAY_COUNTERS, &counters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the number of counters in the array: %!STATUS!", status);
            return status;
        }
        for (ULONG j = 0; j < counters; ++j) {
            CC_ELEMENT counter{};
            status = array->GetElement(TELEMETRY_ARRAY_COUNTERS, j, &counter);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::GetElementAt: %!STATUS!", status);
                return status;
            }
            status = CheckCounter(counter.Collection, counterName, value);
            if (NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return status;
}

NTSTATUS SumCounterValues(IContextCollection *collection, PCUNICODE_STRING arrayName, ULONG64 *sum)
{
    *sum = 0;
    if (collection == nullptr) {
        return STATUS_INVALID_PARAMETER_1;
    }
    ULONG arrays = 0;
    NTSTATUS status = ArrayCount(collection, &arrays);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < arrays; ++i) {
        IContextCollection *array = nullptr;
        bool named = false;
        if (!NT_SUCCESS(ArrayAt(collection, i, &array, &named, arrayName)) || !named) {
            continue;
        }
        ULONG counters = 0;
        status = array->GetElementCount(TELEMETRY_ARRAY_COUNTERS, &counters);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get the number of counters in the array: %!STATUS!", status);
            return status;
        }
        for (ULONG j = 0; j < counters; ++j) {
            CC_ELEMENT counter{};
            if (!NT_SUCCESS(status = array->GetElement(TELEMETRY_ARRAY_COUNTERS, j, &counter))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::GetElementAt: %!STATUS!", status);
                continue;
            }
            CC_ELEMENT number{};
            if (counter.Collection == nullptr) {
                status = STATUS_INVALID_PARAMETER_1;
            } else if (!NT_SUCCESS(status = counter.Collection->GetElement(TELEMETRY_COUNTER_VALUE, 0, &number))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve the value of the specified counter: %!STATUS!", status);
            } else if (number.Kind != CcElementUInt64) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Counter does not hold correct type.");
                status = STATUS_INVALID_LOCAL_PORT;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed retreiving current value: %!STATUS!", status);
                return status;
            }
            *sum += number.UInt64;
        }
        return status;
    }
    return status;
}

namespace {

NTSTATUS BuildErrorEventListCollection(SensorHealthReporter *reporter, IEventBus *bus, IContextCollection **out)
{
    *out = nullptr;
    ComponentContext *context = bus->GetContext();
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(context, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return status;
    }
    status = factory->Initialize(&kConfig);
    IContextCollectionFormat *listFormat = nullptr;
    IContextCollectionFormat *recordFormat = nullptr;
    CC_LABEL_FORMAT element{};
    if (NT_SUCCESS(status) && !NT_SUCCESS(status = factory->GetFormat(CC_FORMAT_ERROR_EVENT_LIST, &listFormat))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!", 380ull, status);
    } else if (NT_SUCCESS(status) && !NT_SUCCESS(status = listFormat->GetLabelFormat(0, &element))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format for error event list with status: %!STATUS!", status);
    } else if (NT_SUCCESS(status) &&
               !NT_SUCCESS(status = factory->GetFormat(CC_FORMAT_ERROR_EVENT_RECORD, &recordFormat))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!", 379ull, status);
    }
    IPopulateCollection *list = nullptr;
    const auto make = [&](IContextCollectionFormat *format, const char *message, IPopulateCollection **made) {
        void *view = nullptr;
        NTSTATUS result =
            ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &view);
        if (!NT_SUCCESS(result) || view == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, message, result);
            return NT_SUCCESS(result) ? STATUS_UNSUCCESSFUL : result;
        }
        *made = static_cast<IPopulateCollection *>(view);
        result = (*made)->SetFormat(format);
        if (!NT_SUCCESS(result)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                     static_cast<unsigned long long>(format->GetId()), result);
        }
        return result;
    };
    if (NT_SUCCESS(status)) {
        status = make(listFormat, "Failed to create IPopulateCollection object: %!STATUS!", &list);
    }
    ErrorEventRecord *records = nullptr;
    ULONG count = 0;
    if (NT_SUCCESS(status)) {
        status = reporter->CopyErrorEvents(&records, &count);
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
        const ULONG facility = static_cast<ULONG>(records[i].Key >> 32);
        const ULONG code = static_cast<ULONG>(records[i].Key);
        IPopulateCollection *record = nullptr;
        status = make(recordFormat, "Failed to create IPopulateCollection object with status %!STATUS!", &record);
        const CC_ELEMENT values[] = {CcMakeElement(CcElementUInt32, facility), CcMakeElement(CcElementUInt32, code),
                                     CcMakeElement(CcElementUInt64, records[i].Count)};
        for (USHORT label = 0; NT_SUCCESS(status) && label < 3; ++label) {
            status = record->AppendElement(label, &values[label]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to AppendElement for label ID %d with status: %!STATUS!",
                         static_cast<int>(label), status);
            }
        }
        IContextCollection *done = nullptr;
        if (NT_SUCCESS(status) && !NT_SUCCESS(status = record->CollectionCompleted(&done))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed CollectionCompleted: %!STATUS!", status);
        }
        ReleaseInterface(record);
        IContextInterface *view = nullptr;
        CC_ELEMENT item{};
        if (NT_SUCCESS(status) && element.Kind == CcLabelFormatInterface) {
            status = ContextCollectionToInterface(context, done, CC_INTERFACE_ERROR_EVENT, &view);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Interface: %!STATUS!", status);
            }
            item = CcMakePointerElement(CcElementInterface, view);
        } else {
            item = CcMakePointerElement(CcElementCollection, done);
        }
        if (NT_SUCCESS(status) && !NT_SUCCESS(status = list->AppendElement(0, &item))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to AppendElement for facility %u status code %u with status: %!STATUS!",
                     facility, code, status);
        }
        ReleaseInterface(view);
        ReleaseInterface(done);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not ApplyAll iterateInner: %!STATUS!", status);
        }
    }
    if (records != nullptr) {
        ExFreePoolWithTag(records, QV_TAG_HEALTH_ERRORS);
    }
    if (NT_SUCCESS(status) && !NT_SUCCESS(status = list->CollectionCompleted(out))) {
        *out = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed call to CollectionCompleted with status %!STATUS!", status);
    }
    ReleaseInterface(list);
    ReleaseInterface(recordFormat);
    ReleaseInterface(listFormat);
    factory->Release();
    return status;
}

} // namespace

NTSTATUS BuildAndThrowHealthReport(SensorHealthReporter *reporter)
{
    if (!reporter->IsHealthTelemetryEnabled()) {
        return STATUS_SUCCESS;
    }
    const ULONG64 stoplight = reporter->GetStoplightState();
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(reporter->GetContext(), IID_IEventBus, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot get current bus: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *bus = static_cast<IEventBus *>(view);
    IContextCollection *counters[kTypeCount] = {};
    status = CollectCounters(bus, counters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to collect necessary counters: %!STATUS!", status);
        bus->Release();
        return status;
    }
    IContextCollection *channels = nullptr;
    status = reporter->GetChannelStatusModule().BuildChannelListCollection(bus->GetContext(), &channels);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build CC for channel status: %!STATUS!", status);
        ReleaseCollections(counters);
        bus->Release();
        return status;
    }

    ULONG64 dropped = 0;
    const UNICODE_STRING commsArray = RTL_CONSTANT_STRING(u"Comms Counters");
    const UNICODE_STRING droppedName = RTL_CONSTANT_STRING(u"CountOfDroppedEvents");
    if (counters[3] == nullptr) {
        status = STATUS_INVALID_LOCAL_PORT;
    } else if (!NT_SUCCESS(status = ReadCounterValue(counters[3], &commsArray, &droppedName, &dropped))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to find CountOfDroppedEvents:  %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unable to compute dropped comms data:  %!STATUS!", status);
        dropped = 0;
    }
    ULONG64 smCount = 0;
    const UNICODE_STRING recordArray = RTL_CONSTANT_STRING(u"Record Counters");
    status = SumCounterValues(counters[4], &recordArray, &smCount);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to compute SmTable Count: %!STATUS!", status);
        smCount = 0;
    }
    const ULONG64 smMaximum = reporter->RaiseMaximumSmTableCount(NT_SUCCESS(status) ? smCount : 0);

    // Uptimes from the sensor's own figures (host from the boot clock).
    ULONG64 hostUptime = 0;
    ULONG64 sensorUptime = 0;
    view = nullptr;
    status = ComponentContextOps.CreateInstance(reporter->GetContext(), CLID_SensorProcessInfo, IID_ISensorProcessInfo,
                                                &view);
    if (NT_SUCCESS(status) && view != nullptr) {
        auto *info = static_cast<ISensorProcessInfo *>(view);
        UCHAR abnormal = 0;
        LONG64 host = 0;
        status = info->GetUptime(&abnormal, &host, &sensorUptime);
        hostUptime = host > 0 ? static_cast<ULONG64>(host) : 0;
        info->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to find SensorUptimeSeconds:  %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to collect uptime data:  %!STATUS!", status);
        hostUptime = 0;
        sensorUptime = 0;
    }

    IContextCollection *errors = nullptr;
    status = BuildErrorEventListCollection(reporter, bus, &errors);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to collect error events: %!STATUS!", status);
        errors = nullptr;
    }
    const ULONG64 cohort = reporter->GetCohortId();
    const ULONG crashes = reporter->TakeCrashCount();
    USHORT rfmState = 0;
    ULONG rfmReason = 0;
    ULONG64 ignored = 0;
    reporter->GetReportState(&rfmState, &rfmReason, &ignored);
    ULONG averageDepth = 0;
    ULONG maximumDepth = 0;
    status = reporter->GetQueueDepthStatistics(&averageDepth, &maximumDepth);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate average and max queue depth: %!STATUS!", status);
    }
    const ULONG lastDepth = reporter->GetLastQueueDepthSample();
    view = nullptr;
    status =
        ComponentContextOps.CreateInstance(reporter->GetContext(), CLID_CorrelatorManager, IID_ICorrelatorQuery, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ICorrelatorQuery: %!STATUS!", status);
        // The crashes this report took go to the next one.
        reporter->GiveBackCrashCount(crashes);
        ReleaseInterface(errors);
        ReleaseInterface(channels);
        ReleaseCollections(counters);
        bus->Release();
        return status;
    }
    auto *correlator = static_cast<ICorrelatorQuery *>(view);
    CORRELATOR_STATISTICS statistics{};
    correlator->GetStatistics(&statistics);
    const ULONG correlatorPeak = statistics.PeakActive;
    const ULONG correlatorCurrent = statistics.Active;
    const ULONG format = 1;
    UNICODE_STRING empty = RTL_CONSTANT_STRING(u"");
    status = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_SENSOR_HEALTH_REPORT, bus, ULONG{FIELD_COHORT_ID}, &cohort,
        ULONG{FIELD_HEALTH_REPORT_TEXT6829}, &empty, ULONG{FIELD_COUNT_OF_DROPPED_EVENTS}, &dropped,
        ULONG{FIELD_CRASH_COUNT}, &crashes, ULONG{FIELD_HEALTH_REPORT_TEXT6832}, &empty,
        ULONG{FIELD_HOST_RESOURCE_COUNTERS}, counters[1] != nullptr ? &counters[1] : nullptr,
        ULONG{FIELD_CORRELATOR_PEAK_INSTANCES}, &correlatorPeak, ULONG{FIELD_CORRELATOR_INSTANCES}, &correlatorCurrent,
        ULONG{FIELD_AVERAGE_QUEUE_DEPTH}, &averageDepth, ULONG{FIELD_EVENT_BUS_COUNTERS},
        counters[2] != nullptr ? &counters[2] : nullptr, ULONG{FIELD_MAXIMUM_QUEUE_DEPTH}, &maximumDepth,
        ULONG{FIELD_MONOTONIC_TIME_MS}, &hostUptime, ULONG{FIELD_SENSOR_UPTIME_SECONDS}, &sensorUptime,
        ULONG{FIELD_LAST_QUEUE_DEPTH}, &lastDepth, ULONG{FIELD_SENSOR_PROCESS_COUNTERS},
        counters[0] != nullptr ? &counters[0] : nullptr, ULONG{FIELD_RFM_STATE}, &rfmState, ULONG{FIELD_RFM_REASON},
        &rfmReason, ULONG{FIELD_SM_TABLE_COUNT}, &smCount, ULONG{FIELD_MAXIMUM_SM_TABLE_COUNT}, &smMaximum,
        ULONG{FIELD_STOPLIGHT_STATE}, &stoplight, ULONG{FIELD_TELEMETRY_REPORT_FORMAT}, &format,
        ULONG{FIELD_FAILING_CHANNELS}, &channels, ULONG{FIELD_ERROR_EVENT_LIST}, errors != nullptr ? &errors : nullptr,
        ULONG{0});
    if (!NT_SUCCESS(status)) {
        // The next report carries this one's crashes.
        reporter->GiveBackCrashCount(crashes);
    } else {
        reporter->CountThrownReport();
    }
    ReleaseInterface(errors);
    ReleaseInterface(channels);
    ReleaseCollections(counters);
    correlator->Release();
    bus->Release();
    return status;
}
