#include "bpf/counters/bpf_counter_array_slot.h"

#include "bpf/shared/bpf_names.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

// The name text of counter i, or null for the numeric scheme.
using CounterNameFunction = PCWSTR (*)(ULONG index);

NTSTATUS CreateSlot(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                    ITelemetryController *controller, CounterNameFunction nameOf)
{
    if (slot == nullptr || name == nullptr || controller == nullptr || last < first) {
        return STATUS_INVALID_PARAMETER;
    }
    ITelemetryCounterArray *array = nullptr;
    NTSTATUS status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, QV_TAG_TELEMETRY_CHUNK, name, 1,
                                                          last - first + 1, &array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ array: %!STATUS!", name, status);
        return status;
    }
    for (ULONG64 i = first; i <= last; ++i) {
        const auto index = static_cast<ULONG>(i);
        ReferencedValue key = ReferencedValueInteger(index);
        ReferencedUnicodeString *text = nullptr;
        // A number the list leaves unnamed (unused kinds, gaps in the error
        // codes) is keyed by the number itself: an empty name would be one key
        // for all of them, and every counter after the second would shift.
        const PCWSTR text16 = nameOf != nullptr ? nameOf(index) : nullptr;
        if (text16 != nullptr && text16[0] != 0) {
            UNICODE_STRING counterName;
            RtlInitUnicodeString(&counterName, text16);
            status = ReferencedUnicodeString::CreateVariant(&counterName, NonPagedPool, QV_TAG_TELEMETRY_CHUNK, &text);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create referenced string for %wZ: %!STATUS!", &counterName,
                         status);
                array->Release();
                return status;
            }
            key = ReferencedValueString(text);
        }
        ULONG counter = 0;
        status = array->AddCounter(&key, &counter);
        if (text != nullptr) {
            ReferencedUnicodeString::Release(text); // the array holds its own reference
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed: %!STATUS!", status);
            array->Release();
            return status;
        }
    }
    status = controller->Publish(array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array: %!STATUS!", status);
        array->Release();
        return status;
    }
    slot->Release();
    slot->First = first;
    slot->Last = last;
    slot->Array = array;
    slot->Direct = array->GetDirectCounters();
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BpfCounterArraySlot::Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                                     ITelemetryController *controller, BpfMessageKindNaming)
{
    return CreateSlot(slot, name, first, last, controller, GetBpfMessageKindNameW);
}

NTSTATUS BpfCounterArraySlot::Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                                     ITelemetryController *controller, BpfErrorNaming)
{
    return CreateSlot(slot, name, first, last, controller, GetBpfErrorNameW);
}

NTSTATUS BpfCounterArraySlot::Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                                     ITelemetryController *controller, BpfStatisticNaming)
{
    return CreateSlot(slot, name, first, last, controller, GetBpfStatsCounterNameW);
}

NTSTATUS BpfCounterArraySlot::Create(BpfCounterArraySlot *slot, PCUNICODE_STRING name, ULONG first, ULONG last,
                                     ITelemetryController *controller, BpfNumericNaming)
{
    return CreateSlot(slot, name, first, last, controller, nullptr);
}

void BpfCounterArraySlot::Release()
{
    if (Array != nullptr) {
        Array->Release();
        Array = nullptr;
    }
    Direct = 0;
}
