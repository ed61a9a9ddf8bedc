// Pool-tag counter publishing. The allocator updates the published cells
// directly through the installed record, so the record and the arrays behind
// it outlive their withdrawal: an allocation that read the record just before
// it was withdrawn may still be updating a cell.

#include "runtime/base/pool_tag_publishing.h"

#include <cstring>
#include <mutex>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kArrayCount = 5; // the four tag arrays and "Invalid Counts"

// One publication: the record the allocator reads and the references that keep
// its cells alive.
struct POOL_TAG_PUBLICATION {
    POOL_TAG_COUNTERS *Record;
    ITelemetryCounterArray *Arrays[kArrayCount];
    POOL_TAG_PUBLICATION *NextRetired;
};

std::mutex g_PublicationLock;
POOL_TAG_PUBLICATION *g_Current = nullptr;
// Withdrawn publications, kept for the allocations still in flight.
POOL_TAG_PUBLICATION *g_Retired = nullptr;

static_assert(QV_POOL_COUNTER_STRIDE * sizeof(LONG64) == TELEMETRY_COUNTER_STRIDE);

void FreePublication(POOL_TAG_PUBLICATION *publication)
{
    for (ITelemetryCounterArray *array : publication->Arrays) {
        if (array != nullptr) {
            array->Release();
        }
    }
    if (publication->Record != nullptr) {
        ExFreePoolWithTag(publication->Record, QV_TAG_OBJECT);
    }
    ExFreePoolWithTag(publication, QV_TAG_POOL_COUNTERS);
}

// Adds a counter keyed by a reference-counted copy of the name. A failure to
// copy the name is logged here and flagged; the caller logs the others.
NTSTATUS AddNamedCounter(ITelemetryCounterArray *array, PCUNICODE_STRING name, ULONG tagIndex, ULONG *index,
                         const char *stringFailure, bool *copyFailed)
{
    *copyFailed = false;
    ReferencedUnicodeString *key = nullptr;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(name, NonPagedPool, tagIndex, &key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, stringFailure, name, status);
        *copyFailed = true;
        return status;
    }
    ReferencedValue context = ReferencedValueString(key);
    status = array->AddCounter(&context, index);
    ReferencedUnicodeString::Release(key);
    return status;
}

NTSTATUS PublishTagArray(ITelemetryController *controller, PCUNICODE_STRING name, ITelemetryCounterArray **slot,
                         LONG64 **cellBase)
{
    ITelemetryCounterArray *array = nullptr;
    NTSTATUS status =
        QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, QV_TAG_POOL_COUNTERS, name, 1, QV_POOL_TAG_COUNT, &array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create array for %wZ: %!STATUS!", name, status);
        return status;
    }
    *slot = array;
    status = array->SetClass(1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed SetClass for %wZ: %!STATUS!", name, status);
        return status;
    }
    for (ULONG tagIndex = 0; tagIndex < QV_POOL_TAG_COUNT; ++tagIndex) {
        ReferencedValue key = ReferencedValueText(GetPoolTagFromIndex(tagIndex));
        ULONG index = 0;
        status = array->AddCounter(&key, &index);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed for array %wZ, tag index %u: %!STATUS!", name, tagIndex,
                     status);
            return status;
        }
    }
    status = controller->Publish(array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish counter array for %wZ: %!STATUS!", name, status);
        return status;
    }
    // The allocator indexes the cells by tag index at a fixed stride.
    LONG64 *first = array->GetCounterCell(0);
    LONG64 *last = array->GetCounterCell(QV_POOL_TAG_COUNT - 1);
    if (first == nullptr || last != first + size_t{QV_POOL_TAG_COUNT - 1} * QV_POOL_COUNTER_STRIDE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Counter cells of %wZ are not one per cache line", name);
        return STATUS_INTERNAL_ERROR;
    }
    *cellBase = first;
    return STATUS_SUCCESS;
}

NTSTATUS PublishInvalidCounts(ITelemetryController *controller, ITelemetryCounterArray **slot,
                              POOL_TAG_COUNTERS *record)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Invalid Counts");
    ITelemetryCounterArray *array = nullptr;
    NTSTATUS status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, QV_TAG_POOL_COUNTERS, &name, 1, 2, &array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create counter array for %wZ: %!STATUS!", &name, status);
        return status;
    }
    *slot = array;
    static const char kStringFailure[] = "Failed to create referenced string for %wZ: %!STATUS!";
    UNICODE_STRING allocs = RTL_CONSTANT_STRING(u"Invalid Allocs");
    ULONG allocIndex = 0;
    bool copyFailed = false;
    status = AddNamedCounter(array, &allocs, QV_TAG_POOL_COUNTERS, &allocIndex, kStringFailure, &copyFailed);
    if (!NT_SUCCESS(status) && !copyFailed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed for invalid allocindex: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING frees = RTL_CONSTANT_STRING(u"Invalid Frees");
    ULONG freeIndex = 0;
    status = AddNamedCounter(array, &frees, QV_TAG_POOL_COUNTERS, &freeIndex, kStringFailure, &copyFailed);
    if (!NT_SUCCESS(status) && !copyFailed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed for invalid free: %!STATUS!", status);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    record->InvalidAllocs = array->GetCounterCell(allocIndex);
    record->InvalidFrees = array->GetCounterCell(freeIndex);
    status = controller->Publish(array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish invalid pooltag counters: %!STATUS!", status);
        return status;
    }
    if (record->InvalidAllocs == nullptr || record->InvalidFrees == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS PublishPoolTagCounters(ITelemetryController *controller)
{
    if (controller == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *publication = static_cast<POOL_TAG_PUBLICATION *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(POOL_TAG_PUBLICATION), QV_TAG_POOL_COUNTERS));
    POOL_TAG_COUNTERS *record = new (QvPaged, QV_TAG_OBJECT) POOL_TAG_COUNTERS;
    if (publication == nullptr || record == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate telemetry data for tag tracking: %!STATUS!", STATUS_NO_MEMORY);
        ExFreePoolWithTag(record, QV_TAG_OBJECT);
        ExFreePoolWithTag(publication, QV_TAG_POOL_COUNTERS);
        return STATUS_NO_MEMORY;
    }
    memset(record, 0, sizeof(*record));
    memset(publication, 0, sizeof(*publication));
    publication->Record = record;

    struct {
        UNICODE_STRING Name;
        LONG64 **Cells;
    } arrays[] = {
        {RTL_CONSTANT_STRING(u"Current Objects"), &record->CurrentObjects},
        {RTL_CONSTANT_STRING(u"Max Objects"), &record->MaxObjects},
        {RTL_CONSTANT_STRING(u"Current Bytes"), &record->CurrentBytes},
        {RTL_CONSTANT_STRING(u"Max Bytes"), &record->MaxBytes},
    };
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < 4 && NT_SUCCESS(status); ++i) {
        status = PublishTagArray(controller, &arrays[i].Name, &publication->Arrays[i], arrays[i].Cells);
    }
    if (NT_SUCCESS(status)) {
        status = PublishInvalidCounts(controller, &publication->Arrays[4], record);
    }
    if (!NT_SUCCESS(status)) {
        FreePublication(publication);
        return status;
    }

    std::lock_guard<std::mutex> guard(g_PublicationLock);
    POOL_TAG_PUBLICATION *previous = g_Current;
    g_Current = publication;
    PoolTagSetCounters(record);
    if (previous != nullptr) {
        previous->NextRetired = g_Retired;
        g_Retired = previous;
    }
    return STATUS_SUCCESS;
}

void DestroyPoolTagCounters()
{
    std::lock_guard<std::mutex> guard(g_PublicationLock);
    if (g_Current == nullptr) {
        return;
    }
    PoolTagSetCounters(nullptr);
    g_Current->NextRetired = g_Retired;
    g_Retired = g_Current;
    g_Current = nullptr;
}

NTSTATUS PublishCounterArray(PCUNICODE_STRING controllerName, PCUNICODE_STRING arrayName,
                             const COUNTER_ARRAY_PUBLISH_ENTRY *entries, ULONG count, ULONG tagIndex,
                             ITelemetryController **controllerSlot)
{
    NTSTATUS status = STATUS_SUCCESS;
    ITelemetryCounterArray *array = nullptr;
    ULONG filled = 0;
    if (*controllerSlot == nullptr) {
        status = QvMakeTelemetryController(controllerName, controllerSlot);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make telemetry controller %wZ: %!STATUS!", controllerName, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, tagIndex, arrayName, 1, count, &array);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ counter array: %!STATUS!", arrayName, status);
        }
    }
    for (; NT_SUCCESS(status) && filled < count; ++filled) {
        ULONG index = 0;
        bool copyFailed = false;
        status = AddNamedCounter(array, &entries[filled].Name, tagIndex, &index,
                                 "Failed to create string reference for %wZ: %!STATUS!", &copyFailed);
        if (!NT_SUCCESS(status)) {
            if (!copyFailed) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add counter for %wZ: %!STATUS!", &entries[filled].Name, status);
            }
            break;
        }
        *entries[filled].Value = array->GetCounterCell(index);
    }
    if (NT_SUCCESS(status)) {
        status = (*controllerSlot)->Publish(array);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish %wZ counter array: %!STATUS!", arrayName, status);
        }
    }
    if (array != nullptr) {
        array->Release(); // on success the controller holds the array
    }
    if (!NT_SUCCESS(status)) {
        // The cells handed out so far went with the array.
        for (ULONG i = 0; i < filled && i < count; ++i) {
            *entries[i].Value = nullptr;
        }
        if (*controllerSlot != nullptr) {
            (*controllerSlot)->Deactivate();
            (*controllerSlot)->Release();
            *controllerSlot = nullptr;
        }
    }
    return status;
}
