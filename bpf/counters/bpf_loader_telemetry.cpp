#include "bpf/counters/bpf_loader_telemetry.h"

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

UNICODE_STRING Text(PCWSTR text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

// Adds a counter keyed by its name; the array keeps its own reference.
NTSTATUS AddNamedCounter(ITelemetryCounterArray *array, PCWSTR name, ULONG tagIndex, ULONG *index)
{
    UNICODE_STRING text = Text(name);
    ReferencedUnicodeString *key = nullptr;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(&text, NonPagedPool, tagIndex, &key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create string reference for %wZ: %!STATUS!", &text, status);
        return status;
    }
    const ReferencedValue value = ReferencedValueString(key);
    status = array->AddCounter(&value, index);
    ReferencedUnicodeString::Release(key);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add counter for %wZ: %!STATUS!", &text, status);
    }
    return status;
}

} // namespace

NTSTATUS BpfLoaderTelemetry::Create(ULONG ringCount, ULONG ringSize)
{
    Dispose();
    UNICODE_STRING controllerName = Text(u"BPF");
    NTSTATUS status = QvMakeTelemetryController(&controllerName, &m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeTelemetryController failed: %!STATUS!", status);
        return status;
    }
    const ULONG lastKind = SARNEL_MSG_MAX - 1;
    const ULONG lastRing = ringCount > 0 ? ringCount - 1 : 0;
    UNICODE_STRING names[BPF_COUNTER_ARRAY_COUNT] = {
        Text(u"BPF Messages Dropped"), Text(u"BPF Messages Ratelimited"), Text(u"Dropped Messages Recovered"),
        Text(u"UM Messages Dropped"),  Text(u"Messages Sent"),            Text(u"Errors"),
        Text(u"Stats"),                Text(u"Ringbuffer Usage"),
    };
    for (ULONG slot = BPF_COUNTER_MESSAGES_DROPPED; slot <= BPF_COUNTER_MESSAGES_SENT && NT_SUCCESS(status); ++slot) {
        status = BpfCounterArraySlot::Create(&m_Slots[slot], &names[slot], 0, lastKind, m_Controller,
                                             BpfMessageKindNaming{});
    }
    if (NT_SUCCESS(status)) {
        status = BpfCounterArraySlot::Create(&m_Slots[BPF_COUNTER_ERRORS], &names[BPF_COUNTER_ERRORS], 0,
                                             BPF_ERR_MAX - 1, m_Controller, BpfErrorNaming{});
    }
    if (NT_SUCCESS(status)) {
        status = BpfCounterArraySlot::Create(&m_Slots[BPF_COUNTER_STATS], &names[BPF_COUNTER_STATS], 0,
                                             BPF_STATS_COUNTER_MAX - 1, m_Controller, BpfStatisticNaming{});
    }
    if (NT_SUCCESS(status)) {
        status = BpfCounterArraySlot::Create(&m_Slots[BPF_COUNTER_RINGBUFFER_USAGE],
                                             &names[BPF_COUNTER_RINGBUFFER_USAGE], 0, lastRing, m_Controller,
                                             BpfNumericNaming{});
    }
    if (NT_SUCCESS(status)) {
        status = PublishRingBufferConfiguration(ringCount, ringSize);
    }
    if (!NT_SUCCESS(status)) {
        Dispose();
    }
    return status;
}

// Two values that never change after start: how many rings and how large.
NTSTATUS BpfLoaderTelemetry::PublishRingBufferConfiguration(ULONG ringCount, ULONG ringSize)
{
    UNICODE_STRING name = Text(u"Ringbuffer Configuration");
    ITelemetryCounterArray *array = nullptr;
    NTSTATUS status =
        QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, QV_TAG_BPF_TELEMETRY_VALUES, &name, 1, 2, &array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create %wZ counter array: %!STATUS!", &name, status);
        return status;
    }
    ULONG countIndex = 0;
    ULONG sizeIndex = 0;
    status = AddNamedCounter(array, u"Ringbuffer Count", QV_TAG_BPF_TELEMETRY_VALUES, &countIndex);
    if (NT_SUCCESS(status)) {
        status = AddNamedCounter(array, u"Ringbuffer Size", QV_TAG_BPF_TELEMETRY_VALUES, &sizeIndex);
    }
    if (NT_SUCCESS(status)) {
        status = m_Controller->Publish(array);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish %wZ counter array: %!STATUS!", &name, status);
        }
    }
    if (!NT_SUCCESS(status)) {
        array->Release();
        return status;
    }
    __atomic_exchange_n(array->GetCounterCell(countIndex), static_cast<LONG64>(ringCount), __ATOMIC_SEQ_CST);
    __atomic_exchange_n(array->GetCounterCell(sizeIndex), static_cast<LONG64>(ringSize), __ATOMIC_SEQ_CST);
    m_Configuration = array;
    return STATUS_SUCCESS;
}

void BpfLoaderTelemetry::Dispose()
{
    if (m_Controller != nullptr) {
        m_Controller->Deactivate();
    }
    for (BpfCounterArraySlot &slot : m_Slots) {
        slot.Release();
        slot.First = 0;
        slot.Last = 0;
    }
    if (m_Configuration != nullptr) {
        m_Configuration->Release();
        m_Configuration = nullptr;
    }
    if (m_Controller != nullptr) {
        m_Controller->Release();
        m_Controller = nullptr;
    }
}

void BpfLoaderTelemetry::Add(BpfLoaderCounter array, ULONG index, LONG64 delta)
{
    if (array >= BPF_COUNTER_ARRAY_COUNT) {
        return;
    }
    m_Slots[array].Add(index, delta);
}

void BpfLoaderTelemetry::Set(BpfLoaderCounter array, ULONG index, LONG64 value)
{
    if (array >= BPF_COUNTER_ARRAY_COUNT) {
        return;
    }
    m_Slots[array].Set(index, value);
}

void BpfLoaderTelemetry::Refresh(const struct telemetry *counters)
{
    if (counters == nullptr) {
        return;
    }
    // The programs add to these cells while they are read; each value is
    // one plain 64-bit load.
    for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
        Set(BPF_COUNTER_MESSAGES_DROPPED, kind, static_cast<LONG64>(__atomic_load_n(&counters->drops[kind], __ATOMIC_RELAXED)));
        Set(BPF_COUNTER_MESSAGES_RATELIMITED, kind,
            static_cast<LONG64>(__atomic_load_n(&counters->ratelimited[kind], __ATOMIC_RELAXED)));
        Set(BPF_COUNTER_MESSAGES_SENT, kind, static_cast<LONG64>(__atomic_load_n(&counters->sent[kind], __ATOMIC_RELAXED)));
    }
    for (ULONG code = 0; code < BPF_ERR_MAX; ++code) {
        Set(BPF_COUNTER_ERRORS, code, static_cast<LONG64>(__atomic_load_n(&counters->errors[code], __ATOMIC_RELAXED)));
    }
    for (ULONG counter = 0; counter < BPF_STATS_COUNTER_MAX; ++counter) {
        Set(BPF_COUNTER_STATS, counter, static_cast<LONG64>(__atomic_load_n(&counters->stats[counter], __ATOMIC_RELAXED)));
    }
}

LONG64 BpfLoaderTelemetry::Get(BpfLoaderCounter array, ULONG index) const
{
    if (array >= BPF_COUNTER_ARRAY_COUNT) {
        return 0;
    }
    const BpfCounterArraySlot &slot = m_Slots[array];
    if (slot.Array == nullptr || index < slot.First || index > slot.Last) {
        return 0;
    }
    LONG64 value = 0;
    if (!NT_SUCCESS(slot.Array->GetCounter(index - slot.First, &value, nullptr))) {
        return 0;
    }
    return value;
}

ITelemetryCounterArray *BpfLoaderTelemetry::Array(BpfLoaderCounter array) const
{
    return array < BPF_COUNTER_ARRAY_COUNT ? m_Slots[array].Array : nullptr;
}
